// The media frame builders' sealing over a session's Noise transport.
#pragma once

#include "core/crypto/fragment.hpp"
#include "proto/media_frames.hpp"

namespace kv::crypto {

class NoiseMediaSealer final : public proto::MediaSealer {
 public:
  explicit NoiseMediaSealer(NoiseSession& session) : session_(session) {}

  Result<std::vector<uint8_t>> seal(std::span<const uint8_t> plaintext) override;
  Result<proto::SealedMedia> seal_single_or_fragments(std::span<const uint8_t> message, uint32_t message_id,
                                                      uint8_t kind) override;

 private:
  NoiseSession& session_;
};

}  // namespace kv::crypto
