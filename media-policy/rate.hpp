// The rate update: once per window it weighs what the link delivered against what the
// host offered, with the delay and queue signals, and gives the controller's new rate and
// the reason of any cut. It keeps a decayed account of undelivered bits, cuts on
// congestion, runs a recovery mode on relay transports, boosts at start-up, probes upward
// now and then on direct transports, and undoes a cut that proves spurious.
//
// Three modes follow each other without a mode variable: start-up (`boost` true until the
// first loaded window), normal control, and on relay classes recovery (from an arming cut
// until 16 clean windows in a row have passed once `recovery_hold_windows` has run out).
//
// Outside numbers are taken as they come: every minimum and maximum ignores a NaN operand
// and takes the other one, a negative, infinite or NaN interval counts as one second, and
// every counter saturates (`congested_run` alone counts on without a guard). The rate stays
// a positive finite number whatever the samples hold.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "media-policy/candidates.hpp"

namespace kv::media {

// The only texts RateUpdate::cut_reason takes.
inline constexpr std::string_view kCutNone = "none";
inline constexpr std::string_view kCutAlignedDeficit = "aligned_deficit";
inline constexpr std::string_view kCutRelayCongestion = "relay_congestion";
inline constexpr std::string_view kCutLocalQueue = "local_queue";
inline constexpr std::string_view kCutDelay = "delay";
inline constexpr std::string_view kCutOther = "other";
inline constexpr std::array<std::string_view, 6> kCutReasons = {
    kCutNone, kCutAlignedDeficit, kCutRelayCongestion, kCutLocalQueue, kCutDelay, kCutOther};

// One window as the rate update sees it (the controller's tick prepares it).
struct RateSample {
  double delivered = 0;   // bit/s that reached the viewer
  double offered = 0;     // bit/s handed to the transport
  double committed = 0;   // the bitrate in force before this window
  double interval_s = 0;  // window length
  bool delay_high = false;
  bool delay_rising = false;
  bool relay_congestion = false;
  bool local_queue = false;
  bool neutral = false;  // the window says nothing about the link
};

// What the rate update keeps between windows. Rates in bit/s; counters saturate at
// UINT32_MAX except congested_run.
struct RateState {
  double rate = 0;  // the controller rate

  double offered_ewma = 0;
  bool has_offered_ewma = false;

  // The deficit account: decayed offered bits, delivered rate and seconds, the bits
  // forgiven by cuts, and the resulting undelivered bits.
  double deficit_offered_bits = 0;
  double decayed_delivered = 0;
  double decayed_seconds = 0;
  double forgiven_bits = 0;
  double deficit_bits = 0;
  uint32_t deficit_windows = 0;

  double best = 0;         // the highest clean goodput seen
  double best_at_cut = 0;  // the goodput at the last deep cut

  // Undo of a spurious cut.
  double restore_rate = 0;
  uint32_t restore_countdown = 0;
  uint32_t small_deficit_run = 0;
  uint32_t shortfall_marker = 0;

  // Relay recovery.
  bool recovery_armed = false;
  double recovery_threshold = 0;
  double recovery_anchor = 0;
  std::array<double, 8> ring{};  // delivered-rate samples of clean windows
  uint8_t ring_index = 0;
  uint32_t recovery_hold_windows = 0;
  uint32_t quiet_hold_windows = 0;
  uint32_t recovery_clean_windows = 0;
  uint32_t climb_run = 0;

  // Start-up and probing.
  bool boost = false;
  uint32_t boost_windows = 0;
  uint32_t boost_cooldown = 0;
  uint32_t probe_countdown = 0;

  uint32_t congested_run = 0;  // wraps; no guard
  uint32_t healthy_run = 0;
};

struct RateUpdate {
  std::string_view cut_reason = kCutNone;  // one of kCutReasons
  double recovery_anchor = 0;
  double recovery_ceiling = 0;  // min(3,000,000, max(anchor, r_min_bps / 0.95))
  double rate = 0;              // the new controller rate
  double deficit_bits = 0;
  double deficit_offered_bits = 0;
  uint32_t recovery_hold_windows = 0;
  uint32_t quiet_hold_windows = 0;
  uint32_t recovery_clean_windows = 0;
  uint32_t deficit_windows = 0;
  bool clean = false;  // not loaded, delay not rising, not neutral
  bool recovery_armed = false;
  bool neutral = false;
  bool loaded = false;  // shortfall, delay high, relay congestion or local queue
  bool offered_aligned = false;
  bool shortfall = false;
  bool probing = false;
  bool restored = false;
};

// One window: updates `state` in place and returns the result. `cap` is the controller's
// upper bound from the picture size; `relay` and `cellular` describe the class whose
// constants are given. Never fails.
RateUpdate rate_controller_update_rate(RateState& state, const ClassConstants& constants, bool relay,
                                       bool cellular, double cap, const RateSample& sample);

}  // namespace kv::media
