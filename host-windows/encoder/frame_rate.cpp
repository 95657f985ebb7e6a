#include "host-windows/encoder/frame_rate.hpp"

#include <algorithm>
#include <cmath>

namespace kv::host_windows::encoder {

void observe_frame_time(FrameRateMeter& m, uint64_t at_us) {
  if (!m.times.empty() && at_us < m.times.back()) m.times.clear();  // a clock that went back
  if (!m.times.empty() && at_us == m.times.back()) return;
  m.times.push_back(at_us);
  // Keep one frame at or before the window's start, so that a full window can be measured.
  while (m.times.size() > 2 && at_us - m.times[1] >= kRateMeterWindowUs) m.times.pop_front();
}

void start_capture_run(FrameRateMeter& m) { m.times.clear(); }

std::optional<double> measured_fps(const FrameRateMeter& m) {
  if (m.times.size() < 2) return std::nullopt;
  const uint64_t span = m.times.back() - m.times.front();
  const size_t gaps = m.times.size() - 1;
  // (nine tenths of the window: frames at 30 fps span 999,990 µs a second)
  if (gaps < kRateMeterMinGaps || span * 10 < kRateMeterWindowUs * 9 || span > 2 * kRateMeterWindowUs)
    return std::nullopt;
  return static_cast<double>(gaps) * 1e6 / static_cast<double>(span);
}

uint32_t rate_adjusted_bitrate(uint32_t target_bps, uint32_t built_fps, std::optional<double> real_fps) {
  if (built_fps == 0 || !real_fps || *real_fps <= 0.0) return target_bps;
  const double factor = std::clamp(static_cast<double>(built_fps) / *real_fps, kRateAdjustMin, kRateAdjustMax);
  const double bps = std::round(static_cast<double>(target_bps) * factor);
  if (bps >= static_cast<double>(UINT32_MAX)) return UINT32_MAX;
  return std::max<uint32_t>(1, static_cast<uint32_t>(bps));
}

std::optional<uint64_t> gop_duration_us(uint32_t gop_frames, uint32_t fps) {
  if (gop_frames == 0 || fps == 0) return std::nullopt;
  return uint64_t{gop_frames} * 1'000'000 / fps;
}

}  // namespace kv::host_windows::encoder
