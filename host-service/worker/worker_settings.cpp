/*
 * Decides which control values count as changes and which frames are encoded, without touching
 * capturer or encoder: the caller keeps both state structs and acts on what is returned.
 */
#include "host-service/worker/worker_settings.hpp"

#include <algorithm>

namespace kv::service {

ControlChanges apply_control_values(AppliedControls& a, const ControlValues& v) {
  ControlChanges c;
  if (v.target_fps != 0 && v.target_fps != a.requested_fps) {
    a.requested_fps = v.target_fps;
    c.capture_ceiling = v.target_fps;
  }
  if (v.target_bitrate != 0 && v.target_bitrate != a.bitrate) {
    a.bitrate = v.target_bitrate;
    c.bitrate = v.target_bitrate;
  }
  if (v.hide_cursor != 0 && v.hide_cursor != a.hide_cursor) {
    a.hide_cursor = v.hide_cursor;
    c.hide_cursor = v.hide_cursor == 2;
  }
  if (v.codec != 0 && v.codec != a.codec && (v.codec == 1 || v.codec == 2)) {
    a.codec = v.codec;
    c.codec = v.codec;
  }
  // fps() already includes a target taken above. 144 with a GOP of 60 gives (120, 60), and a later
  // 200 gives the same pair, so the encoder rate stays.
  const std::pair<uint32_t, uint32_t> rate{a.fps(), v.gop_frames};
  if (rate.first != 0 && rate.second != 0 && rate != a.encoder_rate) {
    a.encoder_rate = rate;
    c.encoder_rate = rate;
  }
  return c;
}

double credit_cap(uint32_t fps) { return std::max(fps * 0.25, 8.0); }

bool admit_frame(FrameCredits& b, double elapsed_ms, uint32_t fps, bool forced) {
  // At 60 fps, 10 ms add 0.6 credits. The cap of 15 limits the burst after a long static spell.
  b.credits += std::max(elapsed_ms - b.last_topup_ms, 0.0) / 1000.0 * fps;
  b.credits = std::min(b.credits, credit_cap(fps));
  b.last_topup_ms = elapsed_ms;
  if (forced) {
    b.credits = std::max(b.credits - 1.0, 0.0);
    return true;
  }
  if (b.credits < 1.0) return false;
  b.credits -= 1.0;
  return true;
}

}  // namespace kv::service
