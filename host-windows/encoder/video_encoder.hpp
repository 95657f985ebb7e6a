// The video encoder facade: the one entry through which captured desktop frames become
// H.264 access units. It builds the backend set for the capture extent (rebuilding it
// when the extent, the frame rate or the GOP changes), applies bitrate changes live or by
// a rebuild, keeps the delivered bitrate and the GOP's length in time when frames arrive
// at another rate than the encoder was built for, forces keyframes, rebuilds a stalled
// hardware encoder and falls back once and for good from the hardware to the software
// encoder, converts CPU frames to NV12 for the software encoder, attaches the parameter
// sets to the right keyframes, and reports the active backend and its pixel-rate limit.
//
// A VideoEncoder is owned and driven by one thread (the media thread, or the capture
// worker's encoding loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "host-windows/encoder/backend.hpp"
#include "host-windows/encoder/frame_rate.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/base/log.hpp"
#include "proto/media_frames.hpp"

namespace kv::host_windows::encoder {

inline constexpr const char* kEncoderLogTarget = "kelvara_host_windows::encoder";

// The encoder's output: one access unit (Annex B; empty when the call produced no
// picture), the parameter sets when they must travel with it, the presentation time on
// the capture clock (µs) and the keyframe flag.
using EncodedVideoFrame = proto::EncodedVideoPacket;

// The software encoder's pixel-rate cap: 1920 x 1080 x 30.
inline constexpr uint64_t kSoftwarePixelRateCap = 62'208'000;
inline constexpr uint64_t kUnlimitedPixelRate = UINT64_MAX;
// Hardware input failures in a row (a keyed mutex that timed out, a stale shared handle,
// busy ring slots) after which the hardware encoder is given up.
inline constexpr uint32_t kInputFailuresBeforeFallback = 30;
// A stalled hardware encoder is rebuilt; this many stalls within the window (process
// clock) give it up for good.
inline constexpr size_t kStallsBeforeFallback = 3;
inline constexpr std::chrono::seconds kStallWindow{60};
// The measured frame rate moves the bitrate the encoder is told only when the result
// differs from the one it has by more than a tenth, at most once a second of stream time.
inline constexpr uint64_t kRateAdjustEveryUs = 1'000'000;
// The first adjustment of a set that changes the bitrate by this factor or more rebuilds
// the encoder: rate control settles at once on a fresh start, slowly after a large live
// change.
inline constexpr double kRateRebuildFactor = 1.5;

// What one call encodes, as the facade reads a captured frame.
struct FrameView {
  enum class Kind : uint8_t { cpu = 0, gpu = 1, none = 2 };
  Kind kind = Kind::none;
  uint64_t shared_handle = 0;    // gpu
  uint64_t ring_generation = 0;  // gpu
  std::span<const uint8_t> pixels;  // cpu: BGRA, width x 4 bytes a row
  uint64_t captured_at_us = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct EncoderStageStats {
  uint64_t frames = 0;
  uint64_t convert_max_us = 0;
  uint64_t input_max_us = 0;
  uint64_t output_max_us = 0;
  uint64_t copy_max_us = 0;
};

struct VideoEncoder {
  EncoderConfig config;
  std::optional<EncoderBackend> backend;
  std::optional<std::pair<uint32_t, uint32_t>> extent;
  // The frame rate and GOP the backend set was built with, and the bitrate the active
  // encoder was told (the target adjusted for the measured frame rate).
  uint32_t built_fps = 0;
  uint32_t built_gop = 0;
  uint32_t applied_bitrate_bps = 0;
  std::optional<uint64_t> rate_adjusted_at_us;
  // The set was built with, or told, a bitrate adjusted for the measured frame rate; a
  // rebuild for the measured rate is due.
  bool rate_adjusted_in_set = false;
  bool rate_rebuild = false;
  FrameRateMeter meter;
  // Stream time of the last keyframe that came out.
  std::optional<uint64_t> last_keyframe_us;
  // When the hardware encoder stalled, within the last kStallWindow.
  std::deque<Clock::MonoTime> hardware_stalls;
  bool bitrate_dirty = false;
  bool keyframe_pending = false;
  bool codec_config_sent = false;
  bool trace = false;
  EncoderStageStats stats;
  Clock::MonoTime last_trace{};
  // Hardware input failures since the last frame the hardware encoder took.
  uint32_t input_failures = 0;
  log::EveryInterval input_failure_log{std::chrono::seconds(1)};
  // The software encoder's NV12 picture, kept from one frame to the next.
  std::vector<uint8_t> nv12;
};

// Defaults (30 fps, GOP 120, 8 Mbit/s), no backend set, `trace` from KELVARA_MEDIA_TRACE.
VideoEncoder new_video_encoder();

// Encodes one frame; `force_keyframe` is the caller's own pending keyframe request.
Result<EncodedVideoFrame> encode_video_frame(VideoEncoder& encoder, const FrameView& frame, bool force_keyframe);

// Hevc is refused with a warning; H264 changes nothing.
void apply_codec_request(VideoEncoder& encoder, VideoCodec codec);

// (pixels per second, backend): (unlimited, SoftwareSync) before the first set,
// (unlimited, HardwareD3d11) with a hardware encoder, (62,208,000, SoftwareSync) once the
// software encoder exists, else (unlimited, SoftwareSync).
std::pair<uint64_t, EncoderBackendKind> video_encoder_pixel_rate_limit(const VideoEncoder& encoder);

// Configuration changes between calls.
void set_encoder_bitrate(VideoEncoder& encoder, uint32_t bitrate_bps);              // live when it differs
void set_encoder_rate(VideoEncoder& encoder, uint32_t fps, uint32_t gop_frames);    // a rebuild when it differs
void request_encoder_keyframe(VideoEncoder& encoder);  // the next keyframe carries the parameter sets
// The capture that feeds the encoder has started again after a stop: its frame rate is
// measured afresh (the encoder and its bitrate stay as they are until the new run says
// otherwise).
void begin_capture_run(VideoEncoder& encoder);

// THREAD_PRIORITY_ABOVE_NORMAL for the calling thread.
Status raise_thread_priority();

}  // namespace kv::host_windows::encoder
