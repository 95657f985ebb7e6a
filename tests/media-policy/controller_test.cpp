// The rate controller: start-up with and without a profile seed, class switches, the
// tick's ladder hysteresis (margin, dwell, cooldown), the actuator latch, neutral windows,
// and outside values in every field of a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "tests/media-policy/policy_values.hpp"
#include "media-policy/controller.hpp"

namespace kv::media {
namespace {

using storage::ProfileDecoderCeiling;
using storage::ProfileSeed;

// A fixed clock in seconds, passed in as the current time, so a seed's age is an exact difference
// and the tests do not depend on the machine's clock.
constexpr int64_t kNow = 1'700'000'000;
using test::kInf;
using test::kNaN;
using test::kClasses;

// A seed that just clears the usability checks: 100 s old, 2 sessions where 1 is refused, 120
// windows where 119 is refused, and a median above 0. A test can then spoil one field and know
// that this field decided the outcome.
ProfileSeed good_seed(uint32_t p50 = 5'000'000) {
  ProfileSeed s;
  s.last_ended_unix = kNow - 100;
  s.p50_bps = p50;
  s.sessions = 2;
  s.windows = 120;
  return s;
}

// A window on which a relay class holds its rate (the delay is rising), so the ladder
// alone is under test.
RateWindow hold_window(uint32_t w = 2560, uint32_t h = 1440) {
  // Delivered equals offered, so the window shows no shortfall, and delay_rising keeps the rate
  // from growing. A rate written into the controller therefore stays put while the dwell and
  // cooldown counters run.
  RateWindow win;
  win.source_width = w;
  win.source_height = h;
  win.delivered_bps = win.offered_bps = 1e6;
  win.report_interval_s = 1.0;
  win.scaler_available = true;
  win.delay_rising = true;
  return win;
}

// The rate that gives the spend rate u (u = 0.95 x rate above the class floor).
double rate_for_spend(double u) { return u / 0.95; }

bool is_ladder_fps(uint32_t fps) { return std::find(kLadderFps.begin(), kLadderFps.end(), fps) != kLadderFps.end(); }
bool is_ladder_height(uint32_t h) {
  return std::find(kLadderHeights.begin(), kLadderHeights.end(), h) != kLadderHeights.end();
}

// Reads the targets before a tick has run. The start rate of 2,000,000 gives 0.95 x 2,000,000 =
// 1,900,000 for the committed rate, the spend and the encoder bitrate alike.
TEST(RateController, UnseededStart) {
  for (RateClass cls : kClasses) {
    SCOPED_TRACE(std::string(rate_class_name(cls)));
    const RateController c = new_rate_controller(cls, std::nullopt, kNow);
    const RateTargets t = rate_controller_targets(c);
    EXPECT_EQ(t.bitrate_bps, 1'900'000u);
    EXPECT_EQ(t.fps, 30u);
    EXPECT_EQ(t.height, 0u);
    // At the 30 fps start point, 90 frames are three seconds between key frames on Lan, and 60 are
    // two seconds on the other classes.
    EXPECT_EQ(t.gop_frames, cls == RateClass::Lan ? 90u : 60u);
    EXPECT_EQ(t.rate_bps, 2'000'000);
    EXPECT_EQ(t.committed_bps, 1'900'000);
    EXPECT_EQ(t.spend_bps, 1'900'000);
    EXPECT_EQ(t.changed, 0);
    EXPECT_EQ(t.blocked_by, BlockedBy::None);
    // No ladder choice has been scored before the first tick, and minus infinity marks both scores
    // as absent.
    EXPECT_EQ(t.score, -kInf);
    EXPECT_EQ(t.runner_up, -kInf);
    EXPECT_FALSE(t.act_failed);
    EXPECT_EQ(c.rate_class, cls);
    EXPECT_TRUE(c.rate_state.boost);
    EXPECT_EQ(c.rate_state.boost_windows, 30u);
    EXPECT_EQ(c.rate_state.probe_countdown, 60u);
    EXPECT_EQ(c.cap, 100'000'000);
    EXPECT_EQ(c.last_pps_cap, UINT64_MAX);
  }
}

// One field is spoiled per row. The limits are inclusive on the usable side: an age of 2,592,000 s
// (30 x 86,400) still seeds and one second more does not. A seed dated after the present counts as
// fresh.
TEST(RateController, SeedThresholds) {
  struct Row {
    const char* what;
    std::function<void(ProfileSeed&)> change;
    // Differs from kNow in the two saturation rows. INT64_MAX - INT64_MIN does not fit in int64_t,
    // so the age has to clamp to the largest value, which is too old. The mirrored subtraction
    // clamps to the smallest value, which counts as fresh.
    int64_t now;
    bool seeded;
  } rows[] = {
      {"as it is", [](ProfileSeed&) {}, kNow, true},
      {"119 windows", [](ProfileSeed& s) { s.windows = 119; }, kNow, false},
      {"1 session", [](ProfileSeed& s) { s.sessions = 1; }, kNow, false},
      {"median 0", [](ProfileSeed& s) { s.p50_bps = 0; }, kNow, false},
      {"30 days old", [](ProfileSeed& s) { s.last_ended_unix = kNow - 2'592'000; }, kNow, true},
      {"30 days and 1 s old", [](ProfileSeed& s) { s.last_ended_unix = kNow - 2'592'001; }, kNow, false},
      {"ended later than now", [](ProfileSeed& s) { s.last_ended_unix = kNow + 50; }, kNow, true},
      {"the age saturates", [](ProfileSeed& s) { s.last_ended_unix = INT64_MIN; }, INT64_MAX, false},
      {"a negative age saturates", [](ProfileSeed& s) { s.last_ended_unix = INT64_MAX; }, INT64_MIN, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ProfileSeed seed = good_seed();
    r.change(seed);
    const RateController c = new_rate_controller(RateClass::Lan, seed, r.now);
    // A usable seed starts at its median of 5,000,000 and commits 0.95 of it, 4,750,000. A refused
    // one falls back to the unseeded 2,000,000 and 1,900,000.
    EXPECT_EQ(c.rate_state.rate, r.seeded ? 5'000'000 : 2'000'000);
    EXPECT_EQ(c.committed, r.seeded ? 4'750'000 : 1'900'000);
    // The boost flag is set either way; what a seed changes is the number of boost windows, 0
    // instead of 30.
    EXPECT_EQ(c.rate_state.boost_windows, r.seeded ? 0u : 30u);
    EXPECT_TRUE(c.rate_state.boost);
  }
  EXPECT_EQ(new_rate_controller(RateClass::Lan, std::nullopt, kNow).rate_state.rate, 2'000'000);
}

// The median is clamped to the class's range, then 0.95 of it is committed, but not less than
// r_min. On Lan 50,000 rises to 500,000; 0.95 of that would be 475,000, so the committed rate
// stays at 500,000. On CellularRelay 700,000 is in range and commits 665,000.
TEST(RateController, SeedMedianSetsTheStartRate) {
  struct Row {
    RateClass cls;
    uint32_t p50;
    double rate, committed;
  } rows[] = {
      {RateClass::WifiRelay, 10'000'000, 3'000'000, 2'850'000},  // relays start at 3 Mbit/s at most
      {RateClass::Lan, 10'000'000, 8'000'000, 7'600'000},        // r_max
      {RateClass::DirectWan, 10'000'000, 10'000'000, 9'500'000},
      {RateClass::CellularRelay, 10'000'000, 3'000'000, 2'850'000},
      {RateClass::Lan, 50'000, 500'000, 500'000},  // r_min; committed at least r_min
      {RateClass::CellularRelay, 700'000, 700'000, 665'000},
  };
  for (const Row& r : rows) {
    const RateController c = new_rate_controller(r.cls, good_seed(r.p50), kNow);
    EXPECT_DOUBLE_EQ(c.rate_state.rate, r.rate) << rate_class_name(r.cls) << " " << r.p50;
    EXPECT_DOUBLE_EQ(c.committed, r.committed);
    EXPECT_EQ(rate_controller_targets(c).bitrate_bps, uint32_t(r.committed));
  }
}

// LadderPoint reads height, fps, rung, with height 0 for native. Pixels choose the rung: from
// 1920x1080 native, from 1280x720 the 720 rung, below that 540. The frame rate rounds down to a
// ladder step and starts at 30 at most, so 60 gives 30, 29 gives 24, 23 gives 20 and 19 gives 15.
TEST(RateController, DecoderCeilingSetsTheStartPoint) {
  struct Row {
    uint32_t pixels, fps;
    LadderPoint want;
  } rows[] = {
      {1920 * 1080, 60, {0, 30, 0}},
      {1600 * 900, 25, {720, 24, 2}},
      {1920 * 1080 - 1, 29, {720, 24, 2}},
      {1280 * 720, 24, {720, 24, 2}},
      {1280 * 720 - 1, 23, {540, 20, 3}},
      {640 * 480, 20, {540, 20, 3}},
      {0, 19, {540, 15, 3}},
      {UINT32_MAX, UINT32_MAX, {0, 30, 0}},
  };
  for (const Row& r : rows) {
    ProfileSeed seed = good_seed();
    // The rest of the seed stays usable, so the ceiling alone moves the start point away from
    // native at 30.
    seed.decoder_ceiling = ProfileDecoderCeiling{r.pixels, r.fps};
    const RateController c = new_rate_controller(RateClass::WifiRelay, seed, kNow);
    EXPECT_EQ(c.point, r.want) << r.pixels << "@" << r.fps;
    // The key frame distance follows the chosen frame rate at two seconds on this class: 24 fps
    // gives 48 frames and 15 fps gives 30.
    EXPECT_EQ(rate_controller_targets(c).gop_frames, r.want.fps * 2);
  }
  // Without a usable seed the ceiling means nothing.
  ProfileSeed thin = good_seed();
  // One window is far below the 120 a seed needs, so the whole seed is dropped, ceiling included,
  // and the start is native at 30.
  thin.windows = 1;
  thin.decoder_ceiling = ProfileDecoderCeiling{640 * 480, 15};
  EXPECT_EQ(new_rate_controller(RateClass::WifiRelay, thin, kNow).point, (LadderPoint{0, 30, 0}));
}

// Goes from a wide class to a narrow one and back, without ticks, so what changes is the work of
// rate_controller_set_class alone.
TEST(RateController, ClassSwitch) {
  RateController c = new_rate_controller(RateClass::Lan, good_seed(10'000'000), kNow);
  ASSERT_EQ(c.rate_state.rate, 8'000'000);
  ASSERT_EQ(c.committed, 7'600'000);
  // The fields from here to the cap get values a reset would not leave behind, so a field that the
  // switch forgets to clear shows up below.
  c.rate_state.recovery_armed = true;
  c.rate_state.recovery_anchor = 1e6;
  c.rate_state.ring[3] = 5e6;
  c.rate_state.best = 6e6;
  c.rate_state.healthy_run = 9;
  c.rate_state.deficit_bits = 1234;
  c.rung_run = 3;
  c.fps_run = 1;
  c.cap = 5e6;

  // The rate drops from 8,000,000 to the new r_max of 3,000,000, and the committed rate follows at
  // 0.95 of it, 2,850,000. The history gathered on the old class is cleared and the cap returns to
  // 100,000,000 until a tick derives it again.
  rate_controller_set_class(c, RateClass::CellularRelay);
  EXPECT_EQ(c.rate_class, RateClass::CellularRelay);
  EXPECT_TRUE(c.relay);
  EXPECT_TRUE(c.cellular);
  EXPECT_EQ(c.constants.r_max_bps, 3'000'000);
  EXPECT_EQ(c.weights.bpp_floor, 0.033);
  EXPECT_EQ(c.rate_state.rate, 3'000'000);
  EXPECT_DOUBLE_EQ(c.committed, 2'850'000);
  // Narrowing arms the rung cooldown by itself, with the cellular length of 12 windows.
  EXPECT_EQ(c.rung_cooldown, 12u);
  EXPECT_EQ(c.cap, 100'000'000);
  EXPECT_FALSE(c.rate_state.recovery_armed);
  EXPECT_EQ(c.rate_state.recovery_anchor, 0);
  EXPECT_EQ(c.rate_state.ring[3], 0);
  EXPECT_EQ(c.rate_state.best, 0);
  EXPECT_EQ(c.rate_state.healthy_run, 0u);
  EXPECT_EQ(c.rate_state.deficit_bits, 1234) << "the deficit account stays";
  EXPECT_EQ(c.rung_run, 0u);
  EXPECT_EQ(c.fps_run, 0u);
  // 30 fps x 2 s; under Lan the same point had 90 frames.
  EXPECT_EQ(rate_controller_targets(c).gop_frames, 60u);

  // Widening: no cooldown, committed kept.
  c.rung_cooldown = 0;
  // The cooldown was set to 0 just before, so one armed by widening would be seen. A wider class
  // gives room to grow and does not raise the rate: 3,000,000 stays although Lan allows 8,000,000.
  rate_controller_set_class(c, RateClass::Lan);
  EXPECT_EQ(c.rate_state.rate, 3'000'000);
  EXPECT_DOUBLE_EQ(c.committed, 2'850'000);
  EXPECT_EQ(c.rung_cooldown, 0u);
  EXPECT_FALSE(c.relay);

  // A rate below 100,000 comes up to it.
  c.rate_state.rate = 5'000;
  rate_controller_set_class(c, RateClass::DirectWan);
  EXPECT_EQ(c.rate_state.rate, 100'000);
}

// Ticks the window until the rung changes; every tick before that must report `before`.
// Returns the tick that changed it, or 0.
int ticks_to_rung_change(RateController& c, const RateWindow& w, BlockedBy before, int limit = 40) {
  // Kept by value because the ticks change the controller through the reference. The count starts
  // at 1, so a dwell of 4 means three blocked ticks and a move on the fourth.
  const uint8_t rung = c.point.rung;
  for (int i = 1; i <= limit; ++i) {
    const RateTargets t = rate_controller_tick(c, w);
    if (c.point.rung != rung) {
      // Tested as a bit, since a bitrate or frame rate change may be reported by the same tick.
      // The changing tick returns before the `before` check, because it is no longer blocked.
      EXPECT_TRUE(t.changed & kChangedHeight);
      EXPECT_EQ(t.height, c.point.height);
      return i;
    }
    EXPECT_EQ(t.blocked_by, before) << "tick " << i;
  }
  // 0 cannot be mistaken for a tick number, so a rung that stays put within the limit fails the
  // caller's comparison.
  return 0;
}

// Leaving native takes 4 windows and returning takes 8, so the picture is quick to shrink and slow
// to grow. A rung change then starts a cooldown that holds off the next one.
TEST(RateController, DwellAndCooldown) {
  for (RateClass cls : {RateClass::WifiRelay, RateClass::CellularRelay}) {
    SCOPED_TRACE(std::string(rate_class_name(cls)));
    const int cooldown = cls == RateClass::CellularRelay ? 12 : 10;
    RateController c = new_rate_controller(cls, std::nullopt, kNow);
    const RateWindow w = hold_window();

    // 1.9 Mbit/s on 2560x1440 is better spent on 1920x1080: away from native after 4.
    c.rate_state.rate = 2e6;
    EXPECT_EQ(ticks_to_rung_change(c, w, BlockedBy::DwellRung), 4);
    EXPECT_EQ(c.point, (LadderPoint{1080, 30, 1}));
    EXPECT_EQ(c.rung_cooldown, uint32_t(cooldown));
    // The pick now equals the point in force, so nothing is blocked and the cooldown just runs
    // down by one per tick, here to 0. Without this the move back to native would report Cooldown
    // instead of DwellRung.
    for (int i = 0; i < cooldown; ++i) {
      const RateTargets t = rate_controller_tick(c, w);
      EXPECT_EQ(t.blocked_by, BlockedBy::None);
      EXPECT_EQ(t.changed, 0);
    }
    EXPECT_EQ(c.rung_cooldown, 0u);

    // Enough rate for native: toward native after 8.
    c.rate_state.rate = rate_for_spend(4e6);
    EXPECT_EQ(ticks_to_rung_change(c, w, BlockedBy::DwellRung), 8);
    EXPECT_EQ(c.point, (LadderPoint{0, 30, 0}));

    // Straight back down: the cooldown holds the rung for 10 windows (12 on cellular).
    c.rate_state.rate = 2e6;
    // The move comes one tick after the cooldown ends, tick 11 or 13, and not four ticks after it:
    // the dwell is not served again once the cooldown is over.
    EXPECT_EQ(ticks_to_rung_change(c, w, BlockedBy::Cooldown), cooldown + 1);
    EXPECT_EQ(c.point.rung, 1);
  }
}

// A frame rate change needs two windows in a row and a margin of 0.03, and it starts no rung
// cooldown.
TEST(RateController, FrameRateDwell) {
  RateController c = new_rate_controller(RateClass::WifiRelay, std::nullopt, kNow);
  c.rate_state.rate = 16e6;  // native at 60 is the pick on 2560x1440
  const RateWindow w = hold_window();
  RateTargets t = rate_controller_tick(c, w);
  EXPECT_EQ(t.blocked_by, BlockedBy::DwellFps);
  EXPECT_DOUBLE_EQ(t.margin_needed, 0.03);
  EXPECT_EQ(t.fps, 30u);
  t = rate_controller_tick(c, w);
  EXPECT_EQ(t.blocked_by, BlockedBy::None);
  EXPECT_EQ(t.fps, 60u);
  // Compared as a whole mask, not as a bit: the held rate leaves the bitrate alone, and the height
  // stays native.
  EXPECT_EQ(t.changed, kChangedFps);
  EXPECT_EQ(t.gop_frames, 120u);
  EXPECT_EQ(c.rung_cooldown, 0u) << "no rung change";

  // From 1080 at 30, native at 60 differs in both: the frame rate moves first.
  c.point = {1080, 30, 1};
  // The point was overwritten by hand, so the runs counted toward the earlier pick have to go too,
  // or the dwell below would come out short.
  c.rung_run = c.fps_run = 0;
  t = rate_controller_tick(c, w);
  // When both axes differ the two margins add up: 0.6 for the rung and 0.03 for the frame rate.
  EXPECT_DOUBLE_EQ(t.margin_needed, 0.63);
  EXPECT_EQ(t.blocked_by, BlockedBy::DwellFps);
  t = rate_controller_tick(c, w);
  // The frame rate has served its two windows and moves; the rung change is put off to later
  // ticks. Its run has been counting since the first of them, so 2 + 6 = 8 windows complete the
  // dwell toward native.
  EXPECT_EQ(t.blocked_by, BlockedBy::AxisSequenced);
  EXPECT_EQ(c.point, (LadderPoint{1080, 60, 1}));
  EXPECT_EQ(ticks_to_rung_change(c, w, BlockedBy::DwellRung), 6) << "8 windows in all toward native";
  EXPECT_EQ(c.point, (LadderPoint{0, 60, 0}));
}

// `found` stays false in the value returned when the search finds nothing, which lets the caller
// stop before it uses a meaningless point.
struct MarginCase {
  LadderPoint point;
  double spend;
  bool found = false;
};

// A spend rate at which, from some ladder point, the chooser's pick differs as asked and
// wins by a margin in [lo, hi).
MarginCase find_margin_case(bool other_rung, bool other_fps, double lo, double hi) {
  // Searches the real ladder and scores instead of fixing a spend rate, so the cases follow the
  // weights when these are tuned. The source must match hold_window's default: 2560 x 1440 =
  // 3,686,400 pixels.
  LadderParams params;
  params.scaler_available = true;
  const LadderCandidates ladder = build_ladder_candidates(2560, 1440, params);
  const ChooserWeights& w = chooser_weights(RateClass::WifiRelay);
  for (const LadderCandidate& from : ladder) {
    if (from.rung == 0) continue;  // keep the native escape out of it
    const LadderPoint p{from.height, from.fps, from.rung};
    // Steps of 2,500 bit/s are fine enough to land inside a margin band only 0.03 wide; the first
    // hit ends the search.
    for (double u = 600'000; u < 20e6; u += 2'500) {
      const LadderChoice pick = choose_ladder_candidate(ladder, 3'686'400, u, w, p);
      // Each inner comparison asks whether an axis differs, the outer one whether that is what was
      // asked for. A pick is kept when both axes agree with the request.
      if ((pick.rung != p.rung) != other_rung || (pick.fps != p.fps) != other_fps) continue;
      // The lead of the pick over the point in force, both scored at the same spend rate, is the
      // quantity the controller holds against margin_needed.
      const double margin = pick.score - ladder_score(from.pixels, from.fps, 3'686'400, u, w).score;
      if (margin >= lo && margin < hi) return {p, u, true};
    }
  }
  return {};
}

TEST(RateController, MarginsHoldThePoint) {
  struct Row {
    const char* what;
    bool other_rung, other_fps;
    double lo, hi, needed;
  } rows[] = {
      {"rung", true, false, 0.3, 0.6, 0.6},
      {"rung and frame rate", true, true, 0.6, 0.63, 0.63},
      {"frame rate", false, true, 0.0, 0.03, 0.03},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const MarginCase m = find_margin_case(r.other_rung, r.other_fps, r.lo, r.hi);
    ASSERT_TRUE(m.found);
    RateController c = new_rate_controller(RateClass::WifiRelay, std::nullopt, kNow);
    c.point = m.point;
    c.rate_state.rate = rate_for_spend(m.spend);
    // 15 ticks outlast the longest dwell of 8, so a pick that was merely waiting would have moved
    // by then.
    for (int i = 0; i < 15; ++i) {
      const RateTargets t = rate_controller_tick(c, hold_window());
      EXPECT_EQ(t.blocked_by, BlockedBy::Margin) << i;
      EXPECT_DOUBLE_EQ(t.margin_needed, r.needed);
      EXPECT_EQ(c.point, m.point);
      // The spend must not drift, or the lead found by the search would no longer hold.
      EXPECT_NEAR(t.spend_bps, m.spend, 1e-6);
    }
  }
}

TEST(RateController, PointOffTheLadderAndNativeEscapeApplyAtOnce) {
  // A pixel-rate cap that drops the point in force: the pick applies at once, with the
  // rung cooldown.
  RateController c = new_rate_controller(RateClass::WifiRelay, std::nullopt, kNow);
  // The cap equals 1920 x 1080 x 30 exactly, so that point still fits. Native has 3,686,400
  // pixels: 15 fps needs 55,296,000 and fits, 20 fps needs 73,728,000 and does not. The starting
  // point, native at 30, is therefore gone from the ladder.
  RateWindow w = hold_window();
  w.pps_cap = 62'208'000;  // native only at 15
  c.rate_state.rate = 16e6;
  RateTargets t = rate_controller_tick(c, w);
  EXPECT_EQ(t.blocked_by, BlockedBy::None);
  EXPECT_EQ(c.point, (LadderPoint{1080, 30, 1}));
  EXPECT_EQ(c.rung_cooldown, 10u);

  // 3840x2160 on the cellular class: even its top rate is better spent scaled.
  RateController cell = new_rate_controller(RateClass::CellularRelay, std::nullopt, kNow);
  // Both controllers run at 3,000,000, so the rate in force cannot explain the different outcomes.
  // The class's top rate does: where even that is better spent on a scaled picture, waiting out
  // the dwell gains nothing.
  cell.rate_state.rate = 3e6;
  t = rate_controller_tick(cell, hold_window(3840, 2160));
  EXPECT_NE(cell.point.rung, 0);
  EXPECT_TRUE(t.changed & kChangedHeight);
  EXPECT_EQ(cell.rung_cooldown, 12u);
  // Not so on WifiRelay, whose top rate carries native: the normal dwell applies.
  RateController wifi = new_rate_controller(RateClass::WifiRelay, std::nullopt, kNow);
  wifi.rate_state.rate = 3e6;
  t = rate_controller_tick(wifi, hold_window(3840, 2160));
  EXPECT_EQ(wifi.point.rung, 0);
  EXPECT_EQ(t.blocked_by, BlockedBy::DwellRung);
}

// The seed starts the controller at 720 and 24 fps, while the encoder keeps reporting 1920x1080.
// Five such windows in a row make it give up scaling and return to native.
TEST(RateController, ScalerMismatchLatchesActFailed) {
  ProfileSeed seed = good_seed(1'000'000);
  seed.decoder_ceiling = ProfileDecoderCeiling{1600 * 900, 25};
  RateWindow w = hold_window(1920, 1080);
  w.encoded_size_known = true;
  w.encoded_width = 1920;  // the scaler did not take effect
  w.encoded_height = 1080;

  RateController c = new_rate_controller(RateClass::WifiRelay, seed, kNow);
  // The count needs a scaled target; from native a 1920x1080 picture would be a match and the test
  // would prove nothing.
  ASSERT_EQ(c.point.rung, 2);
  for (int i = 1; i <= 4; ++i) {
    const RateTargets t = rate_controller_tick(c, w);
    EXPECT_FALSE(t.act_failed) << i;
    EXPECT_EQ(t.height, 720u);
  }
  RateTargets t = rate_controller_tick(c, w);
  EXPECT_TRUE(t.act_failed);
  EXPECT_EQ(t.height, 0u);
  EXPECT_EQ(c.point.rung, 0);
  EXPECT_EQ(t.blocked_by, BlockedBy::Actuator);
  for (int i = 0; i < 20; ++i) {
    t = rate_controller_tick(c, w);
    EXPECT_EQ(t.height, 0u) << "native for good";
    EXPECT_EQ(t.blocked_by, BlockedBy::Actuator);
    EXPECT_TRUE(t.act_failed);
  }
  // The failure is carried by the tick's own result. Reading the targets from the same controller
  // outside a tick gives false, so a caller has to take the flag from the tick.
  EXPECT_FALSE(rate_controller_targets(c).act_failed);

  // A matching picture in between restarts the count.
  RateController d = new_rate_controller(RateClass::WifiRelay, seed, kNow);
  RateWindow match = w;
  match.encoded_width = 1280;
  match.encoded_height = 720;
  // Four mismatches, a match, then four more: had the match not cleared the count, the first
  // window after it would already be the fifth.
  for (int i = 0; i < 4; ++i) rate_controller_tick(d, w);
  rate_controller_tick(d, match);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(rate_controller_tick(d, w).act_failed);
  EXPECT_TRUE(rate_controller_tick(d, w).act_failed);
  // Within 10 % is a match.
  RateController e = new_rate_controller(RateClass::WifiRelay, seed, kNow);
  RateWindow close = w;
  close.encoded_width = 1344;  // 1344 x 720 is 5 % over
  close.encoded_height = 720;
  // Ten windows are twice what the latch needs, so a 5 % difference that counted as a mismatch
  // would show.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(rate_controller_tick(e, close).act_failed);
}

// At 1,000,000 a smaller picture would be the better pick, but without a scaler native stays in
// force and the tick says why. At 16,000,000 native wins by itself and the reason goes away.
TEST(RateController, NoScalerIsReported) {
  RateController c = new_rate_controller(RateClass::WifiRelay, std::nullopt, kNow);
  c.rate_state.rate = 1e6;
  RateWindow w = hold_window();
  w.scaler_available = false;
  const RateTargets t = rate_controller_tick(c, w);
  EXPECT_EQ(t.height, 0u);
  EXPECT_EQ(t.blocked_by, BlockedBy::NoScaler);
  c.rate_state.rate = 16e6;
  EXPECT_NE(rate_controller_tick(c, w).blocked_by, BlockedBy::NoScaler) << "native is the best anyway";
}

TEST(RateController, NeutralWindowsNeverCut) {
  // Nothing delivered out of 2,000,000 offered is as bad as a shortfall gets, so a window that
  // still leaves the rate uncut was really treated as neutral.
  RateWindow w;
  w.source_width = 1280;
  w.source_height = 720;
  w.delivered_bps = 0;
  w.offered_bps = 2e6;
  w.report_interval_s = 1.0;
  w.scaler_available = true;

  // A producer backlog above L (max(60, 2500 / 30) ms): delivered = offered = rate, no delay.
  for (RateClass cls : kClasses) {
    RateController c = new_rate_controller(cls, std::nullopt, kNow);
    RateWindow backlog = w;
    // At 30 fps the threshold is 2500 / 30 = 83.33 ms, more than the class floors of 60 or 80 ms.
    // 84 lies just above it and the 83.3 used below just under it.
    backlog.producer_q_ms = 84;
    backlog.delay_high = true;
    const double before = c.rate_state.rate;
    rate_controller_tick(c, backlog);
    EXPECT_TRUE(c.last_update.neutral);
    EXPECT_FALSE(c.last_update.loaded);
    EXPECT_EQ(c.last_update.cut_reason, "none");
    EXPECT_GE(c.rate_state.rate, before);
    RateWindow short_backlog = backlog;
    short_backlog.producer_q_ms = 83.3;
    rate_controller_tick(c, short_backlog);
    EXPECT_FALSE(c.last_update.neutral) << rate_class_name(cls);
  }

  // L = max(queue_floor_ms, 2500 / fps): at 60 fps the floor decides (60 ms, 80 on cellular).
  for (RateClass cls : {RateClass::Lan, RateClass::CellularRelay}) {
    const double floor = rate_class_constants(cls).queue_floor_ms;
    // At 60 fps 2500 / 60 is 41.7 ms, less than the floor, so half a millisecond on either side of
    // the floor has to change the outcome.
    for (double q : {floor - 0.5, floor + 0.5}) {
      RateController c = new_rate_controller(cls, std::nullopt, kNow);
      c.point.fps = 60;
      RateWindow backlog = w;
      backlog.producer_q_ms = q;
      rate_controller_tick(c, backlog);
      EXPECT_EQ(c.last_update.neutral, q > floor) << rate_class_name(cls) << " " << q;
      RateWindow queue = w;
      // With delivered equal to offered there is no shortfall, which leaves the local queue as the
      // sign of load.
      queue.delivered_bps = 2e6;
      queue.local_q_ms = q;
      // Set again because the tick before may have picked another frame rate, and the threshold
      // depends on it.
      c.point.fps = 60;
      rate_controller_tick(c, queue);
      EXPECT_EQ(c.last_update.loaded, q > floor) << "the local queue against the same threshold";
    }
  }

  // A starving viewer without a delay signal: neutral for 8 windows, then no longer.
  RateController c = new_rate_controller(RateClass::Lan, std::nullopt, kNow);
  RateWindow starving = w;
  starving.viewer_fps = 1.0;
  // The excuse is limited: windows 1 to 8 are neutral, 9 and 10 are not, so a viewer that stays
  // starved cannot suspend rate control for good.
  for (int i = 1; i <= 10; ++i) {
    rate_controller_tick(c, starving);
    EXPECT_EQ(c.last_update.neutral, i <= 8) << i;
  }
  RateWindow gap = w;
  gap.viewer_gap_ms = 500.0;
  RateController g = new_rate_controller(RateClass::Lan, std::nullopt, kNow);
  rate_controller_tick(g, gap);
  EXPECT_TRUE(g.last_update.neutral);
  gap.delay_rising = true;
  rate_controller_tick(g, gap);
  EXPECT_FALSE(g.last_update.neutral) << "a delay signal makes it count";

  // offered_is_delivered: one window in which delivered is taken to be offered.
  RateController o = new_rate_controller(RateClass::Lan, std::nullopt, kNow);
  RateWindow late = w;
  late.delay_high = true;
  // The tick uses this up, taking it from 1 to 0. The same window is then judged twice: first
  // without load or cut, then as loaded and cut for delay.
  o.offered_is_delivered = 1;
  rate_controller_tick(o, late);
  EXPECT_EQ(o.offered_is_delivered, 0);
  EXPECT_FALSE(o.last_update.loaded);
  EXPECT_EQ(o.last_update.cut_reason, "none");
  rate_controller_tick(o, late);
  EXPECT_TRUE(o.last_update.loaded);
  EXPECT_EQ(o.last_update.cut_reason, "delay");
}

// The cap is width x height x 60 x 0.25, held between the class's r_max and 100,000,000. 640x360
// gives 3,456,000: Lan lifts it to 8,000,000, while CellularRelay keeps it, being above its own
// 3,000,000. A missing width or height gives the upper limit, not the lower.
TEST(RateController, CapFromThePictureSize) {
  struct Row {
    RateClass cls;
    uint32_t w, h;
    double cap;
  } rows[] = {
      {RateClass::Lan, 1920, 1080, 31'104'000},  // 1920 x 1080 x 60 x 0.25
      {RateClass::Lan, 640, 360, 8'000'000},     // never below r_max
      {RateClass::CellularRelay, 640, 360, 3'456'000},
      {RateClass::Lan, 7680, 4320, 100'000'000},  // never above max_bps
      {RateClass::Lan, 0, 0, 100'000'000},        // no extent
      {RateClass::Lan, 640, 0, 100'000'000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
    RateController c = new_rate_controller(r.cls, std::nullopt, kNow);
    RateWindow w;
    w.source_width = r.w;
    w.source_height = r.h;
    w.report_interval_s = 1.0;
    for (int i = 0; i < 200; ++i) {
      // Delivery keeps up with whatever was committed, so the rate is free to climb, and 200
      // windows give it time to reach the cap.
      w.delivered_bps = w.offered_bps = c.committed;
      rate_controller_tick(c, w);
      ASSERT_EQ(c.cap, r.cap);
      ASSERT_LE(c.rate_state.rate, r.cap) << "no increase passes the cap";
    }
  }
}

TEST(RateController, BlockedByOrder) {
  const BlockedBy order[] = {BlockedBy::None,     BlockedBy::Margin,   BlockedBy::DwellRung, BlockedBy::DwellFps,
                             BlockedBy::Cooldown, BlockedBy::Actuator, BlockedBy::NoScaler,  BlockedBy::AxisSequenced};
  // Pins the numeric values, None as 0 up to AxisSequenced as 7, so reordering the enumerators
  // fails here.
  for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(static_cast<size_t>(order[i]), i);
}

TEST(RateController, BitrateRoundingAndChangedBits) {
  RateController c = new_rate_controller(RateClass::WifiRelay, std::nullopt, kNow);
  // Halves round up, negative numbers and NaN become 0, and values too large for uint32_t
  // saturate. The last one, 4294967294.5, rounds up to exactly UINT32_MAX.
  const std::pair<double, uint32_t> rounding[] = {
      {1'900'000.5, 1'900'001}, {1'900'000.49, 1'900'000}, {-3, 0}, {kNaN, 0}, {5e9, UINT32_MAX}, {kInf, UINT32_MAX},
      {4294967294.5, UINT32_MAX}};
  for (auto [committed, want] : rounding) {
    c.committed = committed;
    EXPECT_EQ(rate_controller_targets(c).bitrate_bps, want) << committed;
  }

  c = new_rate_controller(RateClass::WifiRelay, std::nullopt, kNow);
  const RateWindow w = hold_window(640, 360);
  // The changed bit compares rounded bitrates, so noise below one bit per second does not make the
  // encoder reconfigure.
  c.committed = 1'900'000.4;  // the tick commits 1,900,000: equal after rounding
  RateTargets t = rate_controller_tick(c, w);
  EXPECT_FALSE(t.changed & kChangedBitrate);
  EXPECT_EQ(t.bitrate_bps, 1'900'000u);
  c.rate_state.rate = 2.1e6;
  t = rate_controller_tick(c, w);
  EXPECT_TRUE(t.changed & kChangedBitrate);
  // 0.95 x 2,100,000.
  EXPECT_EQ(t.bitrate_bps, 1'995'000u);
  EXPECT_DOUBLE_EQ(t.committed_bps, 1'995'000);
}

// Outside values in every f64 of a window, and in the interval, for every class: the
// tick's targets stay within their ranges and the controller keeps working afterwards.
TEST(RateController, OutsideValuesInEveryField) {
  // NaN and the infinities are joined by negative, zero, subnormal and huge values, which are
  // valid numbers but can still break a division or overflow a product.
  const double values[] = {kNaN, kInf, -kInf, -1e9, -0.0, 0.0, std::numeric_limits<double>::denorm_min(),
                           DBL_MIN / 4, DBL_MAX};
  using Setter = std::function<void(RateWindow&, double)>;
  const std::pair<const char*, Setter> fields[] = {
      {"viewer_fps", [](RateWindow& w, double v) { w.viewer_fps = v; }},
      {"viewer_gap_ms", [](RateWindow& w, double v) { w.viewer_gap_ms = v; }},
      {"delivered_bps", [](RateWindow& w, double v) { w.delivered_bps = v; }},
      {"offered_bps", [](RateWindow& w, double v) { w.offered_bps = v; }},
      {"local_q_ms", [](RateWindow& w, double v) { w.local_q_ms = v; }},
      {"producer_q_ms", [](RateWindow& w, double v) { w.producer_q_ms = v; }},
      {"report_interval_s", [](RateWindow& w, double v) { w.report_interval_s = v; }},
      {"all of them", [](RateWindow& w, double v) {
         // Sets the seven fields at once, in case one bad value hides behind a check on another.
         w.viewer_fps = w.viewer_gap_ms = v;
         w.delivered_bps = w.offered_bps = w.local_q_ms = w.producer_q_ms = w.report_interval_s = v;
       }},
  };
  RateWindow normal;
  normal.source_width = 1920;
  normal.source_height = 1080;
  normal.encoded_size_known = true;
  normal.encoded_width = 1920;
  normal.encoded_height = 1080;
  normal.delivered_bps = normal.offered_bps = 2e6;
  normal.report_interval_s = 1.0;
  normal.scaler_available = true;

  for (RateClass cls : kClasses) {
    const double r_min = rate_class_constants(cls).r_min_bps;
    for (const auto& [name, set] : fields) {
      for (double v : values) {
        SCOPED_TRACE(std::string(rate_class_name(cls)) + " " + name + " = " + std::to_string(v));
        RateController c = new_rate_controller(cls, std::nullopt, kNow);
        RateWindow odd = normal;
        set(odd, v);
        for (int i = 0; i < 18; ++i) {
          // Four normal windows, four odd ones, then ten normal ones. The checks run on each tick,
          // so damage that stays in the controller's state after the odd windows is caught as
          // well.
          const RateTargets t = rate_controller_tick(c, i >= 4 && i < 8 ? odd : normal);
          ASSERT_GE(t.bitrate_bps, r_min) << i;
          ASSERT_LE(t.bitrate_bps, 100'000'000u) << i;
          ASSERT_TRUE(is_ladder_fps(t.fps)) << t.fps;
          ASSERT_TRUE(is_ladder_height(t.height)) << t.height;
          ASSERT_GE(t.gop_frames, 1u);
          // The reason must be one from the fixed list, even when the window's numbers make no
          // sense.
          ASSERT_NE(std::find(kCutReasons.begin(), kCutReasons.end(), c.last_update.cut_reason), kCutReasons.end());
          ASSERT_TRUE(std::isfinite(t.rate_bps) && t.rate_bps > 0) << t.rate_bps;
          ASSERT_TRUE(std::isfinite(t.committed_bps) && std::isfinite(t.spend_bps));
          ASSERT_TRUE(std::isfinite(c.rate_state.deficit_bits));
          // Looser than the checks above: an infinite average is let through, but NaN is not,
          // since it would stay in a running average from then on.
          ASSERT_FALSE(std::isnan(c.rate_state.offered_ewma));
        }
      }
    }
  }
}

}  // namespace
}  // namespace kv::media
