/*
 * Builds integers and UUIDs on fill_random, the single point that draws from OpenSSL and checks
 * for failure.
 */
#include "platform/base/random.hpp"

#include <openssl/rand.h>

#include "platform/base/error.hpp"

namespace kv {

void fill_random(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    panic("the cryptographic random generator failed");
  }
}

uint32_t random_u32() {
  uint8_t b[4];
  fill_random(b);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint64_t random_range(uint64_t low, uint64_t high) {
  if (high <= low) return low;
  const uint64_t span = high - low;
  // Here span + 1 would wrap to zero and the modulo below would divide by it.
  if (span == UINT64_MAX) {
    uint64_t v;
    fill_random({reinterpret_cast<uint8_t*>(&v), sizeof v});
    return v;
  }
  const uint64_t n = span + 1;
  // The limit is a multiple of n, so each remainder is equally likely. For a range of 0 to 5, n is
  // 6 and the top three values below UINT64_MAX, and UINT64_MAX itself, are redrawn.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % n);  // reject the biased tail
  for (;;) {
    uint64_t v;
    fill_random({reinterpret_cast<uint8_t*>(&v), sizeof v});
    if (v < limit) return low + v % n;
  }
}

std::string uuid_v4() {
  uint8_t b[16];
  fill_random(b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 0xF]);
  }
  return s;
}

}  // namespace kv
