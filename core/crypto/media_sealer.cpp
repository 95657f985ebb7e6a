/*
 * Passes media frames on to the session's v2 sealing, with the offset given by the frame builder
 * used as the headroom in front of each sealed frame.
 */
#include "core/crypto/media_sealer.hpp"

namespace kv::crypto {

Status NoiseMediaSealer::seal_into(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out, size_t at) {
  return noise_encrypt_v2_into(session_, plaintext, out, at);
}

Result<bool> NoiseMediaSealer::seal_single_or_fragments_into(std::span<const uint8_t> message, uint32_t message_id,
                                                             uint8_t kind, std::vector<std::vector<uint8_t>>& frames,
                                                             size_t headroom) {
  return seal_v2_into(session_, message, message_id, kind, frames, headroom);
}

}  // namespace kv::crypto
