/*
 * Converts between bytes and Base64 text in groups of three bytes and four characters, each group
 * passing through one 24-bit value. The decoder accepts only text that the encoder could have
 * produced, so two different texts never decode to the same bytes.
 */
#include "core/encoding/base64.hpp"

namespace kv {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> b) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 0x3F]);
  }
  if (b.size() - i == 1) {
    // The single byte 0x4D becomes 0x4D0000, whose top sextets 19 and 16 give "TQ==".
    const uint32_t v = uint32_t(b[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 0x3F], '=', '='};
  } else if (b.size() - i == 2) {
    const uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 0x3F], kAlphabet[(v >> 6) & 0x3F], '='};
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view t) {
  if (t.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // Only the last two characters can count as padding; a '=' before them is taken as data and
  // fails in sextet.
  if (!t.empty() && t.back() == '=') pad = (t.size() >= 2 && t[t.size() - 2] == '=') ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    const bool last = i + 4 == t.size();
    const size_t data_chars = last ? 4 - pad : 4;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int s = 0;
      if (k < data_chars) {
        s = sextet(t[i + k]);
        if (s < 0) return std::nullopt;
      } else if (t[i + k] != '=') {
        return std::nullopt;
      }
      // Padding shifts in zero bits, so v spans 24 bits in a short group too.
      v = v << 6 | uint32_t(s);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (data_chars >= 3) out.push_back(static_cast<uint8_t>(v >> 8));
    if (data_chars == 4) out.push_back(static_cast<uint8_t>(v));
    // The bits that the padding leaves unused must be zero (canonical form).
    if (data_chars == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    // Three characters carry 18 bits for 16 bits of data: "TWE=" passes, while "TWF=" has a
    // leftover bit set and is refused.
    if (data_chars == 3 && (v & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace kv
