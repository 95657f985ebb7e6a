// The class tables, the scaled picture size, the ladder builder and the chooser.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/media-policy/policy_values.hpp"
#include "core/storage/profiles.hpp"
#include "media-policy/candidates.hpp"

namespace kv::media {
namespace {

using test::kInf;
using test::kNaN;
using test::kClasses;

// "rung:fps" of every candidate, in list order.
std::string layout(const LadderCandidates& ladder) {
  std::string out;
  for (const auto& c : ladder) {
    // The separator goes in front of each entry but the first, so an empty ladder gives "", which
    // the empty-source row of the Candidates test expects.
    if (!out.empty()) out += ' ';
    out += std::to_string(c.rung) + ":" + std::to_string(c.fps);
  }
  return out;
}

// The ladder's frame rates, lowest first.
constexpr uint32_t kRates[] = {15, 20, 24, 30, 40, 48, 60};

// What layout() prints for a rung that keeps all seven rates: all_fps(3) is "3:15 3:20 3:24 3:30
// 3:40 3:48 3:60". Expected ladders are joined from these with single spaces, so both functions
// must keep the same format.
std::string all_fps(int rung) {
  std::string out;
  for (uint32_t fps : kRates) {
    if (!out.empty()) out += ' ';
    out += std::to_string(rung) + ":" + std::to_string(fps);
  }
  return out;
}

// The rows must stand in enum order, because the loop compares each class's numeric value with its
// row index. A class added or moved in the enum needs its row at the same place.
TEST(RateLadder, ClassTablesInIndexOrder) {
  struct Row {
    RateClass cls;
    const char* name;
    const char* key;
    // Filled by position in the rows, so changing the field order of ClassConstants would shift
    // the expected numbers without a change here.
    ClassConstants k;
    double bpp_floor, fps_above;
    bool relay, cellular;
  } rows[] = {
      {RateClass::Lan, "Lan", "lan", {500'000, 8'000'000, 2'000'000, 100'000'000, 60, 3, 1.25, 1.1, 1.2, 10, 3}, 0.02, 1.0,
       false, false},
      {RateClass::DirectWan, "DirectWan", "direct-wan",
       {600'000, 16'000'000, 2'000'000, 100'000'000, 60, 2, 1.25, 1.1, 1.05, 10, 3}, 0.033, 0.15, false, false},
      {RateClass::WifiRelay, "WifiRelay", "wifi-relay",
       {600'000, 16'000'000, 2'000'000, 100'000'000, 60, 2, 1.25, 1.1, 1.05, 10, 3}, 0.033, 0.15, true, false},
      {RateClass::CellularRelay, "CellularRelay", "cellular-relay",
       {600'000, 3'000'000, 2'000'000, 100'000'000, 80, 2, 1.1, 1.05, 1.05, 12, 3}, 0.033, 0.15, true, true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(static_cast<size_t>(r.cls), i);
    EXPECT_EQ(rate_class_name(r.cls), r.name);
    EXPECT_EQ(storage::profile_class_key(r.cls), r.key);
    EXPECT_EQ(is_relay_class(r.cls), r.relay);
    EXPECT_EQ(is_cellular_class(r.cls), r.cellular);
    const ClassConstants& k = rate_class_constants(r.cls);
    EXPECT_EQ(k.r_min_bps, r.k.r_min_bps);
    EXPECT_EQ(k.r_max_bps, r.k.r_max_bps);
    EXPECT_EQ(k.start_bps, r.k.start_bps);
    EXPECT_EQ(k.max_bps, r.k.max_bps);
    EXPECT_EQ(k.queue_floor_ms, r.k.queue_floor_ms);
    EXPECT_EQ(k.keyframe_interval_s, r.k.keyframe_interval_s);
    EXPECT_EQ(k.headroom_factor, r.k.headroom_factor);
    EXPECT_EQ(k.ceiling_step, r.k.ceiling_step);
    EXPECT_EQ(k.boost_factor, r.k.boost_factor);
    EXPECT_EQ(k.rung_cooldown_windows, r.k.rung_cooldown_windows);
    EXPECT_EQ(k.max_scaled_rungs, r.k.max_scaled_rungs);
    // What lets the controller form its clamps from the tables alone.
    EXPECT_LT(k.r_min_bps, std::max(k.r_max_bps, k.max_bps));
    // 100,000 bit/s is also the floor under a cut in the rate update tests, so a class maximum
    // below it would leave no room between the two bounds.
    EXPECT_GE(k.r_max_bps, 100'000);
    // The chooser's weights, as the score of a 1920x1080 source gives them: at 30 fps
    // with the class's floor of bits per pixel the source scores 0; a quarter of its
    // pixels costs 3; half the frame rate costs 4 and twice it gains the class's weight
    // above 30; a quarter of the floor's bits per pixel costs 3 x 2^2.
    const ChooserWeights& w = chooser_weights(r.cls);
    const double src = 1920.0 * 1080;
    // Takes bits per pixel instead of a bitrate: the product pixels x fps x bpp is the rate that
    // ladder_score divides back down, so each check below can move one term and leave the others
    // alone.
    const auto at = [&](double pixels, double fps, double bpp) {
      return ladder_score(pixels, fps, src, pixels * fps * bpp, w);
    };
    EXPECT_NEAR(at(src, 30, r.bpp_floor).score, 0.0, 1e-9);
    // 1.5 points per doubling of pixels: log2(1/4) = -2, times 1.5 gives -3.
    EXPECT_NEAR(at(src / 4, 30, r.bpp_floor).resolution_term, -3.0, 1e-9);
    EXPECT_NEAR(at(src, 15, r.bpp_floor).fps_term, -4.0, 1e-9);
    // Only here do the classes differ in frame-rate weight: log2(60/30) = 1, so the term equals
    // the weight itself, 1.0 for Lan and 0.15 for the rest.
    EXPECT_NEAR(at(src, 60, r.bpp_floor).fps_term, r.fps_above, 1e-9);
    // The penalty is quadratic in the doublings missing below the floor: log2(4) = 2, squared is
    // 4, times 3 is 12.
    EXPECT_NEAR(at(src, 30, r.bpp_floor / 4).bpp_penalty, 12.0, 1e-9);
    EXPECT_NEAR(at(src, 30, r.bpp_floor * 1.01).bpp_penalty, 0.0, 1e-9) << "no penalty above the floor";
  }
}

// Index 0 stands both for 15 and for every rate not on the ladder, so the index alone cannot tell
// whether a rate is valid.
TEST(RateLadder, FpsIndexAndDistance) {
  const std::pair<uint32_t, uint32_t> index[] = {{15, 0}, {20, 1}, {24, 2}, {30, 3}, {40, 4}, {48, 5},
                                                 {60, 6}, {0, 0},  {25, 0}, {59, 0}, {61, 0}, {UINT32_MAX, 0}};
  for (auto [fps, i] : index) EXPECT_EQ(ladder_fps_index(fps), i) << fps;
  // Distance is the steps in the rate index plus the steps in rung: 6 from 60 down to 15, plus 3
  // rungs, makes 9. The swapped call below must agree, which an unsigned subtraction without
  // ordering its operands would break.
  EXPECT_EQ(ladder_distance(60, 3, 15, 0), 9u);
  EXPECT_EQ(ladder_distance(15, 0, 60, 3), 9u);
  EXPECT_EQ(ladder_distance(24, 2, 24, 2), 0u);
  EXPECT_EQ(ladder_distance(25, 1, 15, 1), 0u) << "an off-ladder rate counts as 15";
}

// The order of steps shows in the edge rows. The target is made even first and the width follows
// from that: 1921 x 720 / 1081 = 1279.5, rounded to 1279, then even 1278. The native test uses the
// raw target: in the last row 1 is below the height 2, so the picture counts as scaled and its
// width is made even, although the height ends up at 2 again.
TEST(RateLadder, ScaledExtent) {
  struct Row {
    uint32_t w, h, t;
    Extent want;
  } rows[] = {
      {1366, 768, 720, {1280, 720}},  // 1280.6 rounds to 1281, then even
      {2560, 1440, 1080, {1920, 1080}},
      {1920, 1200, 1080, {1728, 1080}},
      {1920, 1080, 0, {1920, 1080}},     // 0 = native
      {1920, 1080, 1080, {1920, 1080}},  // at the source height: native
      {1280, 720, 1080, {1280, 720}},    // above it: never upscales
      {0, 1080, 720, {0, 1080}},
      {1920, 0, 720, {1920, 0}},
      {1921, 1081, 721, {1278, 720}},  // odd target rounds down to even
      {1000, 1000, 1, {2, 2}},         // below 3 becomes 2
      {1, 1000, 500, {2, 500}},        // a width that rounds to 0 or 1 becomes 2
      {UINT32_MAX, UINT32_MAX, 1080, {1080, 1080}},
      {UINT32_MAX, 2, 1, {UINT32_MAX - 1, 2}},  // 64-bit product, then even
  };
  for (const Row& r : rows) {
    EXPECT_EQ(scaled_extent(r.w, r.h, r.t), r.want) << r.w << "x" << r.h << " to " << r.t;
  }
}

// A rung number belongs to its height, not to its place in the list: 0 is native, 1 is 1080, 2 is
// 720 and 3 is 540. A skipped rung therefore leaves a gap in the numbers. A scaled rung is also
// dropped when it saves too little: the two rows around 1240 lines pin the limit between 0.598 and
// 0.602 score points, at 1.5 points per doubling of pixels.
TEST(RateLadder, Candidates) {
  LadderParams scaler;
  scaler.scaler_available = true;
  LadderParams failed = scaler;
  failed.act_failed = true;
  LadderParams no_scaler;
  LadderParams one_rung = scaler;
  one_rung.max_scaled_rungs = 1;
  LadderParams capped = scaler;
  // At 2560x1440 native needs 55,296,000 pixels per second at 15 and 73,728,000 at 20, so only 15
  // stays. 1080 at 30 equals the cap and is kept.
  capped.pps_cap = 62'208'000;  // 1920x1080 at 30
  LadderParams starved = scaler;
  // Too low for any picture, yet the ladder must not come out empty: one candidate remains, the
  // smallest picture at the lowest rate.
  starved.pps_cap = 1;
  LadderParams almost_unlimited = scaler;
  // One below the largest value, so that a saturated pixel rate still exceeds the cap. UINT32_MAX
  // squared fits in 64 bits, but times 15 it does not; a wrapped product could slip under the cap
  // and keep the native rung.
  almost_unlimited.pps_cap = UINT64_MAX - 1;

  const std::string native = all_fps(0);
  struct Row {
    const char* what;
    uint32_t w, h;
    LadderParams params;
    std::string want;
  } rows[] = {
      {"2560x1440: four rungs", 2560, 1440, scaler, native + " " + all_fps(1) + " " + all_fps(2) + " " + all_fps(3)},
      {"1920x1080 skips 1080; 720 is rung 2", 1920, 1080, scaler, native + " " + all_fps(2) + " " + all_fps(3)},
      {"1920x1200 skips 1080 (only 1.23 times smaller)", 1920, 1200, scaler,
       native + " " + all_fps(2) + " " + all_fps(3)},
      {"1984x1240 skips 1080: log2(ratio) x 1.5 = 0.598", 1984, 1240, scaler,
       native + " " + all_fps(2) + " " + all_fps(3)},
      {"1986x1241 keeps 1080: log2(ratio) x 1.5 = 0.602", 1986, 1241, scaler,
       native + " " + all_fps(1) + " " + all_fps(2) + " " + all_fps(3)},
      {"1280x720: native and 540", 1280, 720, scaler, native + " " + all_fps(3)},
      {"800x480: native only", 800, 480, scaler, native},
      {"act_failed: native only", 2560, 1440, failed, native},
      {"no scaler: native only", 2560, 1440, no_scaler, native},
      {"one scaled rung examined", 2560, 1440, one_rung, native + " " + all_fps(1)},
      {"an empty source", 0, 1440, scaler, ""},
      {"pps cap 62,208,000: native at 15, 1080 up to 30", 2560, 1440, capped,
       "0:15 1:15 1:20 1:24 1:30 " + all_fps(2) + " " + all_fps(3)},
      {"a cap below every candidate: the smallest picture at 15", 2560, 1440, starved, "3:15"},
      {"a cap below every native candidate", 800, 480, starved, "0:15"},
      {"the pixel rate saturates instead of wrapping", UINT32_MAX, UINT32_MAX, almost_unlimited,
       all_fps(1) + " " + all_fps(2) + " " + all_fps(3)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const LadderCandidates ladder = build_ladder_candidates(r.w, r.h, r.params);
    EXPECT_EQ(layout(ladder), r.want);
  }

  // Heights, pixels and rungs of the 2560x1440 ladder.
  const LadderCandidates big = build_ladder_candidates(2560, 1440, scaler);
  // Four rungs of seven rates. It has to be an ASSERT, since the loop below indexes rungs[] with i
  // / 7 and a longer list would read past its end.
  ASSERT_EQ(big.size(), 28u);
  const std::pair<uint32_t, double> rungs[] = {{0, 3'686'400}, {1080, 2'073'600}, {720, 921'600}, {540, 518'400}};
  // The list runs rung by rung with rates rising inside each: entry 16 is 16 / 7 = rung 2 (720)
  // and 16 % 7 = index 2 (24 fps). Native carries height 0, not 1440.
  for (size_t i = 0; i < big.size(); ++i) {
    EXPECT_EQ(big[i].height, rungs[i / 7].first);
    EXPECT_EQ(big[i].pixels, rungs[i / 7].second);
    EXPECT_EQ(big[i].fps, kRates[i % 7]);
  }
  // 1920x1200 at 720 is 1152x720; the cap keeps exactly the candidates at or under it.
  const LadderCandidates mid = build_ladder_candidates(1920, 1200, scaler);
  // Entry 7 is the first one after the seven native rates.
  EXPECT_EQ(mid[7].pixels, 1152.0 * 720);
  LadderParams exact = scaler;
  // 49,766,400 pixels per second, just what 1152x720 needs at 60. Native has 2,304,000 pixels, so
  // 20 fps (46,080,000) fits and 24 (55,296,000) does not.
  exact.pps_cap = 1152ull * 720 * 60;
  EXPECT_EQ(layout(build_ladder_candidates(1920, 1200, exact)),
            "0:15 0:20 " + all_fps(2) + " " + all_fps(3));
}

TEST(RateLadder, Score) {
  const ChooserWeights& lan = chooser_weights(RateClass::Lan);
  // A quarter of the source's pixels, half of 30 fps and a quarter of Lan's floor of 0.02 bits per
  // pixel, so all three terms are active at once and add up to -19.
  const LadderScore s = ladder_score(921'600, 15, 3'686'400, 921'600 * 15 * 0.005, lan);
  EXPECT_DOUBLE_EQ(s.resolution_term, 0.5 * 3.0 * -2.0);
  EXPECT_DOUBLE_EQ(s.fps_term, 4.0 * -1.0);
  EXPECT_DOUBLE_EQ(s.bpp, 0.005);
  EXPECT_DOUBLE_EQ(s.bpp_penalty, 3.0 * 2.0 * 2.0);
  EXPECT_DOUBLE_EQ(s.score, -3.0 - 4.0 - 12.0);
  // The source's own size at 60 fps with far more rate than needed: only the frame-rate term is
  // left, as bits per pixel above the floor earn nothing.
  const LadderScore above = ladder_score(100, 60, 100, 1e9, chooser_weights(RateClass::WifiRelay));
  EXPECT_DOUBLE_EQ(above.score, 0.15);
  EXPECT_EQ(above.bpp_penalty, 0.0);
  // NaN is listed apart from the non-positive values because it fails every ordered comparison, so
  // a plain "<= 0" test would let it through.
  for (double bad : {0.0, -1.0, kNaN, -kInf}) {
    EXPECT_EQ(ladder_score(bad, 30, 100, 1e6, lan).score, -kInf);
    EXPECT_EQ(ladder_score(100, bad, 100, 1e6, lan).score, -kInf);
    EXPECT_EQ(ladder_score(100, 30, bad, 1e6, lan).score, -kInf);
    // With an unusable bitrate the details must read 0 and not carry the NaN or infinity on; only
    // the score marks the candidate as unusable.
    const LadderScore none = ladder_score(100, 30, 100, bad, lan);
    EXPECT_EQ(none.score, -kInf);
    EXPECT_EQ(none.bpp, 0.0);
    EXPECT_EQ(none.bpp_penalty, 0.0);
  }
}

// Builds a list by hand, with fields in the order pixels, height, fps, rung. It bypasses the
// builder, so a test can have two rungs with the same picture, and it keeps the given order, which
// the tie tests depend on.
LadderCandidates list_of(std::initializer_list<LadderCandidate> items) {
  LadderCandidates l;
  for (const auto& c : items) l.items[l.count++] = c;
  return l;
}

TEST(RateChooser, EqualScoreBreaksTowardThePointInForce) {
  // Two rungs with the same picture score the same; the one nearer the point wins, even
  // when it comes later.
  const LadderCandidates twins = list_of({{921'600, 720, 30, 2}, {921'600, 1080, 30, 1}});
  const ChooserWeights& w = chooser_weights(RateClass::WifiRelay);
  EXPECT_EQ(choose_ladder_candidate(twins, 3'686'400, 5e6, w, {1080, 30, 1}).rung, 1);
  EXPECT_EQ(choose_ladder_candidate(twins, 3'686'400, 5e6, w, {720, 30, 2}).rung, 2);
  // From rung 0 the distances are 2 and 1, so rung 1 wins although neither is in force. On a tie
  // the runner-up score equals the winner's.
  const LadderChoice far = choose_ladder_candidate(twins, 3'686'400, 5e6, w, {0, 30, 0});
  EXPECT_EQ(far.rung, 1) << "nearer rung";
  EXPECT_EQ(far.runner_up, far.score);

  // Scores within 1e-9 tie; further apart the score decides. A is better than B by delta.
  const auto pick_with_gap = [&](double delta) {
    const double a = 1e6;
    const double b = a * std::exp2(-delta / 1.5);
    return choose_ladder_candidate(list_of({{a, 720, 30, 2}, {b, 1080, 30, 1}}), 3'686'400, 1e9, w, {1080, 30, 1})
        .rung;
  };
  EXPECT_EQ(pick_with_gap(5e-10), 1) << "a tie: the point in force";
  EXPECT_EQ(pick_with_gap(2e-9), 2) << "the better score";

  // Frame-rate weights of zero make every rate of a rung score the same: the pick is the
  // frame rate in force, not the highest one.
  ChooserWeights flat = w;
  flat.fps_weight_below = 0;
  flat.fps_weight_above = 0;
  // Default parameters have no scaler, so this holds only the seven native rates.
  const LadderCandidates native = build_ladder_candidates(1280, 720, LadderParams{});
  for (uint32_t fps : {15u, 24u, 30u, 60u}) {
    EXPECT_EQ(choose_ladder_candidate(native, 921'600, 1e9, flat, {0, fps, 0}).fps, fps);
  }
  EXPECT_EQ(choose_ladder_candidate(native, 921'600, 1e9, flat, {0, 25, 0}).fps, 15u)
      << "an off-ladder rate is nearest to 15";
  // Equal distance and pixels: the lower frame rate.
  EXPECT_EQ(choose_ladder_candidate(list_of({{100, 0, 40, 0}, {100, 0, 24, 0}}), 100, 1e9, flat, {0, 30, 0}).fps,
            24u);
}

TEST(RateChooser, PicksByRate) {
  LadderParams scaler;
  scaler.scaler_available = true;
  const LadderCandidates ladder = build_ladder_candidates(2560, 1440, scaler);
  for (RateClass cls : kClasses) {
    SCOPED_TRACE(std::string(rate_class_name(cls)));
    const ChooserWeights& w = chooser_weights(cls);
    // 540 at 15 fps has 7,776,000 pixels per second, so 50,000 bit/s gives 0.0064 bits per pixel,
    // below the floor of each class. Even the cheapest candidate is penalised, and the larger ones
    // more. The point in force is native at 30: it breaks ties only and does not hold the choice
    // back.
    const LadderChoice low = choose_ladder_candidate(ladder, 3'686'400, 50'000, w, {0, 30, 0});
    EXPECT_EQ(low.rung, 3);
    EXPECT_EQ(low.height, 540u);
    EXPECT_EQ(low.fps, 15u);
    EXPECT_GT(low.bpp_penalty, 0.0);
    // Starts from the lowest point to show that the choice may jump across the whole ladder in one
    // call. Native at 60 still gets 0.45 bits per pixel, far above the floors.
    const LadderChoice high = choose_ladder_candidate(ladder, 3'686'400, 100'000'000, w, {540, 15, 3});
    EXPECT_EQ(high.rung, 0);
    EXPECT_EQ(high.height, 0u);
    EXPECT_GE(high.fps, 30u);
    EXPECT_EQ(high.bpp_penalty, 0.0);
    EXPECT_GT(high.score, high.runner_up);
    EXPECT_TRUE(std::isfinite(high.runner_up));
  }
}

TEST(RateChooser, OneEntryEmptyListAndNoRate) {
  const ChooserWeights& w = chooser_weights(RateClass::Lan);
  const LadderCandidates one = list_of({{518'400, 540, 15, 3}});
  const LadderChoice c = choose_ladder_candidate(one, 3'686'400, 1e6, w, {0, 30, 0});
  EXPECT_EQ(c.rung, 3);
  EXPECT_TRUE(std::isfinite(c.score));
  // With a single candidate there is no second score, and -infinity says so.
  EXPECT_EQ(c.runner_up, -kInf);

  // An empty list hands back the point in force unchanged, with no pixels and no score, so the
  // result still names a rung and a rate.
  const LadderChoice none = choose_ladder_candidate(LadderCandidates{}, 3'686'400, 1e6, w, {720, 24, 2});
  EXPECT_EQ(none.height, 720u);
  EXPECT_EQ(none.fps, 24u);
  EXPECT_EQ(none.rung, 2);
  EXPECT_EQ(none.pixels, 0.0);
  EXPECT_EQ(none.score, -kInf);
  EXPECT_EQ(none.runner_up, -kInf);

  // Without a usable rate or source size nothing is scored: the nearest candidate wins.
  LadderParams scaler;
  scaler.scaler_available = true;
  const LadderCandidates ladder = build_ladder_candidates(2560, 1440, scaler);
  for (auto [source, rate] : {std::pair{3'686'400.0, 0.0}, {3'686'400.0, kNaN}, {3'686'400.0, -5.0}, {0.0, 1e6},
                              {kNaN, 1e6}}) {
    // All scores are -infinity here, and the difference of two of them is NaN, so a tie test on
    // the difference alone would not hold. The point in force is itself on the ladder at distance
    // 0 and must come back.
    const LadderChoice near = choose_ladder_candidate(ladder, source, rate, w, {720, 24, 2});
    EXPECT_EQ(near.rung, 2);
    EXPECT_EQ(near.fps, 24u);
    EXPECT_EQ(near.score, -kInf);
    EXPECT_EQ(near.runner_up, -kInf);
  }
  // Equal distance: more pixels.
  const LadderChoice between = choose_ladder_candidate(ladder, 0, 0, w, {720, 60, 7});
  EXPECT_EQ(between.rung, 3);  // rung 7 is off the table: 540 (distance 4) beats 720 (5)
  // Rungs 2 and 0 are both one step from rung 1 at the same rate. The larger picture wins although
  // it is listed second.
  EXPECT_EQ(choose_ladder_candidate(list_of({{100, 720, 30, 2}, {400, 0, 30, 0}}), 0, 0, w, {1080, 30, 1}).pixels,
            400.0);
}

}  // namespace
}  // namespace kv::media
