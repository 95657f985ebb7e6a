/*
 * Cuts a message that is too long for one frame into numbered pieces and seals each with the
 * session's transport, so that every piece can be opened alone and placed by the header sealed
 * with it. All the sealing entry points choose by length between one plain frame and a run of
 * fragments, and the runs go through one loop that writes each header and its slice of data
 * straight into the caller's frame buffer. A failure part way stops the run, with the earlier
 * pieces already sealed.
 */
#include "core/crypto/fragment.hpp"

#include <algorithm>
#include <string>

namespace kv::crypto {

// Writes exactly kFragmentHeaderLen bytes, so `out` must have room for them. The layout is message
// id, index, count, kind, and read_from() has to change along with it.
void V2Fragment::write_to(uint8_t* out) const {
  out[0] = static_cast<uint8_t>(message_id >> 24);
  out[1] = static_cast<uint8_t>(message_id >> 16);
  out[2] = static_cast<uint8_t>(message_id >> 8);
  out[3] = static_cast<uint8_t>(message_id);
  out[4] = static_cast<uint8_t>(index >> 8);
  out[5] = static_cast<uint8_t>(index);
  out[6] = static_cast<uint8_t>(count >> 8);
  out[7] = static_cast<uint8_t>(count);
  out[8] = kind;
}

// Only the length is checked here. Whether index lies below count, or count is zero, is for the
// caller to judge.
std::optional<V2Fragment> V2Fragment::read_from(ByteView p) {
  if (p.size() < kFragmentHeaderLen) return std::nullopt;
  V2Fragment f;
  f.message_id = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  f.index = static_cast<uint16_t>(p[4] << 8 | p[5]);
  f.count = static_cast<uint16_t>(p[6] << 8 | p[7]);
  f.kind = p[8];
  return f;
}

namespace {

// Seals each fragment of `message` into frames[index], behind `headroom` bytes.
Status seal_fragments_into(NoiseSession& session, ByteView message, uint32_t message_id, uint8_t kind,
                           std::vector<V2Frame>& frames, size_t headroom) {
  if (message.empty()) return Error("encrypt_v2_fragment: plaintext empty");
  // Rounds up: 130001 bytes give (130001 + 64999) / 65000 = 3 fragments of 65000, 65000 and 1
  // bytes. It is worked out before the length check because the error text names it.
  const uint64_t count = (uint64_t{message.size()} + kFragmentDataLen - 1) / kFragmentDataLen;
  if (message.size() > kMaxFragmentedMessageLen) {
    return Error("encrypt_v2_fragment: too many chunks (" + std::to_string(count) + " > u16::MAX)");
  }
  if (!session.transport) return Error("Transport not established");
  frames.resize(count);
  // The length check above keeps count at 65535 or less, so this cast and the one for index lose
  // nothing.
  V2Fragment header{message_id, 0, static_cast<uint16_t>(count), kind};
  uint8_t fragment_header[kFragmentHeaderLen];
  for (uint64_t index = 0; index < count; ++index) {
    const size_t begin = index * kFragmentDataLen;
    const size_t len = std::min(message.size() - begin, kFragmentDataLen);
    // The header and the data are sealed straight from where they are into the frame:
    // nonce, header, data, tag. A reused frame is written over, not zero-filled first.
    V2Frame& frame = frames[index];
    frame.resize(headroom + kV2Overhead + kFragmentHeaderLen + len);
    header.index = static_cast<uint16_t>(index);
    header.write_to(fragment_header);
    KV_TRY(seal_v2_parts(session, ByteView(fragment_header, kFragmentHeaderLen), message.subspan(begin, len),
                         frame.data() + headroom));
  }
  return ok();
}

}  // namespace

Result<std::vector<V2Frame>> encrypt_v2_fragment(NoiseSession& session, ByteView message, uint32_t message_id,
                                                 uint8_t kind) {
  std::vector<V2Frame> out;
  KV_TRY(seal_fragments_into(session, message, message_id, kind, out, 0));
  return out;
}

Result<SealedMessage> seal_v2_single_or_fragments(NoiseSession& session, ByteView message, uint32_t message_id,
                                                  uint8_t kind) {
  // 65000 bytes still go out as one frame, 65001 become two fragments. A single frame carries
  // neither message_id nor kind.
  if (message.size() <= kFragmentDataLen) {
    KV_TRY_ASSIGN(V2Frame frame, noise_encrypt_v2(session, message));
    return SealedMessage{std::move(frame)};
  }
  KV_TRY_ASSIGN(std::vector<V2Frame> frames, encrypt_v2_fragment(session, message, message_id, kind));
  return SealedMessage{std::move(frames)};
}

Result<bool> seal_v2_into(NoiseSession& session, ByteView message, uint32_t message_id, uint8_t kind,
                          std::vector<V2Frame>& frames, size_t headroom) {
  if (message.size() <= kFragmentDataLen) {
    // Drops frames left from an earlier run but keeps the first one's buffer for reuse.
    frames.resize(1);
    KV_TRY(noise_encrypt_v2_into(session, message, frames[0], headroom));
    return false;
  }
  KV_TRY(seal_fragments_into(session, message, message_id, kind, frames, headroom));
  return true;
}

}  // namespace kv::crypto
