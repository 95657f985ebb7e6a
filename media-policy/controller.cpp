#include "media-policy/controller.hpp"

#include <cmath>
#include <cstdint>

#include "media-policy/arith.hpp"

namespace kv::media {

using namespace arith;

namespace {

constexpr double kUnseededCommitted = 1'900'000;
constexpr double kRelaySeedCeiling = 3'000'000;
constexpr double kLowestRate = 100'000;
constexpr uint32_t kUnseededBoostWindows = 30;
constexpr uint32_t kProbeEvery = 60;
constexpr uint32_t kMismatchesToFail = 5;
constexpr uint32_t kStarvingRunLimit = 8;
constexpr uint32_t kDwellTowardNative = 8;
constexpr uint32_t kDwellAwayFromNative = 4;
constexpr uint32_t kDwellFps = 2;
constexpr uint32_t kReferenceFps = 30;  // the chooser's reference frame rate
constexpr double kRungMargin = 0.6;
constexpr double kFpsMargin = 0.03;
constexpr uint32_t kCeiling1080Pixels = 1920 * 1080;
constexpr uint32_t kCeiling720Pixels = 1280 * 720;

// Committed rounded half away from zero, then clamped to 0..u32::MAX (NaN gives 0).
uint32_t round_to_u32(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(r);
}

uint32_t gop_frames(uint32_t fps, double keyframe_interval_s) {
  const double frames = std::round(static_cast<double>(fps) * keyframe_interval_s);
  return frames >= 1 ? round_to_u32(frames) : 1;
}

void load_class(RateController& c, RateClass rate_class) {
  c.rate_class = rate_class;
  c.constants = rate_class_constants(rate_class);
  c.weights = chooser_weights(rate_class);
  c.relay = is_relay_class(rate_class);
  c.cellular = is_cellular_class(rate_class);
}

// The bound of the committed bitrate: r_min_bps up to max(r_max_bps, max_bps), around 95%
// of the rate. Both bounds are class constants.
double committed_bound(const RateController& c) {
  return nmin(nmax(c.constants.r_max_bps, c.constants.max_bps), nmax(c.constants.r_min_bps, 0.95 * c.rate_state.rate));
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return a >= 0 ? INT64_MAX : INT64_MIN;
}

bool seed_usable(const std::optional<storage::ProfileSeed>& seed, int64_t now_unix) {
  return seed && seed->windows >= kSeedMinWindows && seed->sessions >= kSeedMinSessions && seed->p50_bps != 0 &&
         saturating_sub(now_unix, seed->last_ended_unix) <= kSeedMaxAgeSeconds;
}

LadderPoint point_within_ceiling(const storage::ProfileDecoderCeiling& ceiling) {
  LadderPoint p;
  p.fps = ceiling.max_fps >= 30 ? 30 : ceiling.max_fps >= 24 ? 24 : ceiling.max_fps >= 20 ? 20 : 15;
  if (ceiling.max_pixels >= kCeiling1080Pixels) {
    p.height = 0;
    p.rung = 0;
  } else if (ceiling.max_pixels >= kCeiling720Pixels) {
    p.height = 720;
    p.rung = 2;
  } else {
    p.height = 540;
    p.rung = 3;
  }
  return p;
}

void return_to_native(RateController& c) {
  c.point.height = 0;
  c.point.rung = 0;
  c.rung_run = 0;
  c.fps_run = 0;
  c.rung_cooldown = 0;
}

double area(Extent e) { return static_cast<double>(uint64_t{e.width} * e.height); }

bool holds_point(const LadderCandidates& ladder, const LadderPoint& p) {
  for (const auto& c : ladder) {
    if (c.rung == p.rung && c.fps == p.fps) return true;
  }
  return false;
}

bool has_native(const LadderCandidates& ladder) {
  for (const auto& c : ladder) {
    if (c.rung == 0) return true;
  }
  return false;
}

LadderPoint point_of(const LadderChoice& c) { return {c.height, c.fps, c.rung}; }

}  // namespace

RateController new_rate_controller(RateClass rate_class, const std::optional<storage::ProfileSeed>& seed,
                                   int64_t now_unix) {
  RateController c;
  load_class(c, rate_class);
  c.rate_state.boost = true;
  c.rate_state.probe_countdown = kProbeEvery;
  c.cap = c.constants.max_bps;
  c.last_pps_cap = kUnlimitedPixelRate;
  c.rung_cooldown = 0;
  c.point = LadderPoint{0, 30, 0};

  if (!seed_usable(seed, now_unix)) {
    c.rate_state.rate = c.constants.start_bps;
    c.committed = kUnseededCommitted;
    c.rate_state.boost_windows = kUnseededBoostWindows;
    return c;
  }

  const ClassConstants& k = c.constants;
  double rate = nmin(k.r_max_bps, nmax(k.r_min_bps, static_cast<double>(seed->p50_bps)));
  if (c.relay) rate = nmin(rate, kRelaySeedCeiling);
  rate = nmin(nmax(rate, kLowestRate), k.r_max_bps);
  c.rate_state.rate = rate;
  c.committed = nmax(k.r_min_bps, 0.95 * rate);
  c.rate_state.boost_windows = 0;
  if (seed->decoder_ceiling) c.point = point_within_ceiling(*seed->decoder_ceiling);
  return c;
}

void rate_controller_set_class(RateController& c, RateClass rate_class) {
  const double old_r_max = c.constants.r_max_bps;
  load_class(c, rate_class);
  c.cap = c.constants.max_bps;

  RateState& s = c.rate_state;
  s.recovery_armed = false;
  s.recovery_threshold = 0;
  s.recovery_anchor = 0;
  s.ring.fill(0);
  s.ring_index = 0;
  s.recovery_hold_windows = 0;
  s.recovery_clean_windows = 0;
  s.quiet_hold_windows = 0;
  s.healthy_run = 0;
  s.best = 0;
  s.best_at_cut = 0;

  s.rate = nmin(c.constants.r_max_bps, nmax(kLowestRate, s.rate));
  if (old_r_max > c.constants.r_max_bps) {
    c.rung_cooldown = c.constants.rung_cooldown_windows;
    c.committed = nmin(c.committed, nmax(c.constants.r_min_bps, 0.95 * s.rate));
  }
  c.rung_run = 0;
  c.fps_run = 0;
}

RateTargets rate_controller_targets(const RateController& c) {
  RateTargets t;
  t.rate_bps = c.rate_state.rate;
  t.committed_bps = c.committed;
  t.spend_bps = nmin(c.rate_state.rate, committed_bound(c));
  t.bitrate_bps = round_to_u32(c.committed);
  t.fps = c.point.fps;
  t.height = c.point.height;
  t.gop_frames = gop_frames(c.point.fps, c.constants.keyframe_interval_s);
  return t;
}

namespace {

// Actuator check: does the encoder get the picture size the point asks for?
void check_actuator(RateController& c, const RateWindow& w, bool extent_known) {
  if (c.act_failed && c.point.rung != 0) {
    return_to_native(c);
  } else if (extent_known) {
    const double expected = area(scaled_extent(w.source_width, w.source_height, c.point.height));
    if (expected > 0 && w.encoded_size_known && w.encoded_width != 0 && w.encoded_height != 0) {
      const double encoded = area(Extent{w.encoded_width, w.encoded_height});
      if (std::fabs(encoded - expected) > 0.1 * expected) {
        saturating_inc(c.mismatch_run);
        if (c.mismatch_run >= kMismatchesToFail) {
          c.act_failed = true;
          return_to_native(c);
        }
      } else {
        c.mismatch_run = 0;
      }
    }
  }
}

// The window's sample for the rate update, against the queue-age threshold L. A neutral
// window says nothing about the link: a producer backlog, or a starving viewer without a
// delay signal (for up to 8 windows in a row).
RateSample take_sample(RateController& c, const RateWindow& w, double L) {
  // Starving windows in a row.
  const bool starving = (w.viewer_fps && *w.viewer_fps < 5.0) || (w.viewer_gap_ms && *w.viewer_gap_ms >= 500.0);
  const uint32_t previous_starving_run = c.starving_run;
  if (starving) {
    saturating_inc(c.starving_run);
  } else {
    c.starving_run = 0;
  }
  const bool offered_is_delivered = c.offered_is_delivered != 0;
  c.offered_is_delivered = 0;

  RateSample sample;
  sample.neutral = w.producer_q_ms > L ||
                   (starving && !w.delay_high && !w.delay_rising && previous_starving_run < kStarvingRunLimit);
  if (sample.neutral) {
    sample.delivered = sample.offered = c.rate_state.rate;
  } else if (offered_is_delivered) {
    sample.delivered = sample.offered = w.offered_bps;
  } else {
    sample.delivered = w.delivered_bps;
    sample.offered = w.offered_bps;
    sample.delay_high = w.delay_high;
    sample.delay_rising = w.delay_rising;
  }
  sample.local_queue = w.local_q_ms > L;
  sample.committed = c.committed;
  sample.interval_s = w.report_interval_s;
  sample.relay_congestion = w.relay_congestion;
  return sample;
}

// The cap from the picture size.
void update_picture_cap(RateController& c, const RateWindow& w, bool extent_known) {
  const ClassConstants& k = c.constants;
  const double P = extent_known ? nmax(k.r_max_bps, nmin(k.max_bps, static_cast<double>(w.source_width) *
                                                                         static_cast<double>(w.source_height) * 60.0 *
                                                                         0.25))
                                : nmax(k.r_max_bps, k.max_bps);
  if (P > 0 && std::isfinite(P)) c.cap = P;
}

// The source size: the capture extent, else what the encoder produced.
Extent window_source(const RateWindow& w, bool extent_known) {
  Extent source{};
  if (extent_known) {
    source = {w.source_width, w.source_height};
  } else if (w.encoded_size_known && w.encoded_width != 0 && w.encoded_height != 0) {
    source = {w.encoded_width, w.encoded_height};
  }
  return source;
}

// How the chooser's pick stands against the point in force.
struct PickStanding {
  double margin = 0;       // the pick's score over the point's
  bool immediate = false;  // the pick applies without hysteresis
};

// The margin of the pick over the point in force; a point the ladder no longer offers
// gives way at once. Native escape: when even the class's top rate would leave native, the
// source is too large for the class and the pick applies at once.
PickStanding judge_pick(const RateController& c, const RateWindow& w, const LadderCandidates& ladder,
                        const LadderChoice& pick, Extent source, double S, double U) {
  const ClassConstants& k = c.constants;
  PickStanding out;
  if (!ladder.empty()) {
    const double own = ladder_score(area(scaled_extent(source.width, source.height, c.point.height)),
                                    static_cast<double>(c.point.fps), S, U, c.weights)
                           .score;
    out.margin = pick.score - own;
    if (!holds_point(ladder, c.point)) out.immediate = true;
  } else {
    out.immediate = true;
  }

  if (!out.immediate && c.point.rung == 0 && !c.act_failed && w.scaler_available && has_native(ladder)) {
    const double top = nmax(0.95 * k.r_max_bps, k.r_min_bps);
    const LadderPoint native_ref{0, kReferenceFps, 0};
    if (choose_ladder_candidate(ladder, S, top, c.weights, native_ref).rung != 0) out.immediate = true;
  }
  return out;
}

// Hysteresis: moves the point toward the pick as far as the margin, the dwells and the
// cooldown allow; answers what held it back.
BlockedBy apply_hysteresis(RateController& c, const LadderChoice& pick, const PickStanding& standing) {
  const LadderPoint before = c.point;
  BlockedBy blocked = BlockedBy::None;
  if (standing.immediate) {
    c.point = point_of(pick);
  } else {
    const bool other_rung = pick.rung != before.rung;
    const bool other_fps = pick.fps != before.fps;
    const double needed = (other_rung ? kRungMargin : 0.0) + (other_fps ? kFpsMargin : 0.0);
    if (point_of(pick) == before) {
      blocked = BlockedBy::None;
    } else if (standing.margin < needed) {
      blocked = BlockedBy::Margin;
    } else if (!other_rung && !other_fps) {
      blocked = BlockedBy::None;
    } else if (!other_rung) {
      if (c.fps_run >= kDwellFps) {
        c.point.fps = pick.fps;
        c.point.height = pick.height;
      } else {
        blocked = BlockedBy::DwellFps;
      }
    } else {
      const bool toward_native = pick.rung < before.rung;
      const bool go = c.rung_cooldown == 0 && c.rung_run >= (toward_native ? kDwellTowardNative : kDwellAwayFromNative);
      const BlockedBy held = c.rung_cooldown != 0 ? BlockedBy::Cooldown : BlockedBy::DwellRung;
      if (!other_fps) {
        if (go) {
          c.point = point_of(pick);
        } else {
          blocked = held;
        }
      } else if (toward_native && c.fps_run >= kDwellFps) {
        c.point.fps = pick.fps;
        blocked = BlockedBy::AxisSequenced;
      } else if (go) {
        c.point.rung = pick.rung;
        c.point.height = pick.height;
        blocked = BlockedBy::AxisSequenced;
      } else {
        blocked = toward_native ? BlockedBy::DwellFps : held;
      }
    }
  }

  // A rung change starts the cooldown and the dwell afresh.
  if (c.point.rung != before.rung) {
    c.rung_cooldown = c.constants.rung_cooldown_windows;
    c.rung_run = 0;
    c.fps_run = 0;
  } else {
    saturating_dec(c.rung_cooldown);
  }
  return blocked;
}

// The targets of the point in force after the tick.
RateTargets tick_targets(const RateController& c, const RateWindow& w, const LadderChoice& pick,
                         const LadderPoint& start_point, uint32_t start_bitrate, Extent source, double S, double R,
                         double U, BlockedBy blocked) {
  const ClassConstants& k = c.constants;
  RateTargets t;
  const LadderScore own = ladder_score(area(scaled_extent(source.width, source.height, c.point.height)),
                                       static_cast<double>(c.point.fps), S, U, c.weights);
  t.bpp = own.bpp;
  t.score = own.score;
  t.runner_up = pick.runner_up;
  t.rate_bps = c.rate_state.rate;
  t.committed_bps = R;
  t.spend_bps = U;
  t.margin_needed =
      (pick.rung != start_point.rung ? kRungMargin : 0.0) + (pick.fps != start_point.fps ? kFpsMargin : 0.0);
  t.local_q_ms = w.local_q_ms;
  t.producer_q_ms = w.producer_q_ms;
  t.bitrate_bps = round_to_u32(R);
  t.fps = c.point.fps;
  t.height = c.point.height;
  t.gop_frames = gop_frames(c.point.fps, k.keyframe_interval_s);
  t.changed = static_cast<uint8_t>((c.point.height != start_point.height ? kChangedHeight : 0) |
                                   (c.point.fps != start_point.fps ? kChangedFps : 0) |
                                   (t.bitrate_bps != start_bitrate ? kChangedBitrate : 0));
  t.blocked_by = blocked;
  t.act_failed = c.act_failed;
  return t;
}

}  // namespace

// One window: the actuator check, the sample and the rate update, the commit bound, the
// ladder's pick and the hysteresis toward it, then the targets.
RateTargets rate_controller_tick(RateController& c, const RateWindow& w) {
  const ClassConstants& k = c.constants;
  const LadderPoint start_point = c.point;
  const uint32_t start_bitrate = round_to_u32(c.committed);
  const bool extent_known = w.source_width != 0 && w.source_height != 0;

  check_actuator(c, w, extent_known);

  // The queue-age threshold.
  const double L = nmax(k.queue_floor_ms, c.point.fps == 0 ? 0.0 : 2500.0 / c.point.fps);
  const RateSample sample = take_sample(c, w, L);
  update_picture_cap(c, w, extent_known);

  // The rate update.
  c.last_update = rate_controller_update_rate(c.rate_state, k, c.relay, c.cellular, c.cap, sample);

  // Commit.
  const double R = committed_bound(c);
  const double U = nmin(c.rate_state.rate, R);

  // A new encoder pixel-rate cap restarts the dwell.
  if (w.pps_cap != c.last_pps_cap) {
    c.last_pps_cap = w.pps_cap;
    c.rung_run = 0;
    c.fps_run = 0;
  }

  const Extent source = window_source(w, extent_known);
  const double S = area(source);

  // The ladder and the chooser's pick.
  const LadderParams params{w.pps_cap, k.max_scaled_rungs, c.act_failed, w.scaler_available};
  const LadderCandidates ladder = build_ladder_candidates(source.width, source.height, params);
  const LadderChoice pick = choose_ladder_candidate(ladder, S, U, c.weights, c.point);
  if (pick.rung != c.point.rung) {
    saturating_inc(c.rung_run);
  } else {
    c.rung_run = 0;
  }
  if (pick.fps != c.point.fps) {
    saturating_inc(c.fps_run);
  } else {
    c.fps_run = 0;
  }

  BlockedBy blocked = apply_hysteresis(c, pick, judge_pick(c, w, ladder, pick, source, S, U));

  // Commit, and say so when only a scaler that is missing or failed keeps the picture.
  c.committed = R;
  if (c.act_failed || !w.scaler_available) {
    const LadderParams unlimited{kUnlimitedPixelRate, k.max_scaled_rungs, false, true};
    const LadderCandidates full = build_ladder_candidates(source.width, source.height, unlimited);
    if (choose_ladder_candidate(full, S, U, c.weights, c.point).rung != 0) {
      blocked = c.act_failed ? BlockedBy::Actuator : BlockedBy::NoScaler;
    }
  }

  return tick_targets(c, w, pick, start_point, start_bitrate, source, S, R, U, blocked);
}

}  // namespace kv::media
