// The file-transfer pacer: seeds, growth up to the class ceiling, the video yield, the
// in-flight limit, the budget's credit, back-off and verification, the RTT window and the
// trace line. Time is the caller's: every step gives its own millisecond stamp.
#include "host-core/files/file_pacer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kv::media {
namespace file_pacer_test {

constexpr uint32_t kChunk = 64'000;
constexpr uint32_t kCellChunk = 16'000;

// A pacer on `cls` at `rate` that sent `chunks` chunks at t=0 and has them all acknowledged
// at t=1000 in one ack: one RTT sample of 1,000 ms, so one period of 1,000 ms.
FileTransferPacer after_one_period(RateClass cls, uint32_t chunk, double rate, bool slow_start, uint32_t chunks) {
  FileTransferPacer p = new_file_transfer_pacer(cls, chunk, 0);
  p.rate_bps = rate;
  p.slow_start = slow_start;
  for (uint32_t i = 0; i < chunks; ++i) on_chunk_sent(p, i, 0);
  on_ack(p, chunks, 1'000);
  return p;
}

// Sends chunk `index` at `sent` and acknowledges it (and all before it) at `acked`.
void round_trip(FileTransferPacer& p, uint32_t index, uint64_t sent, uint64_t acked) {
  on_chunk_sent(p, index, sent);
  on_ack(p, index + 1, acked);
}

std::vector<uint64_t> window_rtts(const FileTransferPacer& p) {
  std::vector<uint64_t> out;
  for (const PacerRttEntry& e : p.rtt_window) out.push_back(e.rtt_ms);
  return out;
}

// A DirectWan pacer at 12,000,000 bit/s whose minimum RTT is 40 ms and which has just
// backed off once at t=300 after two samples of 100 ms.
FileTransferPacer backed_off_once() {
  FileTransferPacer p = new_file_transfer_pacer(RateClass::DirectWan, kChunk, 0);
  p.rate_bps = 12'000'000;
  round_trip(p, 0, 0, 40);
  round_trip(p, 1, 100, 200);
  round_trip(p, 2, 200, 300);
  return p;
}

TEST(FilePacer, Table) {
  struct Seed {
    RateClass cls;
    bool paced;
    double start, floor, ceiling, growth, additive;
  } seeds[] = {
      {RateClass::Lan, false, 0, 0, 8'000'000, 1.25, 0.05},
      {RateClass::DirectWan, true, 8'000'000, 8'000'000, 16'000'000, 1.25, 0.05},
      {RateClass::WifiRelay, true, 8'000'000, 8'000'000, 16'000'000, 1.25, 0.05},
      {RateClass::CellularRelay, true, 1'500'000, 1'500'000, 3'000'000, 1.1, 0.025},
  };
  for (const Seed& s : seeds) {
    SCOPED_TRACE(static_cast<int>(s.cls));
    const FileTransferPacer p = new_file_transfer_pacer(s.cls, 1234, 77);
    EXPECT_EQ(p.adaptive, s.paced);
    EXPECT_EQ(p.rate_bps.has_value(), s.paced);
    EXPECT_EQ(p.floor_bps.has_value(), s.paced);
    if (s.paced) {
      EXPECT_EQ(*p.rate_bps, s.start);
      EXPECT_EQ(*p.floor_bps, s.floor);
    }
    EXPECT_EQ(p.ceiling_bps, s.ceiling);
    EXPECT_EQ(p.growth_factor, s.growth);
    EXPECT_EQ(p.additive_fraction, s.additive);
    EXPECT_EQ(p.credit_bytes, 1234);
    EXPECT_EQ(p.last_budget_ms, 77u);
    EXPECT_TRUE(p.slow_start);
  }

  struct Row {
    std::string what;
    double got;
    double want;
  };
  std::vector<Row> rows;
  const auto grown = [](RateClass cls, uint32_t chunk, double rate, bool slow, uint32_t chunks) {
    return after_one_period(cls, chunk, rate, slow, chunks);
  };

  // 20 chunks of 64,000 bytes in 1,000 ms deliver 10,240,000 bit/s.
  FileTransferPacer g = grown(RateClass::DirectWan, kChunk, 8e6, true, 20);
  rows.push_back({"slow start 8M -> x1.25", *g.rate_bps, 10'000'000});
  rows.push_back({"slow start counts a grow", static_cast<double>(g.grows), 1});
  g = grown(RateClass::DirectWan, kChunk, 8e6, false, 20);
  rows.push_back({"additive 8M -> +5%", *g.rate_bps, 8'400'000});
  g = grown(RateClass::DirectWan, kChunk, 8e6, true, 12);  // 6,144,000 < 0.8 x rate
  rows.push_back({"delivered below 80% holds", *g.rate_bps, 8'000'000});
  g = grown(RateClass::DirectWan, kChunk, 8e6, true, 13);  // 6,656,000 >= 0.8 x rate
  rows.push_back({"delivered above 80% grows", *g.rate_bps, 10'000'000});
  g = grown(RateClass::CellularRelay, kCellChunk, 1.5e6, true, 20);
  rows.push_back({"cellular slow start x1.1", *g.rate_bps, 1'650'000});
  g = grown(RateClass::CellularRelay, kCellChunk, 1.5e6, false, 20);
  rows.push_back({"cellular additive step at least 50,000", *g.rate_bps, 1'550'000});
  // Growth stops at the class's ceiling.
  g = grown(RateClass::DirectWan, kChunk, 15e6, true, 24);
  rows.push_back({"DirectWan growth capped at 16M", *g.rate_bps, 16'000'000});
  g = grown(RateClass::WifiRelay, kChunk, 15.9e6, false, 30);
  rows.push_back({"WifiRelay additive growth capped at 16M", *g.rate_bps, 16'000'000});
  g = grown(RateClass::DirectWan, kChunk, 16e6, true, 40);
  rows.push_back({"at the ceiling: no growth", *g.rate_bps, 16'000'000});
  rows.push_back({"at the ceiling: no grow counted", static_cast<double>(g.grows), 0});
  g = grown(RateClass::CellularRelay, kCellChunk, 2.9e6, true, 40);
  rows.push_back({"cellular growth capped at 3M", *g.rate_bps, 3'000'000});

  // In-flight limit: minimum RTT 40 ms, deviation 0, 8 Mbit/s, 64,000-byte chunks.
  FileTransferPacer w = new_file_transfer_pacer(RateClass::DirectWan, kChunk, 0);
  round_trip(w, 0, 0, 40);
  rows.push_back({"window r=16", static_cast<double>(window_limit(w, 16).limit), 4});
  rows.push_back({"window covers min RTT + margin", window_limit(w, 16).covers_ms, 70});
  rows.push_back({"window r=4", static_cast<double>(window_limit(w, 4).limit), 4});
  w.rate_bps = 100e6;  // n = ceil(0.07 x 12.5e6 / 64,000 x 1.25) + 2 = 20
  rows.push_back({"window r=16 fast path", static_cast<double>(window_limit(w, 16).limit), 16});
  rows.push_back({"window r=100 fast path", static_cast<double>(window_limit(w, 100).limit), 20});
  rows.push_back({"window r=4 fast path", static_cast<double>(window_limit(w, 4).limit), 4});
  rows.push_back({"window r=0", static_cast<double>(window_limit(w, 0).limit), 1});
  const FileTransferPacer fresh = new_file_transfer_pacer(RateClass::DirectWan, kChunk, 0);
  rows.push_back({"window without samples", static_cast<double>(window_limit(fresh, 16).limit), 4});
  rows.push_back({"window without samples covers 0", window_limit(fresh, 16).covers_ms, 0});

  // The video takes the rise off the file rate, not below the floor.
  FileTransferPacer v = new_file_transfer_pacer(RateClass::DirectWan, kChunk, 0);
  v.rate_bps = 12e6;
  observe_video_rate(v, true, 1e6);  // first known: min(rate, ceiling - video)
  rows.push_back({"first video rate leaves room", *v.rate_bps, 12'000'000});
  observe_video_rate(v, true, 3e6);
  rows.push_back({"video rise 1M -> 3M", *v.rate_bps, 10'000'000});
  rows.push_back({"video rise counts a yield", static_cast<double>(v.yields), 1});
  v.rate_bps = 9e6;
  observe_video_rate(v, true, 5e6);
  rows.push_back({"video rise floored", *v.rate_bps, 8'000'000});
  rows.push_back({"above the floor before: yield", static_cast<double>(v.yields), 2});
  observe_video_rate(v, true, 7e6);
  rows.push_back({"at the floor: no yield", static_cast<double>(v.yields), 2});
  FileTransferPacer v2 = new_file_transfer_pacer(RateClass::DirectWan, kChunk, 0);
  v2.rate_bps = 12e6;
  observe_video_rate(v2, true, 6e6);
  rows.push_back({"first video rate: ceiling - video", *v2.rate_bps, 10'000'000});
  observe_video_rate(v2, true, 1e6);
  rows.push_back({"falling video never raises", *v2.rate_bps, 10'000'000});

  // Credit cap at 8 Mbit/s with 64,000-byte chunks: 0.02 x 1,000,000 + 64,000.
  FileTransferPacer c = new_file_transfer_pacer(RateClass::DirectWan, kChunk, 0);
  c.credit_bytes = 0;
  rows.push_back({"budget 100 ms after credit 0", static_cast<double>(send_budget(c, 100, 0)), 1});
  rows.push_back({"credit left", c.credit_bytes, 20'000});
  c.credit_bytes = 0;
  send_budget(c, 60'100, 64'000);
  rows.push_back({"credit cap", c.credit_bytes, 84'000});

  // Lan: unpaced, four chunks whenever the backlog is below one chunk.
  FileTransferPacer lan = new_file_transfer_pacer(RateClass::Lan, kChunk, 0);
  rows.push_back({"Lan budget backlog 0", static_cast<double>(send_budget(lan, 5, 0)), 4});
  rows.push_back({"Lan budget backlog 63,999", static_cast<double>(send_budget(lan, 6, 63'999)), 4});
  rows.push_back({"Lan budget backlog 64,000", static_cast<double>(send_budget(lan, 7, 64'000)), 0});

  for (const Row& r : rows) EXPECT_DOUBLE_EQ(r.got, r.want) << r.what;
}

TEST(FilePacer, BackoffVerificationAndRebase) {
  FileTransferPacer p = backed_off_once();
  // The second sample above 40 + 30 ms cut the rate to 80 % and started verifying.
  EXPECT_DOUBLE_EQ(*p.rate_bps, 9'600'000);
  EXPECT_EQ(p.backoffs, 1u);
  EXPECT_FALSE(p.slow_start);
  EXPECT_TRUE(p.verification.verifying);
  EXPECT_EQ(p.verification.start_ms, 300u);
  EXPECT_EQ(p.verification.baseline_rtt_ms, 100u);
  EXPECT_EQ(p.verification.backoff_count, 0u);
  EXPECT_EQ(p.queued_streak, 2u);

  // Under three periods (150 ms) since the check: nothing but a new period.
  round_trip(p, 3, 300, 400);
  EXPECT_DOUBLE_EQ(*p.rate_bps, 9'600'000);
  EXPECT_EQ(p.backoffs, 1u);
  EXPECT_EQ(p.period_start_ms, 400u);

  // Three periods on, the RTT has not fallen: a counted back-off, not below the floor.
  round_trip(p, 4, 400, 500);
  EXPECT_DOUBLE_EQ(*p.rate_bps, 8'000'000);
  EXPECT_EQ(p.backoffs, 2u);
  EXPECT_TRUE(p.verification.verifying);
  EXPECT_EQ(p.verification.start_ms, 300u);
  EXPECT_EQ(p.verification.last_check_ms, 500u);
  EXPECT_EQ(p.verification.backoff_count, 1u);

  // The RTT stayed at 100 ms for the whole probe wait (150 ms since 300): the window is
  // re-based there and verification ends without a further back-off.
  round_trip(p, 5, 550, 650);
  EXPECT_FALSE(p.verification.verifying);
  EXPECT_EQ(p.backoffs, 2u);
  EXPECT_EQ(window_rtts(p), std::vector<uint64_t>{100});
  EXPECT_EQ(p.queued_streak, 0u);
  // 110 ms is within the new normal's threshold: no queue.
  round_trip(p, 6, 650, 760);
  EXPECT_EQ(p.queued_streak, 0u);
  EXPECT_EQ(p.backoffs, 2u);
}

TEST(FilePacer, VerificationEndsWhenTheRttFalls) {
  FileTransferPacer p = backed_off_once();
  round_trip(p, 3, 300, 370);  // 70 ms: exactly 40 + 30 still counts as no queue
  EXPECT_FALSE(p.verification.verifying);
  EXPECT_EQ(p.queued_streak, 0u);
  EXPECT_DOUBLE_EQ(*p.rate_bps, 9'600'000);
  EXPECT_EQ(window_rtts(p), (std::vector<uint64_t>{40, 70}));
}

TEST(FilePacer, VerificationOutcomes) {
  // A sample well above the verification's baseline a period after the check backs off
  // again without counting, and takes that sample as the new baseline.
  FileTransferPacer p = backed_off_once();
  round_trip(p, 3, 300, 500);  // 200 ms
  EXPECT_EQ(p.backoffs, 2u);
  EXPECT_DOUBLE_EQ(*p.rate_bps, 8'000'000);
  EXPECT_EQ(p.verification.backoff_count, 0u);
  EXPECT_EQ(p.verification.baseline_rtt_ms, 200u);
  EXPECT_EQ(p.verification.start_ms, 300u);

  // Excess over the minimum above 100 ms at the check: another uncounted back-off.
  FileTransferPacer high = p;
  round_trip(high, 4, 500, 700);
  EXPECT_EQ(high.backoffs, 3u);
  EXPECT_EQ(high.verification.backoff_count, 0u);
  EXPECT_EQ(high.verification.last_check_ms, 700u);
  EXPECT_TRUE(high.verification.verifying);

  // The RTT fell a good way from the baseline: keep verifying from the lower baseline,
  // with no back-off.
  FileTransferPacer fell = p;
  round_trip(fell, 4, 600, 720);  // 120 ms
  EXPECT_EQ(fell.backoffs, 2u);
  EXPECT_TRUE(fell.verification.verifying);
  EXPECT_EQ(fell.verification.baseline_rtt_ms, 120u);
  EXPECT_EQ(fell.verification.last_check_ms, 720u);
  EXPECT_EQ(fell.verification.backoff_count, 0u);
}

TEST(FilePacer, CellularNeverBelowItsFloor) {
  FileTransferPacer p = new_file_transfer_pacer(RateClass::CellularRelay, kCellChunk, 0);
  p.rate_bps = 2'900'000;
  // A queue that keeps growing: each round trip 20 ms longer than the one before.
  uint64_t now = 0;
  for (uint32_t i = 0; i < 200; ++i) {
    const uint64_t acked = now + 40 + 20ull * i;
    round_trip(p, i, now, acked);
    now = acked;
    ASSERT_GE(*p.rate_bps, 1'500'000) << i;
  }
  EXPECT_GE(p.backoffs, 5u);
  EXPECT_DOUBLE_EQ(*p.rate_bps, 1'500'000);
}

TEST(FilePacer, CreditWaitsForTheBacklog) {
  FileTransferPacer p = new_file_transfer_pacer(RateClass::DirectWan, kChunk, 0);
  p.credit_bytes = 0;
  EXPECT_EQ(send_budget(p, 100, 64'000), 0u);  // a chunk still queued: nothing now
  EXPECT_DOUBLE_EQ(p.credit_bytes, 84'000);    // topped up, not spent
  EXPECT_EQ(send_budget(p, 100, 63'999), 1u);
  EXPECT_DOUBLE_EQ(p.credit_bytes, 20'000);
  // The clock going back adds nothing.
  EXPECT_EQ(send_budget(p, 50, 0), 0u);
  EXPECT_DOUBLE_EQ(p.credit_bytes, 20'000);
  // A long idle spell still gives no more than the cap.
  EXPECT_EQ(send_budget(p, 3'600'000, 0), 1u);
  EXPECT_DOUBLE_EQ(p.credit_bytes, 20'000);
  // Cellular: 0.02 x 187,500 + 16,000.
  FileTransferPacer cell = new_file_transfer_pacer(RateClass::CellularRelay, kCellChunk, 0);
  EXPECT_EQ(send_budget(cell, 10'000, 0), 1u);
  EXPECT_DOUBLE_EQ(cell.credit_bytes, 3'750);
}

TEST(FilePacer, RttWindowKeepsRisingMinimaForTenSeconds) {
  FileTransferPacer p = new_file_transfer_pacer(RateClass::DirectWan, kChunk, 0);
  round_trip(p, 0, 0, 50);
  round_trip(p, 1, 100, 180);
  round_trip(p, 2, 200, 260);
  EXPECT_EQ(window_rtts(p), (std::vector<uint64_t>{50, 60}));
  round_trip(p, 3, 300, 340);
  EXPECT_EQ(window_rtts(p), std::vector<uint64_t>{40});
  EXPECT_EQ(*p.rtt_ms, 40u);
  // Exactly 10,000 ms old stays; older leaves.
  round_trip(p, 4, 10'270, 10'340);
  EXPECT_EQ(window_rtts(p), (std::vector<uint64_t>{40, 70}));
  round_trip(p, 5, 10'271, 10'341);
  EXPECT_EQ(window_rtts(p), std::vector<uint64_t>{70});  // 70 replaced, and 40 is now too old
  round_trip(p, 6, 10'300, 10'390);
  EXPECT_EQ(window_rtts(p), (std::vector<uint64_t>{70, 90}));
  // A zero-time trip counts as 1 ms.
  round_trip(p, 7, 10'400, 10'400);
  EXPECT_EQ(window_rtts(p), std::vector<uint64_t>{1});
}

TEST(FilePacer, SamplesOnlyFromTheNewestFirstSentChunk) {
  FileTransferPacer p = new_file_transfer_pacer(RateClass::DirectWan, kChunk, 0);
  on_chunk_sent(p, 3, 0);
  on_chunk_sent(p, 4, 50);
  on_chunk_sent(p, 5, 60);
  on_ack(p, 5, 150);  // covers 3 and 4: the trip of 4
  EXPECT_EQ(p.rtt_ms, 100u);
  ASSERT_EQ(p.send_records.size(), 1u);
  EXPECT_EQ(p.send_records.front().index, 5u);

  // The newest covered chunk was sent twice: no sample, though the chunks still count.
  on_chunk_sent(p, 6, 200);
  on_chunk_sent(p, 5, 210);
  const uint32_t acks = p.acks_this_period;
  const uint32_t chunks = p.chunks_acked_this_period;
  on_ack(p, 6, 240);  // within the period (100 ms) begun at 150: no evaluation resets the counts
  EXPECT_EQ(p.rtt_ms, 100u);
  EXPECT_EQ(p.acks_this_period, acks);
  EXPECT_EQ(p.chunks_acked_this_period, chunks + 1);
  // An ack that covers nothing new changes no count.
  on_ack(p, 4, 245);
  EXPECT_EQ(p.highest_cumulative, 6u);
  EXPECT_EQ(p.chunks_acked_this_period, chunks + 1);

  // At most 64 records: the oldest gives way, and its ack then has nothing to time.
  FileTransferPacer q = new_file_transfer_pacer(RateClass::DirectWan, kChunk, 0);
  for (uint32_t i = 0; i < 65; ++i) on_chunk_sent(q, i, i);
  EXPECT_EQ(q.send_records.size(), kPacerMaxSendRecords);
  EXPECT_EQ(q.send_records.front().index, 1u);
  on_ack(q, 1, 500);
  EXPECT_FALSE(q.rtt_ms.has_value());
  on_ack(q, 2, 500);
  EXPECT_EQ(q.rtt_ms, 499u);
}

TEST(FilePacer, TraceLine) {
  FileTransferPacer p = new_file_transfer_pacer(RateClass::DirectWan, kChunk, 0);
  PacerTraceState st;
  EXPECT_EQ(pacer_trace_line(st, 1'000, true, RateClass::DirectWan, p, 4, 0),
            "[KL-FS-PACER] dir=pull class=DirectWan rate_bps=8000000 floor_bps=8000000 window=4 inflight=0 "
            "rtt_ms=- rtt_min_ms=- thr_ms=30 queued=false verifying=false decision=floor grows=0 backoffs=0 "
            "yields=0 video_bps=-");
  EXPECT_EQ(pacer_trace_line(st, 1'999, true, RateClass::DirectWan, p, 4, 0), std::nullopt);
  EXPECT_TRUE(pacer_trace_line(st, 2'000, true, RateClass::DirectWan, p, 4, 0).has_value());

  // A back-off, then a later line that has seen nothing new.
  FileTransferPacer b = backed_off_once();
  observe_video_rate(b, true, 1'234'567.5);
  PacerTraceState bs;
  EXPECT_EQ(pacer_trace_line(bs, 300, false, RateClass::WifiRelay, b, 4, 3),
            "[KL-FS-PACER] dir=push class=WifiRelay rate_bps=9600000 floor_bps=8000000 window=4 inflight=3 "
            "rtt_ms=100 rtt_min_ms=40 thr_ms=30 queued=true verifying=true decision=backoff grows=0 backoffs=1 "
            "yields=0 video_bps=1234568");
  EXPECT_EQ(pacer_trace_line(bs, 1'299, false, RateClass::WifiRelay, b, 4, 3), std::nullopt);
  EXPECT_NE(pacer_trace_line(bs, 1'300, false, RateClass::WifiRelay, b, 4, 3)->find(" decision=hold "),
            std::string::npos);
  // The back-off that reaches the floor shows "floor".
  round_trip(b, 3, 300, 400);
  round_trip(b, 4, 400, 500);
  ASSERT_DOUBLE_EQ(*b.rate_bps, 8'000'000);
  EXPECT_NE(
      pacer_trace_line(bs, 3'300, true, RateClass::DirectWan, b, 4, 0)->find(" decision=floor grows=0 backoffs=2 "),
      std::string::npos);

  // A yield, and a growth whose rate the video then pressed back to the floor: "grow".
  FileTransferPacer y = new_file_transfer_pacer(RateClass::DirectWan, kChunk, 0);
  y.rate_bps = 12e6;
  observe_video_rate(y, true, 0);
  observe_video_rate(y, true, 1e6);
  PacerTraceState ys;
  EXPECT_NE(pacer_trace_line(ys, 0, true, RateClass::DirectWan, y, 4, 0)->find(" decision=yield "), std::string::npos);
  FileTransferPacer gr = after_one_period(RateClass::DirectWan, kChunk, 8e6, true, 20);
  observe_video_rate(gr, true, 12e6);
  ASSERT_DOUBLE_EQ(*gr.rate_bps, 8'000'000);
  PacerTraceState gs;
  EXPECT_NE(pacer_trace_line(gs, 0, true, RateClass::DirectWan, gr, 4, 0)->find(" decision=grow grows=1 "),
            std::string::npos);

  // Lan is never traced.
  const FileTransferPacer lan = new_file_transfer_pacer(RateClass::Lan, kChunk, 0);
  PacerTraceState ls;
  EXPECT_EQ(pacer_trace_line(ls, 5'000, true, RateClass::Lan, lan, 4, 0), std::nullopt);
}

}  // namespace file_pacer_test
}  // namespace kv::media
