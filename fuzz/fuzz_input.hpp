// Reads a fuzz input as a stream of small values; past the end every read gives zeros.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace kv::fuzzing {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool empty() const { return p_ == end_; }

  uint8_t byte() { return p_ == end_ ? 0 : *p_++; }

  template <typename T>
  T raw() {
    T v{};
    const size_t n = std::min<size_t>(sizeof(T), end_ - p_);
    std::memcpy(&v, p_, n);
    p_ += n;
    return v;
  }

  // Up to `max` bytes; the count comes from the input.
  std::vector<uint8_t> bytes(size_t max) {
    // The count byte is read before what is left is measured (in one expression the
    // order of the two is unspecified, and the count could run one byte past the end).
    const size_t asked = byte() % (max + 1);
    const size_t n = std::min<size_t>(asked, end_ - p_);
    std::vector<uint8_t> out(p_, p_ + n);
    p_ += n;
    return out;
  }

  // Any bit pattern, one of the awkward `specials`, a 16-bit count times `scale`, or a
  // 16-bit count in sixteenths.
  double f64(std::span<const double> specials, double scale) {
    switch (byte() % 4) {
      case 0: return raw<double>();
      case 1: return specials[byte() % specials.size()];
      case 2: return double(raw<uint16_t>()) * scale;
      default: return double(raw<uint16_t>()) / 16.0;
    }
  }

 protected:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace kv::fuzzing
