// Standard Base64 (alphabet A-Z a-z 0-9 + /) with canonical "=" padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

std::string base64_encode(std::span<const uint8_t> bytes);

// Strict decoding: only the standard alphabet, the length a multiple of four, padding
// exactly where the length needs it, and the unused bits of the last character zero.
// Nothing for any other text (white space included).
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace kv
