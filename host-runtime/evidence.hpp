// The per-session evidence as the runtime and its session actions feed it: the session
// record with its events, metric rows and input facts, the host-load sample, the connection
// summary and the evidence uploads.
// `EvidenceSink` is the seam (one per process, shared by handle). Without evidence nothing
// is recorded: there is never an open record, so no summary is built or posted and every
// load figure is unknown. The host status's media section does not depend on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host-core/session/input_injector.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/media_ctl.hpp"
#include "proto/notices.hpp"

namespace kv::evidence {

// Defined with the evidence store and the metric row.
struct SessionRecord;
struct ConnectionSummary;
struct WindowMeasurements;

// The host's load over one window: CPU of this process and of the whole system in
// per-mille (tenths of a percent), the working set in MiB; absent when not measured.
struct HostLoadSample {
  std::optional<uint32_t> cpu_proc_pct10;
  std::optional<uint32_t> cpu_sys_pct10;
  std::optional<uint32_t> load1_x100;  // never measured on this platform
  std::optional<uint32_t> rss_mb;
  std::optional<std::string> thermal;  // never measured on this platform
  friend bool operator==(const HostLoadSample&, const HostLoadSample&) = default;
};

// One accounting heartbeat of the run loop (about once a second).
struct AccountingWindow {
  struct Producer {
    uint64_t enc_bytes = 0;
    uint64_t enc_frames = 0;
    uint64_t wire_video_bytes = 0;
    uint64_t wire_video_msgs = 0;
    uint64_t wire_audio_bytes = 0;
    uint64_t wire_other_bytes = 0;
    int64_t vseq_lo = -1;  // -1 when the window saw no video sequence number
    int64_t vseq_hi = -1;
  };
  std::optional<Producer> producer;
  uint64_t peak_depth_bytes = 0;
  uint64_t written_bytes_delta = 0;
  uint64_t write_blocked_ms_delta = 0;
};

// The session's input accounting as the session end collects it.
struct InputCounters {
  uint64_t mouse_moves = 0;
  uint64_t clicks = 0;
  uint64_t scrolls = 0;
  uint64_t keys = 0;
  uint64_t injected = 0;
  uint64_t rejected = 0;
  uint64_t view_only_dropped_key = 0;
  uint64_t view_only_dropped_pointer = 0;
  uint64_t view_only_dropped_scroll = 0;
  uint64_t view_only_dropped_other = 0;
  std::optional<session::InjectErrorKind> last_reject;
};

struct InputSessionFacts {
  bool display_known = false;
  uint32_t display_width = 0;  // meaningful only when display_known
  uint32_t display_height = 0;
  bool view_only_at_end = false;
  std::optional<bool> accessibility_trusted;
  std::optional<bool> screen_recording;
  std::optional<bool> local_cursor;
};

class EvidenceSink {
 public:
  virtual ~EvidenceSink() = default;

  // Opens the session's record, replacing an open one.
  virtual void begin_session_record(std::string_view session_id, std::optional<std::string_view> peer_device_id,
                                    std::string_view transport) = 0;
  virtual void record_link_class_event(std::string_view event, std::string_view link_class,
                                       std::string_view platform, std::string_view rate_class,
                                       std::string_view reason, double r_min_bps, double r_max_bps,
                                       std::optional<double> r_hat_bps) = 0;
  virtual void record_host_busy_event(bool busy, uint8_t severity, uint32_t state_ms,
                                      std::optional<uint32_t> cpu_sys_pct10,
                                      std::optional<uint32_t> cpu_proc_pct10) = 0;
  // The pending sample, or a new one.
  virtual HostLoadSample take_host_load_sample() = 0;
  virtual void accumulate_window_accounting(const AccountingWindow& window) = 0;
  // One metric row per viewer report.
  virtual void record_encoder_facts(const WindowMeasurements& window, uint8_t decode_semantics) = 0;
  virtual void record_input_counters(const InputCounters& counters, const InputSessionFacts& facts) = 0;
  virtual void record_input_release_facts(const session::ReleaseEdgeCounts& counts) = 0;
  // A copy of the open record; none between sessions.
  virtual std::shared_ptr<const SessionRecord> snapshot_open_session_record() = 0;
  // Whether a record is the one of this session (a record of another session is never
  // summarised for it). A sink that cannot tell answers false.
  virtual bool record_belongs_to(const SessionRecord& record, std::string_view session_id) {
    (void)record;
    (void)session_id;
    return false;
  }
  // Closes the session's record (when it is the open one) and writes it.
  virtual void record_session_end_and_flush(std::string_view session_id, bool superseded) = 0;

  // The connection summary of a relay session, when sharing is on.
  virtual std::shared_ptr<const ConnectionSummary> build_relay_connection_summary(bool share,
                                                                                  const SessionRecord& record) = 0;
  // Task bodies; the caller spawns them and does not wait. Both send the agent token as
  // Bearer, which goes only over https: the session end passes only a wss:// relay URL,
  // and the host-section upload must refuse to derive anything but an https:// base.
  virtual boost::asio::awaitable<void> post_connection_summary(std::string relay_url, std::string session_id,
                                                               std::shared_ptr<const ConnectionSummary> summary) = 0;
  virtual boost::asio::awaitable<void> post_host_section(proto::EvidenceRequestRecord request,
                                                         bool service_host) = 0;
};

// The sink of a build without evidence (see the file comment).
std::shared_ptr<EvidenceSink> absent_evidence_sink();

}  // namespace kv::evidence
