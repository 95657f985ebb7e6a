// Cryptographic randomness (OpenSSL's CSPRNG) and version-4 UUIDs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kv {

// Fills the buffer from the CSPRNG; aborts the process if the generator fails, since no
// caller can go on safely without randomness.
void fill_random(std::span<uint8_t> out);
uint32_t random_u32();
// A uniformly drawn integer in [low, high].
uint64_t random_range(uint64_t low, uint64_t high);
// A random version-4 UUID in lower-case hyphenated form.
std::string uuid_v4();

}  // namespace kv
