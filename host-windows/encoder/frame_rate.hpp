// The frame rate an encoder is really fed, measured from the frames' capture times, and
// what an encoder built for one frame rate needs to be told so that it delivers its target
// at another: its rate control spends the bitrate per frame at the built rate, so at a
// lower real rate it would deliver target x real fps / built fps.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace kv::host_windows::encoder {

// The rate is measured over the frames of the last second of capture time: a burst or a
// slow start shorter than that (the first frames of a stream come slowly while everything
// starts) moves nothing, and the meter answers only once it has a whole window, with at
// least this many gaps in it. A still screen longer than the window measures nothing.
inline constexpr uint64_t kRateMeterWindowUs = 1'000'000;
inline constexpr uint32_t kRateMeterMinGaps = 4;
// The adjustment's bounds: the encoder is told at most 4 times the target, so that a
// burst after a still screen stays bounded, and never less than the target (frames come
// faster than the commanded rate only in short bursts that pacing allows).
inline constexpr double kRateAdjustMax = 4.0;
inline constexpr double kRateAdjustMin = 1.0;

struct FrameRateMeter {
  // Capture times of the window's frames, oldest first, with the last one before it.
  std::deque<uint64_t> times;
};

// One frame handed to the encoder; the same time again counts once, an earlier one starts
// the measurement again.
void observe_frame_time(FrameRateMeter& meter, uint64_t captured_at_us);

// A capture starts again after a stop (a session ended and the next began, the capture
// paused for another source): the rate is measured only over the frames of one capture
// run, so the stop between two runs is never read as a slow rate.
void start_capture_run(FrameRateMeter& meter);

// Frames per second over the window; none without a whole window of kRateMeterMinGaps gaps.
std::optional<double> measured_fps(const FrameRateMeter& meter);

// The bitrate that gives `target_bps` from an encoder built for `built_fps` when it is fed
// `real_fps`: target x built / real, within the bounds above; the target itself when
// either rate is unknown.
uint32_t rate_adjusted_bitrate(uint32_t target_bps, uint32_t built_fps, std::optional<double> real_fps);

// The encoder's GOP in stream time (µs); none for an endless GOP or an unknown rate.
std::optional<uint64_t> gop_duration_us(uint32_t gop_frames, uint32_t fps);

}  // namespace kv::host_windows::encoder
