// The rate controller: turns one window of link observations into the encoder targets of a
// session: a bitrate, a frame rate, a picture height (a rung of the ladder) and a GOP
// length.
//
// How a session uses it (the media-control actions are the caller):
//   - `new_rate_controller` when the transport class is first known, seeded from the
//     viewer's device profile (storage::derive_profile_seed) and the current Unix time;
//   - `rate_controller_set_class` on every later class change;
//   - `rate_controller_tick` once per accounting window with that window's `RateWindow`;
//     the returned `RateTargets` go to the encoder and the capturer;
//   - `rate_controller_targets` whenever the encoder needs the targets without a window.
// The profile summary a seed is built from is summarize_p50_p90_max (core/rate_summary.hpp),
// applied by storage::derive_profile_seed.
// A caller reads the controller's `rate_class`, `last_update` and the deficit fields of
// `rate_state` (deficit_bits, deficit_offered_bits, deficit_windows), and may set
// `offered_is_delivered` before a tick (the tick reads and clears it); everything else is
// the controller's own.
//
// The controller is plain state: no I/O, no clock, no locks (one thread owns it), no heap
// allocation in a tick and no failure results. The viewer's reports are outside input:
// any f64 in a window (NaN, infinities, negative, subnormal) is taken without undefined
// behaviour, and every tick's bitrate stays within [r_min_bps, 100,000,000], its frame rate
// in kLadderFps, its height in kLadderHeights and its GOP at 1 or more. Only class
// constants ever form clamp bounds.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "core/storage/profiles.hpp"
#include "media-policy/candidates.hpp"
#include "media-policy/rate.hpp"

namespace kv::media {

// The observations of one window.
struct RateWindow {
  std::optional<double> viewer_fps;     // frame rate the viewer reported decoding
  std::optional<double> viewer_gap_ms;  // longest gap between frames the viewer reported
  uint32_t source_width = 0;            // capture extent, 0 when absent
  uint32_t source_height = 0;
  double delivered_bps = 0;  // goodput that reached the viewer
  double offered_bps = 0;    // rate at which video was handed to the transport
  double local_q_ms = 0;     // age of the host's own send queue
  double producer_q_ms = 0;  // largest capture-to-encoder latency of the window
  uint64_t pps_cap = kUnlimitedPixelRate;  // pixel-rate cap of the active encoder
  double report_interval_s = 0;            // window length
  bool encoded_size_known = false;         // encoded_width/height are valid
  uint32_t encoded_width = 0;              // pictures the encoder actually produced
  uint32_t encoded_height = 0;
  bool scaler_available = false;  // a GPU scaler exists for the capture device
  bool delay_high = false;        // the viewer-side delay signal is strong: a delay cut is due
  bool delay_rising = false;      // the viewer-side delay signal is elevated: hold, do not grow
  bool relay_congestion = false;  // the relay reported congestion for this session
};

// Why the ladder did not move to the chooser's pick.
enum class BlockedBy : uint8_t {
  None = 0,
  Margin = 1,
  DwellRung = 2,
  DwellFps = 3,
  Cooldown = 4,
  Actuator = 5,  // a scaled rung would be better but the scaler did not take effect
  NoScaler = 6,  // a scaled rung would be better but there is no scaler
  AxisSequenced = 7,
};

// Bits of RateTargets::changed.
inline constexpr uint8_t kChangedHeight = 1;
inline constexpr uint8_t kChangedFps = 2;
inline constexpr uint8_t kChangedBitrate = 4;

struct RateTargets {
  double bpp = 0;  // spend rate / (pixels x fps) of the point in force
  double score = -std::numeric_limits<double>::infinity();
  double runner_up = -std::numeric_limits<double>::infinity();
  double rate_bps = 0;       // controller rate
  double committed_bps = 0;  // committed bitrate
  double spend_bps = 0;      // min(rate, committed bound)
  double margin_needed = 0;  // margin a switch to the chooser's pick requires
  double local_q_ms = 0;
  double producer_q_ms = 0;
  uint32_t bitrate_bps = 0;  // committed, rounded half away from zero, clamped to u32
  uint32_t fps = 0;
  uint32_t height = 0;  // 0 = native
  uint32_t gop_frames = 1;
  uint8_t changed = 0;  // kChanged* bits against the start of the tick
  BlockedBy blocked_by = BlockedBy::None;
  bool act_failed = false;
};

struct RateController {
  RateClass rate_class = RateClass::Lan;
  ClassConstants constants{};  // working copies for the class
  ChooserWeights weights{};
  bool relay = false;
  bool cellular = false;

  RateState rate_state;
  double committed = 0;  // the bitrate last given to the encoder
  double cap = 0;        // upper bound from the picture size
  LadderPoint point;     // the ladder point in force
  bool act_failed = false;  // latched: the scaler did not take effect

  uint32_t starving_run = 0;
  uint32_t mismatch_run = 0;
  uint32_t rung_run = 0;
  uint32_t fps_run = 0;
  uint32_t rung_cooldown = 0;
  uint64_t last_pps_cap = kUnlimitedPixelRate;
  uint8_t offered_is_delivered = 0;  // one-shot, set by the caller before a tick
  RateUpdate last_update;
};

// Thresholds for trusting a profile seed.
inline constexpr uint32_t kSeedMinWindows = 120;
inline constexpr uint32_t kSeedMinSessions = 2;
inline constexpr int64_t kSeedMaxAgeSeconds = 2'592'000;  // 30 days

// A controller for the class. The seed counts only with at least 120 windows over at least
// 2 sessions, a non-zero median and an age (now - newest session end) of at most 30 days;
// then the rate starts near the median and the point within the decoder ceiling. Unseeded
// it starts at the class's start rate, committed 1,900,000 bit/s, native at 30 fps.
RateController new_rate_controller(RateClass rate_class, const std::optional<storage::ProfileSeed>& seed,
                                   int64_t now_unix);

// Switches the class: ends relay recovery, forgets the best goodput, bounds the rate by
// the new class and, when the class narrowed, lowers committed and starts a rung cooldown.
void rate_controller_set_class(RateController& controller, RateClass rate_class);

// One window: the rate update, then the ladder with margin, dwell and cooldown.
RateTargets rate_controller_tick(RateController& controller, const RateWindow& window);

// The targets in force, without a window; changes nothing.
RateTargets rate_controller_targets(const RateController& controller);

}  // namespace kv::media
