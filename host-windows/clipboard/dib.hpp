// Packed device-independent bitmaps (the CF_DIB and CF_DIBV5 clipboard items) to PNG.
//
// Accepted: 24-bit BI_RGB, 32-bit BI_RGB (B, G, R, A bytes), 32-bit BI_BITFIELDS and
// BI_ALPHABITFIELDS with the masks after a 40-byte header or inside a header of 56 bytes or
// more; bottom-up (positive height) and top-down (negative height) rows; a colour table of
// 1 to 256 entries is skipped. Everything else gives no image: other bit counts, palettes,
// compressed bitmaps, headers of 41 to 55 bytes with masks, more than 67,108,864 pixels,
// and data shorter than the rows it declares.
//
// The output is 8-bit RGBA, rows top to bottom; channels read through a mask are scaled to
// 0..255 when the mask is narrower than 8 bits. A bitmap whose alpha values are all 0 (as
// most 32-bit bitmaps without alpha are) comes out opaque.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kv::clipboard {

inline constexpr uint64_t kDibMaxPixels = 0x4000000;  // 67,108,864

// The decoded picture of a DIB: width x height RGBA pixels, rows top to bottom.
struct RgbaPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

std::optional<RgbaPicture> decode_dib(std::span<const uint8_t> dib);
// The picture as a PNG file (colour type RGBA, 8 bits a channel); none when encoding fails.
std::optional<std::vector<uint8_t>> encode_png_rgba(const RgbaPicture& picture);
std::optional<std::vector<uint8_t>> convert_dib_to_png(std::span<const uint8_t> dib);

}  // namespace kv::clipboard
