/*
 * Picks the picture size and frame rate that suit a given bit rate. build_ladder_candidates pairs
 * the accepted heights with the listed frame rates and drops pairs over the pixel-rate cap;
 * choose_ladder_candidate then scores the rest with ladder_score and settles near-equal scores by
 * closeness to the point in force. Rung 0 is the source size and higher rungs are scaled down.
 * Nothing here keeps state, so the caller passes the point in force each time.
 */
#include "media-policy/candidates.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kv::media {

namespace {

// Indexed by class_index, so the rows, like kClassNames, must stay in the order of the RateClass
// values.
constexpr ClassConstants kClassConstants[4] = {
    // r_min, r_max, start, max, queue floor, keyframe s, headroom, ceiling step, boost, cooldown, rungs
    {500'000, 8'000'000, 2'000'000, 100'000'000, 60, 3, 1.25, 1.1, 1.2, 10, 3},    // Lan
    {600'000, 16'000'000, 2'000'000, 100'000'000, 60, 2, 1.25, 1.1, 1.05, 10, 3},  // DirectWan
    {600'000, 16'000'000, 2'000'000, 100'000'000, 60, 2, 1.25, 1.1, 1.05, 10, 3},  // WifiRelay
    {600'000, 3'000'000, 2'000'000, 100'000'000, 80, 2, 1.1, 1.05, 1.05, 12, 3},   // CellularRelay
};

constexpr ChooserWeights kLanWeights = {3.0, 3.0, 0.02, 4.0, 1.0, 30.0};
constexpr ChooserWeights kWanWeights = {3.0, 3.0, 0.033, 4.0, 0.15, 30.0};

constexpr std::string_view kClassNames[4] = {"Lan", "DirectWan", "WifiRelay", "CellularRelay"};

// Scores no further apart than this count as equal, so rounding noise does not decide a choice.
constexpr double kTie = 1e-9;

size_t class_index(RateClass rate_class) {
  const auto i = static_cast<size_t>(rate_class);
  if (i >= 4) std::abort();  // not one of the four variants: a programming error
  return i;
}

// Rounds down to an even number but never below 2: 1081 gives 1080, and 0 gives 2.
uint32_t even_at_least_two(uint32_t v) { return v < 3 ? 2 : (v & ~uint32_t{1}); }

// An overflowing product becomes kUnlimitedPixelRate instead of wrapping to a small number that
// would pass the cap.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kUnlimitedPixelRate : r;
}

// The tie rules after the score: nearer the point in force, then more pixels, then the
// lower frame rate. True when a beats b; false on a full tie (the earlier one stays).
bool beats_on_ties(const LadderCandidate& a, const LadderCandidate& b, const LadderPoint& in_force) {
  const uint32_t da = ladder_distance(a.fps, a.rung, in_force.fps, in_force.rung);
  const uint32_t db = ladder_distance(b.fps, b.rung, in_force.fps, in_force.rung);
  if (da != db) return da < db;
  if (a.pixels != b.pixels) return a.pixels > b.pixels;
  return a.fps < b.fps;
}

LadderChoice choice_of(const LadderCandidate& c, const LadderScore& s) {
  LadderChoice out;
  out.pixels = c.pixels;
  out.score = s.score;
  out.bpp = s.bpp;
  out.resolution_term = s.resolution_term;
  out.fps_term = s.fps_term;
  out.bpp_penalty = s.bpp_penalty;
  out.height = c.height;
  out.fps = c.fps;
  out.rung = c.rung;
  return out;
}

}  // namespace

const ClassConstants& rate_class_constants(RateClass rate_class) { return kClassConstants[class_index(rate_class)]; }

const ChooserWeights& chooser_weights(RateClass rate_class) {
  return class_index(rate_class) == 0 ? kLanWeights : kWanWeights;
}

std::string_view rate_class_name(RateClass rate_class) { return kClassNames[class_index(rate_class)]; }

// Relies on the two relay classes being the last of the four.
bool is_relay_class(RateClass rate_class) { return class_index(rate_class) >= 2; }

bool is_cellular_class(RateClass rate_class) { return class_index(rate_class) == 3; }

// Position on the frame-rate ladder, so distances count steps and not frames: 60 to 30 is three
// steps. A rate not listed gets 0, one step below 20.
uint32_t ladder_fps_index(uint32_t fps) {
  switch (fps) {
    case 20: return 1;
    case 24: return 2;
    case 30: return 3;
    case 40: return 4;
    case 48: return 5;
    case 60: return 6;
    default: return 0;
  }
}

// Never enlarges: a target at or above the source height returns the source unchanged, odd sides
// included.
Extent scaled_extent(uint32_t width, uint32_t height, uint32_t target_height) {
  if (width == 0 || height == 0 || target_height == 0 || target_height >= height) return {width, height};
  const uint32_t scaled_height = even_at_least_two(target_height);
  // Rounds to nearest in 64 bits. For 1366x768 at height 480 the exact width is 853.75, giving
  // 854; plain truncation would give 853 and then 852 once made even.
  const uint64_t w = (uint64_t{width} * scaled_height + height / 2) / height;
  const uint32_t scaled_width = w > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(w);
  return {even_at_least_two(scaled_width), scaled_height};
}

LadderCandidates build_ladder_candidates(uint32_t width, uint32_t height, const LadderParams& params) {
  LadderCandidates all;
  if (width == 0 || height == 0) return all;

  // The integer picture size of each accepted rung, for the pixel-rate cap.
  std::array<uint64_t, kLadderHeights.size()> rung_area{};
  const auto add_rung = [&](uint8_t rung, uint64_t area) {
    rung_area[rung] = area;
    for (uint32_t fps : kLadderFps) {
      all.items[all.count++] = LadderCandidate{static_cast<double>(area), kLadderHeights[rung], fps, rung};
    }
  };

  // Counts the source rung too, so 1 means no scaling. That is the case after a failed act or
  // without a scaler.
  unsigned budget = 1;
  if (!params.act_failed && params.scaler_available) budget = unsigned{std::min<uint8_t>(params.max_scaled_rungs, 3)} + 1;

  uint64_t previous = uint64_t{width} * height;
  add_rung(0, previous);
  unsigned used = 1;
  for (uint8_t rung = 1; rung < kLadderHeights.size() && used < budget; ++rung, ++used) {
    const Extent e = scaled_extent(width, height, kLadderHeights[rung]);
    const uint64_t area = uint64_t{e.width} * e.height;
    // Accepts a rung when the previous accepted area is at least about 1.32 times larger. From
    // 1920x1080 to 1280x720 the ratio is 2.25, giving about 1.75, which passes. A rung not below
    // the source height has ratio 1, gives 0 and is skipped.
    if (std::log2(static_cast<double>(previous) / static_cast<double>(area)) * 1.5 >= 0.6) {
      add_rung(rung, area);
      previous = area;
    }
  }

  if (params.pps_cap == kUnlimitedPixelRate) return all;

  LadderCandidates kept;
  size_t smallest = 0;
  for (size_t i = 0; i < all.count; ++i) {
    const LadderCandidate& c = all.items[i];
    const uint64_t area = rung_area[c.rung];
    if (saturating_mul(area, c.fps) <= params.pps_cap) kept.items[kept.count++] = c;
    const LadderCandidate& s = all.items[smallest];
    const uint64_t s_area = rung_area[s.rung];
    // Tracks the smallest area, then the lowest frame rate, over all candidates. It is the
    // fallback when the cap rejects everything, so a non-empty source always yields a candidate.
    if (area < s_area || (area == s_area && c.fps < s.fps)) smallest = i;
  }
  if (kept.count == 0) {
    kept.items[0] = all.items[smallest];
    kept.count = 1;
  }
  return kept;
}

uint32_t ladder_distance(uint32_t fps, uint8_t rung, uint32_t fps_in_force, uint8_t rung_in_force) {
  const auto diff = [](uint32_t a, uint32_t b) { return a > b ? a - b : b - a; };
  return diff(rung, rung_in_force) + diff(ladder_fps_index(fps), ladder_fps_index(fps_in_force));
}

LadderScore ladder_score(double pixels, double fps, double source_pixels, double rate_bps,
                         const ChooserWeights& weights) {
  LadderScore s;
  // Written as negated comparisons so that NaN is caught as well as zero and negative values.
  if (!(pixels > 0) || !(fps > 0) || !(source_pixels > 0) || !(rate_bps > 0)) return s;
  // The factor 0.5 turns a ratio of areas into one of side lengths: halving both sides costs
  // exactly one resolution_weight.
  s.resolution_term = 0.5 * weights.resolution_weight * std::log2(pixels / source_pixels);
  const double fps_weight = fps <= weights.fps_reference ? weights.fps_weight_below : weights.fps_weight_above;
  s.fps_term = fps_weight * std::log2(fps / weights.fps_reference);
  s.bpp = rate_bps / (fps * pixels);
  // Zero at or above the floor, then quadratic in halvings: half the floor costs one penalty
  // weight, a quarter costs four.
  const double shortfall = std::fmax(0.0, std::log2(weights.bpp_floor / s.bpp));
  s.bpp_penalty = weights.bpp_penalty_weight * shortfall * shortfall;
  s.score = s.resolution_term + s.fps_term - s.bpp_penalty;
  return s;
}

LadderChoice choose_ladder_candidate(std::span<const LadderCandidate> candidates, double source_pixels,
                                     double rate_bps, const ChooserWeights& weights, const LadderPoint& in_force) {
  // With nothing to choose from, the point in force is handed back.
  if (candidates.empty()) {
    LadderChoice c;
    c.height = in_force.height;
    c.fps = in_force.fps;
    c.rung = in_force.rung;
    return c;
  }

  // Without a usable source size or rate no score can be formed, so the tie rules alone decide.
  if (!(source_pixels > 0) || !(rate_bps > 0)) {
    size_t best = 0;
    for (size_t i = 1; i < candidates.size(); ++i) {
      if (beats_on_ties(candidates[i], candidates[best], in_force)) best = i;
    }
    return choice_of(candidates[best], LadderScore{});
  }

  const auto score_of = [&](const LadderCandidate& c) {
    return ladder_score(c.pixels, static_cast<double>(c.fps), source_pixels, rate_bps, weights);
  };
  size_t best = 0;
  LadderScore best_score = score_of(candidates[0]);
  // Stays at minus infinity when there is a single candidate.
  double runner_up = -std::numeric_limits<double>::infinity();
  for (size_t i = 1; i < candidates.size(); ++i) {
    const LadderScore s = score_of(candidates[i]);
    bool replaces;
    if (s.score - best_score.score > kTie) {
      replaces = true;
    } else if (best_score.score - s.score > kTie) {
      replaces = false;
    } else {
      replaces = beats_on_ties(candidates[i], candidates[best], in_force);
    }
    if (replaces) {
      // The beaten leader may be the best of the rest, so its score has to enter runner_up before
      // it is overwritten.
      runner_up = std::fmax(runner_up, best_score.score);
      best = i;
      best_score = s;
    } else {
      runner_up = std::fmax(runner_up, s.score);
    }
  }
  LadderChoice out = choice_of(candidates[best], best_score);
  out.runner_up = runner_up;
  return out;
}

}  // namespace kv::media
