// The media thread "kelvara-media": the helper's video producer. Each turn it relays a
// frame the capture worker encoded, or takes the newest local capture, paces it against
// the session's frame rate, applies the session's encoder settings, has it encoded and
// hands the frame to the run loop over the video channel (4 slots, blocking send). The
// encode runs on a thread of its own ("kelvara-media-encode"), so that a slow one (a
// stalled hardware encoder rebuilt) never holds up the worker's pictures: when the worker
// becomes the source meanwhile, its frames are relayed as they come, and the local picture
// still goes out when it comes only if none of theirs has. It is steered only through
// MediaCtl and ends, with its capturer, once the run loop has dropped the video channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/async/channel.hpp"
#include "host-runtime/encoder_frame_view.hpp"
#include "host-runtime/media_ctl.hpp"
#include "host-runtime/media_threads.hpp"
#include "host-runtime/worker_pipes.hpp"
#include "host-windows/capture/capture_loop.hpp"
#include "host-windows/capture/capture_outputs.hpp"
#include "host-windows/capture/mailbox.hpp"
#include "host-windows/encoder/backend.hpp"
#include "host-windows/encoder/video_encoder.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "proto/media_frames.hpp"

namespace kv::runtime {

inline constexpr const char* kMediaThreadName = "kelvara-media";
inline constexpr const char* kMediaEncodeThreadName = "kelvara-media-encode";
// The video channel from the media thread to the run loop, and the worker's frames to it.
inline constexpr std::size_t kVideoChannelSlots = 4;
inline constexpr std::size_t kWorkerFrameSlots = 2;

// ---- Pacing and keyframe admission (pure) ----

// A keyframe request bypasses pacing at most once per this many milliseconds.
inline constexpr double kKeyframeBypassMs = 250.0;

struct PacerState {
  double credit = 1.0;          // frames
  double previous_ms = 0.0;     // time of the previous frame taken
  std::optional<double> last_key_ms;  // last keyframe that was admitted
  bool key_seen = false;        // an admitted frame has carried a keyframe request
};
struct PacerInput {
  double now_ms = 0.0;  // since the thread started
  uint32_t fps = 0;     // 0: no pacing
  bool want_key = false;
  bool forced = false;
};
struct PacerVerdict {
  bool admitted = false;
  bool key_admitted = false;  // the keyframe request bypassed (or could have bypassed) pacing
  friend bool operator==(const PacerVerdict&, const PacerVerdict&) = default;
};
// credit = min(credit + Δms/1000 × fps, max(fps × 0.25, 8)); a forced frame or an admitted
// keyframe passes (taking a credit when there is one), any other frame needs a whole
// credit. Updates the state as the end of the turn does.
PacerVerdict admit_frame(PacerState& state, const PacerInput& in);

// ---- What the loop drives (the capturer and the encoder, or test doubles) ----

class MediaCapture {
 public:
  virtual ~MediaCapture() = default;
  virtual Status start() = 0;
  // The newest frame, waiting up to `timeout`; kind None when nothing came.
  virtual capture::CapturedFrame wait_latest(std::chrono::nanoseconds timeout) = 0;
  // Why the capture thread ended, when it did.
  virtual std::optional<std::string> failure_reason() = 0;
  virtual void stop() = 0;
  virtual void set_fps_ceiling(uint32_t fps) = 0;
  virtual void set_hardware_path(bool hardware) = 0;
};

class MediaEncoder {
 public:
  virtual ~MediaEncoder() = default;
  virtual Result<proto::EncodedVideoPacket> encode(const capture::CapturedFrame& frame, bool force_keyframe) = 0;
  virtual uint32_t target_bitrate() const = 0;
  virtual void set_target_bitrate(uint32_t bitrate_bps) = 0;  // also marks it changed
  virtual void set_rate(uint32_t fps, uint32_t gop_frames) = 0;
  // The next frame is a keyframe and carries the codec configuration again.
  virtual void mark_keyframe_pending() = 0;
  // The capture feeding it has started again after a stop.
  virtual void begin_capture_run() = 0;
  virtual void apply_codec(host_windows::encoder::VideoCodec codec) = 0;
  virtual std::pair<uint64_t, host_windows::encoder::EncoderBackendKind> pixel_rate_limit() const = 0;
};

// The capturer over `outputs`, its cells replaced by the control block's scale-target and
// source-extent cells, the re-attach hook installed when given. Null outputs: every start
// fails with "no capture outputs".
std::unique_ptr<MediaCapture> new_local_media_capture(std::shared_ptr<capture::CaptureOutputs> outputs,
                                                      MediaCtl& media, capture::ReattachHook reattach_hook);
// The video encoder facade (new_video_encoder).
std::unique_ptr<MediaEncoder> new_local_media_encoder();

// ---- The thread body ----

// What the run loop's start-up moves into the thread.
using MediaLoopInputs = MediaThreadArgs;

struct MediaLoopOptions {
  Clock* clock = nullptr;  // null: the process clock
  // The displays the local capturer captures; see new_local_media_capture.
  std::shared_ptr<capture::CaptureOutputs> outputs;
  // Null: new_local_media_capture / new_local_media_encoder.
  std::function<std::unique_ptr<MediaCapture>(MediaCtl&, const capture::ReattachHook&)> make_capture;
  std::function<std::unique_ptr<MediaEncoder>()> make_encoder;
  // The capture clock in µs (0 = unavailable); null: qpc_now_micros.
  std::function<uint64_t()> capture_clock_us;
  // Null: KELVARA_MEDIA_TRACE is exactly "1".
  std::optional<bool> trace;
};

// Runs until a send finds the video channel closed (or it is closed at the top of a turn);
// then stops its capturer and returns.
void media_loop(MediaLoopInputs inputs, MediaLoopOptions options = {});

}  // namespace kv::runtime
