/*
 * Converts between frame fields with a payload and one contiguous byte buffer, sharing a fixed
 * header layout in both directions.
 */
#include "proto/frame.hpp"

#include <algorithm>

namespace kv::proto {

// The shifts put the high byte first on any host, so sequence 0x1234 is written as 0x12, 0x34. The
// caller must provide room for 8 bytes.
void WireFrameHeader::write_to(uint8_t* dst) const {
  dst[0] = opcode;
  dst[1] = flags;
  dst[2] = static_cast<uint8_t>(sequence >> 8);
  dst[3] = static_cast<uint8_t>(sequence);
  dst[4] = static_cast<uint8_t>(length >> 24);
  dst[5] = static_cast<uint8_t>(length >> 16);
  dst[6] = static_cast<uint8_t>(length >> 8);
  dst[7] = static_cast<uint8_t>(length);
}

std::vector<uint8_t> write_frame(uint8_t opcode, uint8_t flags, uint16_t sequence,
                                 std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(WireFrameHeader::kSize + payload.size());
  WireFrameHeader{opcode, flags, sequence, static_cast<uint32_t>(payload.size())}.write_to(out.data());
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), out.begin() + WireFrameHeader::kSize);
  return out;
}

std::optional<ParsedFrame> parse_frame(std::span<const uint8_t> bytes) {
  if (bytes.size() < WireFrameHeader::kSize) return std::nullopt;
  // Each byte is widened before shifting; otherwise a byte of 0x80 or more would be shifted into
  // the sign bit of an int.
  const uint32_t length = (uint32_t{bytes[4]} << 24) | (uint32_t{bytes[5]} << 16) |
                          (uint32_t{bytes[6]} << 8) | uint32_t{bytes[7]};
  // The subtraction cannot wrap, since shorter input has already returned.
  if (uint64_t{length} != bytes.size() - WireFrameHeader::kSize) return std::nullopt;
  ParsedFrame f;
  f.opcode = bytes[0];
  f.flags = bytes[1];
  f.sequence = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
  f.length = length;
  f.payload.assign(bytes.begin() + WireFrameHeader::kSize, bytes.end());
  return f;
}

}  // namespace kv::proto
