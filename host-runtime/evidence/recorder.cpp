/*
 * Gathers the evidence of the running session and keeps finished sessions for later reports. A
 * session start opens a record, windows, events and input facts are added to it under one mutex,
 * and a session end or a different session finalises it and hands it to a single disk thread that
 * writes, retries and prunes. On the way a finished record sits in closing_, and after a failed
 * write in the unsaved list, so a report collected meanwhile still finds it. Without a store
 * folder everything stays in memory.
 */
#include "host-runtime/evidence/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/async/blocking_pool.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "host-runtime/evidence/helpers.hpp"
#include "host-runtime/evidence/link_summary.hpp"
#include "host-runtime/evidence/relay_uploads.hpp"
#include "platform/base/log.hpp"
#include "proto/frame_stats.hpp"

namespace kv::evidence {

namespace {

constexpr const char* kRecorderLogTarget = "kelvara_host::evidence";

// A finished record whose write fails (another process reading the file without sharing
// delete, say) is written again after each of these pauses, on the disk thread.
constexpr std::chrono::milliseconds kFinishedWriteRetryPauses[] = {std::chrono::milliseconds(25),
                                                                   std::chrono::milliseconds(100),
                                                                   std::chrono::milliseconds(400)};

// Compares identity, not contents. The session id alone is not enough, because the same id can
// appear in more than one record; the start, the end and the monotonic origin tell them apart.
bool same_finished_record(const SessionRecord& a, const SessionRecord& b) {
  return a.session_id == b.session_id && a.started_unix_ms == b.started_unix_ms &&
         a.mono_origin_us == b.mono_origin_us && a.ended_unix_ms == b.ended_unix_ms;
}

constexpr uint64_t kI64Max = uint64_t(std::numeric_limits<int64_t>::max());
constexpr uint32_t kRecorderU32Max = std::numeric_limits<uint32_t>::max();

// Facts hold signed 64-bit integers, so larger counts are capped at 9,223,372,036,854,775,807
// instead of turning negative. An unlimited encoder cap is stored this way, and the section
// builder sees it as out of range.
EvVal count(uint64_t v) { return static_cast<int64_t>(std::min(v, kI64Max)); }
// Stored as an int64, the type that the section builder's flag reader looks for.
EvVal flag(bool b) { return int64_t(b ? 1 : 0); }

// Tests before adding, since an unsigned sum would wrap to a small number without notice.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// bps / 1000, rounded half away from zero into the u32 range; none when not finite or
// negative (negative zero counts as zero).
std::optional<int64_t> kbps_of(double bps) {
  const double v = bps / 1000.0;
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  const double r = std::round(v);
  // Clamped before the cast, which would be undefined for a value out of range.
  if (r >= double(kRecorderU32Max)) return int64_t(kRecorderU32Max);
  return static_cast<int64_t>(r);
}

std::string_view decode_semantics_name(uint8_t code) {
  if (code == 0) return "decoded";
  if (code >= 1 && code <= 3) return "sink";
  return "unknown";
}

constexpr std::string_view kRecorderTarget = "kelvara_host::evidence";

// Finishes at once without doing anything, so a refused caller still gets something it can await.
boost::asio::awaitable<void> host_section_refused() { co_return; }

// Runs the task, keeping its place among the host sections under way until it ends.
boost::asio::awaitable<void> holding_section_place(std::shared_ptr<void> place, boost::asio::awaitable<void> task) {
  // The place is a by-value parameter and so lives in the coroutine frame. It is given back when
  // the frame is destroyed, also after an exception or when the task was never started.
  co_await std::move(task);
}

}  // namespace

MissingReason series_missing_reason(std::string_view series, const SessionRecord& record) {
  bool direct = false;
  if (auto it = record.facts.find("transport"); it != record.facts.end()) {
    if (const auto* text = std::get_if<std::string>(&it->second)) {
      const std::string_view kind = canonical_transport_kind(*text);
      direct = kind == "tailscale" || kind == "p2p-udp" || kind == "lan";
    }
  }
  // The order of the tests matters: on a direct path the accounting series are not measured at
  // all, while on other transports they fall through to "not collected". A record without a
  // transport fact counts as not direct.
  if (direct && series.starts_with("acct_")) return MissingReason::NotMeasuredOnPath;
  if (series.starts_with("v_")) return MissingReason::NotReported;
  if (series == "thermal" || series == "load1_x100" || series == "cap_skipped") return MissingReason::NotMeasuredOnPlatform;
  return MissingReason::NotCollected;
}

// Two pools of one thread each: one is handed to the report sections, the other does the file
// work. With a single disk thread, jobs run in the order they were queued and no two of them touch
// the store folder at once.
EvidenceRecorder::EvidenceRecorder(std::optional<std::string> store_dir)
    : pool_(std::make_unique<async::BlockingPool>("kl-evidence", 1)),
      disk_(std::make_unique<async::BlockingPool>("kl-evidence-io", 1)) {
  // Set before the call below, which works on this folder, and not changed afterwards; the disk
  // thread relies on that when it reads the folder name without the lock.
  store_.store_dir = std::move(store_dir);
  // Records still open now were opened by a process that stopped before their session ended;
  // left open, every later bug report would describe one of them as the live session.
  (void)close_records_left_open(store_);
}

EvidenceRecorder::~EvidenceRecorder() {
  // The records that could not be written get a last try before the disk thread ends.
  if (store_.store_dir) (void)disk_->spawn([this] { write_unsaved_records(); }).wait();
}

void EvidenceRecorder::clear_accounting() { accounting_ = WindowAccountingTotals{}; }

// The caller holds the mutex, as this reads the open record and sets the time of the last save.
void EvidenceRecorder::queue_open_record_write() {
  if (!store_.store_dir || !store_.open_record) return;
  open_record_written_at_ = process_clock().mono_now();
  // The disk thread gets its own copy, so the session can go on changing the open record while the
  // file is being written.
  auto copy = std::make_shared<const SessionRecord>(*store_.open_record);
  disk_->spawn([this, dir = *store_.store_dir, copy] {
    // Finished records whose write failed earlier get another try first. The result of the open
    // record's own write is ignored, because a later save or the session end writes it again.
    write_unsaved_records();
    (void)write_session_record_file(dir, *copy);
  });
}

// The caller holds the mutex and has already taken the record out of the open slot.
void EvidenceRecorder::queue_finished_record(SessionRecord record, uint64_t now_unix_ms) {
  if (!store_.store_dir) {
    // Nothing to write: the record joins the unsaved ones and the prune is all in memory.
    store_.unsaved_records.push_back(std::move(record));
    (void)prune_evidence_store(store_, {}, now_unix_ms);
    return;
  }
  auto finished = std::make_shared<const SessionRecord>(std::move(record));
  // Added under the same lock that emptied the open slot, so there is no moment at which a report
  // could miss the record.
  closing_.push_back(finished);
  disk_->spawn([this, finished, now_unix_ms] { finish_record(finished, now_unix_ms); });
}

// Runs on the disk thread. File work is done without the mutex and the lists are changed in short
// locked steps, so recording on other threads does not wait for the disk.
void EvidenceRecorder::finish_record(std::shared_ptr<const SessionRecord> record, uint64_t now_unix_ms) {
  const std::string& dir = *store_.store_dir;  // set once, at construction
  write_unsaved_records();
  Status written = write_session_record_file(dir, *record);
  // At most four attempts in all, with 25 + 100 + 400 = 525 ms of pauses between them. They delay
  // only the jobs behind this one on the disk thread.
  for (const auto pause : kFinishedWriteRetryPauses) {
    if (written.ok()) break;
    process_clock().sleep_for(pause);
    written = write_session_record_file(dir, *record);
  }
  {
    std::lock_guard lock(mu_);
    // Compares pointers, so only this very record is removed. Leaving this list and joining the
    // unsaved one happen under one lock, so a failed record is not lost from view in between.
    std::erase(closing_, record);
    // Kept until a later write of the store succeeds (or the retention rule drops it).
    if (!written.ok()) store_.unsaved_records.push_back(*record);
  }
  if (!written.ok()) {
    KV_WARN(kRecorderLogTarget, "could not write a finished session record; it is kept and written again later",
            log::field("session_id", record->session_id), log::field("error", written.error()));
  }
  {
    // Session ends that come fast share one prune: a record still queued behind this one
    // prunes after its own write, and this one leaves the directory to it.
    std::lock_guard lock(mu_);
    if (!closing_.empty()) return;
  }
  // Set while the process waits for the store at its exit. The record is already written by now;
  // only the reading and cleaning of the folder is left out.
  if (skip_prunes_.load()) return;
  prunes_.fetch_add(1);
  // The directory is read and parsed without the lock: it may hold many large records.
  const std::vector<StoredRecord> stored = read_stored_record_files(dir);
  std::vector<std::string> doomed;
  {
    std::lock_guard lock(mu_);
    // Needs the lock because the retention rule also covers the unsaved records in memory. The
    // files it names are deleted after the lock is released.
    doomed = prune_evidence_store(store_, stored, now_unix_ms);
  }
  // Only this thread writes or deletes record files, so nothing was written meanwhile.
  delete_record_files(dir, doomed);
}

// Works in three steps: copy the list under the lock, write the files without it, then lock again
// and remove what was written. Called only on the disk thread.
void EvidenceRecorder::write_unsaved_records() {
  std::vector<SessionRecord> pending;
  {
    std::lock_guard lock(mu_);
    if (!store_.store_dir) return;
    pending.assign(store_.unsaved_records.begin(), store_.unsaved_records.end());
  }
  if (pending.empty()) return;
  std::vector<SessionRecord> written;
  for (auto& r : pending) {
    // A record that fails again is not added here and so stays in the unsaved list for the next
    // try.
    if (write_session_record_file(*store_.store_dir, r).ok()) written.push_back(std::move(r));
  }
  std::lock_guard lock(mu_);
  for (const auto& w : written) {
    // Looked up again by identity, because positions in the list may have changed while the lock
    // was released.
    auto it = std::find_if(store_.unsaved_records.begin(), store_.unsaved_records.end(),
                           [&](const SessionRecord& r) { return same_finished_record(r, w); });
    if (it != store_.unsaved_records.end()) store_.unsaved_records.erase(it);
  }
}

// Waits for all work queued so far: the disk thread runs jobs in order, so once the job added here
// is done, the earlier ones are too.
void EvidenceRecorder::wait_for_store_work(bool skip_prunes) {
  // Set before the job is queued, so finished records still waiting in line skip their prune as
  // well and the exit is not held up by it.
  if (skip_prunes) skip_prunes_.store(true);
  // At the exit, the records that could not be written are tried once more.
  (void)disk_->spawn([this, skip_prunes] {
    if (skip_prunes) write_unsaved_records();
  }).wait();
  if (skip_prunes) skip_prunes_.store(false);
}

void EvidenceRecorder::begin_session_record(std::string_view session_id,
                                            std::optional<std::string_view> peer_device_id,
                                            std::string_view transport) {
  const uint64_t now = read_unix_time_ms();
  const uint64_t mono = proto::monotonic_micros();
  SessionRecord record =
      new_session_record(std::string(session_id),
                         peer_device_id ? std::optional<std::string>(std::string(*peer_device_id)) : std::nullopt,
                         now, mono);
  // Stored in canonical form, which is the text the section builder and the link summary later
  // read from the facts.
  record.facts["transport"] = std::string(canonical_transport_kind(transport));
  record.events.push_back(EventRec{now, "session_start", {}});
  std::lock_guard lock(mu_);
  clear_accounting();
  // A repeated start for the same session keeps the open record with its rows and events; the new
  // one is thrown away.
  if (store_.open_record && store_.open_record->session_id == record.session_id) return;  // discarded
  // An open record of another session is finished first, as "unknown".
  if (auto replaced = take_finalised_record(store_, std::nullopt, "unknown", false, now)) {
    queue_finished_record(std::move(*replaced), now);
  }
  // The slot may be overwritten only after the earlier record was taken out above, or its evidence
  // would be lost.
  store_.open_record = std::move(record);
  store_.rows_since_save = 0;
  // Back to the earliest time, so that the row limit of the previous session does not hold back
  // the first rows of this one.
  next_row_at_ = {};
  // Saved at once, so that a process that stops early still leaves a file, which the constructor
  // closes at the next start.
  queue_open_record_write();
}

void EvidenceRecorder::record_link_class_event(std::string_view event, std::string_view link_class,
                                               std::string_view platform, std::string_view rate_class,
                                               std::string_view reason, double r_min_bps, double r_max_bps,
                                               std::optional<double> r_hat_bps) {
  std::lock_guard lock(mu_);
  if (!store_.open_record) return;
  EvMap fields;
  fields["event"] = std::string(event);
  fields["link_class"] = std::string(link_class);
  fields["platform"] = std::string(platform);
  fields["class"] = std::string(rate_class);
  fields["reason"] = std::string(reason);
  // A rate that is not finite or is negative leaves its key out. For example, 2,700,499 bps is
  // stored as 2700.
  if (auto v = kbps_of(r_min_bps)) fields["r_min_kbps"] = *v;
  if (auto v = kbps_of(r_max_bps)) fields["r_max_kbps"] = *v;
  if (r_hat_bps) {
    if (auto v = kbps_of(*r_hat_bps)) fields["r_hat_kbps"] = *v;
  }
  // The facts keep only the latest class and platform; the event added below keeps the history.
  store_.open_record->facts["class"] = std::string(rate_class);
  store_.open_record->facts["platform"] = std::string(platform);
  push_evidence_event(store_, EventRec{read_unix_time_ms(), "class", std::move(fields)});
}

void EvidenceRecorder::record_host_busy_event(bool busy, uint8_t severity, uint32_t state_ms,
                                              std::optional<uint32_t> cpu_sys_pct10,
                                              std::optional<uint32_t> cpu_proc_pct10) {
  std::lock_guard lock(mu_);
  if (!store_.open_record) return;
  EvMap fields;
  fields["state"] = std::string(busy ? "busy" : "clear");
  fields["reason"] = std::string("cpu_other_apps");
  fields["severity"] = int64_t(severity);
  fields["state_ms"] = int64_t(state_ms);
  // Readings that were not available leave their keys out, so they cannot be taken for an idle
  // processor.
  if (cpu_sys_pct10) fields["cpu_sys_pct10"] = int64_t(*cpu_sys_pct10);
  if (cpu_proc_pct10) fields["cpu_proc_pct10"] = int64_t(*cpu_proc_pct10);
  push_evidence_event(store_, EventRec{read_unix_time_ms(), "host_busy", std::move(fields)});
}

HostLoadSample EvidenceRecorder::take_host_load_sample() {
  std::lock_guard lock(mu_);
  HostLoadSample sample = runtime::sample_host_load(sampler_);
  // Kept for the next row, which then shows this same reading and does not have to run the sampler
  // again.
  last_sample_ = sample;
  return sample;
}

// Adds one window to the totals that the next row will take. Windows arriving with no open record
// are dropped, so they cannot leak into a later session.
void EvidenceRecorder::accumulate_window_accounting(const AccountingWindow& window) {
  std::lock_guard lock(mu_);
  if (!store_.open_record) return;
  if (!accounting_.writer) accounting_.writer = WindowAccountingTotals::Writer{};
  auto& writer = *accounting_.writer;
  writer.peak_depth_bytes = window.peak_depth_bytes;
  writer.written_bytes = add_sat(writer.written_bytes, window.written_bytes_delta);
  writer.write_blocked_ms = add_sat(writer.write_blocked_ms, window.write_blocked_ms_delta);
  // Without producer data the wire totals stay as they are. If no window since the last row had
  // any, they remain absent and the row's wire fields are not filled.
  if (!window.producer) return;
  const auto& p = *window.producer;
  if (!accounting_.wire) accounting_.wire = WindowAccountingTotals::Wire{};
  auto& wire = *accounting_.wire;
  wire.enc_bytes = add_sat(wire.enc_bytes, p.enc_bytes);
  wire.enc_frames = add_sat(wire.enc_frames, p.enc_frames);
  wire.wire_video_bytes = add_sat(wire.wire_video_bytes, p.wire_video_bytes);
  wire.wire_video_msgs = add_sat(wire.wire_video_msgs, p.wire_video_msgs);
  wire.wire_audio_bytes = add_sat(wire.wire_audio_bytes, p.wire_audio_bytes);
  wire.wire_other_bytes = add_sat(wire.wire_other_bytes, p.wire_other_bytes);
  // Keeps the first valid low number and the last valid high one; negative means none. Windows
  // with 100 to 120, then -1, then 121 to 140 together give 100 to 140.
  if (p.vseq_lo >= 0 && !wire.vseq_lo) wire.vseq_lo = p.vseq_lo;
  if (p.vseq_hi >= 0) wire.vseq_hi = p.vseq_hi;
}

void EvidenceRecorder::record_encoder_facts(const WindowMeasurements& window, uint8_t decode_semantics) {
  const uint64_t now = read_unix_time_ms();
  const auto mono = process_clock().mono_now();
  std::lock_guard lock(mu_);
  if (!store_.open_record) return;
  // At most kRowBurst rows at once, one per kRowSpacing on average. A report past that adds
  // no row: what its window measured stays summed into the next row that is added.
  const auto due = std::max(next_row_at_, mono);
  // After a quiet spell due equals now, and each accepted row moves it one spacing ahead. With a
  // burst of B, the B-th row at the same instant is B - 1 spacings early and still passes; the
  // next one is B spacings early and is refused.
  if (due - mono > kRowSpacing * (kRowBurst - 1)) return;
  // Counts on from due, not from now, so that rows accepted early are paid back by later waiting.
  next_row_at_ = due + kRowSpacing;
  HostLoadSample sample = last_sample_ ? *last_sample_ : runtime::sample_host_load(sampler_);
  // A sample is used for one row only; the next row needs a new one.
  last_sample_.reset();
  // Taken and cleared only after the row limit has passed. A refused report leaves the totals in
  // place, and they go into the next accepted row.
  const WindowAccountingTotals totals = accounting_;
  clear_accounting();
  const std::optional<uint32_t> skipped = capture_skip_delta(window.capture_skips, skip_counter_prev_);
  // Updated only with accepted rows, so a later delta also covers refused windows. An absent
  // counter is remembered as absent: 40, none, 55 gives none for the second row and 0 for the
  // third.
  skip_counter_prev_ = window.capture_skips;
  HostRow row = build_host_row(now, window, totals, skipped, sample);
  EvMap& facts = store_.open_record->facts;
  // These facts are overwritten with each accepted row, so a report shows the encoder as it was at
  // the last one.
  facts["enc_backend"] = int64_t(window.encoder_backend);
  facts["enc_pps_cap"] = count(window.encoder_pps_cap);
  facts["codec"] = int64_t(window.codec);
  facts["decode_semantics"] = std::string(decode_semantics_name(decode_semantics));
  push_evidence_row(store_, std::move(row));
  store_.rows_since_save = store_.rows_since_save == UINT32_MAX ? UINT32_MAX : store_.rows_since_save + 1;
  // Both conditions must hold: enough new rows and enough time since the last save was queued.
  // When only the time is short the count is kept, so the first row after the wait triggers the
  // save.
  if (store_.rows_since_save < kRowsPerSave || mono - open_record_written_at_ < kMinRewriteSpacing) return;
  store_.rows_since_save = 0;
  queue_open_record_write();
}

// The values replace those of an earlier call and are not added to them. They reach a report only
// while the record is open, so this has to run before the session end is recorded.
void EvidenceRecorder::record_input_counters(const InputCounters& c, const InputSessionFacts& f) {
  std::lock_guard lock(mu_);
  if (!store_.open_record) return;
  EvMap& facts = store_.open_record->facts;
  facts["in_mouse_moves"] = count(c.mouse_moves);
  facts["in_clicks"] = count(c.clicks);
  facts["in_scrolls"] = count(c.scrolls);
  facts["in_keys"] = count(c.keys);
  facts["in_injected"] = count(c.injected);
  facts["in_rejected"] = count(c.rejected);
  // "none" and the error texts are checked against a fixed list in host_section.cpp; a text
  // missing from that list is reported as "unknown".
  facts["in_last_reject"] = std::string(c.last_reject ? session::inject_error_kind_text(*c.last_reject) : "none");
  facts["in_vo_drop_key"] = count(c.view_only_dropped_key);
  facts["in_vo_drop_pointer"] = count(c.view_only_dropped_pointer);
  facts["in_vo_drop_scroll"] = count(c.view_only_dropped_scroll);
  facts["in_vo_drop_other"] = count(c.view_only_dropped_other);
  facts["in_view_only_at_end"] = flag(f.view_only_at_end);
  // An unknown state leaves its key alone: it stays absent, or keeps the value of an earlier call,
  // instead of being written as false.
  if (f.accessibility_trusted) facts["in_ax_trusted"] = flag(*f.accessibility_trusted);
  if (f.screen_recording) facts["in_screen_recording"] = flag(*f.screen_recording);
  if (f.display_known) {
    facts["in_disp_w"] = int64_t(f.display_width);
    facts["in_disp_h"] = int64_t(f.display_height);
  }
  if (f.local_cursor) facts["in_local_cursor"] = flag(*f.local_cursor);
}

// Kept apart from the counters above but bound by the same order: without an open record the
// counts are dropped.
void EvidenceRecorder::record_input_release_facts(const session::ReleaseEdgeCounts& counts) {
  std::lock_guard lock(mu_);
  if (!store_.open_record) return;
  EvMap& facts = store_.open_record->facts;
  facts["in_release_keys_down"] = count(counts.keys_down);
  facts["in_release_buttons_down"] = count(counts.buttons_down);
  facts["in_release_key_posts"] = count(counts.key_releases_posted);
  facts["in_release_button_posts"] = count(counts.button_releases_posted);
}

std::shared_ptr<const SessionRecord> EvidenceRecorder::snapshot_open_session_record() {
  std::lock_guard lock(mu_);
  if (!store_.open_record) return nullptr;
  // A full copy that later rows and events do not change. It has to be taken before the session
  // end is recorded, because that empties the open slot.
  return std::make_shared<const SessionRecord>(*store_.open_record);
}

bool EvidenceRecorder::record_belongs_to(const SessionRecord& record, std::string_view session_id) {
  return record.session_id == session_id;
}

void EvidenceRecorder::record_session_end_and_flush(std::string_view session_id, bool superseded) {
  const uint64_t now = read_unix_time_ms();
  const std::string reason = superseded ? "superseded" : "session_end";
  std::lock_guard lock(mu_);
  // An end that names another session adds no event to the open record, so a late end cannot mark
  // the session that followed it.
  if (store_.open_record && store_.open_record->session_id == session_id) {
    // Added before the record is finalised below, since after that it is no longer in the open
    // slot.
    push_evidence_event(store_, EventRec{now, "session_end", {{"end_reason", reason}}});
  }
  // Only the record leaves the lock's hold here: its write and the prune of the store run
  // on the disk thread.
  if (auto finished = take_finalised_record(store_, std::string(session_id), reason, superseded, now)) {
    queue_finished_record(std::move(*finished), now);
  }
  clear_accounting();
  // The next session counts its capture skips afresh; with no previous value its first delta is 0,
  // not a difference between two sessions.
  skip_counter_prev_.reset();
}

std::shared_ptr<const ConnectionSummary> EvidenceRecorder::build_relay_connection_summary(
    bool share, const SessionRecord& record) {
  if (!share) return nullptr;
  // The namespace is needed: inside this class the plain name would find the member function, not
  // the free one.
  auto summary = evidence::build_relay_connection_summary(record);
  if (!summary) return nullptr;
  return std::make_shared<const ConnectionSummary>(std::move(*summary));
}

boost::asio::awaitable<void> EvidenceRecorder::post_connection_summary(
    std::string relay_url, std::string session_id, std::shared_ptr<const ConnectionSummary> summary) {
  return post_connection_summary_task(std::move(relay_url), std::move(session_id), std::move(summary));
}

// Not a coroutine itself, so the place is taken, or the request refused, at the moment of the call
// and not when the result is first awaited.
boost::asio::awaitable<void> EvidenceRecorder::post_host_section(proto::EvidenceRequestRecord request,
                                                                 bool service_host) {
  // A relay may ask again and again at no cost; every request reads the whole store and
  // compresses the section, so only a few are under way at once.
  int under_way = sections_->load();
  // When another thread changed the count first, the exchange fails, loads the current value into
  // under_way, and the limit is tested again. Calls at the same time therefore cannot pass the
  // limit together.
  do {
    if (under_way >= kMaxHostSections) {
      KV_WARN(kRecorderTarget, "[KL-EVIDENCE] evidence request dropped — a host section is under way and another waits",
              log::field("report_id", request.report_id), log::field("under_way", under_way));
      return host_section_refused();
    }
  } while (!sections_->compare_exchange_weak(under_way, under_way + 1));
  // A shared_ptr runs its deleter even for a null pointer, which makes it a guard that lowers the
  // count once. The deleter shares ownership of the counter, so the counter is still there if the
  // recorder goes first.
  std::shared_ptr<void> place(nullptr, [sections = sections_](void*) { sections->fetch_sub(1); });
  // A weak handle, so the collecting callback does not keep the recorder alive; if the recorder is
  // gone, the section is built from no records. It works only when the recorder is owned by a
  // shared_ptr.
  std::weak_ptr<EvidenceRecorder> self = weak_from_this();
  auto records = [self] {
    auto recorder = self.lock();
    return recorder ? recorder->collect_session_records() : std::vector<SessionRecord>{};
  };
  return holding_section_place(std::move(place),
                               post_host_section_task(std::move(request), service_host, std::move(records), *pool_));
}

// Memory is copied first and the folder read second. A record leaves closing_ only after its write
// has ended, so one that finishes in between is found on disk; in the other order it could be
// missed in both.
std::vector<SessionRecord> EvidenceRecorder::collect_session_records() {
  std::vector<SessionRecord> held;
  std::optional<std::string> dir;
  {
    std::lock_guard lock(mu_);
    if (store_.open_record) held.push_back(*store_.open_record);
    for (const auto& r : closing_) held.push_back(*r);
    held.insert(held.end(), store_.unsaved_records.begin(), store_.unsaved_records.end());
    dir = store_.store_dir;
  }
  // The directory is read without the lock.
  std::vector<SessionRecord> stored;
  if (dir) stored = read_stored_session_records(*dir);
  // The same session can be in both lists, as the open record is also saved from time to time, so
  // the lists are merged and not just joined.
  return merge_session_records(std::move(held), std::move(stored));
}

WindowAccountingTotals EvidenceRecorder::accounting_for_tests() {
  std::lock_guard lock(mu_);
  return accounting_;
}

std::shared_ptr<EvidenceRecorder> clone_evidence_recorder_handle() {
  // One recorder for the process, created on the first call. The handle is allocated and not
  // deleted, so the recorder's destructor does not run at exit; waiting for the store work is what
  // flushes the disk thread then. Without an evidence folder it works in memory only.
  static std::shared_ptr<EvidenceRecorder>* recorder = [] {
    auto dir = get_evidence_dir();
    return new std::shared_ptr<EvidenceRecorder>(
        std::make_shared<EvidenceRecorder>(dir ? std::optional<std::string>(store_dir_of(*dir)) : std::nullopt));
  }();
  return *recorder;
}

}  // namespace kv::evidence
