#include "core/crypto/media_sealer.hpp"

namespace kv::crypto {

Result<std::vector<uint8_t>> NoiseMediaSealer::seal(std::span<const uint8_t> plaintext) {
  return noise_encrypt_v2(session_, plaintext);
}

Result<proto::SealedMedia> NoiseMediaSealer::seal_single_or_fragments(std::span<const uint8_t> message,
                                                                      uint32_t message_id, uint8_t kind) {
  KV_TRY_ASSIGN(SealedMessage sealed, kv::crypto::seal_v2_single_or_fragments(session_, message, message_id, kind));
  proto::SealedMedia out;
  out.fragmented = !sealed.is_single();
  if (sealed.is_single()) {
    out.payloads.push_back(std::move(std::get<0>(sealed.frames)));
  } else {
    out.payloads = std::move(std::get<1>(sealed.frames));
  }
  return out;
}

}  // namespace kv::crypto
