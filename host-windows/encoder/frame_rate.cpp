#include "host-windows/encoder/frame_rate.hpp"

#include <algorithm>
#include <cmath>

namespace kv::host_windows::encoder {

void observe_frame_time(FrameRateMeter& m, uint64_t at_us) {
  if (!m.last_us || at_us <= *m.last_us) {
    // The first frame, or a clock that went back: nothing to measure against.
    if (m.last_us && at_us < *m.last_us) m.gaps = 0;
    m.last_us = at_us;
    return;
  }
  const double gap = static_cast<double>(std::min(at_us - *m.last_us, kRateMeterMaxGapUs));
  m.last_us = at_us;
  m.interval_us = m.gaps == 0 ? gap : m.interval_us + (gap - m.interval_us) / 8.0;
  if (m.gaps != UINT32_MAX) ++m.gaps;
}

std::optional<double> measured_fps(const FrameRateMeter& m) {
  if (m.gaps < kRateMeterMinGaps || m.interval_us <= 0.0) return std::nullopt;
  return 1'000'000.0 / m.interval_us;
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
