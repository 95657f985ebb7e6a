// The Wake-on-LAN magic packet: six bytes 0xFF, then the target's six MAC bytes sixteen
// times (102 bytes), sent over UDP to port 9.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace kv::inventory {

inline constexpr size_t kWolPacketBytes = 102;
inline constexpr uint16_t kWolPort = 9;
using WolMagicPacket = std::array<uint8_t, kWolPacketBytes>;

// The text without its '-' and ':' characters; every other character kept in order.
std::string strip_dashes_and_colons(std::string_view text);

// The packet for a MAC text; separators '-' and ':' may stand anywhere. Anything but
// exactly 12 hexadecimal digits after removing them is the error "invalid MAC {text}:
// expected 12 hex digits", quoting the text as given.
Result<WolMagicPacket> build_wol_magic_packet(std::string_view mac);

}  // namespace kv::inventory
