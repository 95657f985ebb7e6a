// The pairing QR picture: a text encoded as a QR code at error-correction level M in the
// smallest version that holds it, drawn as SVG with a quiet zone of 4 modules, dark
// modules "#000" on "#fff", each module a square of max(1, ceil(360 / (side + 8)))
// pixels, so the picture is at least 360 pixels wide.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace kv::pairing {

inline constexpr int kQrQuietZone = 4;
inline constexpr int kQrMinPicturePixels = 360;

// The SVG document, or the encoder's error (a text too long for any version included).
Result<std::string> render_qr_svg(std::string_view text);

}  // namespace kv::pairing
