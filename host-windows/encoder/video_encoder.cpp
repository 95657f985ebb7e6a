#include "host-windows/encoder/video_encoder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "host-windows/encoder/nv12_cpu.hpp"
#include "host-windows/qpc.hpp"
#include "host-windows/win_call.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/processthreads.hpp"
#include "proto/clock_sync.hpp"

namespace kv::host_windows::encoder {

namespace {

std::string extent_text(std::pair<uint32_t, uint32_t> e) {
  return "(" + std::to_string(e.first) + ", " + std::to_string(e.second) + ")";
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

EncodedVideoFrame empty_frame(const FrameView& frame) {
  EncodedVideoFrame out;
  out.pts = frame.captured_at_us;
  return out;
}

// The facade's per-call bookkeeping that must run on every return path: a keyframe
// request stays pending until a keyframe has actually come out.
struct KeyframeGuard {
  VideoEncoder& encoder;
  bool wanted = false;
  bool delivered = false;
  ~KeyframeGuard() {
    if (wanted && !delivered) encoder.keyframe_pending = true;
  }
};

Error conversion_error(const FrameView& frame) {
  return Error("BGRA→NV12 conversion produced no output (zero/short frame " + std::to_string(frame.width) + "x" +
               std::to_string(frame.height) + ", " + std::to_string(frame.pixels.size()) + " bytes)");
}

// Moves the set to software for good after a hardware failure while encoding.
void runtime_fallback(VideoEncoder& e, EncoderBackend& set, const Error& error) {
  set.hardware.reset();
  disable_hardware_encoder();
  set.fallback_happened = true;
  set.fallback_reason = FallbackReason{FallbackReason::Kind::LiveFailure, error.one_line()};
  e.input_failures = 0;
}

// The configuration a set is built with: the target bitrate adjusted for the frame rate
// the encoder is really fed.
EncoderConfig build_config(const VideoEncoder& e) {
  EncoderConfig c = e.config;
  c.bitrate_bps = rate_adjusted_bitrate(e.config.bitrate_bps, e.config.fps, measured_fps(e.meter));
  return c;
}

// Builds a set for `extent` and installs it, recording what it was built with.
Status install_backend(VideoEncoder& e, std::pair<uint32_t, uint32_t> extent) {
  const EncoderConfig c = build_config(e);
  auto built = select_encoder_backend(c, extent.first, extent.second);
  if (!built) return std::move(built).error();
  e.backend.emplace(std::move(*built));
  e.extent = extent;
  e.built_fps = c.fps;
  e.built_gop = c.gop_frames;
  e.applied_bitrate_bps = c.bitrate_bps;
  e.rate_adjusted_in_set = c.bitrate_bps != e.config.bitrate_bps;
  e.rate_rebuild = false;
  e.bitrate_dirty = false;
  return ok();
}

// Marks a live bitrate change when the measured frame rate has moved the bitrate the
// encoder should be told by more than a tenth (at most once a second of stream time).
void check_rate_adjustment(VideoEncoder& e, uint64_t now_us) {
  if (!e.backend || e.bitrate_dirty || e.applied_bitrate_bps == 0) return;
  const uint32_t wanted = rate_adjusted_bitrate(e.config.bitrate_bps, e.built_fps, measured_fps(e.meter));
  const uint64_t applied = e.applied_bitrate_bps;
  const uint64_t diff = wanted > applied ? wanted - applied : applied - wanted;
  if (diff * 10 <= applied) return;
  if (e.rate_adjusted_at_us && now_us >= *e.rate_adjusted_at_us && now_us - *e.rate_adjusted_at_us < kRateAdjustEveryUs)
    return;
  e.rate_adjusted_at_us = now_us;
  const double factor = static_cast<double>(std::max<uint64_t>(wanted, applied)) /
                        static_cast<double>(std::max<uint64_t>(1, std::min<uint64_t>(wanted, applied)));
  if (!e.rate_adjusted_in_set && factor >= kRateRebuildFactor) e.rate_rebuild = true;
  else e.bitrate_dirty = true;
}

// Records a hardware stall now; answers the stalls within the window, this one included.
size_t note_hardware_stall(VideoEncoder& e) {
  const auto now = process_clock().mono_now();
  while (!e.hardware_stalls.empty() && now - e.hardware_stalls.front() >= kStallWindow) e.hardware_stalls.pop_front();
  e.hardware_stalls.push_back(now);
  return e.hardware_stalls.size();
}

void log_fallback(EncoderBackend& set) {
  if (!set.fallback_reason) return;
  const FallbackReason reason = std::move(*set.fallback_reason);
  set.fallback_reason.reset();
  KV_WARN(kEncoderLogTarget, "[KL-HOST] encoder fell back to the software backend (one-way)",
          log::display("reason", reason.debug_form()));
}

void record_stats(VideoEncoder& e, uint64_t convert_us, const BackendFrame& f) {
  if (!e.trace) return;
  auto& s = e.stats;
  s.frames = saturating_add(s.frames, 1);
  s.convert_max_us = std::max(s.convert_max_us, convert_us);
  s.input_max_us = std::max(s.input_max_us, f.input_us);
  s.output_max_us = std::max(s.output_max_us, f.output_us);
  s.copy_max_us = std::max(s.copy_max_us, f.copy_us);
  const auto now = process_clock().mono_now();
  if (now - e.last_trace >= std::chrono::seconds(1) && s.frames > 0) {
    KV_INFO(kEncoderLogTarget, "[KL-TRACE-ENCODER] encoder stages",
            log::field("t_qpc_us", qpc::qpc_now_micros().value_or(0)), log::field("frames", s.frames),
            log::field("convert_max_us", s.convert_max_us), log::field("input_max_us", s.input_max_us),
            log::field("output_max_us", s.output_max_us), log::field("copy_max_us", s.copy_max_us));
    s = EncoderStageStats{};
    e.last_trace = now;
  }
}

// Steps 2-2c: a set that no longer fits the frame goes (a new extent, a new frame rate or
// GOP, or frames much slower than the set was built for).
void drop_unfit_backend(VideoEncoder& e, std::pair<uint32_t, uint32_t> extent, const FrameView& frame,
                        KeyframeGuard& kf) {
  if (e.extent && *e.extent != extent) {
    // 2. A new capture extent: a new set.
    KV_INFO(kEncoderLogTarget, "[KL-HOST] capture extent changed — rebuilding the encoder backend selector",
            log::display("from", "Some(" + extent_text(*e.extent) + ")"), log::display("to", extent_text(extent)));
    e.backend.reset();
    e.extent.reset();
    e.keyframe_pending = true;
    e.codec_config_sent = false;
  } else if (e.backend && (e.config.fps != e.built_fps || e.config.gop_frames != e.built_gop)) {
    // 2b. A new frame rate or GOP: the encoder spends its bitrate per frame and counts
    // its GOP in frames at the values it was built with, so it is built again. The new one
    // is told the bitrate for the rate frames arrive at now (the meter runs on): a commanded
    // rate above the real one would otherwise starve every frame until a new window is
    // measured, and the meter follows a real rate that changes within its window.
    KV_INFO(kEncoderLogTarget, "[KL-HOST-ENC] frame rate or GOP changed; rebuilding the encoder",
            log::field("from_fps", e.built_fps), log::field("fps", e.config.fps),
            log::field("from_gop_frames", e.built_gop), log::field("gop_frames", e.config.gop_frames));
    e.backend.reset();
    e.rate_adjusted_at_us.reset();
    e.codec_config_sent = false;
    kf.wanted = true;
  } else if (e.backend) {
    check_rate_adjustment(e, frame.captured_at_us);
    if (e.rate_rebuild) {
      // 2c. Frames come much slower than the encoder was built for: a new encoder, told
      // the bitrate that delivers the target at the measured rate.
      KV_INFO(kEncoderLogTarget, "[KL-HOST-ENC] frames arrive slower than the encoder's frame rate; rebuilding it",
              log::field("fps", e.built_fps), log::field("measured_fps", static_cast<uint64_t>(std::llround(measured_fps(e.meter).value_or(0.0)))));
      e.backend.reset();
      e.codec_config_sent = false;
      kf.wanted = true;
    }
  }
}

// Step 3: a bitrate change (the target's, or the measured frame rate's), live when the
// active encoder takes it, else by a new set.
Status apply_bitrate_change(VideoEncoder& e, std::pair<uint32_t, uint32_t> extent, KeyframeGuard& kf) {
  if (!e.backend || !e.bitrate_dirty) return ok();
  const uint32_t bps = rate_adjusted_bitrate(e.config.bitrate_bps, e.built_fps, measured_fps(e.meter));
  Status applied = ok();
  if (e.backend->hardware) {
    applied = set_hardware_mean_bitrate(*e.backend->hardware, bps);
  } else {
    auto sw = e.backend->software_encoder();
    applied = sw ? set_software_mean_bitrate(**sw, bps) : Status(std::move(sw).error());
  }
  e.bitrate_dirty = false;
  if (applied) {
    e.applied_bitrate_bps = bps;
    e.rate_adjusted_in_set = e.rate_adjusted_in_set || bps != e.config.bitrate_bps;
  } else {
    KV_INFO(kEncoderLogTarget, "[KL-HOST-ENC] live bitrate unavailable; reconfiguring encoder",
            log::field("commanded_bps", e.config.bitrate_bps), log::field("error", applied.error()));
    e.backend.reset();
    e.keyframe_pending = true;
    e.codec_config_sent = false;
    KV_TRY(install_backend(e, extent));
    e.keyframe_pending = false;
    kf.wanted = true;
  }
  return ok();
}

// Step 11: a live keyframe request to the active encoder (the input's clean-point mark
// asks too).
void request_live_keyframe(EncoderBackend& set) {
  if (set.hardware) {
    force_hardware_keyframe(*set.hardware);
  } else if (auto sw = set.software_encoder(); sw) {
    force_software_keyframe(**sw);
  } else {
    KV_DEBUG(kEncoderLogTarget, "live force-keyframe rejected; CleanPoint only", log::field("error", sw.error()));
  }
}

// One call's encoding after the set is chosen: what the steps hand on to each other.
struct FrameCall {
  VideoEncoder& e;
  const FrameView& frame;
  KeyframeGuard& kf;
  bool want_key = false;
  bool config_sent_before = false;
  BackendFrame out;
  bool encoded = false;
};

// Step 12: the hardware encoder takes the frame. Answers the call's result when the call
// ends here (a dropped input, a rebuilt encoder's retry, nothing for the software encoder
// to take); none when `out` holds the output or the frame falls back to software.
std::optional<Result<EncodedVideoFrame>> encode_on_hardware(FrameCall& call, EncoderBackend& set) {
  VideoEncoder& e = call.e;
  const FrameView& frame = call.frame;
  HardwareFrameInput in;
  in.gpu = frame.kind == FrameView::Kind::gpu;
  in.shared_handle = frame.shared_handle;
  in.ring_generation = frame.ring_generation;
  in.pixels = frame.pixels;
  in.width = frame.width;
  in.height = frame.height;
  in.captured_at_us = frame.captured_at_us;
  auto r = encode_hardware_frame(*set.hardware, in, call.want_key);
  if (r) {
    e.input_failures = 0;
    call.out = std::move(*r);
    call.encoded = true;
    return std::nullopt;
  }
  HardwareFrameError failure = std::move(r).error();
  if (failure.kind == HardwareFrameError::Kind::input && ++e.input_failures < kInputFailuresBeforeFallback) {
    // A lost input (the capture side held its slot, a stale handle, busy ring
    // slots): drop this frame and keep the hardware encoder.
    if (const auto suppressed = e.input_failure_log.admit(process_clock()))
      KV_WARN(kEncoderLogTarget, "[KL-HOST-ENC] hardware encoder input unavailable; frame dropped",
              log::field("error", failure.error), log::field("in_a_row", e.input_failures),
              log::field("suppressed", *suppressed));
    return empty_frame(frame);
  }
  const size_t stalls = failure.kind == HardwareFrameError::Kind::stall ? note_hardware_stall(e) : 0;
  if (failure.kind == HardwareFrameError::Kind::stall && stalls < kStallsBeforeFallback) {
    // A stalled transform: a new hardware encoder takes this frame, as a keyframe that
    // carries its parameter sets. (A stall of the new one counts again, so this
    // recursion ends at the fallback at the latest.)
    KV_WARN(kEncoderLogTarget, "[KL-HOST-ENC] hardware encoder stalled; rebuilding it",
            log::field("error", failure.error), log::field("stalls_in_window", uint64_t{stalls}));
    e.backend.reset();
    e.codec_config_sent = false;
    e.keyframe_pending = false;
    call.kf.wanted = false;  // the retry takes the request over
    return encode_video_frame(e, frame, true);
  }
  Error cause = failure.kind == HardwareFrameError::Kind::input
                    ? std::move(failure.error).context(std::to_string(kInputFailuresBeforeFallback) +
                                                       " hardware input failures in a row")
                : failure.kind == HardwareFrameError::Kind::stall
                    ? std::move(failure.error).context(std::to_string(stalls) + " hardware encoder stalls within " +
                                                       std::to_string(kStallWindow.count()) + " s")
                    : std::move(failure.error);
  runtime_fallback(e, set, cause);
  log_fallback(set);
  // The parameter sets sent so far belong to the hardware stream.
  call.config_sent_before = false;
  e.codec_config_sent = false;
  set.fallback_happened = false;
  if (frame.kind != FrameView::Kind::cpu) {
    // No pixels to give the software encoder: the next CPU frame starts its stream
    // with a keyframe carrying its parameter sets.
    e.keyframe_pending = true;
    return empty_frame(frame);
  }
  if (!bgra_to_nv12_cpu_into(frame.pixels, frame.width, frame.height, e.nv12)) {
    e.keyframe_pending = true;
    return conversion_error(frame);
  }
  call.kf.wanted = true;
  return std::nullopt;
}

// Step 13: the software encoder takes the frame's NV12 pixels.
Status encode_on_software(FrameCall& call, EncoderBackend& set) {
  const FrameView& frame = call.frame;
  auto sw = set.software_encoder();
  if (!sw) return std::move(sw).error();
  auto r = encode_software_frame(**sw, call.e.nv12, frame.width, frame.height, frame.captured_at_us,
                                 call.want_key || call.kf.wanted, call.e.trace);
  if (!r) return std::move(r).error();
  call.out = std::move(*r);
  return ok();
}

// Step 14: how a keyframe request went.
void note_keyframe_outcome(KeyframeGuard& kf, const BackendFrame& out) {
  if (kf.wanted) {
    if (!out.has_output())
      KV_INFO(kEncoderLogTarget, "[KL-HOST-ENC] forced keyframe requested → no output packet this call");
    else if (out.keyframe)
      KV_INFO(kEncoderLogTarget, "[KL-HOST-ENC] forced keyframe requested → DELIVERED");
    else
      KV_WARN(kEncoderLogTarget, "[KL-HOST-ENC] forced keyframe requested → NOT delivered (encoder ignored the request)");
  }
  if (out.has_output() && out.keyframe) kf.delivered = true;
}

// Step 15: the parameter sets, on the first keyframe after a reset.
Result<std::optional<std::vector<uint8_t>>> take_codec_config(FrameCall& call, EncoderBackend& set) {
  const BackendFrame& out = call.out;
  std::optional<std::vector<uint8_t>> codec_config;
  if (out.has_output() && !call.config_sent_before && out.keyframe) {
    std::vector<uint8_t> config;
    if (out.codec_config) {
      config = *out.codec_config;
    } else {
      auto sw = set.software_encoder();
      if (!sw) return std::move(sw).error();
      auto stored = software_codec_config(**sw);
      if (!stored) return std::move(stored).error();
      config = std::move(*stored);
    }
    if (!config.empty()) {
      codec_config = std::move(config);
      call.e.codec_config_sent = true;
    }
  }
  return codec_config;
}

}  // namespace

VideoEncoder new_video_encoder() {
  VideoEncoder e;
  e.trace = proto::media_trace_enabled();
  e.last_trace = process_clock().mono_now();
  return e;
}

void set_encoder_bitrate(VideoEncoder& e, uint32_t bitrate_bps) {
  if (bitrate_bps == e.config.bitrate_bps) return;
  e.config.bitrate_bps = bitrate_bps;
  e.bitrate_dirty = true;
}

void set_encoder_rate(VideoEncoder& e, uint32_t fps, uint32_t gop_frames) {
  // A set built for other values is rebuilt at the next frame.
  e.config.fps = fps;
  e.config.gop_frames = gop_frames;
}

void request_encoder_keyframe(VideoEncoder& e) {
  e.keyframe_pending = true;
  e.codec_config_sent = false;
}

void begin_capture_run(VideoEncoder& e) { start_capture_run(e.meter); }

void apply_codec_request(VideoEncoder&, VideoCodec codec) {
  if (codec == VideoCodec::Hevc)
    KV_WARN(kEncoderLogTarget, "[KL-HOST] ignoring HEVC codec request — Windows host encodes H.264 only");
}

std::pair<uint64_t, EncoderBackendKind> video_encoder_pixel_rate_limit(const VideoEncoder& e) {
  if (!e.backend) return {kUnlimitedPixelRate, EncoderBackendKind::SoftwareSync};
  if (e.backend->hardware) return {kUnlimitedPixelRate, EncoderBackendKind::HardwareD3d11};
  if (e.backend->software) return {kSoftwarePixelRateCap, EncoderBackendKind::SoftwareSync};
  return {kUnlimitedPixelRate, EncoderBackendKind::SoftwareSync};
}

Status raise_thread_priority() {
  if (!win::SetThreadPriority(win::GetCurrentThread(), win::THREAD_PRIORITY_ABOVE_NORMAL))
    return Error::os(win::GetLastError()).context("SetThreadPriority(THREAD_PRIORITY_ABOVE_NORMAL)");
  return ok();
}

Result<EncodedVideoFrame> encode_video_frame(VideoEncoder& e, const FrameView& frame, bool force_keyframe) {
  // 1. The keyframe request of this call.
  KeyframeGuard kf{e};
  kf.wanted = force_keyframe || e.keyframe_pending;
  e.keyframe_pending = false;
  const std::pair<uint32_t, uint32_t> extent{frame.width, frame.height};

  observe_frame_time(e.meter, frame.captured_at_us);

  drop_unfit_backend(e, extent, frame, kf);
  KV_TRY(apply_bitrate_change(e, extent, kf));

  // 4. A set for this extent.
  if (!e.backend) KV_TRY(install_backend(e, extent));
  EncoderBackend& set = *e.backend;

  // A GOP counted in frames stretches when frames come slower than the encoder was built
  // for: a keyframe is also due once the GOP's length in time has passed.
  const auto gop_us = gop_duration_us(e.built_gop, e.built_fps);
  const bool gop_due =
      gop_us && e.last_keyframe_us && frame.captured_at_us >= *e.last_keyframe_us &&
      frame.captured_at_us - *e.last_keyframe_us >= *gop_us;
  FrameCall call{e, frame, kf};
  call.want_key = kf.wanted || gop_due;
  if (gop_due) e.last_keyframe_us = frame.captured_at_us;  // asked once, even if the output comes later

  // 5.-7. Parameter-set state and the fallback notice.
  call.config_sent_before = e.codec_config_sent;
  if (set.fallback_happened) {
    e.keyframe_pending = false;
    e.codec_config_sent = false;
    set.fallback_happened = false;
  }
  log_fallback(set);

  // 8. The software encoder takes CPU pixels only.
  if (!set.hardware && frame.kind != FrameView::Kind::cpu) return empty_frame(frame);

  // 9.-10. CPU conversion for the software encoder.
  const auto stopwatch = std::chrono::steady_clock::now();
  uint64_t convert_us = 0;
  if (!set.hardware) {
    if (!bgra_to_nv12_cpu_into(frame.pixels, frame.width, frame.height, e.nv12)) return conversion_error(frame);
    if (e.trace)
      convert_us = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - stopwatch).count());
  }

  // 11. A live keyframe request.
  if (call.want_key) request_live_keyframe(set);

  // 12. Hardware, and 13. software (also after a hardware fallback).
  if (set.hardware) {
    if (auto ended = encode_on_hardware(call, set)) return std::move(*ended);
  }
  if (!call.encoded) KV_TRY(encode_on_software(call, set));

  note_keyframe_outcome(kf, call.out);
  auto codec_config = take_codec_config(call, set);
  if (!codec_config) return std::move(codec_config).error();

  // 16. Stage statistics.
  record_stats(e, convert_us, call.out);

  // 17. The result.
  BackendFrame& out = call.out;
  if (!out.has_output()) return empty_frame(frame);
  EncodedVideoFrame result;
  result.data = std::move(out.payload);
  result.keyframe = out.keyframe;
  result.pts = out.state == BackendFrame::State::timed ? out.pts_us : frame.captured_at_us;
  if (result.keyframe) e.last_keyframe_us = result.pts;
  result.codec_config = std::move(*codec_config);
  return result;
}

}  // namespace kv::host_windows::encoder
