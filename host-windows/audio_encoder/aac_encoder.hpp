// The AAC encoder: the loopback capture's float PCM chunks in, raw AAC-LC access units with
// their presentation times out, through the Media Foundation AAC encoder transform driven
// synchronously on the calling thread.
//
// API for the audio thread (one encoder per capture bring-up, used by one thread):
//   AacEncoder enc;                                        // empty
//   auto asc = configure_aac_encoder(enc, rate, 2, 128000); // the AudioSpecificConfig
//                                                          // (2 bytes: 11 90 at 48 kHz
//                                                          // stereo); rate 44100 or 48000,
//                                                          // 1 or 2 channels
//   auto aus = encode_aac_audio(enc, packet);              // 0..n access units; an empty
//                                                          // list is normal (the transform
//                                                          // buffers 1024 frames per unit)
// Each returned EncodedAudioPacket has `data` = one raw access unit (no ADTS header),
// `side_payload` absent (the caller attaches the ASC where the viewer needs it) and
// `timestamp` = the capture time (µs, capture clock) of the chunk holding the unit's first
// frame, counting 1024 frames per unit from configure (the encoder's priming is not
// subtracted). A failed encode leaves the encoder usable; a failure before the transform
// took the chunk leaves the timing as if the chunk had never been offered.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "host-windows/audio/loopback.hpp"
#include "platform/base/error.hpp"
#include "platform/win/mftransform.hpp"
#include "proto/media_frames.hpp"

namespace kv::host_windows::audio_encoder {

inline constexpr const char* kLogTarget = "kelvara_host_windows::audio_encoder::win";
inline constexpr uint32_t kAacFrameSamples = 1024;

struct AacEncoder {
  // One mark per chunk handed to the transform: (position in frames since configure of the
  // chunk's first frame, the chunk's captured_at_us).
  std::deque<std::pair<uint64_t, uint64_t>> chunk_marks;
  uint64_t frames_in = 0;    // frames handed to the transform since configure
  uint64_t packets_out = 0;  // access units returned since configure
  win::ComPtr<win::IMFTransform> transform;  // empty until configured
  uint16_t channels = 0;
};

// The typed, streaming transform and its AudioSpecificConfig.
struct AacTransform {
  win::ComPtr<win::IMFTransform> transform;
  std::vector<uint8_t> asc;
};

// Checks the format (channels first, then the rate) and puts a new transform in place,
// resetting the marks and counters; on error the encoder is left as it was.
Result<std::vector<uint8_t>> configure_aac_encoder(AacEncoder& encoder, uint32_t sample_rate, uint16_t channels,
                                                   uint32_t bitrate);

Result<std::vector<proto::EncodedAudioPacket>> encode_aac_audio(AacEncoder& encoder, const audio::AudioPacket& chunk);

// Little-endian f32 samples to i16: clamp to [-1, 1], × 32767, round half away from zero,
// NaN → 0; 1 to 3 trailing bytes are ignored.
std::vector<int16_t> pcm_f32_to_i16(std::span<const uint8_t> bytes);

Result<AacTransform> create_aac_mft(uint32_t sample_rate, uint16_t channels, uint32_t bitrate);

}  // namespace kv::host_windows::audio_encoder
