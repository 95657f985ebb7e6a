// The 8-byte frame header in front of every protocol message on the relay connection and
// on direct LAN connections, the routine that writes a frame and the stand-alone reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kv::proto {

// opcode (1 byte), flags (1 byte), sequence (16-bit big-endian), payload length (32-bit
// big-endian); the payload follows at once.
struct WireFrameHeader {
  static constexpr size_t kSize = 8;

  uint8_t opcode = 0;
  uint8_t flags = 0;
  uint16_t sequence = 0;
  uint32_t length = 0;

  // Writes the 8 header bytes at `dst`.
  void write_to(uint8_t* dst) const;
};

// The bits of the flags byte.
struct FrameFlags {
  // The payload is the codec configuration of the media frame sent right after it.
  static constexpr uint8_t kCodecConfig = 0x01;
  static constexpr uint8_t kKeyframe = 0x02;
  // The bit that sends an inbound frame down the session reader's encrypted path.
  static constexpr uint8_t kEncrypted = 0x04;
  // A sealed session payload (8-byte big-endian nonce, then ciphertext): both bits are
  // always set together.
  static constexpr uint8_t kEncryptedV2 = kEncrypted | 0x08;
  // One sealed fragment of a message longer than 65,000 bytes.
  static constexpr uint8_t kFragment = 0x10;
  // The sealed plaintext starts with an 8-byte big-endian timestamp.
  static constexpr uint8_t kTimestampPrefix = 0x20;

  // Whether both encrypted-v2 bits are set; the session reader refuses a frame without.
  static constexpr bool encrypted_v2(uint8_t flags) { return (flags & kEncryptedV2) == kEncryptedV2; }
};

// Opcode, flags, sequence and payload length, then the payload (the length is the low
// 32 bits of the payload size). Cannot fail.
std::vector<uint8_t> write_frame(uint8_t opcode, uint8_t flags, uint16_t sequence,
                                 std::span<const uint8_t> payload);

struct ParsedFrame {
  uint8_t opcode = 0;
  uint8_t flags = 0;
  uint16_t sequence = 0;  // in host order
  uint32_t length = 0;    // as read
  std::vector<uint8_t> payload;
};

// The fields and a copy of the payload; nothing for input shorter than 8 bytes or whose
// length field is not exactly the input size minus 8 (a frame with trailing bytes or a
// truncated one is refused, never cut). Any opcode and any flags are accepted.
std::optional<ParsedFrame> parse_frame(std::span<const uint8_t> bytes);

}  // namespace kv::proto
