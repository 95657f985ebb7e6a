#include "core/crypto/fragment.hpp"

#include <algorithm>
#include <string>

namespace kv::crypto {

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

std::optional<V2Fragment> V2Fragment::read_from(ByteView p) {
  if (p.size() < kFragmentHeaderLen) return std::nullopt;
  V2Fragment f;
  f.message_id = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  f.index = static_cast<uint16_t>(p[4] << 8 | p[5]);
  f.count = static_cast<uint16_t>(p[6] << 8 | p[7]);
  f.kind = p[8];
  return f;
}

Result<std::vector<V2Frame>> encrypt_v2_fragment(NoiseSession& session, ByteView message, uint32_t message_id,
                                                 uint8_t kind) {
  if (message.empty()) return Error("encrypt_v2_fragment: plaintext empty");
  const uint64_t count = (uint64_t{message.size()} + kFragmentDataLen - 1) / kFragmentDataLen;
  if (message.size() > kMaxFragmentedMessageLen) {
    return Error("encrypt_v2_fragment: too many chunks (" + std::to_string(count) + " > u16::MAX)");
  }
  if (!session.transport) return Error("Transport not established");
  std::vector<V2Frame> out;
  out.reserve(count);
  V2Fragment header{message_id, 0, static_cast<uint16_t>(count), kind};
  for (uint64_t index = 0; index < count; ++index) {
    const size_t begin = index * kFragmentDataLen;
    const size_t len = std::min(message.size() - begin, kFragmentDataLen);
    // The fragment plaintext is laid out in the sealed frame itself and sealed in place:
    // nonce, header, data, tag.
    // Reserved rather than sized, so the data is copied in once and never zero-filled.
    V2Frame frame;
    frame.reserve(kV2NonceLen + kFragmentHeaderLen + len + kNoiseTagLen);
    frame.resize(kV2NonceLen + kFragmentHeaderLen);
    header.index = static_cast<uint16_t>(index);
    header.write_to(frame.data() + kV2NonceLen);
    frame.insert(frame.end(), message.begin() + begin, message.begin() + begin + len);
    frame.resize(frame.size() + kNoiseTagLen);
    KV_TRY(seal_v2_in_place(session, frame.data(), kFragmentHeaderLen + len));
    out.push_back(std::move(frame));
  }
  return out;
}

Result<SealedMessage> seal_v2_single_or_fragments(NoiseSession& session, ByteView message, uint32_t message_id,
                                                  uint8_t kind) {
  if (message.size() <= kFragmentDataLen) {
    KV_TRY_ASSIGN(V2Frame frame, noise_encrypt_v2(session, message));
    return SealedMessage{std::move(frame)};
  }
  KV_TRY_ASSIGN(std::vector<V2Frame> frames, encrypt_v2_fragment(session, message, message_id, kind));
  return SealedMessage{std::move(frames)};
}

}  // namespace kv::crypto
