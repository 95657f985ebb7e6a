#include "media-policy/rate.hpp"

#include <cmath>
#include <cstdint>

#include "media-policy/arith.hpp"

namespace kv::media {

using namespace arith;

namespace {

constexpr double kDecay = 0.8;
constexpr double kLowOffered = 400'000;  // below this an offered rate says little
constexpr double kRelayCeiling = 3'000'000;
constexpr uint32_t kRecoveryHold = 8;
constexpr uint32_t kRecoveryCleanToEnd = 16;
constexpr uint32_t kRestoreWindows = 6;
constexpr uint32_t kRateProbeEvery = 60;
constexpr uint32_t kBoostCooldown = 10;

void clear_restore(RateState& s) {
  s.restore_rate = 0;
  s.restore_countdown = 0;
  s.small_deficit_run = 0;
  s.shortfall_marker = 0;
}

void clear_ring(RateState& s) {
  s.ring.fill(0);
  s.ring_index = 0;
}

}  // namespace

RateUpdate rate_controller_update_rate(RateState& st, const ClassConstants& k, bool relay, bool cellular,
                                       double cap, const RateSample& sample) {
  const double e = sample.delivered;
  const double c = sample.offered;
  const double committed = sample.committed;
  const double d = st.rate;
  // Every increase stays within the picture cap and within the headroom above the best
  // clean goodput (never below the class ceiling).
  const auto lim = [&] { return nmin(cap, nmax(k.r_max_bps, k.headroom_factor * st.best)); };
  const auto recovery_ceiling = [&] {
    return nmin(kRelayCeiling, nmax(st.recovery_anchor, k.r_min_bps / 0.95));
  };

  // The peak of the ring, the anchor of a recovery armed in this window.
  double peak = 0;
  if (relay && !st.recovery_armed) {
    for (double v : st.ring) peak = nmax(peak, v);
  }

  // A negative, infinite or NaN interval counts as one second; zero stays zero.
  double b = sample.interval_s;
  if (!std::isfinite(b) || b < 0) b = 1.0;

  // The offered average. A non-finite offered rate would stay in the average for
  // good, so such a sample leaves it as it was.
  if (std::isfinite(c)) {
    st.offered_ewma = st.has_offered_ewma ? 0.875 * st.offered_ewma + 0.125 * c : c;
    st.has_offered_ewma = true;
  }

  // The deficit account: decayed offered bits against the decayed average delivered
  // rate over the decayed seconds, less what earlier cuts forgave.
  uint32_t n = st.deficit_windows;
  saturating_inc(n);
  double X = kDecay * st.deficit_offered_bits + b * c;
  double Y = kDecay * st.decayed_delivered + e;
  double T = kDecay * st.decayed_seconds + b;
  double F = kDecay * st.forgiven_bits;
  double Z = (1.0 - std::pow(kDecay, static_cast<double>(n))) / (1.0 - kDecay);
  double g = X - (Y / Z) * T - F;
  bool shortfall = false;
  // Only a finite deficit is kept: an infinite delivered or offered rate would otherwise
  // stay in the decayed sums for good and decide every later window.
  if (g > 0 && std::isfinite(g)) {
    st.deficit_offered_bits = X;
    st.decayed_delivered = Y;
    st.decayed_seconds = T;
    st.forgiven_bits = F;
    st.deficit_bits = g;
    st.deficit_windows = n;
    shortfall = T > 0 && n >= 5 && X / T >= kLowOffered && g > 0.2 * X;
  } else {
    st.deficit_offered_bits = st.decayed_delivered = st.decayed_seconds = st.forgiven_bits = st.deficit_bits = 0;
    st.deficit_windows = 0;
    g = X = Y = Z = F = 0;
  }

  // Classification.
  const bool neutral = sample.neutral;
  const bool loaded = shortfall || sample.delay_high || sample.relay_congestion || sample.local_queue;
  const bool offered_aligned = c >= 0.95 * committed || sample.local_queue;
  const bool under_delivered = e < 0.95 * c;
  st.congested_run = loaded ? st.congested_run + 1 : 0;
  const bool deep = shortfall || (st.congested_run >= 2 && c >= kLowOffered);

  // The best clean goodput.
  if (!loaded && !neutral) {
    const double m = nmin(e, c, committed);
    if (std::isfinite(m) && m > st.best) st.best = m;
  }

  // The ring of delivered rates, kept on relay classes outside recovery.
  if (relay && !st.recovery_armed) {
    const bool usable = !loaded && !neutral && !sample.delay_rising && std::isfinite(e);
    st.ring[st.ring_index % st.ring.size()] = usable ? nmax(e, 0.0) : 0.0;
    st.ring_index = static_cast<uint8_t>((st.ring_index + 1) % st.ring.size());
  }

  // Healthy windows in a row.
  if (!loaded && offered_aligned && !neutral && !(relay && under_delivered)) {
    saturating_inc(st.healthy_run);
  } else {
    st.healthy_run = 0;
  }

  // The recovery watch: 16 clean windows in a row, once the hold has run out, end it.
  if (st.recovery_armed) {
    const bool clean = !under_delivered && offered_aligned && !loaded && !neutral && !sample.delay_rising &&
                       e >= st.recovery_threshold;
    if (clean) {
      saturating_inc(st.recovery_clean_windows);
    } else {
      st.recovery_clean_windows = 0;
    }
    if (st.recovery_clean_windows >= kRecoveryCleanToEnd && st.recovery_hold_windows == 0) {
      st.recovery_armed = false;
      clear_ring(st);
      st.healthy_run = 0;
    }
  }
  bool recovery_active = st.recovery_armed;

  // At the class ceiling with the delay rising: do not grow, and probe nothing.
  const bool at_ceiling_rising = d >= k.r_max_bps && sample.delay_rising && !loaded;

  // The new rate.
  const auto app_limited = [&](double base) {
    const double q = st.boost_windows > 0 && st.boost && k.boost_factor > 1.05
                         ? nmin(lim(), nmin(k.boost_factor * base, k.r_max_bps))
                         : 0.0;
    return nmax(nmin(lim(), 1.05 * base), q);
  };
  double E = d;
  bool climb_handled = false;
  if (relay && st.congested_run == 1 && sample.delay_high && !shortfall && !sample.relay_congestion &&
      !sample.local_queue) {
    // A lone first delay signal on a relay: no cut yet, but the start-up boost ends.
    st.boost = false;
    st.boost_windows = 0;
  } else if (loaded) {
    // A cut.
    if (st.boost) {
      st.boost = false;
      st.boost_cooldown = kBoostCooldown;
    }
    st.boost_windows = 0;
    const double H = shortfall ? nmin(d, 0.9 * (g > 0 ? Y / Z : e)) : 0.9 * nmin(d, e);
    E = deep && st.boost_cooldown == 0 ? H : nmax(H, 0.9 * d);
    E = nmax(E, 0.5 * d, 100'000.0);
    if (d > 0) {
      st.forgiven_bits += (1.0 - E / d) * g;
      st.deficit_bits = g * E / d;
    }
    if (relay && ((sample.relay_congestion && c >= kLowOffered) || (sample.delay_high && deep))) {
      if (!recovery_active) {
        st.recovery_anchor = nmin(0.95 * d, peak > 0 ? peak : nmax(e, 0.0));
        clear_ring(st);
      }
      st.quiet_hold_windows = kRecoveryHold;
      st.recovery_hold_windows = kRecoveryHold;
      st.recovery_clean_windows = 0;
      st.recovery_threshold = 0.95 * d;
      st.recovery_armed = true;
      recovery_active = true;
    }
    if (deep) {
      st.best = nmin(st.best, E);
      if (std::isfinite(e)) st.best_at_cut = nmax(e, 0.0);
    }
  } else if (relay && sample.delay_rising) {
    // Delay rising on a relay: hold.
    st.healthy_run = 0;
  } else if (relay && (under_delivered || !offered_aligned) && k.r_min_bps <= 0.95 * d) {
    // The recovery climb: slow steps toward the recovery ceiling once the quiet hold is over.
    st.healthy_run = 0;
    const double ceiling = recovery_ceiling();
    if (e >= 0.8 * c && c < kLowOffered && recovery_active && !neutral && ceiling > d) {
      climb_handled = true;
      if (st.quiet_hold_windows != 0) {
        --st.quiet_hold_windows;
        st.climb_run = 0;
      } else {
        saturating_inc(st.climb_run);
        if (st.climb_run > 3) {
          E = nmin(1.05 * d, ceiling, lim());
          st.climb_run = 0;
        }
      }
    }
  } else if (recovery_active && k.r_min_bps <= 0.95 * d) {
    // The recovery hold.
    if (neutral) {
      // a neutral window says nothing
    } else if (st.recovery_hold_windows != 0) {
      --st.recovery_hold_windows;
      st.healthy_run = 0;
    } else if (st.healthy_run > 3) {
      E = nmin(1.05 * d, lim());
      st.healthy_run = 0;
    }
  } else if (at_ceiling_rising) {
    if (cellular) E = nmax(0.9 * d, nmin(d, k.r_max_bps));
  } else if (k.r_min_bps > 0.95 * d) {
    // Below the floor band.
    E = nmin(1.05 * nmax(d, nmin(e, c, committed)), lim());
    if (relay && recovery_active && !offered_aligned) E = nmin(E, recovery_ceiling());
  } else if (offered_aligned) {
    // Growth.
    double f;
    if (d >= k.r_max_bps && !st.boost) {
      f = st.healthy_run >= 3 && st.best > st.best_at_cut ? nmax(k.ceiling_step, 1.05) : 1.05;
    } else {
      f = st.boost ? 1.2 : 1.05;
    }
    E = nmin(f * d, lim());
  } else if (c >= kLowOffered) {
    // Application-limited: the encoder offered less than committed.
    E = app_limited(nmax(d, nmin(e, c, committed)));
  } else if (!(neutral && st.climb_run == 0)) {
    // Application-limited at a low offered rate: only the controller rate is the base.
    E = app_limited(d);
  }
  if (!climb_handled) st.climb_run = 0;

  // Undo of a cut that proves spurious.
  bool restored = false;
  if (!neutral && !recovery_active) {
    const bool small = st.deficit_bits < 0.2 * st.offered_ewma * b;
    if (st.shortfall_marker != 0) {
      if (small) {
        st.shortfall_marker = 0;
      } else if (--st.shortfall_marker == 0) {
        clear_restore(st);
      }
    }
    if (loaded && deep) {
      if (shortfall && E < d) {
        st.restore_rate = nmax(st.restore_rate, d);
        st.restore_countdown = kRestoreWindows;
        st.shortfall_marker = 1;
      } else {
        st.restore_rate = 0;
        st.restore_countdown = 0;
        st.shortfall_marker = 0;
      }
      st.small_deficit_run = 0;
    } else if (loaded) {
      if (E < d) {
        st.restore_rate = nmax(st.restore_rate, d);
        st.restore_countdown = kRestoreWindows;
      }
      st.small_deficit_run = 0;
    } else if (st.restore_countdown != 0) {
      --st.restore_countdown;
      bool cleared = false;
      if (small) {
        saturating_inc(st.small_deficit_run);
        if (st.small_deficit_run >= 3) {
          if (st.restore_rate > E) {
            E = nmin(st.restore_rate, lim());
            restored = true;
          }
          clear_restore(st);
          cleared = true;
        }
      } else {
        st.small_deficit_run = 0;
      }
      if (!cleared && st.restore_countdown == 0) clear_restore(st);
    }
  }

  // Counters.
  const uint32_t probe_before = st.probe_countdown;
  saturating_dec(st.boost_windows);
  saturating_dec(st.probe_countdown);
  saturating_dec(st.boost_cooldown);

  // The probe: every 60th window on a direct class, unless at the ceiling with the
  // delay rising (then the countdown stays run down).
  bool probing = false;
  if (probe_before < 2 && !relay) {
    probing = true;
    if (!at_ceiling_rising) {
      E = nmin(1.05 * E, lim());
      st.probe_countdown = kRateProbeEvery;
    }
  }

  // Recovery has its own way back up; no undo meanwhile.
  if (recovery_active) clear_restore(st);

  st.rate = E;

  // The reason of a cut, and the result.
  RateUpdate u;
  if (E >= d) {
    u.cut_reason = kCutNone;
  } else if (loaded && shortfall) {
    u.cut_reason = kCutAlignedDeficit;
  } else if (sample.relay_congestion) {
    u.cut_reason = kCutRelayCongestion;
  } else if (sample.local_queue) {
    u.cut_reason = kCutLocalQueue;
  } else if (sample.delay_high) {
    u.cut_reason = kCutDelay;
  } else {
    u.cut_reason = kCutOther;
  }
  u.recovery_anchor = st.recovery_anchor;
  u.recovery_ceiling = recovery_ceiling();
  u.rate = E;
  u.deficit_bits = st.deficit_bits;
  u.deficit_offered_bits = st.deficit_offered_bits;
  u.recovery_hold_windows = st.recovery_hold_windows;
  u.quiet_hold_windows = st.quiet_hold_windows;
  u.recovery_clean_windows = st.recovery_clean_windows;
  u.deficit_windows = st.deficit_windows;
  u.clean = !loaded && !sample.delay_rising && !neutral;
  u.recovery_armed = recovery_active;
  u.neutral = neutral;
  u.loaded = loaded;
  u.offered_aligned = offered_aligned;
  u.shortfall = shortfall;
  u.probing = probing;
  u.restored = restored;
  return u;
}

}  // namespace kv::media
