// Sealing of session messages too long for one Noise message: a message of up to 65000
// bytes is sealed as one V2Frame, a longer one as a run of fragments, each a V2Frame of
// its own whose plaintext starts with the 9-byte fragment header.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "core/crypto/noise_session.hpp"

namespace kv::crypto {

// Data bytes carried by one fragment, and the longest message sealed as a single frame.
inline constexpr size_t kFragmentDataLen = 65000;
inline constexpr size_t kFragmentHeaderLen = 9;
inline constexpr size_t kMaxFragmentCount = 65535;
inline constexpr uint64_t kMaxFragmentedMessageLen = uint64_t{kMaxFragmentCount} * kFragmentDataLen;

// The header sealed in front of each fragment's data; all integers big-endian.
struct V2Fragment {
  uint32_t message_id = 0;
  uint16_t index = 0;
  uint16_t count = 0;
  uint8_t kind = 0;

  void write_to(uint8_t* out) const;
  // The header of a fragment plaintext; none when it is shorter than the header.
  static std::optional<V2Fragment> read_from(ByteView plaintext);
};

// The send-side outcome: one V2Frame, or the fragments in index order.
struct SealedMessage {
  std::variant<V2Frame, std::vector<V2Frame>> frames;

  bool is_single() const { return frames.index() == 0; }
  const V2Frame& single() const { return std::get<0>(frames); }
  const std::vector<V2Frame>& fragments() const { return std::get<1>(frames); }
};

// Splits `message` into fragments of 65000 data bytes and seals each one in order.
Result<std::vector<V2Frame>> encrypt_v2_fragment(NoiseSession& session, ByteView message, uint32_t message_id,
                                                 uint8_t kind);

// A message of at most 65000 bytes (empty included) as one V2Frame, else as fragments.
Result<SealedMessage> seal_v2_single_or_fragments(NoiseSession& session, ByteView message, uint32_t message_id,
                                                  uint8_t kind);

// The same sealing into frames the caller keeps: `frames` ends up holding the one frame or
// the fragments in order, each sealed frame starting after `headroom` bytes left to the
// caller (for a wire header, say; their content is unspecified). Buffers already in
// `frames` are reused and written over, not zero-filled first. Answers whether the
// message went out as fragments; after a failure the frames are of no use.
Result<bool> seal_v2_into(NoiseSession& session, ByteView message, uint32_t message_id, uint8_t kind,
                          std::vector<V2Frame>& frames, size_t headroom = 0);

}  // namespace kv::crypto
