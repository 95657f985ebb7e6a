/*
 * Turns what a viewer sends during a session into settings for the host's encoder and replies to
 * the viewer. The main path is the viewer report: its figures are sanitized, running counters
 * become rates over the window since the previous report, the host's load is judged, the rate
 * controller ticks once, and its targets go into the shared cells of MediaCtl. SessionRateState
 * carries everything that spans reports, and seed_rate_profile has to fill it before a report can
 * reach the controller. Messages for the viewer are parked in pending slots, which the report and
 * transport-class handlers empty at their end.
 */
#include "host-runtime/media_control.hpp"

#include "host-runtime/evidence/metric_window.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "core/storage/profiles.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/session/encrypted_frames.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "host-runtime/evidence/metric_window.hpp"
#include "host-windows/qpc.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "proto/clock_sync.hpp"
#include "proto/frame_stats.hpp"
#include "proto/notices.hpp"

namespace kv::runtime {

namespace {

using media::RateController;
using media::RateTargets;

constexpr const char* kMediaControlTarget = kRuntimeTarget;

// A wall clock set before 1970 gives 0, not a huge unsigned number.
uint64_t unix_now_ms() {
  const auto since = process_clock().wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

MonoTime mono_now() { return process_clock().mono_now(); }

double seconds_between(MonoTime from, MonoTime to) { return std::chrono::duration<double>(to - from).count(); }

// Drops NaN, infinities and negative figures. Zero stays, because a viewer that received nothing
// is a valid measurement.
std::optional<double> usable(double v) {
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

log::Field f64_field(std::string_view name, double v) { return log::display(name, f64_text(v)); }

std::string debug_option(const std::optional<double>& v) { return v ? "Some(" + f64_text(*v) + ")" : "None"; }

// The product is formed in 64 bits, where two 32-bit factors cannot overflow, and only then
// clamped.
uint32_t saturating_mul_u32(uint32_t a, uint32_t b) {
  const uint64_t p = uint64_t{a} * b;
  return p > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(p);
}

// Stops at the maximum, so a long-running count never wraps to 0.
void saturating_inc(uint32_t& v) {
  if (v != std::numeric_limits<uint32_t>::max()) ++v;
}

const media::ClassConstants& constants_of(RateClass c) { return media::rate_class_constants(c); }

// The live session's route, when it is established.
std::optional<session::FrameSource> established_route(const ActionContext& context) {
  // The checks run from the outside in, since each guards the dereference after it.
  if (!context.driver || !context.driver->live || !context.driver->live->established()) return std::nullopt;
  return context.driver->live->route;
}

// The height comes separately because a forced rung may replace the one in t. The cells are stored
// one after another, so a reader on another thread can briefly see a new height beside the old
// bitrate.
void apply_targets(MediaCtl& media, const RateTargets& t, uint32_t scale_height) {
  media.scale_target->store(scale_height);
  media.bitrate.store(t.bitrate_bps);
  media.fps.store(t.fps);
  media.gop_frames.store(t.gop_frames);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Numbers

uint32_t saturating_round_u32(double v) {
  // Halves round away from zero, so 2.5 gives 3.
  const double r = std::round(v);
  // Written as a negated comparison so that NaN, for which r > 0 is false, also gives 0.
  // Converting NaN or an out-of-range double to an integer is undefined.
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

uint64_t saturating_round_u64(double v) {
  const double r = std::round(v);
  // Catches NaN as well as zero and negative values, as in the 32-bit version.
  if (!(r > 0)) return 0;
  // 2^64 is the first double the conversion cannot take.
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

std::string f64_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation writes out every digit or leading zero: the largest double alone takes 309
  // digits, which is why the buffer is this long.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  std::string s(buf, end);
  // Whole numbers get a fraction, so 3 is written "3.0" and still reads as a floating-point
  // figure.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// ---------------------------------------------------------------------------------------
// State

void reset_session_rate_state(SessionRateState& state) {
  // The evidence sink outlives the reset: it is taken out before the state is overwritten and put
  // back afterwards. When there was none, the absent sink takes its place, because the code below
  // calls through state.evidence without a null check.
  auto evidence = std::move(state.evidence);
  state = SessionRateState{};
  state.evidence = evidence ? std::move(evidence) : evidence::absent_evidence_sink();
}

// ---------------------------------------------------------------------------------------
// Rate profile

RateController new_seeded_rate_controller(std::string_view client_device_id, RateClass rate_class,
                                          std::string_view label) {
  const int64_t now = static_cast<int64_t>(storage::unix_now_secs());
  // Profiles are looked up by device id, so without one the controller starts unseeded and no seed
  // line is written.
  if (client_device_id.empty()) return media::new_rate_controller(rate_class, std::nullopt, now);
  const std::optional<storage::ProfileSeed> seed = storage::derive_profile_seed(client_device_id, rate_class);
  RateController c = media::new_rate_controller(rate_class, seed, now);
  if (seed) {
    // The "seeded" field only tells whether the starting rate differs from 2,000,000; a seed that
    // lands on exactly that rate is logged as false.
    KV_INFO(kMediaControlTarget, "[KL-HOST-PROFILE] session-seed", log::display("class", media::rate_class_name(rate_class)),
            log::field("p50_bps", seed->p50_bps), log::field("sessions", seed->sessions),
            log::field("windows", seed->windows), log::field("seeded", c.rate_state.rate != 2'000'000.0),
            log::field("at", label));
  }
  return c;
}

void log_class_decision(const ClassDecision& d) {
  const auto& k = constants_of(d.rate_class);
  std::vector<log::Field> fields{
      log::field("event", d.event),
      log::field("link_class", link_kind_text(d.link)),
      log::field("platform", client_platform_text(d.platform)),
      log::display("class", media::rate_class_name(d.rate_class)),
      log::field("r_min_bps", saturating_round_u32(k.r_min_bps)),
      log::field("r_max_bps", saturating_round_u32(k.r_max_bps)),
      log::field("reason", class_reason_text(d.reason)),
  };
  // Both optional fields read "None" at session start, and a class change fills them with the old
  // class and the rate held at that moment.
  fields.push_back(log::display("prev_class", d.prev_class ? "Some(" + std::string(media::rate_class_name(*d.prev_class)) + ")"
                                                           : std::string("None")));
  fields.push_back(log::display("r_hat_bps", debug_option(d.r_hat_bps)));
  KV_LOG(log::Level::Info, kMediaControlTarget, "[KL-HOST-CLASS] transport class decided", std::move(fields));
}

// Gives the viewer the class, the reason and the class's rate limits, each rounded and clamped to
// 32 bits.
Bytes build_link_class_message(RateClass rate_class, ClassReason reason) {
  const auto& k = constants_of(rate_class);
  return proto::encode_op90_message(media::rate_class_name(rate_class), class_reason_text(reason),
                                    saturating_round_u32(k.r_min_bps), saturating_round_u32(k.r_max_bps));
}

void send_pending_message(std::optional<Bytes>& slot, ActionContext& context) {
  // The slot is emptied before the route is looked up, so a message that finds no established
  // route is dropped, not kept for a later call.
  std::optional<Bytes> message = std::exchange(slot, std::nullopt);
  if (!message) return;
  if (auto route = established_route(context)) send_on_route(context, *route, std::move(*message));
}

// Starts a rate session: announces the class, builds the controller, publishes its first targets
// and restarts the report window. The device id and the link and platform hints are read from
// state, so they must be set before the call.
void seed_rate_profile(SessionRateState& state, RateClass rate_class, ClassReason reason, MediaCtl& media) {
  const auto& k = constants_of(rate_class);
  log_class_decision({"session-start", state.link_hint, state.platform_hint, rate_class, reason, std::nullopt,
                      std::nullopt});
  state.evidence->record_link_class_event("session-start", link_kind_text(state.link_hint),
                                          client_platform_text(state.platform_hint), media::rate_class_name(rate_class),
                                          class_reason_text(reason), k.r_min_bps, k.r_max_bps, std::nullopt);
  // Only parked here; apply_transport_class sends it when it next runs.
  state.pending_link_class_message = build_link_class_message(rate_class, reason);

  RateController controller = new_seeded_rate_controller(state.client_device_id, rate_class, "session-start");
  const RateTargets targets = media::rate_controller_targets(controller);
  apply_targets(media, targets, targets.height);
  // Discards a latency peak measured before this session, which would otherwise count in its first
  // window.
  media.capture_latency_max.store(0);

  RateSession session;
  session.controller = std::move(controller);
  session.last_targets = targets;
  state.rate_session = std::move(session);

  // A busy verdict or message left from an earlier session must not reach this one.
  state.busy_state = HostBusyState{};
  state.pending_host_busy_message.reset();
  state.busy_severity = 0;
  state.sent_frames = 0;
  // Gives the first report a starting point, so its window runs from the session's start and not
  // from an unknown time.
  state.last_report_at = mono_now();
  state.last_report_unix_ms = unix_now_ms();
  state.report_clock_forward = false;
  // The window counts video from here on.
  state.sent_bytes_seen = media.routed_video_bytes.load();
  // These are running totals too; without a fresh baseline the first window would also count what
  // the encoder made before the session.
  state.produced_bytes_seen = media.produced_bytes.load();
  state.produced_packets_seen = media.produced_packets.load();
}

// ---------------------------------------------------------------------------------------
// MediaCtl helpers

void set_media_running(MediaCtl& media, bool running, MediaRunReason reason) {
  // Stored before the flag, so a thread that sees the flag change also finds its reason. The
  // reason is updated even when the flag keeps its value.
  media.running_reason.exchange(static_cast<uint8_t>(reason));
  // The exchange returns the old value, so of two callers setting the same state only one wakes
  // the waiters and logs.
  const bool was = media.running.exchange(running);
  if (was != running) {
    {
      // Taken so that a waiter between its check and its wait cannot miss the change.
      std::lock_guard lock(media.running_wake.mu);
    }
    media.running_wake.cv.notify_all();
    KV_INFO(kMediaCtlTarget, "media running changed", log::field("running", running),
            log::field("reason", media_run_reason_text(static_cast<uint8_t>(reason))));
  }
}

// Returns when media runs or the timeout has passed, without saying which, so the caller must read
// the flag again.
void wait_for_media_running(MediaCtl& media, Clock& clock, std::chrono::nanoseconds timeout) {
  if (media.running.load()) return;
  // A condition variable waits in real time, which another kind of clock does not follow. Such a
  // clock sleeps the whole timeout itself, and a change of the flag does not cut that short.
  if (dynamic_cast<SystemClock*>(&clock) == nullptr) {
    clock.sleep_for(timeout);
    return;
  }
  std::unique_lock lock(media.running_wake.mu);
  // The predicate is checked under the mutex and after each wake, so a spurious wake does not end
  // the wait early.
  media.running_wake.cv.wait_for(lock, timeout, [&media] { return media.running.load(); });
}

MediaRunReason media_run_reason(const MediaCtl& media) {
  const uint8_t v = media.running_reason.load();
  // The cell is a plain byte; a value above 4 names no reason and is not cast.
  return v <= 4 ? static_cast<MediaRunReason>(v) : MediaRunReason::Unwritten;
}

void store_worker_cursor_position(MediaCtl& media, int32_t x, int32_t y) {
  // Going through uint32_t keeps a negative y from filling the upper half with sign bits: x = -1
  // and y = 5 pack to FFFFFFFF00000005. One 64-bit store then keeps x and y from being read as a
  // mismatched pair.
  const uint64_t packed = (uint64_t{static_cast<uint32_t>(x)} << 32) | static_cast<uint32_t>(y);
  uint64_t stamp = proto::monotonic_micros();
  // Zero is the reader's mark for "never written", so a real stamp must not be 0.
  if (stamp == 0) stamp = 1;
  // The position goes in before the stamp, and the reader loads them the other way round. A reader
  // that sees a new stamp therefore gets a position at least as new.
  media.worker_cursor.store(packed);
  media.worker_cursor_stamp.store(stamp);
}

std::optional<std::pair<double, double>> fresh_worker_cursor_position(const MediaCtl& media, uint64_t max_age_us) {
  const uint64_t stamp = media.worker_cursor_stamp.load();
  if (stamp == 0) return std::nullopt;
  const uint64_t now = proto::monotonic_micros();
  // A stamp can be later than now if another thread writes between the two reads. The first
  // comparison then treats the position as fresh, where the unsigned subtraction would wrap to a
  // huge age.
  if (now > stamp && now - stamp > max_age_us) return std::nullopt;
  const uint64_t packed = media.worker_cursor.load();
  const auto x = static_cast<int32_t>(static_cast<uint32_t>(packed >> 32));
  const auto y = static_cast<int32_t>(static_cast<uint32_t>(packed & 0xFFFF'FFFFu));
  return std::make_pair(static_cast<double>(x), static_cast<double>(y));
}

bool request_congestion_keyframe(std::optional<MonoTime>& last_request, MediaCtl& media, MonoTime now) {
  // Refused requests do not move last_request, so a steady stream still gets through once a
  // second: of requests at 0, 0.6 and 1.1 s, the first and third are granted.
  if (last_request && now - *last_request < std::chrono::seconds(1)) return false;
  last_request = now;
  media.force_keyframe().exchange(true);
  KV_INFO(kMediaControlTarget, "[KL-HOST] relay-congestion recovery IDR requested");
  return true;
}

std::optional<AbrStatus> build_media_stats_sample(const SessionRateState& state) {
  // No sample exists until a report has gone through the controller, which is when
  // apply_tick_targets sets this time.
  if (!state.rate_session || state.rate_session->last_report_unix_s == 0) return std::nullopt;
  const RateSession& s = *state.rate_session;
  AbrStatus abr;
  abr.r_hat_kbps = saturating_round_u32(s.last_targets.rate_bps / 1000.0);
  abr.blocked_by = std::string(blocked_by_name(s.last_targets.blocked_by));
  abr.actuator_failed = s.last_targets.act_failed;
  abr.at_unix = s.last_report_unix_s;
  abr.host_busy = state.busy_state.busy;
  // A severity is given only while the host is busy, so the two fields cannot contradict each
  // other.
  abr.host_busy_severity = state.busy_state.busy ? state.busy_severity : 0;
  return abr;
}

void expire_pending_after_300ms(AudioConfigRetryState& state, MonoTime now) {
  // Gives the retries back once the last one lies far enough in the past and none is waiting. A
  // count of 4 is outside the range and is not cleared here, so apply_audio_config_retry goes on
  // refusing.
  if (state.retry_count >= 1 && state.retry_count <= 3 && !state.retry_deadline && state.last_retry_at &&
      now - *state.last_retry_at >= kAudioRetryQuiet) {
    state.last_retry_at.reset();
    state.retry_count = 0;
  }
}

bool fire_due_audio_config_retry(AudioConfigRetryState& state, std::atomic<bool>& audio_config_resend, MonoTime now) {
  bool fired = false;
  if (state.retry_deadline && now >= *state.retry_deadline) {
    // Clearing the deadline makes each scheduled retry fire once and lets apply_audio_config_retry
    // schedule the next.
    state.retry_deadline.reset();
    state.last_retry_at = now;
    if (state.retry_count != std::numeric_limits<uint8_t>::max()) ++state.retry_count;
    audio_config_resend.store(true);
    KV_INFO(kMediaControlTarget, "[KL-HOST-AUDIO] scheduled fresh config after relay config delivery retry");
    fired = true;
  }
  // Tried on every call, fired or not, because a quiet period can only be noticed while nothing
  // happens.
  expire_pending_after_300ms(state, now);
  return fired;
}

// ---------------------------------------------------------------------------------------
// Viewer report

SanitizedReport sanitize_viewer_report(const proto::ViewerReportRecord& r) {
  // Each figure stays empty when the viewer sent something unusable, so later stages can tell "not
  // reported" from zero. A rate of 2500 kbps becomes 2,500,000 bps.
  SanitizedReport s;
  s.received_fps = usable(r.fps);
  if (auto kbps = usable(r.kbps)) s.delivered_bps = *kbps * 1000.0;  // may reach +inf: then not reported
  if (s.delivered_bps && !std::isfinite(*s.delivered_bps)) s.delivered_bps.reset();
  if (r.playback) {
    // Set by the presence of the playback block alone, even when the figures inside it turn out
    // unusable.
    s.v2 = true;
    s.skips = r.playback->skips;
    s.depth = r.playback->depth;
    s.jitter_ms = usable(r.playback->jitter_ms);
    s.decode_fps = usable(r.playback->decode_fps);
    s.max_gap_ms = usable(r.playback->max_gap_ms);
  }
  // The delay's slope may be negative (a falling delay); the delay itself may not.
  if (r.one_way_delay && usable(r.one_way_delay->min_ms) && std::isfinite(r.one_way_delay->slope)) {
    s.delay_block = true;
    s.owd_ms = r.one_way_delay->min_ms;
    s.owd_slope = r.one_way_delay->slope;
    s.owd_samples = r.one_way_delay->samples;
  }
  return s;
}

// Compares the one-way delay with a slowly rising baseline kept in the session. It changes that
// baseline, so it must run once per report.
DelaySignals delay_signals(RateSession& session, const SanitizedReport& report, double interval_s) {
  DelaySignals out;
  // Too few samples give no signal and leave the baseline as it was.
  if (!report.delay_block || report.owd_samples < 8) return out;
  if (!session.delay_baseline_valid) {
    session.delay_baseline_valid = true;
    // The first measurement becomes the baseline, so its excess is 0 and neither signal is set.
    session.delay_baseline_ms = report.owd_ms;
  } else {
    // The baseline rises by at most 10 ms a minute and drops at once.
    const double rise = std::isfinite(interval_s) ? std::max(interval_s, 0.0) / 6.0 : 0.0;
    // Dividing seconds by 6 gives the 10 ms a minute: a 3 s window allows a rise of 0.5 ms.
    session.delay_baseline_ms = std::min(report.owd_ms, session.delay_baseline_ms + rise);
  }
  // Never negative, since the baseline was just held at or below the delay. With a baseline of 40,
  // a 3 s window and a delay of 65 ms, the baseline becomes 40.5 and the excess 24.5: a slope of
  // 35 sets both signals, a slope of 10 sets neither.
  const double excess = report.owd_ms - session.delay_baseline_ms;
  // Past 75 ms the slope no longer matters, so a queue that is long but steady still counts as
  // high.
  if (excess > 75.0) {
    out.high = true;
    out.rising = true;
  } else {
    out.high = excess > 20.0 && report.owd_slope > 30.0;
    out.rising = excess > 40.0 || out.high;
  }
  return out;
}

namespace {

// Writes the figures as the viewer sent them, before sanitizing, so a NaN or a negative value
// shows up in the log.
void log_report_v2(const proto::ViewerReportRecord& r) {
  if (!r.playback) return;
  KV_INFO(kMediaControlTarget, "[KL-HOST] report-v2", log::field("skips", r.playback->skips),
          f64_field("jitter_ms", r.playback->jitter_ms), log::field("depth", r.playback->depth),
          f64_field("decode_fps", r.playback->decode_fps), f64_field("max_gap_ms", r.playback->max_gap_ms));
}

// Busy verdict: the pending host-busy message and the evidence events.
void apply_busy_verdict(SessionRateState& state, const HostBusyVerdict& v, const HostLoadSample& sample) {
  // At least 1 while busy, which leaves 0 to mean "not busy".
  if (v.busy) state.busy_severity = std::max<uint8_t>(v.severity, 1);
  auto& ev = *state.evidence;
  switch (v.transition) {
    case BusyTransition::BackToNormal:
      KV_INFO(kMediaControlTarget, "[KL-HOST-BUSY] host load back to normal");
      ev.record_host_busy_event(false, 0, 0, sample.cpu_sys_pct10, sample.cpu_proc_pct10);
      state.pending_host_busy_message = proto::encode_host_busy_message(0, "", 0, 0);
      state.busy_severity = 0;
      break;
    case BusyTransition::BecameBusy:
      KV_INFO(kMediaControlTarget, "[KL-HOST-BUSY] host saturated by other processes — allocator holds link evidence",
              log::field("cpu_sys_pct10", sample.cpu_sys_pct10.value_or(0)),
              log::field("cpu_proc_pct10", sample.cpu_proc_pct10.value_or(0)), log::field("severity", v.severity),
              log::field("reason", "cpu_other_apps"));
      ev.record_host_busy_event(true, v.severity, 0, sample.cpu_sys_pct10, sample.cpu_proc_pct10);
      state.pending_host_busy_message = proto::encode_host_busy_message(1, "cpu_other_apps", v.severity, 0);
      break;
    case BusyTransition::None:
      // Between transitions a reminder repeats the busy message, now with how long the state has
      // lasted; the messages sent on a transition carry 0 there.
      if (v.reminder_due) {
        state.pending_host_busy_message =
            proto::encode_host_busy_message(1, "cpu_other_apps", v.severity, v.state_ms);
      }
      break;
  }
}

// Figures derived from the sender's own counters. They stay 0 when the window has no length, so no
// rate comes from a division by zero.
struct WindowFigures {
  double interval = 0;
  double sender_fps = 0;
  double offered_bps = 0;
  double enc_fps = 0;
  double enc_bytes_per_frame = 0;
  double latency_ms = 0;
};

void log_abr(const RateController& c, const RateTargets& t, const media::RateWindow& w, const SanitizedReport& s,
             const WindowFigures& f, const MediaCtl& media, HostLoadLevel level, double report_interval_s) {
  const auto& k = constants_of(c.rate_class);
  const double best = c.rate_state.best;
  // The lower of two limits, neither below the class maximum. With a maximum of 6, a cap of 5, a
  // best of 5 and a headroom factor of 1.5, that is min(6, 7.5) = 6.
  const double ceiling = std::fmin(std::fmax(k.r_max_bps, c.cap), std::fmax(k.r_max_bps, k.headroom_factor * best));
  // A stored limit of 0 means there is none and is logged as the largest 64-bit number.
  const uint64_t pps = media.pixel_rate_limit.load();
  const std::string enc = w.encoded_size_known ? "Some((" + std::to_string(w.encoded_width) + ", " +
                                                     std::to_string(w.encoded_height) + "))"
                                               : std::string("None");
  // The fields queue_ms, fps_behind, goodput_behind and rung_cd are written with fixed values here
  // and say nothing about the window.
  std::vector<log::Field> fields{
      log::field("bitrate", t.bitrate_bps),
      log::field("fps", t.fps),
      log::field("cap", saturating_round_u32(t.committed_bps)),
      log::field("delay_live", s.delay_block),
      log::field("probing", c.rate_state.rate >= k.r_max_bps),
      log::field("ceiling", saturating_round_u64(ceiling)),
      f64_field("queue_ms", 0.0),
      log::field("verified", saturating_round_u64(best)),
      log::field("delay_rising", w.delay_rising),
      log::field("fps_behind", false),
      log::field("goodput_behind", false),
      log::field("delay_behind", w.delay_high),
      log::field("max_h", t.height),
      f64_field("bpp", t.bpp),
      log::field("rung_cd", 0),
      log::display("enc", enc),
      log::field("act_failed", t.act_failed),
      f64_field("report_interval_s", report_interval_s),
      log::display("class", media::rate_class_name(c.rate_class)),
      f64_field("r_hat", t.rate_bps),
      f64_field("r_spend", t.committed_bps),
      f64_field("delivered", w.delivered_bps),
      f64_field("offered", f.offered_bps),
      f64_field("deficit_bits", c.rate_state.deficit_bits),
      f64_field("deficit_offered_bits", c.rate_state.deficit_offered_bits),
      log::field("deficit_windows", c.rate_state.deficit_windows),
      f64_field("score", t.score),
      f64_field("runner_up", t.runner_up),
      f64_field("margin_needed", t.margin_needed),
      log::display("blocked_by", blocked_by_name(t.blocked_by)),
      f64_field("local_q_ms", t.local_q_ms),
      f64_field("producer_q_ms", t.producer_q_ms),
      log::display("enc_backend", encoder_backend_name(media.encoder_backend.load())),
      log::field("enc_pps_cap", pps == 0 ? std::numeric_limits<uint64_t>::max() : pps),
      f64_field("enc_fps", f.enc_fps),
      f64_field("enc_bytes_per_frame", f.enc_bytes_per_frame),
      log::display("host_load", host_load_level_name(level)),
      f64_field("sender_fps", f.sender_fps),
      f64_field("received_fps", s.received_fps.value_or(0)),
      log::display("decode_fps", s.v2 ? debug_option(s.decode_fps) : std::string("None")),
  };
  KV_LOG(log::Level::Info, kMediaControlTarget, "[KL-HOST-ABR]", std::move(fields));
}

// Stall count and the decoder ceiling an iOS viewer keeps up with.
void learn_decoder_ceiling(SessionRateState& state, const SanitizedReport& s, const media::RateWindow& w,
                           uint32_t target_fps) {
  // A figure the viewer did not report cannot make a stall; either of the two is enough when
  // present.
  const bool stall = (s.decode_fps && *s.decode_fps < 5.0) || (s.max_gap_ms && *s.max_gap_ms >= 500.0);
  if (stall) saturating_inc(state.stall_windows);
  // Leaving the run active for another platform would let its windows join a later iOS run.
  if (state.platform_hint != ClientPlatform::Ios) {
    state.ceiling_run_active = false;
    state.ceiling_run_length = 0;
    return;
  }
  // Before the encoder's size is known, the source size stands in for it.
  const uint32_t pixels = w.encoded_size_known ? saturating_mul_u32(w.encoded_width, w.encoded_height)
                                               : saturating_mul_u32(w.source_width, w.source_height);
  const double received = s.received_fps.value_or(0);
  // The decoder must keep up with what arrives: at 60 received frames a second it has to decode at
  // least 54. One window that does not count ends the run.
  const bool counts = target_fps != 0 && pixels != 0 && s.v2 && received > 0 && !stall && s.decode_fps &&
                      *s.decode_fps >= 0.9 * received;
  if (!counts) {
    state.ceiling_run_active = false;
    state.ceiling_run_length = 0;
    return;
  }
  // A run continues only at the same picture size and frame rate, and eight such windows in a row
  // prove the pair.
  if (state.ceiling_run_active && state.ceiling_run_pixels == pixels && state.ceiling_run_fps == target_fps) {
    saturating_inc(state.ceiling_run_length);
    if (state.ceiling_run_length >= 8) {
      const uint64_t product = uint64_t{pixels} * target_fps;
      // Pairs are ranked by pixels per second in 64 bits, so the ceiling only goes up: 1920x1080
      // at 60 (124,416,000) replaces 2560x1440 at 30 (110,592,000).
      if (!state.ceiling_known || product > uint64_t{state.ceiling_max_pixels} * state.ceiling_max_fps) {
        state.ceiling_known = true;
        state.ceiling_max_pixels = pixels;
        state.ceiling_max_fps = target_fps;
      }
    }
  } else {
    // A changed size or rate starts a new run, and this window is already its first.
    state.ceiling_run_active = true;
    state.ceiling_run_pixels = pixels;
    state.ceiling_run_fps = target_fps;
    state.ceiling_run_length = 1;
  }
}

// The window since the previous report, as the sender saw it.
struct ReportWindow {
  WindowFigures figures;
  // The sender's side of the window on the wall clock: from the previous report (or the
  // session's start) to this one; none when the clock went back.
  std::optional<evidence::WindowMeasurements::TimeWindow> sender_window;
};

// Closes the current window and opens the next, so it may run only once per report. Lengths come
// from the monotonic clock, which cannot be set back; the wall clock only supplies the window's
// timestamps.
ReportWindow measure_report_window(SessionRateState& state, const MediaCtl& media) {
  ReportWindow out;
  // Report clock.
  const uint64_t unix_ms = unix_now_ms();
  state.report_clock_forward = unix_ms >= state.report_clock_current_ms;
  state.report_clock_previous_ms = state.report_clock_current_ms;
  state.report_clock_current_ms = unix_ms;
  if (state.last_report_unix_ms != 0 && unix_ms >= state.last_report_unix_ms)
    out.sender_window = evidence::WindowMeasurements::TimeWindow{state.last_report_unix_ms, unix_ms};
  state.last_report_unix_ms = unix_ms;

  // The window since the previous report.
  const MonoTime now = mono_now();
  WindowFigures& f = out.figures;
  f.interval = state.last_report_at ? seconds_between(*state.last_report_at, now) : 0.0;
  const uint64_t sent_bytes = media.routed_video_bytes.load();
  // Without elapsed time the rates stay 0 and last_interval_s keeps the previous window's length.
  if (f.interval > 0) {
    f.sender_fps = state.sent_frames / f.interval;
    // A total lower than the one last seen counts as nothing sent, where the subtraction would
    // wrap. As an example, 750,000 bytes in 3 s give 2,000,000 bps.
    const uint64_t delta = sent_bytes >= state.sent_bytes_seen ? sent_bytes - state.sent_bytes_seen : 0;
    f.offered_bps = static_cast<double>(delta) * 8.0 / f.interval;
    state.last_interval_s = f.interval;
  }
  // The baselines move even when no rate could be formed, so the next window does not count these
  // bytes again.
  state.sent_bytes_seen = sent_bytes;
  state.sent_frames = 0;
  state.last_report_at = now;
  return out;
}

// What the encoder produced in the window, and the producer's latency.
void measure_encoder_output(SessionRateState& state, MediaCtl& media, WindowFigures& f, bool write_lines) {
  // Works like the sender's byte count: the totals are compared with those of the previous report
  // and become the next baseline.
  const uint64_t produced_bytes = media.produced_bytes.load();
  const uint64_t produced_packets = media.produced_packets.load();
  const uint64_t bytes = produced_bytes >= state.produced_bytes_seen ? produced_bytes - state.produced_bytes_seen : 0;
  const uint64_t packets =
      produced_packets >= state.produced_packets_seen ? produced_packets - state.produced_packets_seen : 0;
  state.produced_bytes_seen = produced_bytes;
  state.produced_packets_seen = produced_packets;
  // Uses the interval that measure_report_window has just stored, so that call must come first.
  f.enc_fps = state.last_interval_s > 0 ? static_cast<double>(packets) / state.last_interval_s : 0.0;
  f.enc_bytes_per_frame = packets > 0 ? static_cast<double>(bytes) / static_cast<double>(packets) : 0.0;
  // Frames a second times bytes a frame times 8 is the encoder's real bitrate: 30 frames of 10,000
  // bytes make 2,400,000 bps. The commanded value is still the one set by the previous tick.
  if (write_lines)
    KV_INFO(kMediaControlTarget, "[KL-HOST-ENC] commanded/actual", log::field("commanded_bps", media.bitrate.load()),
            f64_field("actual_bps", f.enc_fps * f.enc_bytes_per_frame * 8.0), f64_field("actual_fps", f.enc_fps),
            f64_field("interval_s", state.last_interval_s));

  // Producer latency of the window.
  f.latency_ms = static_cast<double>(media.capture_latency_max.exchange(0)) / 1000.0;
}

// Host load and the busy verdict; the level the controller's tick takes.
HostLoadLevel judge_host_load(SessionRateState& state, RateController& c, const MediaCtl& media,
                              const WindowFigures& f) {
  const HostLoadSample sample = state.evidence->take_host_load_sample();
  HostBusyInput in = host_busy_input(sample);
  in.dt_s = f.interval;
  in.encoded_fps = f.enc_fps;
  in.latency_ms = f.latency_ms;
  // Still the previous tick's target, which is the one the encoder was working to during this
  // window.
  in.target_fps = media.fps.load();
  const HostBusyVerdict verdict = estimate_host_busy(state.busy_state, in);
  apply_busy_verdict(state, verdict, sample);
  // Busy outranks pressure, so a host that shows both is reported as Busy.
  const HostLoadLevel level =
      verdict.busy ? HostLoadLevel::Busy : (verdict.pressure ? HostLoadLevel::Suspect : HostLoadLevel::Normal);
  // Has to be set before the tick, which reads it from the controller.
  c.offered_is_delivered = static_cast<uint8_t>(level);
  return level;
}

// The controller's window: the viewer's figures, the picture sizes, the queues and the
// delay signals.
media::RateWindow build_rate_window(SessionRateState& state, RateSession& rs, const MediaCtl& media,
                                    const SanitizedReport& s, const WindowFigures& f) {
  // Calls delay_signals, which moves the baseline, so one report may build only one window.
  media::RateWindow w;
  if (s.v2) {
    w.viewer_fps = s.decode_fps;
    w.viewer_gap_ms = s.max_gap_ms;
  }
  const capture::Extent source = capture::unpack_extent(media.source_extent->load());
  const capture::Extent encoded = capture::unpack_extent(media.encode_extent->load());
  w.source_width = source.width;
  w.source_height = source.height;
  // Relies on the check in apply_viewer_report that the delivered rate is present.
  w.delivered_bps = *s.delivered_bps;
  w.offered_bps = f.offered_bps;
  w.local_q_ms = rs.local_queue_ms;
  w.producer_q_ms = f.latency_ms;
  const uint64_t pps = media.pixel_rate_limit.load();
  // The cell's 0 for "no limit" is translated, since the controller would otherwise see a limit of
  // zero pixels.
  w.pps_cap = pps == 0 ? media::kUnlimitedPixelRate : pps;
  w.report_interval_s = state.last_interval_s;
  // An empty extent means no encoded size is known yet; the window then carries zeros and the flag
  // tells them from a real size.
  w.encoded_size_known = !encoded.empty();
  w.encoded_width = w.encoded_size_known ? encoded.width : 0;
  w.encoded_height = w.encoded_size_known ? encoded.height : 0;
  w.scaler_available = media.capture_cells_shared.load() && !source.empty();
  const DelaySignals delay = delay_signals(rs, s, f.interval);
  w.delay_high = delay.high;
  w.delay_rising = delay.rising;
  w.relay_congestion = rs.relay_congestion;
  return w;
}

// One tick of the rate controller; what the window carried for it is taken.
RateTargets tick_rate_controller(RateSession& rs, const media::RateWindow& w) {
  const RateTargets t = media::rate_controller_tick(rs.controller, w);
  // Cleared only after the tick has used them, so each congestion notice and queue figure counts
  // for one window. The metric row still sees the notice, because w holds a copy.
  rs.relay_congestion = false;
  rs.local_queue_ms = 0;
  rs.last_targets = t;
  return t;
}

// The window's metric row. Its targets are the ones this tick decided (the encoder cells
// still hold the previous window's, and nothing before the first targets).
void record_metric_row(SessionRateState& state, const RateController& c, const RateTargets& t,
                       const media::RateWindow& w, const SanitizedReport& s, const ReportWindow& window,
                       const proto::ViewerReportRecord& record, HostLoadLevel level, const MediaCtl& media) {
  const WindowFigures& f = window.figures;
  evidence::WindowMeasurements m;
  m.window_s = f.interval;
  m.target_fps = t.fps;
  m.target_bitrate_bps = t.bitrate_bps;
  m.max_encode_height = t.height;
  m.deficit_windows = c.rate_state.deficit_windows;
  m.r_hat_bps = t.rate_bps;
  m.spend_bps = t.spend_bps;
  m.delivered_bps = w.delivered_bps;
  m.offered_bps = f.offered_bps;
  m.local_queue_ms = t.local_q_ms;
  m.producer_queue_ms = t.producer_q_ms;
  m.encoder_fps = f.enc_fps;
  m.sender_fps = f.sender_fps;
  m.encoded_bytes_per_frame = f.enc_bytes_per_frame;
  m.bits_per_pixel = t.bpp;
  m.score = t.score;
  m.runner_up = t.runner_up;
  m.margin = t.margin_needed;
  m.viewer_received_fps = s.received_fps.value_or(0);
  // Bits to bytes; like build_rate_window, this needs a delivered rate to be present.
  m.viewer_throughput_bytes_per_s = *s.delivered_bps / 8.0;
  m.link_class = std::string(media::rate_class_name(c.rate_class));
  m.blocked_by = std::string(blocked_by_name(t.blocked_by));
  m.delay_behind_raw = w.delay_high;
  m.act_failed = t.act_failed;
  m.relay_congestion_raw = w.relay_congestion;
  m.delay_rising_raw = w.delay_rising;
  // The row has no empty value for these figures, so an unusable one is written as 0.
  if (s.v2) {
    m.viewer_report = evidence::WindowMeasurements::ViewerReport{
        s.skips, s.jitter_ms.value_or(0), s.decode_fps.value_or(0), s.max_gap_ms.value_or(0), s.depth};
  }
  // Taken from the raw record, so the row holds the viewer's delay figures even when sanitizing
  // rejected them for the controller.
  if (record.one_way_delay) {
    m.one_way_delay = evidence::WindowMeasurements::OneWayDelay{
        record.one_way_delay->min_ms, record.one_way_delay->slope, record.one_way_delay->samples};
  }
  if (record.window) {
    m.receiver_window = evidence::WindowMeasurements::TimeWindow{record.window->start_ms, record.window->end_ms};
  }
  m.sender_window = window.sender_window;
  // The rate controller's recovery state after this tick. The link's evidence was held
  // back when the window was neutral or the host's load made the tick take what was
  // offered as delivered.
  const media::RateUpdate& u = c.last_update;
  m.rate_recovery = evidence::WindowMeasurements::RateRecovery{
      .cut_reason = std::string(u.cut_reason),
      .anchor_bps = u.recovery_anchor,
      .ceiling_bps = u.recovery_ceiling,
      .deficit_bits = u.deficit_bits,
      .deficit_offered_bits = u.deficit_offered_bits,
      .hold_windows = u.recovery_hold_windows,
      .quiet_hold_windows = u.quiet_hold_windows,
      .clean_windows = u.recovery_clean_windows,
      .clean = u.clean,
      .armed = u.recovery_armed,
      .evidence_suppressed = u.neutral || level != HostLoadLevel::Normal,
      .loaded = u.loaded,
  };
  if (w.encoded_size_known) m.encoded_extent = evidence::WindowMeasurements::EncodedExtent{w.encoded_width, w.encoded_height};
  m.encoder_pps_cap = w.pps_cap;
  m.host_load_state = static_cast<uint8_t>(level);
  m.encoder_backend = media.encoder_backend.load();
  m.codec = media.codec.load();
  state.evidence->record_encoder_facts(m, 0);
}

// The tick's targets to the encoder cells, the rate sample for the device's profile and
// the decoder ceiling learnt from the window.
void apply_tick_targets(SessionRateState& state, RateSession& rs, MediaCtl& media, const RateTargets& t,
                        const SanitizedReport& s, const media::RateWindow& w) {
  // A forced rung replaces the height alone; bitrate, frame rate and keyframe spacing stay as the
  // controller chose them.
  apply_targets(media, t, forced_rung_lines().value_or(t.height));
  // Marks that the controller has ticked on a report. build_media_stats_sample gives samples from
  // now on, and apply_transport_class no longer seeds the controller anew.
  rs.last_report_unix_s = storage::unix_now_secs();
  // Samples belong to a device's profile, so none are kept for a viewer without an id.
  if (!state.client_device_id.empty()) {
    state.r_hat_samples.push_back(saturating_round_u32(t.rate_bps));
    if (state.r_hat_samples.size() > kMaxRateSamples) {
      // Drops the oldest samples from the front, keeping the newest kMaxRateSamples.
      state.r_hat_samples.erase(state.r_hat_samples.begin(),
                                state.r_hat_samples.end() - static_cast<std::ptrdiff_t>(kMaxRateSamples));
    }
  }
  learn_decoder_ceiling(state, s, w, t.fps);
}

}  // namespace

// The stages of one report: sanitize, the window's measurements, the host's load, the
// controller's window with its delay signals, the tick, its metric row, and the targets
// applied.
void apply_viewer_report(session::SessionAction& action, ActionContext& context) {
  const auto& payload = action.as<session::action::ViewerReport>();
  if (!payload.report || !context.rate || !context.media) return;
  const proto::ViewerReportRecord& record = *payload.report;
  SessionRateState& state = *context.rate;
  MediaCtl& media = *context.media;
  const SanitizedReport s = sanitize_viewer_report(record);
  // Limits only the log lines; a report whose lines are held back still drives the controller in
  // full.
  const std::optional<uint64_t> lines_held = state.report_lines.admit(mono_now());
  const bool write_lines = lines_held.has_value();
  if (write_lines && *lines_held > 0)
    KV_INFO(kMediaControlTarget, "[KL-HOST] viewer reports came faster than their lines are written",
            log::suppressed_since_last(*lines_held));

  // A report without both figures leaves the window open, so the next usable report covers the
  // time and bytes of both.
  if (s.received_fps && s.delivered_bps) {
    // The window is closed even without a rate session, though only a session uses its figures.
    ReportWindow window = measure_report_window(state, media);
    if (state.rate_session) {
      RateSession& rs = *state.rate_session;
      RateController& c = rs.controller;
      WindowFigures& f = window.figures;
      measure_encoder_output(state, media, f, write_lines);
      // The order matters: this needs the encoder's figures from the line before and sets the load
      // level that the tick reads. The targets are applied last, so every stage before them still
      // sees the cells the encoder ran with.
      const HostLoadLevel level = judge_host_load(state, c, media, f);
      const media::RateWindow w = build_rate_window(state, rs, media, s, f);
      const RateTargets t = tick_rate_controller(rs, w);
      if (write_lines) log_abr(c, t, w, s, f, media, level, state.last_interval_s);
      record_metric_row(state, c, t, w, s, window, record, level, media);
      apply_tick_targets(state, rs, media, t, s, w);
    }
    send_pending_message(state.pending_host_busy_message, context);
  }
  if (write_lines) log_report_v2(record);
}

// ---------------------------------------------------------------------------------------
// Transport class

void apply_transport_class(session::SessionAction& action, ActionContext& context) {
  const auto& payload = action.as<session::action::TransportClass>();
  if (!context.rate || !context.media) return;
  SessionRateState& state = *context.rate;
  state.platform_hint = client_platform_from_text(payload.client_platform);
  state.link_hint = link_kind_from_byte(payload.link_class);

  // Only a session already on a relay class is reclassified. On any other class the hints are
  // stored and the class stays.
  if (state.rate_session && media::is_relay_class(state.rate_session->controller.rate_class)) {
    RateSession& rs = *state.rate_session;
    const RateClass old_class = rs.controller.rate_class;
    RateClass next = RateClass::WifiRelay;
    ClassReason reason = ClassReason::ViewerReported;
    // A forced class overrides whatever the viewer reported.
    if (auto forced = forced_transport_class()) {
      next = *forced;
      reason = ClassReason::RigPin;
    } else if (state.link_hint == LinkKind::Cellular) {
      next = RateClass::CellularRelay;
    } else if (state.link_hint == LinkKind::Unknown) {
      // With the link unknown, a known platform is taken to be on Wi-Fi, while a viewer that names
      // neither gets the cellular class.
      next = state.platform_hint == ClientPlatform::Unknown ? RateClass::CellularRelay : RateClass::WifiRelay;
      reason = ClassReason::FallbackUnknownLinkPlatform;
    }

    if (next != old_class) {
      const auto& k = constants_of(next);
      // Read before the controller is changed below, so the log and the evidence show the rate
      // held under the old class.
      const double rate = rs.controller.rate_state.rate;
      log_class_decision({"class-change", state.link_hint, state.platform_hint, next, reason, old_class, rate});
      state.evidence->record_link_class_event("class-change", link_kind_text(state.link_hint),
                                              client_platform_text(state.platform_hint), media::rate_class_name(next),
                                              class_reason_text(reason), k.r_min_bps, k.r_max_bps, rate);
      state.pending_link_class_message = build_link_class_message(next, reason);

      MediaCtl& media = *context.media;
      // A lower maximum must take effect at once, because the encoder may be running above what
      // the new class allows.
      const bool narrowing = constants_of(old_class).r_max_bps > k.r_max_bps;
      if (narrowing) {
        media::rate_controller_set_class(rs.controller, next);
        const RateTargets t = media::rate_controller_targets(rs.controller);
        // Only the bitrate and the committed rate are replaced; height and frame rate wait for the
        // next tick.
        rs.last_targets.bitrate_bps = t.bitrate_bps;
        rs.last_targets.committed_bps = t.committed_bps;
        media.bitrate.store(t.bitrate_bps);
        KV_INFO(kMediaControlTarget, "[KL-HOST-CLASS] narrowing reclassify clamped the encoder target",
                log::field("target_bitrate", t.bitrate_bps));
      } else if (rs.last_report_unix_s == 0 &&
                 media::rate_controller_targets(rs.controller).committed_bps == rs.last_targets.committed_bps) {
        // Reached only when no report has been ticked and the committed rate is still the one from
        // the seed. Nothing learnt is lost by starting over from the device's profile under the
        // wider class.
        rs.controller = new_seeded_rate_controller(state.client_device_id, next, "first-client-info");
        const RateTargets t = media::rate_controller_targets(rs.controller);
        apply_targets(media, t, t.height);
        KV_INFO(kMediaControlTarget, "[KL-HOST-CLASS] pre-report widening re-seeded from the device profile",
                log::field("target_bitrate", t.bitrate_bps));
      } else {
        // Here the controller has a history worth keeping, so only its class changes, and the
        // encoder cells follow at the next tick.
        media::rate_controller_set_class(rs.controller, next);
      }
    }
  }

  if (context.file_service) {
    // The file service is told on every call, changed or not, and without a rate session it is
    // given the LAN class.
    const RateClass c = state.rate_session ? state.rate_session->controller.rate_class : RateClass::Lan;
    context.file_service->adopt_transport_class(static_cast<uint8_t>(c));
  }
  // Also delivers the message seed_rate_profile parked, even when the class did not change.
  send_pending_message(state.pending_link_class_message, context);
}

// ---------------------------------------------------------------------------------------
// Clock pong, relay congestion, audio-configuration retry

namespace {
// The clock-sync lines a viewer drives with its pings: one a second at most each (the run
// loop's thread only).
log::EveryInterval g_clock_pong_log{std::chrono::seconds(1)};
// Kept apart from the pong limiter so that a warning and a pong line do not use up each other's
// turn.
log::EveryInterval g_clock_pong_warn{std::chrono::seconds(1)};
}  // namespace

void apply_clock_pong(session::SessionAction& action, ActionContext& context) {
  auto& payload = action.as<session::action::ClockPong>();
  if (!context.driver) return;
  Bytes pong = std::move(payload.ping);
  // A probe is at most a reply's size: the host echoes nothing longer for a peer.
  if (pong.size() > proto::kClockPingReplySize) return;
  // One reply waits in the route's queue at most: while it does, the ping goes unanswered,
  // unsealed (a reply dropped after sealing would cost the viewer a nonce, and one put in
  // the waiting one's place would overtake the frames sealed in between). A viewer that
  // pings faster than it reads thus never piles replies up in front of its own media and
  // transfers, nor, on the relay, in the connection every relayed viewer shares.
  if (const session::LiveSession* live = context.driver->live ? &*context.driver->live : nullptr; live) {
    if (live->route.is_lan() && context.lan && transport::lan_conn_clock_reply_waiting(*context.lan, live->route.conn))
      return;
    if (live->route.is_relay() && context.relay && transport::relay_clock_reply_waiting(*context.relay)) return;
  }
  // Without tracing the ping goes back byte for byte. With it, a ping that parses is replaced by a
  // reply carrying the receive and send times.
  if (proto::media_trace_enabled()) {
    if (auto t1 = proto::parse_clock_ping(pong)) {
      if (context.receive_stamp_us && *context.receive_stamp_us != 0) {
        // Read as late as possible, just before the reply is built, so that the host's own
        // handling time falls between the two stamps.
        const uint64_t t3 = host_windows::qpc::qpc_now_micros().value_or(0);
        const auto reply = proto::build_clock_ping_reply(*t1, *context.receive_stamp_us, t3);
        pong.assign(reply.begin(), reply.end());
      } else if (const auto suppressed = g_clock_pong_warn.admit(mono_now())) {
        KV_WARN(kMediaControlTarget, "[KL-TRACE-CLOCK-HOST] missing inbound receive timestamp; legacy echo retained",
                log::suppressed_since_last(*suppressed));
      }
    }
  }
  // Parsed from the bytes about to be sent and used only to decide on the trace line; a plain echo
  // that does not parse as a reply is still sent.
  const std::optional<proto::ClockPingReply> reply = proto::parse_clock_ping_reply(pong);
  if (auto routed = session::seal_clock_pong(*context.driver, pong)) {
    send_on_route(context, routed->route, std::move(routed->frame));
  }
  if (!reply) return;
  if (const auto suppressed = g_clock_pong_log.admit(mono_now())) {
    KV_INFO(kMediaControlTarget, "[KL-TRACE-CLOCK-HOST] four-timestamp pong", log::field("t1_mac_us", reply->t0),
            log::field("t2_host_us", reply->t1), log::field("t3_host_us", reply->t2),
            log::suppressed_since_last(*suppressed));
  }
}

void apply_relay_congestion(session::SessionAction& action, ActionContext& context) {
  const auto& payload = action.as<session::action::RelayCongestion>();
  const std::string depth = payload.level ? "Some(" + std::to_string(*payload.level) + ")" : "None";
  const bool receipt = context.rate && context.rate->rate_session && context.media;
  // A viewer sends these as often as it likes: each line once a second at most, through
  // the driver's limiter (with the count held back meanwhile).
  const auto say = [&](std::string_view message) {
    // Without a driver there is no limiter to go through, so the line is written directly.
    if (context.driver) {
      context.driver->peer_log.write(log::Level::Info, kMediaControlTarget, message, mono_now(),
                                     {log::display("depth", depth)});
    } else {
      KV_INFO(kMediaControlTarget, message, log::display("depth", depth));
    }
  };
  if (receipt) {
    // Stays set until the next tick consumes it, so several notices within one window count as
    // one.
    context.rate->rate_session->relay_congestion = true;
    // The helper allows one keyframe a second, so frequent notices cannot turn the stream into a
    // run of large frames.
    request_congestion_keyframe(context.rate->last_congestion_keyframe_at, *context.media, mono_now());
    say("[KL-HOST] relay-congestion noted for the next allocation");
  } else {
    say("[KL-HOST] relay-congestion received no-active-session");
  }
  KV_DEBUG(kMediaControlTarget, "[KL-HOST] relay-congestion action received", log::display("depth", depth),
           log::field("receipt", receipt));
}

void apply_audio_config_retry(session::SessionAction&, ActionContext& context) {
  if (!context.audio_retry) return;
  AudioConfigRetryState& state = *context.audio_retry;
  // One retry waits at a time. Counts 0 to 3 are accepted, so up to four retries can fire in a
  // burst, and the fourth raises the count to 4.
  if (!state.retry_deadline && state.retry_count <= 3) {
    // Nothing is resent here; fire_due_audio_config_retry acts once this time has passed.
    state.retry_deadline = mono_now() + kAudioRetryDelay;
    KV_INFO(kMediaControlTarget, "[KL-HOST-AUDIO] relay config delivery retry scheduled");
  } else {
    KV_DEBUG(kMediaControlTarget, "[KL-HOST-AUDIO] duplicate or exhausted relay config delivery retry ignored");
  }
}

}  // namespace kv::runtime
