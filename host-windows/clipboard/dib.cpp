/*
 * Reads a packed bitmap from a byte span and writes it as a PNG in memory. convert_dib_to_png
 * chains the halves: decode_dib checks header, masks and sizes before it allocates the picture,
 * then fills top-down RGBA rows, which encode_png_rgba passes to libpng's simplified API. A
 * failure in either half gives an empty optional, never a partial picture. The byte readers do no
 * bounds checks, so their callers must test the length first.
 */
#include "host-windows/clipboard/dib.hpp"

#include <png.h>

#include <bit>

namespace kv::clipboard {

namespace {

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;
constexpr uint32_t kBiAlphaBitfields = 6;

// Assembles little-endian bytes one by one, so `at` needs no alignment; at + 4 must not exceed the
// span.
uint32_t u32_at(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
uint16_t u16_at(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

struct Masks {
  uint32_t r = 0, g = 0, b = 0, a = 0;
};

// (pixel AND mask) shifted down to bit 0 and scaled to 0..255 when the mask is not 8 bits
// wide; 0 for a zero mask.
uint8_t channel(uint32_t pixel, uint32_t mask) {
  // Without this the shift below would be 32, which is undefined for a 32-bit value.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const uint64_t max = mask >> shift;
  const uint64_t value = (pixel & mask) >> shift;
  if (max == 255) return static_cast<uint8_t>(value);
  // Adding max / 2 rounds to nearest: for mask 0xF800 max is 31, and value 16 gives (4080 + 15) /
  // 31 = 132. The 64-bit types keep value * 255 from overflowing with wide masks.
  return static_cast<uint8_t>((value * 255 + max / 2) / max);
}

}  // namespace

std::optional<RgbaPicture> decode_dib(std::span<const uint8_t> dib) {
  const uint64_t len = dib.size();
  // 20 bytes cover the fields read up to the compression at offset 16.
  if (len < 20) return std::nullopt;
  const uint32_t header = u32_at(dib, 0);
  if (header < 40) return std::nullopt;
  const int32_t width = static_cast<int32_t>(u32_at(dib, 4));
  const int32_t height = static_cast<int32_t>(u32_at(dib, 8));
  const uint16_t bits = u16_at(dib, 14);
  const uint32_t compression = u32_at(dib, 16);
  // |height| in 64 bits: INT32_MIN has no 32-bit magnitude.
  const uint64_t rows = height < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(height)) : uint64_t(height);
  if (width <= 0 || rows == 0 || uint64_t(width) * rows > kDibMaxPixels) return std::nullopt;

  uint64_t start = header;
  std::optional<Masks> masks;
  if (compression == kBiRgb && (bits == 24 || bits == 32)) {
    // start stays at the header's end
  } else if (bits == 32 && (compression == kBiBitfields || compression == kBiAlphaBitfields)) {
    Masks m;
    if (header == 40) {
      // The masks follow the header as 4-byte values: 40 + 3 * 4 = 52, or 56 with alpha. Pixels
      // start after them.
      const uint64_t need = compression == kBiBitfields ? 52 : 56;
      if (len < need) return std::nullopt;
      m.r = u32_at(dib, 40), m.g = u32_at(dib, 44), m.b = u32_at(dib, 48);
      if (compression == kBiAlphaBitfields) m.a = u32_at(dib, 52);
      start = need;
    } else if (header >= 56) {
      if (len < 56) return std::nullopt;
      // Here the masks are header fields at the same offsets, so start stays at the header's end.
      m.r = u32_at(dib, 40), m.g = u32_at(dib, 44), m.b = u32_at(dib, 48), m.a = u32_at(dib, 52);
    } else {
      return std::nullopt;
    }
    masks = m;
  } else {
    return std::nullopt;
  }
  // Masked bitmaps have at least 52 bytes by now, but a BI_RGB one may still be too short to hold
  // this field.
  const uint32_t colours = (compression != kBiRgb || len >= 36) ? u32_at(dib, 32) : 0;
  if (colours >= 1 && colours <= 256) start += 4ull * colours;

  // Rows are padded to 4 bytes: 3 pixels of 24 bits take 9 bytes, and (72 + 31) / 32 * 4 gives 12.
  const uint64_t stride = ((uint64_t(width) * bits + 31) / 32) * 4;
  // At most 2^26 pixels of 4 bytes: the product stays far below 2^64.
  const uint64_t body = stride * rows;
  // Testing start first keeps len - start from wrapping. The last row must have its padding too.
  if (start > len || body > len - start) return std::nullopt;

  RgbaPicture out;
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(rows);
  out.rgba.resize(uint64_t(width) * rows * 4);
  const size_t bytes_per_pixel = bits / 8;
  bool any_alpha = false;
  for (uint64_t r = 0; r < rows; ++r) {
    // Bottom-up data is flipped: with 3 rows, output row 0 reads source row 2.
    const uint64_t source_row = height < 0 ? r : rows - 1 - r;
    const uint8_t* src = dib.data() + start + source_row * stride;
    uint8_t* dst = out.rgba.data() + r * uint64_t(width) * 4;
    for (int32_t x = 0; x < width; ++x, src += bytes_per_pixel, dst += 4) {
      if (masks) {
        const uint32_t pixel = uint32_t{src[0]} | (uint32_t{src[1]} << 8) | (uint32_t{src[2]} << 16) |
                               (uint32_t{src[3]} << 24);
        dst[0] = channel(pixel, masks->r);
        dst[1] = channel(pixel, masks->g);
        dst[2] = channel(pixel, masks->b);
        dst[3] = channel(pixel, masks->a);
      } else {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = bits == 32 ? src[3] : 0;
      }
      any_alpha = any_alpha || dst[3] != 0;
    }
  }
  // A single non-zero alpha keeps all values as read. 24-bit pixels and a zero alpha mask always
  // end here, since their alpha was stored as 0.
  if (!any_alpha)
    for (size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
  return out;
}

std::optional<std::vector<uint8_t>> encode_png_rgba(const RgbaPicture& picture) {
  // libpng is given only a pointer and the dimensions, so the buffer must match them exactly.
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgba.size() != uint64_t(picture.width) * picture.height * 4)
    return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // This first pass only computes the size for the buffer; the second writes into it. Row stride 0
  // means tightly packed rows.
  if (!png_image_write_get_memory_size(image, size, 0, picture.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, picture.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // The write stores the actual length in size, so the buffer is cut to it.
  out.resize(size);
  return out;
}

std::optional<std::vector<uint8_t>> convert_dib_to_png(std::span<const uint8_t> dib) {
  auto picture = decode_dib(dib);
  if (!picture) return std::nullopt;
  return encode_png_rgba(*picture);
}

}  // namespace kv::clipboard
