// The static half of the media policy: the constants of the four transport classes, the
// scaled picture size, the ladder of (picture height, frame rate) points the encoder and
// the scaler can be driven to, and the chooser that scores those points for a bitrate.
//
// Everything here is pure computation on plain values: no heap allocation (a candidate
// list is a fixed 28-entry array), no locks, no I/O, no failure results. Every function
// takes any value of its arguments, NaN and infinities included, without undefined
// behaviour; a rate or pixel count that is not a positive number is "not computable" and
// handled as each function says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "core/rate_class.hpp"

namespace kv::media {

using kv::RateClass;

// ---------------------------------------------------------------------------------------
// Classes

// The constants of one class. The tables keep r_min_bps below max(r_max_bps, max_bps) and
// r_max_bps at 100,000 or more, which is what lets the rate controller form its clamps.
struct ClassConstants {
  double r_min_bps;            // lowest target bitrate
  double r_max_bps;            // soft ceiling of the target bitrate without evidence
  double start_bps;            // start rate of an unseeded controller
  double max_bps;              // hard upper bound of every clamp
  double queue_floor_ms;       // lower bound of the controller's queue-age threshold
  double keyframe_interval_s;  // keyframe spacing, turned into a GOP length
  double headroom_factor;      // how far above the best observed goodput the rate may climb
  double ceiling_step;         // growth per window above r_max_bps (used as max(it, 1.05))
  double boost_factor;         // start-up jump factor for application-limited windows
  uint32_t rung_cooldown_windows;  // windows without a further rung change after one
  uint8_t max_scaled_rungs;        // scaled rungs the ladder may offer besides native
};

// The weights of the candidate score.
struct ChooserWeights {
  double resolution_weight;   // picture-size term; the score uses half of it
  double bpp_penalty_weight;  // squared bits-per-pixel shortfall
  double bpp_floor;           // bits per pixel below which the penalty starts
  double fps_weight_below;    // frame-rate term at or below the reference
  double fps_weight_above;    // frame-rate term above the reference
  double fps_reference;       // reference frame rate
};

// Table look-ups, by the class's index (Lan, DirectWan, WifiRelay, CellularRelay). A value
// outside the four variants is a programming error and aborts.
const ClassConstants& rate_class_constants(RateClass rate_class);
const ChooserWeights& chooser_weights(RateClass rate_class);

// "Lan", "DirectWan", "WifiRelay", "CellularRelay": the class's name in logs and in the
// link-class message. (Device profiles file a class under storage::profile_class_key.)
std::string_view rate_class_name(RateClass rate_class);
// Relay classes are WifiRelay and CellularRelay; the cellular class is CellularRelay only.
bool is_relay_class(RateClass rate_class);
bool is_cellular_class(RateClass rate_class);

// ---------------------------------------------------------------------------------------
// The ladder's axes

// Picture heights in table order; 0 is native (the source height). A point's rung is the
// index of its height here, also when an earlier height was skipped.
inline constexpr std::array<uint32_t, 4> kLadderHeights = {0, 1080, 720, 540};
// Frame rates in ladder order.
inline constexpr std::array<uint32_t, 7> kLadderFps = {15, 20, 24, 30, 40, 48, 60};
inline constexpr size_t kMaxLadderCandidates = kLadderHeights.size() * kLadderFps.size();

// The frame-rate index used for distances: 20→1, 24→2, 30→3, 40→4, 48→5, 60→6, anything
// else (15 included) → 0.
uint32_t ladder_fps_index(uint32_t fps);

struct Extent {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Extent&) const = default;
};

// The picture a source of width x height is scaled to for a target height: when all three
// are non-zero and the target is below the source height, the height is the target made
// even (at least 2) and the width keeps the aspect ratio, rounded to nearest and made even
// (at least 2). Otherwise the source size unchanged: 0 means native and nothing upscales.
Extent scaled_extent(uint32_t width, uint32_t height, uint32_t target_height);

// ---------------------------------------------------------------------------------------
// Candidates and the chooser

// One ladder point offered to the chooser.
struct LadderCandidate {
  double pixels = 0;    // width x height of the scaled picture
  uint32_t height = 0;  // table height, 0 = native
  uint32_t fps = 0;
  uint8_t rung = 0;     // index into kLadderHeights
  bool operator==(const LadderCandidate&) const = default;
};

// At most 28 candidates (4 heights x 7 frame rates), held without allocation.
struct LadderCandidates {
  std::array<LadderCandidate, kMaxLadderCandidates> items{};
  size_t count = 0;

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  const LadderCandidate* begin() const { return items.data(); }
  const LadderCandidate* end() const { return items.data() + count; }
  const LadderCandidate& operator[](size_t i) const { return items[i]; }
  std::span<const LadderCandidate> span() const { return {items.data(), count}; }
  operator std::span<const LadderCandidate>() const { return span(); }
};

// The point in force.
struct LadderPoint {
  uint32_t height = 0;  // 0 = native
  uint32_t fps = 30;
  uint8_t rung = 0;
  bool operator==(const LadderPoint&) const = default;
};

inline constexpr uint64_t kUnlimitedPixelRate = std::numeric_limits<uint64_t>::max();

struct LadderParams {
  uint64_t pps_cap = kUnlimitedPixelRate;  // pixels per second the active encoder sustains
  uint8_t max_scaled_rungs = 3;
  bool act_failed = false;        // the scaler was found not to take effect
  bool scaler_available = false;  // a GPU scaler exists on the capture device
};

// The score of one point and its terms; score is -infinity (terms 0) when not computable.
struct LadderScore {
  double score = -std::numeric_limits<double>::infinity();
  double bpp = 0;
  double resolution_term = 0;
  double fps_term = 0;
  double bpp_penalty = 0;
};

struct LadderChoice {
  double pixels = 0;
  double score = -std::numeric_limits<double>::infinity();
  double bpp = 0;
  double resolution_term = 0;
  double fps_term = 0;
  double bpp_penalty = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint8_t rung = 0;
  // The best score among the candidates that lost a comparison; -infinity when none did.
  double runner_up = -std::numeric_limits<double>::infinity();
};

// The ladder for a source of width x height: empty for an empty source; otherwise native
// and, when the scaler is there and has not failed, the scaled heights that shrink the
// picture by at least 2^0.4 against the previous accepted rung, each with the seven frame
// rates. With a pixel-rate cap only the points whose scaled width x height x fps (u64,
// saturating) stays within it are kept, in order; when none does, the single smallest
// picture at the lowest frame rate.
LadderCandidates build_ladder_candidates(uint32_t width, uint32_t height, const LadderParams& params);

// |rung - rung in force| + |fps index - fps index in force|.
uint32_t ladder_distance(uint32_t fps, uint8_t rung, uint32_t fps_in_force, uint8_t rung_in_force);

// score = resolution term + frame-rate term - bits-per-pixel penalty, defined when pixels,
// fps, source_pixels and rate_bps are all positive.
LadderScore ladder_score(double pixels, double fps, double source_pixels, double rate_bps,
                         const ChooserWeights& weights);

// The best candidate for rate_bps. Scores within 1e-9 of each other tie and the tie goes to
// the candidate nearest the point in force, then to more pixels, then to the lower frame
// rate, then to the earlier one. When the source pixel count or the rate is not positive no
// scores are computed and the nearest candidate wins by the same tie rules (score -inf).
// An empty list gives back the point in force (pixels 0, score -inf).
LadderChoice choose_ladder_candidate(std::span<const LadderCandidate> candidates, double source_pixels,
                                     double rate_bps, const ChooserWeights& weights, const LadderPoint& in_force);

}  // namespace kv::media
