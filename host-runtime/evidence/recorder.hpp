// The evidence recorder: the process's one `EvidenceSink`, holding the evidence store
// (the open record of the live session, finished records that could not be written), the
// wire accounting summed since the previous metric row, the capture-skip counter of the
// previous row and the host-load sampler. One mutex guards all of it. The store's disk work
// (writing records, reading the directory to prune it, deleting files) runs in order on the
// recorder's own worker thread and holds the mutex only to read or change what is in
// memory, so no caller on the run loop ever waits for the disk. Every recording operation
// does nothing while no record is open.
//
// A viewer's reports add at most two metric rows a second (a burst of four), and the open
// record is rewritten at most once a minute: a flood of reports can neither grow the
// record faster nor make the disk rewrite it over and over.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host-runtime/evidence.hpp"
#include "host-runtime/evidence/bundle.hpp"
#include "host-runtime/evidence/evidence_store.hpp"
#include "host-runtime/evidence/metric_window.hpp"
#include "host-runtime/host_load.hpp"

namespace kv::async {
class BlockingPool;
}

namespace kv::evidence {

// The rows a viewer's reports add: one every 500 ms on average, four at once at most.
inline constexpr std::chrono::milliseconds kRowSpacing{500};
inline constexpr uint32_t kRowBurst = 4;
// The open record is rewritten after every 60th row, and no sooner than this after its
// previous write.
inline constexpr std::chrono::seconds kMinRewriteSpacing{60};

// Host sections a relay's evidence requests may have under way at once: one being built or
// posted and one waiting. A request beyond them is dropped (the protocol has no reply to
// one), with a line that names it.
inline constexpr int kMaxHostSections = 2;

// Why a series of the record has no value: "acct_" series are not measured on a direct
// path (lan, p2p-udp, tailscale) and not collected on a relay path, viewer series were not
// reported, thermal, load1_x100 and cap_skipped are not measured on this platform, and the
// rest was not collected.
MissingReason series_missing_reason(std::string_view series, const SessionRecord& record);

class EvidenceRecorder final : public EvidenceSink, public std::enable_shared_from_this<EvidenceRecorder> {
 public:
  // A recorder whose store lives in `store_dir` (none: finished records stay in memory).
  explicit EvidenceRecorder(std::optional<std::string> store_dir);
  ~EvidenceRecorder() override;

  void begin_session_record(std::string_view session_id, std::optional<std::string_view> peer_device_id,
                            std::string_view transport) override;
  void record_link_class_event(std::string_view event, std::string_view link_class, std::string_view platform,
                               std::string_view rate_class, std::string_view reason, double r_min_bps,
                               double r_max_bps, std::optional<double> r_hat_bps) override;
  void record_host_busy_event(bool busy, uint8_t severity, uint32_t state_ms, std::optional<uint32_t> cpu_sys_pct10,
                              std::optional<uint32_t> cpu_proc_pct10) override;
  HostLoadSample take_host_load_sample() override;
  void accumulate_window_accounting(const AccountingWindow& window) override;
  void record_encoder_facts(const WindowMeasurements& window, uint8_t decode_semantics) override;
  void record_input_counters(const InputCounters& counters, const InputSessionFacts& facts) override;
  void record_input_release_facts(const session::ReleaseEdgeCounts& counts) override;
  std::shared_ptr<const SessionRecord> snapshot_open_session_record() override;
  bool record_belongs_to(const SessionRecord& record, std::string_view session_id) override;
  void record_session_end_and_flush(std::string_view session_id, bool superseded) override;
  std::shared_ptr<const ConnectionSummary> build_relay_connection_summary(bool share,
                                                                          const SessionRecord& record) override;
  boost::asio::awaitable<void> post_connection_summary(std::string relay_url, std::string session_id,
                                                       std::shared_ptr<const ConnectionSummary> summary) override;
  boost::asio::awaitable<void> post_host_section(proto::EvidenceRequestRecord request, bool service_host) override;

  // Copies of the open record, the unsaved records and the stored ones, each session once,
  // newest first.
  std::vector<SessionRecord> collect_session_records();
  // Tests: the accounting summed since the previous row.
  WindowAccountingTotals accounting_for_tests();
  // Blocks until the store work queued so far is done. With `skip_prunes`, the prunes
  // still queued are left out (the helper's exit: the records are written, those not
  // written before are tried again, the next session end prunes).
  void wait_for_store_work(bool skip_prunes = false);
  // Host sections requested and not yet ended (built, posted or given up).
  int host_sections_in_flight() const { return sections_->load(); }
  // Tests: times the store's directory was read to prune it.
  uint64_t store_prunes_for_tests() const { return prunes_.load(); }

 private:
  void clear_accounting();
  // With the lock held: queue a write of a copy of the open record.
  void queue_open_record_write();
  // With the lock held: queue the write of a finished record and the prune after it.
  void queue_finished_record(SessionRecord record, uint64_t now_unix_ms);
  // On the worker thread, without the lock. A failed write of the finished record is
  // retried a few times within half a second; a record still not written joins the unsaved
  // ones.
  void finish_record(std::shared_ptr<const SessionRecord> record, uint64_t now_unix_ms);
  // On the worker thread, without the lock: writes the unsaved records, which leave the
  // list once on disk. Every later write of the store (an open record's or a finished
  // one's), the exit and the recorder's end do this first.
  void write_unsaved_records();

  std::mutex mu_;
  EvidenceStore store_;
  WindowAccountingTotals accounting_;
  std::optional<uint64_t> skip_counter_prev_;
  runtime::HostLoadSamplerState sampler_;
  std::optional<HostLoadSample> last_sample_;
  // The earliest time the next row would come in at the steady rate (see kRowSpacing).
  std::chrono::steady_clock::time_point next_row_at_{};
  // When the open record was last queued for writing.
  std::chrono::steady_clock::time_point open_record_written_at_{};
  // Finished records whose write is still queued, oldest first.
  std::deque<std::shared_ptr<const SessionRecord>> closing_;
  std::atomic<bool> skip_prunes_{false};
  std::atomic<uint64_t> prunes_{0};
  // Host sections under way; shared with the tasks, which may outlive the recorder.
  std::shared_ptr<std::atomic<int>> sections_ = std::make_shared<std::atomic<int>>(0);
  // Builds upload bodies off the run loop's thread (the size cap may compress the whole
  // document many times).
  std::unique_ptr<async::BlockingPool> pool_;
  // The store's disk work, one job after the other in the order queued. Declared last:
  // destroyed first, it finishes the jobs queued while the rest is still alive.
  std::unique_ptr<async::BlockingPool> disk_;
};

// A new shared handle to the process-wide recorder, created on the first call with the
// store below the process's evidence directory (none while that was never set).
std::shared_ptr<EvidenceRecorder> clone_evidence_recorder_handle();

}  // namespace kv::evidence
