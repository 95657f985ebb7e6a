/*
 * Converts packed BGRA frames to NV12 on the CPU with integer arithmetic: a full-size luma plane,
 * followed by interleaved U and V at half size in both directions. Luma is computed row by row,
 * chroma from the mean of each 2x2 block. The caller's vector is resized rather than replaced, so
 * one buffer can serve frame after frame.
 */
#include "host-windows/encoder/nv12_cpu.hpp"

#include <algorithm>
#include <cstddef>

namespace kv::host_windows::encoder {

namespace {

constexpr int kLumaBlock = 16;

// Limited-range BT.709 weights scaled by 256, with 128 added for rounding. They sum to 220, so
// black gives 16 and white gives (56,100 + 128) >> 8 = 219, plus 16 = 235; no clamp is needed.
inline uint8_t luma(int b, int g, int r) { return static_cast<uint8_t>(((16 * b + 157 * g + 47 * r + 128) >> 8) + 16); }

// One row of luma, 16 pixels at a time (the same formula; the fixed-size inner loop lets
// the compiler use vector instructions), then the rest one by one.
void luma_row(const uint8_t* src, uint8_t* dst, uint32_t width) {
  uint32_t x = 0;
  // A width of 1366 takes 85 blocks, or 1360 pixels, and leaves 6 for the loop below.
  for (; x + kLumaBlock <= width; x += kLumaBlock) {
    const uint8_t* p = src + size_t(x) * 4;
    uint8_t* q = dst + x;
    for (int k = 0; k < kLumaBlock; ++k) {
      const int b = p[4 * k], g = p[4 * k + 1], r = p[4 * k + 2];
      q[k] = static_cast<uint8_t>(((16 * b + 157 * g + 47 * r + 128) >> 8) + 16);
    }
  }
  for (; x < width; ++x) {
    const uint8_t* p = src + size_t(x) * 4;
    dst[x] = luma(p[0], p[1], p[2]);
  }
}

}  // namespace

bool bgra_to_nv12_cpu_into(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  const size_t stride = size_t(width) * 4;
  // Rows must be packed without padding. A larger source is accepted and its tail ignored; a short
  // one is refused before anything is read.
  if (width == 0 || height == 0 || bgra.size() < stride * height) {
    out.clear();
    return false;
  }
  const size_t luma_size = size_t(width) * height;
  out.resize(luma_size + luma_size / 2);  // no clearing: every byte is written below
  const uint8_t* src = bgra.data();
  uint8_t* y_plane = out.data();
  uint8_t* uv_plane = out.data() + luma_size;

  for (uint32_t y = 0; y < height; ++y) luma_row(src + y * stride, y_plane + size_t(y) * width, width);

  // Rounded down, so an odd last column or row adds no chroma. A 3x3 frame has 9 luma bytes in a
  // buffer of 13, one UV pair, and 2 bytes left for the fill at the end.
  const uint32_t half_w = width / 2, half_h = height / 2;
  for (uint32_t j = 0; j < half_h; ++j) {
    const uint32_t r0 = 2 * j;
    const uint32_t r1 = r0 + 1 < height ? r0 + 1 : height - 1;
    const uint8_t* a = src + size_t(r0) * stride;
    const uint8_t* c = src + size_t(r1) * stride;
    uint8_t* dst = uv_plane + 2 * size_t(j) * half_w;
    for (uint32_t i = 0; i < half_w; ++i) {
      const uint32_t c0 = 2 * i;
      const uint32_t c1 = c0 + 1 < width ? c0 + 1 : width - 1;
      const uint8_t* p00 = a + size_t(c0) * 4;
      const uint8_t* p01 = a + size_t(c1) * 4;
      const uint8_t* p10 = c + size_t(c0) * 4;
      const uint8_t* p11 = c + size_t(c1) * 4;
      const int b = (p00[0] + p01[0] + p10[0] + p11[0]) >> 2;
      const int g = (p00[1] + p01[1] + p10[1] + p11[1]) >> 2;
      const int r = (p00[2] + p01[2] + p10[2] + p11[2]) >> 2;
      // U comes before V in NV12. The weights of each sum to zero, so grey gives exactly 128, and
      // the extremes of 15 and 241 still fit a byte.
      dst[2 * i] = static_cast<uint8_t>(128 + ((113 * b - 26 * r - 87 * g + 128) >> 8));
      dst[2 * i + 1] = static_cast<uint8_t>(128 + ((113 * r - 102 * g - 11 * b + 128) >> 8));
    }
  }
  // With an odd side the blocks end short of the buffer: the rest is zero.
  std::fill(uv_plane + 2 * size_t(half_w) * half_h, out.data() + out.size(), uint8_t{0});
  return true;
}

// Input that the function above refuses yields an empty vector.
std::vector<uint8_t> bgra_to_nv12_cpu(std::span<const uint8_t> bgra, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  bgra_to_nv12_cpu_into(bgra, width, height, out);
  return out;
}

}  // namespace kv::host_windows::encoder
