// The file-transfer pacer: how fast one outbound file transfer may send while it shares
// the session's path with the live video.
//
// It keeps a sending rate (bit/s) that never drops below the class's floor and never grows
// above the class's ceiling, grows it while the path delivers what is sent, cuts it when
// the round-trip time shows a queue building behind the file, gives way to the video as
// the video's send rate rises, hands out a per-tick chunk budget from a byte credit, limits
// the chunks in flight, and renders a one-line trace of its state.
//
// How the file service uses it, all on one thread:
//   - `new_file_transfer_pacer` when a pull starts and again when the session's transport
//     class changes (counters, RTT history and verification start over), followed at once
//     by `observe_video_rate`;
//   - every tick: `observe_video_rate`, `send_budget`, then `pacer_trace_line`;
//   - `window_limit` and `on_chunk_sent` for every chunk sent;
//   - `on_ack` for every ack of the transfer, before the blob engine handles it.
//
// Plain state: no thread, lock, timer or clock of its own. Every time is milliseconds of
// the monotonic clock given by the caller (a time earlier than a stored one counts as no
// time passed). Counters saturate instead of wrapping. Lan is unpaced: no rate, no floor,
// and the budget only follows the transport backlog.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/rate_class.hpp"

namespace kv::media {

// What a pacer starts with on a class.
struct PacerSeed {
  bool paced = false;            // rate, floor and the adaptive rules present
  double start_bps = 0;          // paced classes only
  double floor_bps = 0;          // paced classes only
  double ceiling_bps = 0;        // rate shared by file and video on this class
  double growth_factor = 1;      // multiplier per growth step in slow start
  double additive_fraction = 0;  // growth step after slow start, as a fraction of the rate
};

// The seeds of a class. A value outside the four classes is a programming error and aborts.
const PacerSeed& pacer_seed_table(RateClass rate_class);

// A verification runs from a back-off until an RTT sample falls back under the threshold,
// the path proves stable at a higher RTT (the RTT window is re-based), or further back-offs.
struct PacerVerification {
  bool verifying = false;
  uint64_t start_ms = 0;
  uint64_t last_check_ms = 0;
  uint64_t baseline_rtt_ms = 0;
  uint64_t lowest_rtt_ms = 0;  // lowest RTT seen while verifying
  uint32_t backoff_count = 0;
};

struct PacerSendRecord {
  uint64_t sent_ms = 0;
  uint32_t index = 0;
  bool resent = false;
};

struct PacerRttEntry {
  uint64_t at_ms = 0;
  uint64_t rtt_ms = 0;
};

// At most this many send records are kept; the oldest gives way.
inline constexpr size_t kPacerMaxSendRecords = 64;
// RTT samples older than this leave the window.
inline constexpr uint64_t kPacerRttWindowMs = 10'000;

struct FileTransferPacer {
  std::optional<double> rate_bps;   // absent on an unpaced class
  std::optional<double> floor_bps;  // present exactly when the rate is
  PacerVerification verification;
  std::optional<double> video_bps;  // last valid video send rate given
  std::optional<uint64_t> rtt_ms;   // last RTT sample
  std::deque<PacerSendRecord> send_records;
  // Strictly increasing RTT from front to back; the front is the minimum RTT.
  std::deque<PacerRttEntry> rtt_window;
  double rtt_deviation_ms = 0;  // smoothed change between consecutive samples
  uint32_t queued_streak = 0;   // consecutive samples above the threshold
  uint32_t acks_this_period = 0;
  uint32_t highest_cumulative = 0;  // largest acknowledged-through count seen
  std::optional<uint64_t> period_start_ms;
  double credit_bytes = 0;
  uint64_t last_budget_ms = 0;
  double ceiling_bps = 0;
  double growth_factor = 1;
  double additive_fraction = 0;
  uint32_t chunk_bytes = 0;
  uint32_t chunks_acked_this_period = 0;
  uint32_t grows = 0;
  uint32_t backoffs = 0;
  uint32_t yields = 0;
  bool adaptive = false;
  bool slow_start = true;
};

// The in-flight limit and the time (ms) it covers: the minimum RTT plus the margin, 0
// without RTT samples.
struct PacerWindow {
  uint16_t limit = 0;
  double covers_ms = 0;
};

// Kept by the caller per transfer: when the last trace line went out and the counters it
// showed.
struct PacerTraceState {
  std::optional<uint64_t> last_line_ms;
  uint32_t grows = 0;
  uint32_t backoffs = 0;
  uint32_t yields = 0;
};

FileTransferPacer new_file_transfer_pacer(RateClass rate_class, uint32_t chunk_bytes, uint64_t now_ms);

// The margin above the minimum RTT before a sample counts as queued: three RTT deviations,
// rounded, within 30..100 ms.
uint64_t pacer_margin_ms(const FileTransferPacer& pacer);

// A new video send rate. Counts only when `has_rate` and the value is finite and not
// negative; a rise takes as much off the file rate (never below the floor).
void observe_video_rate(FileTransferPacer& pacer, bool has_rate, double video_bps);

// The in-flight limit for a requested limit: never above the request nor above 4 unless
// the request is, at least 1.
PacerWindow window_limit(const FileTransferPacer& pacer, uint16_t requested);

// The chunks that may be sent now, with `backlog_bytes` waiting in the transport.
uint32_t send_budget(FileTransferPacer& pacer, uint64_t now_ms, uint64_t backlog_bytes);

void on_chunk_sent(FileTransferPacer& pacer, uint32_t chunk_index, uint64_t now_ms);

// An ack: every chunk index below `acked_through` has arrived.
void on_ack(FileTransferPacer& pacer, uint32_t acked_through, uint64_t now_ms);

// The trace line, at most one per 1,000 ms and only on a paced class; starts
// "[KL-FS-PACER] dir=".
std::optional<std::string> pacer_trace_line(PacerTraceState& state, uint64_t now_ms, bool pull, RateClass rate_class,
                                            const FileTransferPacer& pacer, uint16_t requested, uint32_t in_flight);

}  // namespace kv::media
