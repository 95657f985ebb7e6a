/*
 * Encodes a text with libqrencode and draws the module grid as one SVG path on a white square.
 * Every coordinate is a whole number of pixels, because the module size is an integer.
 */
#include "host-core/pairing/qr_svg.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kv::pairing {

Result<std::string> render_qr_svg(std::string_view text) {
  // Cleared first, since a value left by an earlier call would be taken for the reason of a
  // failure here.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!qr) {
    const int err = errno;
    if (err == ERANGE) return Error("the pairing QR text does not fit any QR code version");
    return Error(std::string("QR encoding failed: ") + std::strerror(err ? err : EINVAL));
  }

  const int side = qr->width;
  const int span = side + 2 * kQrQuietZone;
  // Rounds up: a side of 21 gives a span of 29, then (360 + 28) / 29 = 13 pixels a module and a
  // picture 377 pixels wide.
  const int module = std::max(1, (kQrMinPicturePixels + span - 1) / span);
  const std::string size = std::to_string(span * module);
  const std::string m = std::to_string(module);

  std::string svg;
  svg.reserve(static_cast<size_t>(side) * side * 6 + 256);
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size + "\" viewBox=\"0 0 " +
         size + " " + size + "\" shape-rendering=\"crispEdges\">";
  svg += "<rect width=\"" + size + "\" height=\"" + size + "\" fill=\"#fff\"/>";
  svg += "<path fill=\"#000\" d=\"";
  // One rectangle per horizontal run of dark modules.
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side;) {
      // In libqrencode the lowest bit of a module byte is its colour, 1 for dark; the other bits
      // describe its role and must be masked off.
      if (!(qr->data[y * side + x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < side && (qr->data[y * side + x + run] & 1)) ++run;
      const std::string w = std::to_string(run * module);
      // A run of 3 from column 0 with 13-pixel modules starts at x = 52 and draws h39v13h-39z.
      svg += "M" + std::to_string((x + kQrQuietZone) * module) + " " + std::to_string((y + kQrQuietZone) * module) +
             "h" + w + "v" + m + "h-" + w + "z";
      x += run;
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace kv::pairing
