// Fuzz target: a clipboard bitmap as any program may place it (CF_DIB or CF_DIBV5 bytes)
// through the conversion to PNG.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - a decoded picture has width x height RGBA pixels, at most 67,108,864 of them;
//   - its alpha values are never all 0;
//   - the conversion gives a PNG exactly when decoding gives a picture, and the PNG starts
//     with the PNG signature.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "host-windows/clipboard/dib.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> dib(data, size);
  const auto picture = kv::clipboard::decode_dib(dib);
  const auto png = kv::clipboard::convert_dib_to_png(dib);
  if (picture.has_value() != png.has_value()) std::abort();
  if (!picture) return 0;
  const uint64_t pixels = uint64_t(picture->width) * picture->height;
  if (pixels == 0 || pixels > kv::clipboard::kDibMaxPixels || picture->rgba.size() != pixels * 4) std::abort();
  bool any_alpha = false;
  for (size_t i = 3; i < picture->rgba.size(); i += 4) any_alpha = any_alpha || picture->rgba[i] != 0;
  if (!any_alpha) std::abort();
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png->size() < 8 || !std::equal(kSignature, kSignature + 8, png->begin())) std::abort();
  return 0;
}
