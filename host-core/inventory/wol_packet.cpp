/*
 * Turns a MAC address text into a complete magic packet. Separators are stripped first, the rest
 * is checked as a whole, and only then is it decoded and repeated into the packet.
 */
#include "host-core/inventory/wol_packet.hpp"

namespace kv::inventory {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string strip_dashes_and_colons(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

Result<WolMagicPacket> build_wol_magic_packet(std::string_view mac) {
  const std::string digits = strip_dashes_and_colons(mac);
  bool valid = digits.size() == 12;
  // Keeps the -1 of hex_value out of the decoding below, where it would become a wrong byte.
  for (char c : digits) valid = valid && hex_value(c) >= 0;
  if (!valid) return Error("invalid MAC " + std::string(mac) + ": expected 12 hex digits");
  std::array<uint8_t, 6> bytes{};
  for (size_t i = 0; i < 6; ++i) {
    // High digit first: "a4" gives 10 * 16 + 4 = 164.
    bytes[i] = static_cast<uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  }
  WolMagicPacket packet{};
  for (size_t i = 0; i < 6; ++i) packet[i] = 0xFF;
  for (size_t rep = 0; rep < 16; ++rep) {
    for (size_t i = 0; i < 6; ++i) packet[6 + rep * 6 + i] = bytes[i];
  }
  return packet;
}

}  // namespace kv::inventory
