// The media frame builders: one encoded video or audio packet becomes the wire frames that
// carry it to the live session's viewer: an optional codec-configuration companion, then
// the media frame, or for a large video message a run of sealed fragments. Every payload
// is sealed before it is framed; media never travels in plaintext.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::proto {

inline constexpr uint8_t kVideoOpcode = '!';
inline constexpr uint8_t kAudioOpcode = '"';
// The largest media message sent as one frame (timestamp prefix included).
inline constexpr size_t kMaxSingleMediaMessage = 65000;

// The live session's framing state, kept by the run loop and advanced by the builders.
struct MediaFramingState {
  uint32_t message_id = 0;  // the next sealed video message's id, wrapping
  uint16_t sequence = 0;    // the next media frame's header sequence, wrapping
  // From the viewer's capabilities: only an explicit false forbids fragments.
  std::optional<bool> accepts_fragments;
  bool wants_timestamps = false;
};

// One encoded video access unit from the media thread.
struct EncodedVideoPacket {
  std::vector<uint8_t> data;
  std::optional<std::vector<uint8_t>> codec_config;  // absent or empty: none
  uint64_t pts = 0;                                   // process clock, microseconds
  bool keyframe = false;
};

// One encoded audio packet from the audio thread.
struct EncodedAudioPacket {
  std::vector<uint8_t> data;
  std::optional<std::vector<uint8_t>> side_payload;  // codec configuration; absent or empty: none
  uint64_t timestamp = 0;
};

// The live session's sealing as the builders use it; the session layer provides it over
// the session's Noise transport. Each sealed payload is the 8-byte big-endian nonce and
// the ciphertext. Payloads are sealed straight into the wire frames that carry them: the
// builders leave room for the frame header in front and fill it in afterwards.
class MediaSealer {
 public:
  virtual ~MediaSealer() = default;
  // One plaintext of at most 65519 bytes, sealed into `out` from offset `at` on (`out`
  // ends where the payload ends).
  virtual Status seal_into(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out, size_t at) = 0;
  // A message of at most 65000 bytes as one payload, a longer one as fragments whose
  // header carries the message id and the kind byte; `frames` ends up holding one buffer
  // per payload, each payload starting after `headroom` bytes. True when fragmented.
  virtual Result<bool> seal_single_or_fragments_into(std::span<const uint8_t> message, uint32_t message_id,
                                                     uint8_t kind, std::vector<std::vector<uint8_t>>& frames,
                                                     size_t headroom) = 0;
};

// The frames of one video packet in sending order (an oversized message for a viewer that
// refuses fragments is dropped with a warning, leaving at most the companion frame).
Result<std::vector<std::vector<uint8_t>>> build_video(MediaFramingState& state, MediaSealer& sealer,
                                                      const EncodedVideoPacket& packet);

// The frames of one audio packet in sending order; audio is never fragmented.
Result<std::vector<std::vector<uint8_t>>> build_audio(MediaFramingState& state, MediaSealer& sealer,
                                                      const EncodedAudioPacket& packet);

}  // namespace kv::proto
