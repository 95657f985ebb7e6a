// The frame rate an encoder is really fed, measured from the frames' capture times, and
// what an encoder built for one frame rate needs to be told so that it delivers its target
// at another: its rate control spends the bitrate per frame at the built rate, so at a
// lower real rate it would deliver target x real fps / built fps.
#pragma once

#include <cstdint>
#include <optional>

namespace kv::host_windows::encoder {

// Gaps measured before the meter answers.
inline constexpr uint32_t kRateMeterMinGaps = 4;
// A longer gap (a still screen) counts as this long.
inline constexpr uint64_t kRateMeterMaxGapUs = 1'000'000;
// The adjustment's bounds: the encoder is told at most 4 times the target, so that a
// burst after a still screen stays bounded, and never less than the target (frames come
// faster than the commanded rate only in short bursts that pacing allows).
inline constexpr double kRateAdjustMax = 4.0;
inline constexpr double kRateAdjustMin = 1.0;

struct FrameRateMeter {
  std::optional<uint64_t> last_us;
  double interval_us = 0.0;  // smoothed gap between frames
  uint32_t gaps = 0;
};

// One frame handed to the encoder; a time that does not advance starts the gaps again.
void observe_frame_time(FrameRateMeter& meter, uint64_t captured_at_us);

// Frames per second; none before kRateMeterMinGaps gaps were seen.
std::optional<double> measured_fps(const FrameRateMeter& meter);

// The bitrate that gives `target_bps` from an encoder built for `built_fps` when it is fed
// `real_fps`: target x built / real, within the bounds above; the target itself when
// either rate is unknown.
uint32_t rate_adjusted_bitrate(uint32_t target_bps, uint32_t built_fps, std::optional<double> real_fps);

// The encoder's GOP in stream time (µs); none for an endless GOP or an unknown rate.
std::optional<uint64_t> gop_duration_us(uint32_t gop_frames, uint32_t fps);

}  // namespace kv::host_windows::encoder
