// The media frame builders' sealing over a session's Noise transport.
#pragma once

#include "core/crypto/fragment.hpp"
#include "proto/media_frames.hpp"

namespace kv::crypto {

// Lets code that knows only the proto::MediaSealer interface seal with a Noise session. The
// session is held by reference, so it must outlive the sealer, and sealing here uses the session's
// own state.
class NoiseMediaSealer final : public proto::MediaSealer {
 public:
  explicit NoiseMediaSealer(NoiseSession& session) : session_(session) {}

  Status seal_into(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out, size_t at) override;
  Result<bool> seal_single_or_fragments_into(std::span<const uint8_t> message, uint32_t message_id, uint8_t kind,
                                             std::vector<std::vector<uint8_t>>& frames, size_t headroom) override;

 private:
  NoiseSession& session_;
};

}  // namespace kv::crypto
