// The session actions that steer the media policy, and the helpers around the shared
// media control block.
//
// Per session, rate control starts at `seed_rate_profile` (the session start calls it with
// the class it decided) and advances once per viewer report: the report's window, the
// host's load and the busy verdict, one tick of the rate controller, the new targets in
// MediaCtl, and the decoder-ceiling learning. The viewer's link and platform may reclassify
// a relay session at any time. Relay congestion asks for a recovery keyframe at most once a
// second; the relay's audio-configuration retries are budgeted to four in a row.
//
// The viewer's report is outside input: a NaN, infinite or negative figure counts as not
// reported, and every conversion to an integer saturates.
//
// Everything here runs on the run loop's thread, except the worker-cursor writer (the frame
// pump) and the MediaCtl readers, which any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rate_class.hpp"
#include "host-runtime/action_executor.hpp"
#include "host-runtime/evidence.hpp"
#include "host-runtime/host_load.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/media_ctl.hpp"
#include "host-runtime/media_names.hpp"
#include "host-runtime/media_test_seams.hpp"
#include "media-policy/controller.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"

namespace kv::runtime {

inline constexpr const char* kRuntimeTarget = "kelvara_host_runtime::host_runtime";
inline constexpr const char* kMediaCtlTarget = "KL-MEDIA-CTL";

using MonoTime = Clock::MonoTime;
using Bytes = std::vector<uint8_t>;

// The rate control of one session.
struct RateSession {
  media::RateController controller;
  bool delay_baseline_valid = false;
  double delay_baseline_ms = 0;  // one-way-delay baseline
  media::RateTargets last_targets;
  double local_queue_ms = 0;  // largest age of the host's own send queue since the last report
  uint64_t last_report_unix_s = 0;  // 0 before the first report
  bool relay_congestion = false;    // set by relay congestion, taken by the next report
};

inline constexpr size_t kMaxRateSamples = 8192;

// The run loop's media-policy block: one for the helper's life, reset per session.
struct SessionRateState {
  // The lines each viewer report writes: at most one report's every 500 ms, the count of
  // the ones held back on the next (a viewer sends reports as fast as it likes).
  log::EveryInterval report_lines{std::chrono::milliseconds(500)};

  // The wall clock of the reports: whether it did not go backwards, previous and current.
  bool report_clock_forward = false;
  uint64_t report_clock_previous_ms = 0;
  uint64_t report_clock_current_ms = 0;

  std::string client_device_id;  // empty when unknown
  // The controller rate after each report (bit/s), the newest 8192.
  std::vector<uint32_t> r_hat_samples;
  std::optional<Bytes> pending_link_class_message;  // opcode 'Z'
  std::optional<Bytes> pending_host_busy_message;   // opcode 'w'

  // Decoder-ceiling learning (iOS viewers only).
  bool ceiling_run_active = false;
  uint32_t ceiling_run_pixels = 0;
  uint32_t ceiling_run_fps = 0;
  bool ceiling_known = false;
  uint32_t ceiling_max_pixels = 0;
  uint32_t ceiling_max_fps = 0;
  uint32_t stall_windows = 0;
  uint32_t ceiling_run_length = 0;

  // The previous report (or the session's seed); none before either, when a report
  // measures no window.
  std::optional<MonoTime> last_report_at;
  // Shared by relay congestion and the loop's 250 ms heartbeat.
  std::optional<MonoTime> last_congestion_keyframe_at;
  HostBusyState busy_state;
  std::shared_ptr<evidence::EvidenceSink> evidence = evidence::absent_evidence_sink();
  std::optional<RateSession> rate_session;  // none until the first seed
  uint64_t last_report_unix_ms = 0;  // wall clock of the previous report (or the seed); 0 before either

  // Snapshots for the window's deltas. `sent_bytes_seen` is MediaCtl's routed video bytes
  // at the last report (the counter itself runs for the process's life, as the transfer
  // pacer reads it too).
  uint64_t sent_bytes_seen = 0;
  uint64_t produced_bytes_seen = 0;
  uint64_t produced_packets_seen = 0;
  double last_interval_s = 0;
  // Video packets the loop took from the media thread since the last report.
  uint32_t sent_frames = 0;

  // The session's video opens with a keyframe and its parameter sets: until the loop has
  // queued one on the session's route, it drops every other picture (see
  // route_encoded_video). Set by the session start, which asks for that keyframe.
  bool video_awaits_opening = false;
  std::optional<MonoTime> opening_keyframe_asked_at;
  uint32_t held_before_opening = 0;  // pictures dropped while the session waited for it

