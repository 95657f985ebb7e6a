// The audio thread "kelvara-audio": while a session streams it keeps a loopback capture of
// the default render device running, encodes every PCM chunk to AAC and hands each packet
// to the run loop over the audio channel (64 slots, blocking send). Failures stay local to
// the thread: the session goes on video-only and the thread retries with a back-off. It
// ends only when the run loop has dropped the audio channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/channel.hpp"
#include "host-runtime/action_executor.hpp"
#include "host-runtime/media_ctl.hpp"
#include "host-windows/audio/loopback.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "proto/media_frames.hpp"

namespace kv::runtime {

inline constexpr const char* kAudioThreadName = "kelvara-audio";
inline constexpr std::size_t kAudioChannelSlots = 64;
inline constexpr uint32_t kAacBitrate = 128'000;

// 2 << min(attempt, 4) seconds, at most 30: 2, 4, 8, 16, 30, 30, ...
uint32_t audio_backoff_seconds(uint32_t attempt);

// The test seam's delay: trimmed, an unsigned 64-bit decimal with at most one leading "+".
std::optional<uint64_t> parse_audio_fault_after_ms(std::string_view text);

// The loopback capture and the AAC encoder as the thread drives them (or test doubles).
class AudioPipeline {
 public:
  virtual ~AudioPipeline() = default;
  virtual Status start_capture() = 0;
  virtual std::optional<host_windows::audio::AudioFormat> capture_format() = 0;
  virtual std::optional<host_windows::audio::AudioPacket> try_recv() = 0;
  virtual std::optional<std::string> stop_reason() = 0;
  virtual void stop_capture() = 0;
  // A new encoder; its AudioSpecificConfig.
  virtual Result<std::vector<uint8_t>> configure_encoder(uint32_t sample_rate, uint16_t channels,
                                                         uint32_t bitrate) = 0;
  virtual Result<std::vector<proto::EncodedAudioPacket>> encode(const host_windows::audio::AudioPacket& chunk) = 0;
  virtual void drop_encoder() = 0;
};

// WASAPI loopback (new_audio_capturer, created idle) and a new AacEncoder per bring-up.
std::unique_ptr<AudioPipeline> new_loopback_aac_pipeline();

struct AudioLoopOptions {
  Clock* clock = nullptr;  // null: the process clock
  std::function<std::unique_ptr<AudioPipeline>()> make_pipeline;  // null: new_loopback_aac_pipeline
  // The seam's text; null: KELVARA_TEST_AUDIO_FAULT_AFTER_MS, read once at start.
  std::optional<std::string> fault_after_ms;
};

// The thread body. Returns once the audio channel has closed (within about 100 ms of the
// run loop dropping it, or when a pending send fails), its capture stopped.
void run_audio_thread(async::Sender<proto::EncodedAudioPacket> audio, AudioConfigResend audio_config_resend,
                      SharedMediaCtl media, AudioLoopOptions options = {});

}  // namespace kv::runtime
