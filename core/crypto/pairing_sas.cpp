/*
 * Puts the two keys in one fixed order before hashing, so both ends get the same six digits
 * whichever key each passes first.
 */
#include "core/crypto/pairing_sas.hpp"

#include <algorithm>
#include <cstdio>

#include "core/crypto/noise.hpp"

namespace kv::crypto {

std::string pairing_sas_code(std::span<const uint8_t> key_a, std::span<const uint8_t> key_b) {
  const bool a_first = !std::lexicographical_compare(key_b.begin(), key_b.end(), key_a.begin(), key_a.end());
  const auto digest = a_first ? sha256({key_a, key_b}) : sha256({key_b, key_a});
  const uint32_t head = uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 | uint32_t(digest[2]) << 8 | digest[3];
  // Six digits and the terminating zero take seven of these bytes.
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(head % 1000000u));
  return text;
}

}  // namespace kv::crypto
