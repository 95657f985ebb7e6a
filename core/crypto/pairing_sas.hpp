// The short authentication string that both ends of a pairing can compare: six digits
// derived from the two static public keys, the same whichever key each end calls its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kv::crypto {

// Orders the keys bytewise (on an equal prefix the shorter first), hashes lower then
// higher with SHA-256, and reads the first four digest bytes big-endian modulo 1,000,000,
// zero-padded to six digits. Keys of any length are accepted.
std::string pairing_sas_code(std::span<const uint8_t> key_a, std::span<const uint8_t> key_b);

}  // namespace kv::crypto
