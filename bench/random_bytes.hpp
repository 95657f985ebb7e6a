// Incompressible bench payloads, the same bytes every run (xorshift32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::bench {

inline std::vector<uint8_t> xorshift_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace kv::bench