  LinkKind link_hint = LinkKind::Unknown;
  ClientPlatform platform_hint = ClientPlatform::Unknown;
  uint8_t busy_severity = 0;  // 0 when not busy
};

// Back to the start-up values for the next session; the evidence handle stays.
void reset_session_rate_state(SessionRateState& state);

// The relay's audio-configuration retries.
struct AudioConfigRetryState {
  std::optional<MonoTime> retry_deadline;
  std::optional<MonoTime> last_retry_at;
  uint8_t retry_count = 0;
};
inline constexpr std::chrono::milliseconds kAudioRetryDelay{200};
inline constexpr std::chrono::milliseconds kAudioRetryQuiet{300};
inline constexpr uint8_t kAudioRetryBudget = 4;

// ---------------------------------------------------------------------------------------
// Rate profile and class decisions

// Starts the session's rate control: the class-decision log and evidence event, the
// pending link-class message, a seeded controller whose targets go to MediaCtl, a new
// RateSession, and the per-session counters reset.
void seed_rate_profile(SessionRateState& state, RateClass rate_class, ClassReason reason, MediaCtl& media);

// A controller for the class, seeded from the viewer's device profile when there is one.
media::RateController new_seeded_rate_controller(std::string_view client_device_id, RateClass rate_class,
                                                 std::string_view label);

struct ClassDecision {
  std::string_view event;  // "session-start" or "class-change"
  LinkKind link = LinkKind::Unknown;
  ClientPlatform platform = ClientPlatform::Unknown;
  RateClass rate_class = RateClass::Lan;
  ClassReason reason = ClassReason::ViewerReported;
  std::optional<RateClass> prev_class;
  std::optional<double> r_hat_bps;
};
void log_class_decision(const ClassDecision& decision);

// Opcode 'Z' [class name, reason, r_min_bps, r_max_bps].
Bytes build_link_class_message(RateClass rate_class, ClassReason reason);

// Sends a pending message on the live session's route and empties the slot; discards it
// when there is no live route or the handshake is pending.
void send_pending_message(std::optional<Bytes>& slot, ActionContext& context);

// ---------------------------------------------------------------------------------------
// MediaCtl helpers

void set_media_running(MediaCtl& media, bool running, MediaRunReason reason);
// An idle turn of a thread that waits for media to run: returns when `running` is true,
// at the latest after `timeout`. On the system clock it wakes as soon as set_media_running
// switches media on; on another clock (a test's) it sleeps `timeout` on that clock unless
// media already runs.
void wait_for_media_running(MediaCtl& media, Clock& clock, std::chrono::nanoseconds timeout);
// The stored reason; a value above 4 reads as Unwritten.
MediaRunReason media_run_reason(const MediaCtl& media);

// The frame pump's cursor report, stamped with monotonic microseconds (a stamp of 0 is
// stored as 1).
void store_worker_cursor_position(MediaCtl& media, int32_t x, int32_t y);
// The position when it was written no more than `max_age_us` ago.
std::optional<std::pair<double, double>> fresh_worker_cursor_position(const MediaCtl& media, uint64_t max_age_us);

// At most one recovery keyframe a second; true when this call asked for one.
bool request_congestion_keyframe(std::optional<MonoTime>& last_request, MediaCtl& media, MonoTime now);

// The host status's ABR object; nothing before the session's first report.
std::optional<AbrStatus> build_media_stats_sample(const SessionRateState& state);

// 300 ms of quiet after a firing with a count of 1 to 3 returns the count to 0.
void expire_pending_after_300ms(AudioConfigRetryState& state, MonoTime now);
// The loop's 25 ms step: fires a due retry (the next audio packet carries the audio
// configuration), then expires a quiet budget. True when a retry fired.
bool fire_due_audio_config_retry(AudioConfigRetryState& state, std::atomic<bool>& audio_config_resend, MonoTime now);

// ---------------------------------------------------------------------------------------
// The arms of apply_actions

void apply_viewer_report(session::SessionAction& action, ActionContext& context);
void apply_transport_class(session::SessionAction& action, ActionContext& context);
void apply_clock_pong(session::SessionAction& action, ActionContext& context);
void apply_relay_congestion(session::SessionAction& action, ActionContext& context);
void apply_audio_config_retry(session::SessionAction& action, ActionContext& context);

// ---------------------------------------------------------------------------------------
// Pieces of the viewer report, exposed for their tests.

// The viewer's figures after the outside-input rules.
struct SanitizedReport {
  std::optional<double> received_fps;
  std::optional<double> delivered_bps;  // 1000 x the reported kbit/s
  bool v2 = false;                      // the playback block was present
  uint64_t skips = 0;
  uint32_t depth = 0;
  std::optional<double> jitter_ms;
  std::optional<double> decode_fps;
  std::optional<double> max_gap_ms;
  bool delay_block = false;  // a usable one-way-delay block
  double owd_ms = 0;
  double owd_slope = 0;
  uint32_t owd_samples = 0;
};
SanitizedReport sanitize_viewer_report(const proto::ViewerReportRecord& report);

struct DelaySignals {
  bool high = false;
  bool rising = false;
};
// Updates the session's delay baseline; no signals without a block of 8 samples or more.
DelaySignals delay_signals(RateSession& session, const SanitizedReport& report, double interval_s);

// round(v) into the integer range; NaN and anything not above 0 give 0.
uint32_t saturating_round_u32(double v);
uint64_t saturating_round_u64(double v);

// An f64 as log fields write it: the shortest decimal that reads back the same, with ".0"
// for a whole number; "NaN", "inf", "-inf".
std::string f64_text(double v);

}  // namespace kv::runtime
