// The rate update on its own state: cuts and their floor, the lone relay delay, the
// shortfall, the undo of a cut, the probe and relay recovery.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/media-policy/policy_values.hpp"
#include "media-policy/rate.hpp"

namespace kv::media {
namespace {

using test::kInf;
using test::kNaN;
using test::kClasses;

struct Update {
  RateClass cls;
  RateState st;
  double cap = 100'000'000;

  // A state at `rate`, past start-up unless `boost`.
  Update(RateClass c, double rate, bool boost = false) : cls(c) {
    st.rate = rate;
    st.boost = boost;
    st.probe_countdown = 60;
  }

  RateUpdate step(const RateSample& s) {
    return rate_controller_update_rate(st, rate_class_constants(cls), is_relay_class(cls), is_cellular_class(cls), cap,
                                       s);
  }
};

// delivered = offered = committed, one second, no flags.
RateSample even(double rate) { return RateSample{rate, rate, rate, 1.0}; }

RateSample with(RateSample s, bool RateSample::*flag) {
  s.*flag = true;
  return s;
}

TEST(RateUpdate, CutReasonTexts) {
  struct Row {
    RateClass cls;
    RateSample s;
    double cap;
    std::string_view want;
  } rows[] = {
      {RateClass::Lan, even(2e6), 1e8, "none"},
      {RateClass::Lan, with(even(2e6), &RateSample::local_queue), 1e8, "local_queue"},
      {RateClass::Lan, with(even(2e6), &RateSample::delay_high), 1e8, "delay"},
      {RateClass::WifiRelay, with(even(2e6), &RateSample::relay_congestion), 1e8, "relay_congestion"},
      // A picture cap below the rate trims it without any signal.
      {RateClass::Lan, even(2e6), 1e6, "other"},
  };
  for (const Row& r : rows) {
    Update u(r.cls, r.s.committed);
    u.cap = r.cap;
    EXPECT_EQ(u.step(r.s).cut_reason, r.want);
  }
  // Five windows delivering 75 % of what was offered: a shortfall.
  Update u(RateClass::Lan, 2e6);
  RateUpdate r;
  for (int i = 0; i < 5; ++i) r = u.step(RateSample{1.5e6, 2e6, 2e6, 1.0});
  EXPECT_EQ(r.cut_reason, "aligned_deficit");
}

TEST(RateUpdate, FirstLoadedWindowCutsByAtMostTenPercent) {
  for (RateClass cls : kClasses) {
    SCOPED_TRACE(std::string(rate_class_name(cls)));
    // Deep by shortfall: five windows offering 2 Mbit/s of which only a quarter arrives.
    Update u(cls, 2e6, /*boost=*/true);
    RateUpdate r;
    for (int i = 0; i < 5; ++i) {
      const double d = u.st.rate;
      r = u.step(RateSample{500'000, 2e6, 2e6, 1.0});
      if (i < 4) {
        EXPECT_FALSE(r.loaded);
      }
      if (i == 4) {
        EXPECT_TRUE(r.shortfall);
        EXPECT_EQ(r.cut_reason, "aligned_deficit");
        EXPECT_DOUBLE_EQ(r.rate, 0.9 * d) << "deep, but the first cut after start-up";
      }
    }
    EXPECT_FALSE(u.st.boost);
    EXPECT_EQ(u.st.boost_cooldown, 9u);
  }
  // A second deep cut inside the cooldown is still shallow; after it runs out it is deep.
  Update u(RateClass::Lan, 4e6, /*boost=*/true);
  u.step(with(RateSample{0, 2e6, 4e6, 1.0}, &RateSample::local_queue));
  for (int i = 0; i < 9; ++i) {
    const double d = u.st.rate;
    const RateUpdate r = u.step(with(RateSample{0, 2e6, 4e6, 1.0}, &RateSample::local_queue));
    EXPECT_DOUBLE_EQ(r.rate, 0.9 * d) << i;
  }
  EXPECT_EQ(u.st.boost_cooldown, 0u);
  const double d = u.st.rate;
  EXPECT_DOUBLE_EQ(u.step(with(RateSample{0, 2e6, 4e6, 1.0}, &RateSample::local_queue)).rate, 0.5 * d);
}

TEST(RateUpdate, CutFloorIsHalfTheRateAndAtLeast100k) {
  const double rows[][2] = {{2e6, 1e6}, {1e6, 500'000}, {150'000, 100'000}, {120'000, 100'000}};
  for (const auto& row : rows) {
    Update u(RateClass::DirectWan, row[0]);
    u.st.congested_run = 1;  // the second loaded window in a row: a deep cut
    const RateUpdate r = u.step(with(RateSample{0, 2e6, row[0], 1.0}, &RateSample::local_queue));
    EXPECT_DOUBLE_EQ(r.rate, row[1]) << row[0];
    EXPECT_EQ(r.cut_reason, "local_queue");
  }
}

TEST(RateUpdate, RelayFirstLoneDelayDoesNotCut) {
  for (RateClass cls : kClasses) {
    SCOPED_TRACE(std::string(rate_class_name(cls)));
    Update u(cls, 2e6, /*boost=*/true);
    const RateUpdate first = u.step(with(even(2e6), &RateSample::delay_high));
    EXPECT_TRUE(first.loaded);
    const RateUpdate second = u.step(with(even(u.st.rate), &RateSample::delay_high));
    if (is_relay_class(cls)) {
      EXPECT_EQ(first.cut_reason, "none");
      EXPECT_EQ(first.rate, 2e6);
      EXPECT_FALSE(u.st.boost) << "the boost ends all the same";
      EXPECT_EQ(second.cut_reason, "delay");
      EXPECT_DOUBLE_EQ(second.rate, 0.9 * 2e6) << "deep: the second loaded window at 2 Mbit/s offered";
    } else {
      EXPECT_EQ(first.cut_reason, "delay");
      EXPECT_DOUBLE_EQ(first.rate, 0.9 * 2e6);
    }
  }
  // A lone delay together with relay congestion is not lone.
  Update u(RateClass::WifiRelay, 2e6);
  RateSample both = with(even(2e6), &RateSample::delay_high);
  both.relay_congestion = true;
  EXPECT_EQ(u.step(both).cut_reason, "relay_congestion");
}

TEST(RateUpdate, ShortfallCutsToNinetyPercentOfTheAverageDelivered) {
  Update u(RateClass::Lan, 2e6);
  RateUpdate r;
  for (int i = 1; i <= 5; ++i) {
    r = u.step(RateSample{1.5e6, 2e6, 2e6, 1.0});
    EXPECT_EQ(r.shortfall, i == 5) << i;
    EXPECT_EQ(r.deficit_windows, uint32_t(i));
  }
  EXPECT_EQ(r.cut_reason, "aligned_deficit");
  EXPECT_NEAR(r.rate, 0.9 * 1.5e6, 1e-3);
  EXPECT_EQ(u.st.restore_countdown, 6u);
  EXPECT_EQ(u.st.shortfall_marker, 1u);

  // Not a shortfall: less than 400,000 bit/s offered, or a deficit of at most 20 %.
  Update low(RateClass::Lan, 2e6);
  Update slight(RateClass::Lan, 2e6);
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(low.step(RateSample{150'000, 390'000, 2e6, 1.0}).shortfall);
    EXPECT_FALSE(slight.step(RateSample{1.61e6, 2e6, 2e6, 1.0}).shortfall);
  }
}

// After a shallow cut on a relay, hold windows with a small (S) or a large (B) deficit:
// three small ones within six windows restore the rate.
TEST(RateUpdate, RestoredAfterThreeSmallDeficitsWithinSixWindows) {
  struct Row {
    const char* after_cut;
    int restored_at;  // 1-based window, 0 = never
  } rows[] = {
      {"SSS", 3}, {"SBSSS", 5}, {"BBBSSS", 6}, {"BBBBSSS", 0}, {"SBSBSS", 0}, {"SSBSSS", 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.after_cut);
    Update u(RateClass::WifiRelay, 2e6);
    const RateUpdate cut = u.step(with(even(2e6), &RateSample::local_queue));
    ASSERT_DOUBLE_EQ(cut.rate, 1.8e6);
    int restored_at = 0;
    const std::string kinds = row.after_cut;
    for (size_t i = 0; i < kinds.size(); ++i) {
      const double c = 1.8e6;
      // Small: more arrives than was offered, the account is clear. Large: half is missing.
      RateSample s{kinds[i] == 'S' ? 3 * c : 0.5 * c, c, c, 1.0};
      s.delay_rising = true;  // a relay holds its rate
      const RateUpdate r = u.step(s);
      if (r.restored) {
        EXPECT_EQ(restored_at, 0);
        restored_at = int(i) + 1;
        EXPECT_EQ(r.rate, 2e6);
      } else {
        EXPECT_EQ(r.rate, 1.8e6);
      }
    }
    EXPECT_EQ(restored_at, row.restored_at);
  }
  // A shortfall cut is undone only when the very next window already has a small deficit.
  for (bool next_small : {true, false}) {
    Update u(RateClass::WifiRelay, 2e6);
    RateUpdate r;
    for (int i = 0; i < 5; ++i) r = u.step(RateSample{1.5e6, 2e6, 2e6, 1.0});
    ASSERT_EQ(r.cut_reason, "aligned_deficit");
    const double cut = r.rate;
    bool restored = false;
    for (int i = 0; i < 4; ++i) {
      RateSample s{i == 0 && !next_small ? 0.8 * cut : 10 * cut, cut, cut, 1.0};
      s.delay_rising = true;
      restored = restored || u.step(s).restored;
    }
    EXPECT_EQ(restored, next_small);
  }
}

TEST(RateUpdate, ProbesEverySixtiethWindowOnDirectClasses) {
  for (RateClass cls : kClasses) {
    SCOPED_TRACE(std::string(rate_class_name(cls)));
    Update u(cls, 2e6);
    std::vector<int> probes;
    for (int i = 1; i <= 130; ++i) {
      const double d = u.st.rate;
      Update without_probe = u;
      without_probe.st.probe_countdown = 1000;
      const double grown = without_probe.step(even(d)).rate;
      const RateUpdate r = u.step(even(d));
      if (r.probing) {
        probes.push_back(i);
        EXPECT_NEAR(r.rate, std::min(1.05 * grown, u.cap), 1e-6) << "the probe on top of the growth";
      } else {
        EXPECT_EQ(r.rate, grown);
      }
      EXPECT_EQ(r.cut_reason, "none");
    }
    const std::vector<int> want = is_relay_class(cls) ? std::vector<int>{} : std::vector<int>{60, 120};
    EXPECT_EQ(probes, want);
  }
  // At or above r_max with the delay rising: probing is reported, nothing moves, and the
  // countdown stays run down.
  Update u(RateClass::Lan, 9e6);
  for (int i = 1; i <= 62; ++i) {
    const RateUpdate r = u.step(with(even(9e6), &RateSample::delay_rising));
    EXPECT_EQ(r.probing, i >= 60) << i;
    EXPECT_EQ(r.rate, 9e6);
  }
}

TEST(RateUpdate, WifiRelayRecoveryAnchorsAndClimbsSlowly) {
  struct Row {
    const char* what;
    double ring_delivered;  // clean windows before the congestion (0 = none)
    double anchor;
  } rows[] = {
      {"no ring: the delivered rate, at most 95 %", 0, 1.9e6},
      {"the ring's peak", 1.5e6, 1.5e6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Update u(RateClass::WifiRelay, 2e6);
    u.st.probe_countdown = 1000;
    for (int i = 0; row.ring_delivered > 0 && i < 3; ++i) {
      u.step(RateSample{row.ring_delivered, row.ring_delivered, row.ring_delivered, 1.0});
      u.st.rate = 2e6;  // keep the rate in force; only the ring matters here
    }
    const RateUpdate armed = u.step(with(RateSample{2e6, 2e6, 2e6, 1.0}, &RateSample::relay_congestion));
    EXPECT_TRUE(armed.recovery_armed);
    EXPECT_DOUBLE_EQ(armed.recovery_anchor, row.anchor);
    EXPECT_LE(armed.recovery_anchor, 0.95 * 2e6);
    EXPECT_DOUBLE_EQ(armed.rate, 1.8e6);
    const double ceiling = std::min(3e6, std::max(row.anchor, 600'000 / 0.95));
    EXPECT_DOUBLE_EQ(armed.recovery_ceiling, ceiling);

    // Low-rate windows that deliver most of what was offered but are under-delivered.
    std::vector<int> climbs;
    double last = armed.rate;
    for (int i = 1; i <= 40; ++i) {
      const RateUpdate r = u.step(RateSample{280'000, 300'000, 300'000, 1.0});
      if (r.rate != last) climbs.push_back(i);
      EXPECT_LE(r.rate, std::max(ceiling, armed.rate));
      EXPECT_GE(r.rate, last);
      last = r.rate;
      if (i <= 8 && row.anchor > armed.rate) {
        EXPECT_EQ(r.quiet_hold_windows, uint32_t(8 - i)) << "quiet windows first";
      }
    }
    if (row.anchor > 1.8e6) {
      EXPECT_EQ(climbs, (std::vector<int>{12, 16}));
      EXPECT_DOUBLE_EQ(last, ceiling);
    } else {
      EXPECT_TRUE(climbs.empty()) << "the rate is already above the ceiling";
    }
  }
}

// A NaN delivered rate in the arming window: maxima ignore the NaN, so the anchor is
// min(95 % of the rate, max(NaN, 0)) = 0 and the ceiling is the class floor band.
TEST(RateUpdate, RecoveryAnchorIgnoresANaNDeliveredRate) {
  Update u(RateClass::WifiRelay, 2e6);
  const RateUpdate r = u.step(with(RateSample{kNaN, 2e6, 2e6, 1.0}, &RateSample::relay_congestion));
  EXPECT_TRUE(r.recovery_armed);
  EXPECT_EQ(r.recovery_anchor, 0.0);
  EXPECT_DOUBLE_EQ(r.recovery_ceiling, 600'000 / 0.95);
  EXPECT_DOUBLE_EQ(r.rate, 1.8e6) << "the cut ignores the NaN too: 0.9 x min(rate, NaN)";
  EXPECT_EQ(u.st.best_at_cut, 0.0);
}

TEST(RateUpdate, EvenWindowsNeverCutAndRelaysHoldWhileDelayRises) {
  for (RateClass cls : kClasses) {
    SCOPED_TRACE(std::string(rate_class_name(cls)));
    Update grow(cls, 1e6, /*boost=*/true);
    Update hold(cls, 1e6, /*boost=*/true);
    for (int i = 0; i < 200; ++i) {
      const double d = grow.st.rate;
      const RateUpdate r = grow.step(even(d));
      EXPECT_EQ(r.cut_reason, "none");
      EXPECT_GE(r.rate, d);
      EXPECT_TRUE(r.clean);
      const RateUpdate h = hold.step(with(even(hold.st.rate), &RateSample::delay_rising));
      if (is_relay_class(cls)) {
        EXPECT_EQ(h.rate, 1e6);
      }
    }
  }
}

TEST(RateUpdate, BadIntervalCountsAsOneSecond) {
  // A negative, infinite or NaN interval counts as one second; zero stays zero.
  for (double b : {-1.0, kInf, -kInf, kNaN, 1.0}) {
    Update u(RateClass::Lan, 2e6);
    EXPECT_DOUBLE_EQ(u.step(RateSample{1e6, 2e6, 2e6, b}).deficit_offered_bits, 2e6) << b;
  }
  Update zero(RateClass::Lan, 2e6);
  EXPECT_EQ(zero.step(RateSample{1e6, 2e6, 2e6, 0.0}).deficit_offered_bits, 0.0);
}

// A delivered or offered rate of NaN or infinity, even once, must not stay in the deficit
// account: with delivered -inf the account would report an endless shortfall and cut the
// rate to the floor window after window.
TEST(RateUpdate, OutsideValuesDoNotStayInTheDeficitAccount) {
  for (double bad : {kNaN, kInf, -kInf}) {
    for (bool in_delivered : {true, false}) {
      SCOPED_TRACE(std::to_string(bad) + (in_delivered ? " delivered" : " offered"));
      Update u(RateClass::Lan, 4e6);
      for (int i = 0; i < 3; ++i) u.step(even(4e6));
      const double before = u.st.rate;
      u.step(in_delivered ? RateSample{bad, 4e6, 4e6, 1.0} : RateSample{4e6, bad, 4e6, 1.0});
      for (int i = 0; i < 30; ++i) {
        const RateUpdate r = u.step(even(u.st.rate));
        EXPECT_TRUE(std::isfinite(r.deficit_bits));
        EXPECT_TRUE(std::isfinite(r.deficit_offered_bits));
        EXPECT_FALSE(r.loaded) << i;
        EXPECT_EQ(r.cut_reason, "none") << i;
      }
      EXPECT_GT(u.st.rate, before);
    }
  }
}

// A single offered rate of NaN or infinity does not stay in the offered average, where it
// would decide every later "small deficit" test and so stop every undo of a cut.
TEST(RateUpdate, NonFiniteOfferedRateLeavesTheAverageAlone) {
  for (double bad : {kNaN, kInf}) {
    Update u(RateClass::WifiRelay, 2e6);
    u.step(with(even(2e6), &RateSample::delay_rising));
    const double average = u.st.offered_ewma;
    RateSample odd{2e6, bad, 2e6, 1.0};
    odd.delay_rising = true;
    u.step(odd);
    EXPECT_EQ(u.st.offered_ewma, average);

    u.step(with(even(2e6), &RateSample::local_queue));
    ASSERT_DOUBLE_EQ(u.st.rate, 1.8e6);
    bool restored = false;
    for (int i = 0; i < 3; ++i) {
      RateSample s{1.8e6, 1.8e6, 1.8e6, 1.0};
      s.delay_rising = true;
      restored = u.step(s).restored;
    }
    EXPECT_TRUE(restored) << bad;
    EXPECT_EQ(u.st.rate, 2e6);
  }
}

}  // namespace
}  // namespace kv::media
