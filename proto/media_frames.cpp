/*
 * Builds finished wire frames from encoded packets, in the order they are to be sent. Both
 * builders seal an optional configuration frame, prepare the plaintext, seal it behind room left
 * for a header, and then fill that room in. The caller's framing state supplies a sequence number
 * for each frame and a message id for each video message given to the sealer; numbers taken before
 * a failure are not given back.
 */
#include "proto/media_frames.hpp"

#include <string>

#include "platform/base/log.hpp"
#include "proto/frame.hpp"

namespace kv::proto {

namespace {

constexpr const char* kTarget = "kelvara_proto::media_frames";

using Frames = std::vector<std::vector<uint8_t>>;

// Fills in the header in front of a frame's sealed payload.
void put_header(std::vector<uint8_t>& frame, uint8_t opcode, uint8_t flags, uint16_t sequence) {
  // The length covers the sealed payload alone, so this must run after sealing, on a buffer at
  // least as long as the header.
  WireFrameHeader{opcode, flags, sequence, static_cast<uint32_t>(frame.size() - WireFrameHeader::kSize)}.write_to(
      frame.data());
}

// Seals the codec configuration, when there is some, as the companion frame.
Status add_companion(uint8_t opcode, const std::optional<std::vector<uint8_t>>& config, MediaFramingState& state,
                     MediaSealer& sealer, Frames& frames) {
  if (!config || config->empty()) return ok();
  std::vector<uint8_t> frame;
  KV_TRY(sealer.seal_into(*config, frame, WireFrameHeader::kSize));
  // The number is taken only once sealing has succeeded, and wraps from 65535 to 0.
  put_header(frame, opcode, FrameFlags::kCodecConfig | FrameFlags::kEncryptedV2, state.sequence++);
  frames.push_back(std::move(frame));
  return ok();
}

// The plaintext to seal: the payload, behind its 8-byte big-endian timestamp when the
// viewer asked for timestamps. `owned` keeps the prefixed copy alive.
std::span<const uint8_t> media_plaintext(const MediaFramingState& state, const std::vector<uint8_t>& payload,
                                         uint64_t timestamp, std::vector<uint8_t>& owned) {
  // Borrows the packet's own bytes without a copy, so the packet must outlive the span.
  if (!state.wants_timestamps) return payload;
  owned.reserve(8 + payload.size());
  // Most significant byte first: 258 becomes six zero bytes, then 1 and 2.
  for (int i = 7; i >= 0; --i) owned.push_back(static_cast<uint8_t>(timestamp >> (8 * i)));
  owned.insert(owned.end(), payload.begin(), payload.end());
  return owned;
}

}  // namespace

Result<Frames> build_video(MediaFramingState& state, MediaSealer& sealer, const EncodedVideoPacket& packet) {
  if (packet.data.empty()) return Error("build_video: empty packet");
  Frames frames;
  KV_TRY(add_companion(kVideoOpcode, packet.codec_config, state, sealer, frames));
  std::vector<uint8_t> owned;
  const auto plaintext = media_plaintext(state, packet.data, packet.pts, owned);
  // The prefix counts: 64995 bytes with a timestamp make 65003, over the limit. An unset
  // capability does not match false and lets fragments through.
  if (plaintext.size() > kMaxSingleMediaMessage && state.accepts_fragments == false) {
    KV_WARN(kTarget, "oversized frame dropped: peer advertises no fragmentation (never plaintext)",
            log::field("len", plaintext.size()));
    // Succeeds with the companion at most, before a message id is taken.
    return frames;
  }
  const uint32_t message_id = state.message_id++;
  const uint8_t keyframe = packet.keyframe ? FrameFlags::kKeyframe : 0;
  const uint8_t kind = (state.wants_timestamps ? FrameFlags::kTimestampPrefix : 0) | keyframe;
  Frames sealed;
  KV_TRY_ASSIGN(const bool fragmented,
                sealer.seal_single_or_fragments_into(plaintext, message_id, kind, sealed, WireFrameHeader::kSize));
  // Fragment frames leave the timestamp bit out of the wire header; it travels in the kind byte
  // given to the sealer.
  const uint8_t flags = fragmented ? FrameFlags::kFragment | FrameFlags::kEncryptedV2 | keyframe
                                   : FrameFlags::kEncryptedV2 | kind;
  frames.reserve(frames.size() + sealed.size());
  for (auto& frame : sealed) {
    // Each fragment takes its own sequence number, while all share one message id.
    put_header(frame, kVideoOpcode, flags, state.sequence++);
    frames.push_back(std::move(frame));
  }
  return frames;
}

Result<Frames> build_audio(MediaFramingState& state, MediaSealer& sealer, const EncodedAudioPacket& packet) {
  if (packet.data.empty()) return Error("build_audio: empty packet");
  Frames frames;
  KV_TRY(add_companion(kAudioOpcode, packet.side_payload, state, sealer, frames));
  std::vector<uint8_t> owned;
  const auto plaintext = media_plaintext(state, packet.data, packet.timestamp, owned);
  // Unlike video, an oversized packet is an error whatever the viewer accepts.
  if (plaintext.size() > kMaxSingleMediaMessage) {
    return Error("build_audio: oversized audio packet (" + std::to_string(plaintext.size()) +
                 " B) — never fragmented");
  }
  std::vector<uint8_t> frame;
  KV_TRY(sealer.seal_into(plaintext, frame, WireFrameHeader::kSize));
  const uint8_t flags = FrameFlags::kEncryptedV2 | (state.wants_timestamps ? FrameFlags::kTimestampPrefix : 0);
  put_header(frame, kAudioOpcode, flags, state.sequence++);
  frames.push_back(std::move(frame));
  return frames;
}

}  // namespace kv::proto
