/*
 * Runs the evidence recorder over a test folder and a hand-moved clock, and checks what it keeps
 * of a session in memory and on disk. The fixture builds a new recorder for each test; a test
 * typically begins a session, feeds it events, rows and counters, then takes a snapshot of the
 * open record or reads its file back. The recorder writes in the background, so a test waits for
 * the queued store work before it looks at a file or at the count of bytes written. Two tests
 * stand apart: one asks why a series is missing from a record, the other has Python unpack the
 * gzip output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "host-runtime/evidence/gzip.hpp"
#include "host-runtime/evidence/helpers.hpp"
#include "host-runtime/evidence/recorder.hpp"
#include "host-runtime/evidence/session_record.hpp"
#include "platform/base/clock.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/processthreads.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::evidence {
namespace evidence_recorder_test {

namespace fs = std::filesystem;

// The folder as the recorder is told it. record_path() spells the same folder as it lies under
// root_, so the two must change together.
const std::string kStoreDir = "C:\\ProgramData\\Kelvara\\agent\\evidence\\host";

// The fixture has the name of the class it tests. Inside this namespace the plain name means the
// fixture, which is why the recorder itself is written evidence::EvidenceRecorder.
class EvidenceRecorder : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The clock is installed before the recorder is built, so times the recorder takes from the
    // process clock come from clock_ from the start.
    set_process_clock(&clock_);
    recorder_ = std::make_shared<evidence::EvidenceRecorder>(kStoreDir);
  }
  // Undoes the setup in reverse: the recorder goes while its clock and folder still exist, and the
  // process clock is unset before clock_ is destroyed with the fixture.
  void TearDown() override {
    recorder_.reset();  // finishes its disk work first
    set_process_clock(nullptr);
    MachineTest::TearDown();
  }

  fs::path record_path(const std::string& sid) const {
    return root_ / "drive_c/ProgramData/Kelvara/agent/evidence/host" / session_record_file_name(sid);
  }

  // The stored record of a session as read back from its file, once the disk work queued
  // so far is done.
  std::optional<SessionRecord> stored(const std::string& sid) const {
    recorder_->wait_for_store_work();
    // Matches on the id inside each record, not on the file name, and gives nullopt if no readable
    // record has that id.
    for (auto& r : read_stored_session_records(kStoreDir))
      if (r.session_id == sid) return r;
    return std::nullopt;
  }

  // One metric row with a capture-skip counter reading, a second after the previous one.
  void row(std::optional<uint64_t> skips = std::nullopt) {
    // A whole second between rows stays below the recorder's row rate limit, so every call adds
    // its row. Tests that count rows depend on this.
    clock_.advance(std::chrono::seconds(1));
    WindowMeasurements m;
    m.window_s = 1.0;
    m.target_fps = 30;
    m.target_bitrate_bps = 4'000'000;
    m.capture_skips = skips;
    // Left unset, the cap is stored as the largest int64, which jq would not print back digit for
    // digit, and the byte comparison of the stored file would fail.
    m.encoder_pps_cap = 8'000'000;  // jq reads integers past 2^53 as doubles
    recorder_->record_encoder_facts(m, 0);
  }

  ManualClock clock_;
  std::shared_ptr<evidence::EvidenceRecorder> recorder_;
};

// A relay session from start to end leaves one compact record whose events come in their
// order: session_start, the start class event, a busy turn, a reclassification, session_end.
TEST_F(EvidenceRecorder, StoredRecordHoldsTheSessionInOrder) {
  recorder_->begin_session_record("sess-1", std::string_view("viewer-9"), "relay");
  // Rates go in as bits per second and are stored in kbps, so 600'000 reads back as r_min_kbps
  // 600.
  recorder_->record_link_class_event("session-start", "wifi", "ios", "WifiRelay", "viewer-reported", 600'000,
                                     16'000'000, std::nullopt);
  recorder_->record_host_busy_event(true, 2, 3'100, 950, 40);
  row();
  // The last argument, 2'500 bits per second, is 2.5 kbps and is stored as r_hat_kbps 3.
  recorder_->record_link_class_event("class-change", "cellular", "ios", "CellularRelay", "viewer-reported", 600'000,
                                     3'000'000, 2'500.0);
  row();
  recorder_->record_input_release_facts({1, 0, 1, 0});
  InputCounters counters;
  counters.keys = 12;
  recorder_->record_input_counters(counters, InputSessionFacts{});
  recorder_->record_session_end_and_flush("sess-1", false);

  // The record stops being the open one as soon as the end is recorded; only its file may still be
  // pending, hence the wait on the next line.
  EXPECT_FALSE(recorder_->snapshot_open_session_record());
  recorder_->wait_for_store_work();
  const fs::path file = record_path("sess-1");
  ASSERT_TRUE(fs::exists(file));
  // Written compactly, in its own order: jq's compact form is the file itself.
  auto same = test::run_command("jq -c . '" + file.string() + "' | tr -d '\\n' | cmp - '" + file.string() + "'");
  // The status is that of cmp, the last command in the pipe. If jq fails, cmp gets no input and
  // still reports a difference, so a broken file cannot pass.
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  auto jq = test::run_command(
      "jq -r '([.events[].type] | join(\",\")), (.events[1].fields.event + \" \" + "
      "(.events[1].fields.r_min_kbps|tostring)), (.events[3].fields.r_hat_kbps|tostring), (.rows|length), "
      ".facts.transport, .facts.class, .end_reason, .events[4].fields.end_reason, .peer_device_id, .facts.in_keys, "
      ".facts.in_release_keys_down' '" +
      file.string() + "'");
  // The name given at the beginning is not stored as it came: "relay" becomes "relay-ws". The
  // class fact holds the class of the latest class event, CellularRelay, not that of the first.
  EXPECT_EQ(jq.out,
            "session_start,class,host_busy,class,session_end\nsession-start 600\n3\n2\nrelay-ws\nCellularRelay\n"
            "session_end\nsession_end\nviewer-9\n12\n1\n")
      << jq.err;
}

// Rates are rounded to the nearest kbps with halves going up: 2'500 gives 3 and 1'499 gives 1.
// Negative zero counts as 0, while a negative, infinite or NaN rate leaves its key out. 5e15 bits
// per second would be 5e12 kbps and is held at 4'294'967'295, the largest uint32.
TEST_F(EvidenceRecorder, ClassEventRates) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double bps;
    // Empty means that the key must be absent, not that it holds zero.
    std::optional<int64_t> kbps;
  };
  const Case cases[] = {{500'000, 500}, {2'500, 3}, {1'499, 1}, {-0.0, 0}, {-1, std::nullopt},
                        {inf, std::nullopt}, {std::nan(""), std::nullopt}, {5e15, 4'294'967'295}};
  recorder_->begin_session_record("rates", std::nullopt, "lan");
  for (const Case& c : cases) {
    // The same value goes into all three rates, so each case checks three conversions at once.
    recorder_->record_link_class_event("class-change", "wifi", "macos", "Lan", "rig-pin", c.bps, c.bps, c.bps);
  }
  // An absent last rate leaves out r_hat_kbps alone. A rate of 1 bit per second is far below half
  // a kbps, yet its key is still written.
  recorder_->record_link_class_event("session-start", "wifi", "macos", "Lan", "rig-pin", 1, 1, std::nullopt);
  auto open = recorder_->snapshot_open_session_record();
  ASSERT_TRUE(open);
  // Two more than the cases: session_start in front and the extra event at the end. The assertion
  // also keeps the index i + 1 below within the list.
  ASSERT_EQ(open->events.size(), std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].bps);
    const EvMap& f = open->events[i + 1].fields;
    for (const char* key : {"r_min_kbps", "r_max_kbps", "r_hat_kbps"}) {
      auto it = f.find(key);
      if (cases[i].kbps) {
        ASSERT_NE(it, f.end()) << key;
        EXPECT_EQ(std::get<int64_t>(it->second), *cases[i].kbps) << key;
      } else {
        EXPECT_EQ(it, f.end()) << key;
      }
    }
  }
  EXPECT_FALSE(open->events.back().fields.contains("r_hat_kbps"));
  EXPECT_TRUE(open->events.back().fields.contains("r_min_kbps"));
}

TEST_F(EvidenceRecorder, BeginningTwiceAndSuperseding) {
  recorder_->begin_session_record("a", std::nullopt, "tailscale");
  // Leaves accounting pending with no row to take it, so the repeated begin has something to
  // clear.
  recorder_->accumulate_window_accounting({AccountingWindow::Producer{1'500}, 10, 0, 0});
  recorder_->begin_session_record("a", std::nullopt, "relay");  // the same session: kept as it is
  auto open = recorder_->snapshot_open_session_record();
  ASSERT_TRUE(open);
  // Only the first session_start is there: beginning the open session again adds no event and does
  // not change the transport, but it does drop the pending accounting.
  EXPECT_EQ(open->events.size(), 1u);
  EXPECT_EQ(std::get<std::string>(open->facts.at("transport")), "tailscale");
  EXPECT_FALSE(recorder_->accounting_for_tests().writer) << "the accounting since the last row is cleared";

  recorder_->begin_session_record("b", std::nullopt, "p2p");  // replaces "a"
  auto a = stored("a");
  ASSERT_TRUE(a);
  // A record pushed out by another session is closed with the reason "unknown" and is not marked
  // superseded; that mark comes only with an explicit end whose flag is true, as for "b" below.
  EXPECT_EQ(a->end_reason, "unknown");
  EXPECT_FALSE(a->superseded);
  EXPECT_EQ(a->events.back().type, "session_start") << "no session_end for a replaced record";

  // An end that names another session leaves the open record alone, even with the superseded flag
  // set.
  recorder_->record_session_end_and_flush("other", true);  // not the open session
  EXPECT_TRUE(recorder_->snapshot_open_session_record());
  recorder_->record_session_end_and_flush("b", true);
  auto b = stored("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->end_reason, "superseded");
  EXPECT_TRUE(b->superseded);
  EXPECT_EQ(std::get<std::string>(b->events.back().fields.at("end_reason")), "superseded");
  EXPECT_EQ(std::get<std::string>(b->facts.at("transport")), "p2p-udp");
  EXPECT_TRUE(recorder_->record_belongs_to(*b, "b"));
  EXPECT_FALSE(recorder_->record_belongs_to(*b, "a"));
}

// Every recording call must be harmless before a session begins: no record is opened, nothing is
// written, and accounting is dropped instead of being held for later.
TEST_F(EvidenceRecorder, NothingIsRecordedWithoutAnOpenRecord) {
  recorder_->record_link_class_event("class-change", "wifi", "ios", "Lan", "rig-pin", 1, 1, 1.0);
  recorder_->record_host_busy_event(true, 1, 1, std::nullopt, std::nullopt);
  recorder_->accumulate_window_accounting({});
  row(5);
  recorder_->record_input_counters({}, {});
  recorder_->record_session_end_and_flush("x", false);
  EXPECT_FALSE(recorder_->snapshot_open_session_record());
  EXPECT_TRUE(recorder_->collect_session_records().empty());
  EXPECT_FALSE(recorder_->accounting_for_tests().writer);
}

TEST_F(EvidenceRecorder, RowsTakeTheAccountingAndTheSkipDelta) {
  recorder_->begin_session_record("rows", std::nullopt, "lan");
  // Capture-skip readings 10, 15, 12, none, 20: deltas 0, 5, 0, absent, 0.
  for (std::optional<uint64_t> c : {std::optional<uint64_t>(10), std::optional<uint64_t>(15),
                                    std::optional<uint64_t>(12), std::optional<uint64_t>(), std::optional<uint64_t>(20)})
    row(c);
  // Accounting: vseq_lo -1, 7, 3 and vseq_hi 9, -1; peak depth 100 then 40; 1,499 bytes.
  AccountingWindow w1{AccountingWindow::Producer{1'000, 1, 0, 0, 0, 0, -1, 9}, 100, 0, 0};
  // A sequence number of -1 stands for none. The row keeps the first real vseq_lo, 7, although 3
  // comes later and is smaller, and the 9 in vseq_hi outlasts the -1 values after it. The peak
  // depth is that of the latest window, 40, not the largest, 100.
  AccountingWindow w2{AccountingWindow::Producer{499, 1, 0, 0, 0, 0, 7, -1}, 40, 0, 0};
  AccountingWindow w3{AccountingWindow::Producer{0, 0, 0, 0, 0, 0, 3, -1}, 40, 0, 0};
  for (const auto& w : {w1, w2, w3}) recorder_->accumulate_window_accounting(w);
  row();
  // 1'500 bytes round up to 2 kB, whereas the 1'000 + 499 bytes of the row before round down to 1.
  recorder_->accumulate_window_accounting({AccountingWindow::Producer{1'500}, 0, 0, 0});
  row();
  row();  // no window accounted since the previous row

  auto open = recorder_->snapshot_open_session_record();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->rows.size(), 8u);
  // The first reading has nothing to compare with and counts 0, and a falling counter, 15 to 12,
  // also counts 0 instead of wrapping. A row without a reading forgets the last one: 20 gives 0,
  // not 8.
  const std::vector<std::optional<uint32_t>> skips = {0, 5, 0, std::nullopt, 0};
  for (size_t i = 0; i < skips.size(); ++i) EXPECT_EQ(open->rows[i].cap_skipped, skips[i]) << i;
  const HostRow& r = open->rows[5];
  EXPECT_EQ(r.vseq_lo, 7);
  EXPECT_EQ(r.vseq_hi, 9);
  EXPECT_EQ(r.depth_peak_b, 40u);
  EXPECT_EQ(r.acct_enc_kb, 1u);
  EXPECT_EQ(open->rows[6].acct_enc_kb, 2u);
  const HostRow& empty = open->rows[7];
  // These tests ask whether a value is present, so a stored zero would fail too: a row with no
  // accounted window must leave the fields empty.
  EXPECT_FALSE(empty.depth_peak_b || empty.written_kb || empty.write_blocked_ms || empty.acct_enc_kb ||
               empty.acct_enc_frames || empty.acct_wire_video_kb || empty.acct_wire_video_msgs ||
               empty.acct_wire_audio_kb || empty.acct_wire_other_kb || empty.vseq_lo || empty.vseq_hi);
  EXPECT_EQ(open->rows[0].target_fps, 30u);
  EXPECT_EQ(open->rows[0].bitrate_kbps, 4'000u);
  EXPECT_EQ(std::get<std::string>(open->facts.at("decode_semantics")), "decoded");
  EXPECT_EQ(std::get<int64_t>(open->facts.at("enc_pps_cap")), 8'000'000);
  // With no cap set, the fact is the largest int64. The second argument selects decode_semantics:
  // 0 gave "decoded" above and 4 gives "unknown".
  WindowMeasurements unlimited;
  recorder_->record_encoder_facts(unlimited, 4);
  open = recorder_->snapshot_open_session_record();
  EXPECT_EQ(std::get<int64_t>(open->facts.at("enc_pps_cap")), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(std::get<std::string>(open->facts.at("decode_semantics")), "unknown");
}

// The open record reaches the disk at install and after every 60th row, not per row.
TEST_F(EvidenceRecorder, SixtiethRowWritesTheRecord) {
  recorder_->begin_session_record("sixty", std::nullopt, "lan");
  ASSERT_TRUE(stored("sixty"));
  for (int i = 1; i <= 59; ++i) row();
  // The file still holds the record as written at the beginning, without rows. The 60th row then
  // writes all 60 at once.
  EXPECT_EQ(stored("sixty")->rows.size(), 0u);
  row();
  EXPECT_EQ(stored("sixty")->rows.size(), 60u);
}

TEST_F(EvidenceRecorder, InputFactsAreIntegers) {
  recorder_->begin_session_record("input", std::nullopt, "lan");
  InputSessionFacts facts;
  facts.screen_recording = true;
  facts.display_known = true;
  facts.display_width = 1920;
  facts.display_height = 1080;
  InputCounters counters;
  // The largest uint64 does not fit the signed type of the facts; it is held at the largest int64,
  // so it cannot turn negative.
  counters.mouse_moves = std::numeric_limits<uint64_t>::max();
  recorder_->record_input_counters(counters, facts);
  auto open = recorder_->snapshot_open_session_record();
  ASSERT_TRUE(open);
  // With no reject counted the fact is the text "none". A fact nobody set is either left out, like
  // in_ax_trusted, or written as 0, like in_view_only_at_end.
  EXPECT_EQ(std::get<std::string>(open->facts.at("in_last_reject")), "none");
  EXPECT_FALSE(open->facts.contains("in_ax_trusted"));
  EXPECT_EQ(std::get<int64_t>(open->facts.at("in_screen_recording")), 1);
  EXPECT_EQ(std::get<int64_t>(open->facts.at("in_disp_w")), 1920);
  EXPECT_EQ(std::get<int64_t>(open->facts.at("in_mouse_moves")), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(std::get<int64_t>(open->facts.at("in_view_only_at_end")), 0);
}

TEST_F(EvidenceRecorder, SeriesMissingReason) {
  auto with_transport = [](std::optional<EvVal> t) {
    SessionRecord r;
    // Without a transport the key is left out altogether, which is a different case from a
    // transport that is not a string.
    if (t) r.facts["transport"] = *t;
    return r;
  };
  struct Case {
    std::optional<EvVal> transport;
    const char* series;
    MissingReason reason;
  };
  // Names starting with "acct_" depend on the transport: lan, p2p and tailscale give
  // NotMeasuredOnPath, while relay-ws, a missing transport or one that is not a string give
  // NotCollected. The bare "acct" lacks the underscore and so misses that rule even on lan. The
  // v_skips, load1_x100, thermal and cap_skipped cases are decided by name.
  const Case cases[] = {
      {EvVal(std::string("lan")), "acct_enc_kb", MissingReason::NotMeasuredOnPath},
      {EvVal(std::string("p2p")), "acct_wire_video_kb", MissingReason::NotMeasuredOnPath},
      {EvVal(std::string("tailscale")), "acct_enc_frames", MissingReason::NotMeasuredOnPath},
      {EvVal(std::string("relay-ws")), "acct_enc_kb", MissingReason::NotCollected},
      {std::nullopt, "acct_enc_kb", MissingReason::NotCollected},
      {EvVal(int64_t(1)), "acct_enc_kb", MissingReason::NotCollected},
      {EvVal(std::string("lan")), "v_skips", MissingReason::NotReported},
      {EvVal(std::string("lan")), "load1_x100", MissingReason::NotMeasuredOnPlatform},
      {std::nullopt, "thermal", MissingReason::NotMeasuredOnPlatform},
      {std::nullopt, "cap_skipped", MissingReason::NotMeasuredOnPlatform},
      {std::nullopt, "acct_", MissingReason::NotCollected},
      {EvVal(std::string("lan")), "acct", MissingReason::NotCollected},
      {std::nullopt, "rss_mb", MissingReason::NotCollected},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(missing_reason_id(series_missing_reason(c.series, with_transport(c.transport))),
              missing_reason_id(c.reason))
        << c.series;
  }
}

// A viewer flooding rate reports (9,747 in 20 s, as an attack did) adds at most two rows a
// second and rewrites its record at most once a minute; a viewer reporting once a second
// keeps every row, and its record is still written as the rows come.
TEST_F(EvidenceRecorder, ReportFloodWritesBounded) {
  // Counts bytes written by the whole process, so only differences between two readings mean
  // anything, and other writes in between would be included.
  auto written = [] {
    win::IO_COUNTERS io{};
    EXPECT_TRUE(win::GetProcessIoCounters(win::GetCurrentProcess(), &io));
    return io.WriteTransferCount;
  };
  auto rows_added = [&] {
    // Rows already evicted are added back, so the cap on kept rows cannot hide any that were
    // recorded.
    auto open = recorder_->snapshot_open_session_record();
    return open ? uint64_t(open->rows.size()) + open->evicted_rows : 0;
  };
  WindowMeasurements m;
  m.window_s = 0.002;
  m.target_fps = 30;
  // Reports about 2 ms apart for `seconds`; the bytes written and the rows added.
  auto flood = [&](int seconds) {
    // Earlier writes must finish before the first reading, or they would be charged to the flood.
    recorder_->wait_for_store_work();
    const uint64_t before = written();
    const uint64_t rows_before = rows_added();
    // 20 s gives 9'747 reports and 150 s gives 73'102. The step below is cut to 2'051
    // microseconds, so the 20 s flood really covers about 19.99 s.
    const int reports = seconds * 9'747 / 20;
    for (int i = 0; i < reports; ++i) {
      clock_.advance(std::chrono::microseconds(seconds * 1'000'000 / reports));
      recorder_->record_encoder_facts(m, 0);
    }
    recorder_->wait_for_store_work();
    return std::pair(written() - before, rows_added() - rows_before);
  };
  // The most rows the limit allows: one per kRowSpacing, taken in milliseconds, plus the initial
  // burst.
  auto max_rows = [](int seconds) { return uint64_t(seconds) * 1000 / kRowSpacing.count() + kRowBurst; };

  // Read before the session begins, so the printed total includes the record's first write;
  // first_bytes leaves it out because flood() waits for that write before it starts counting.
  const uint64_t start = written();
  recorder_->begin_session_record("flood", std::nullopt, "relay");
  const auto [first_bytes, first_rows] = flood(20);
  std::cout << "20 s flood from the session's start: " << first_rows << " rows, " << (written() - start)
            << " bytes written\n";
  ASSERT_LE(first_rows, max_rows(20));
  EXPECT_GE(first_rows, max_rows(20) - 2) << "rows still come at the bounded rate";
  EXPECT_EQ(first_bytes, 0u) << "fewer than 60 rows: the record is not rewritten";

  // Two minutes at one report a second: every row is kept and the record is written.
  for (int i = 0; i < 120; ++i) row();
  EXPECT_EQ(rows_added(), first_rows + 120);
  // Up to 20 rows may be missing from the file, since rows added after the last rewrite are still
  // only in memory.
  EXPECT_GE(stored("flood")->rows.size(), first_rows + 100);

  // A flood of 150 s: 60 rows every 30 s, but a rewrite at most once a minute.
  const auto [second_bytes, second_rows] = flood(150);
  const uint64_t record_bytes = serialize_session_record(*recorder_->snapshot_open_session_record()).size();
  std::cout << "150 s flood later on: " << second_rows << " rows, " << second_bytes << " bytes written (record "
            << record_bytes << " bytes)\n";
  EXPECT_LE(second_rows, max_rows(150));
  // 150 s has room for three rewrites a minute apart, and the record grows throughout, so its
  // final size bounds each of them. The lower bound is half a record because an early rewrite is
  // smaller than the final one.
  EXPECT_LE(second_bytes, 3 * record_bytes);
  EXPECT_GE(second_bytes, record_bytes / 2) << "the record is still written while the flood goes on";
}

// The gzip form: a fixed header, and a stream that an independent reader takes back.
TEST_F(EvidenceRecorder, GzipForm) {
  const fs::path dir = root_ / "gz";
  fs::create_directories(dir);
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "{\"row\":" + std::to_string(i) + "}";
  for (const std::string& input : {std::string(), std::string("kl"), big}) {
    const std::string gz = gzip_bytes(input);
    // Even empty input gives 18 bytes or more: a gzip member has a 10-byte header and an 8-byte
    // trailer.
    ASSERT_GE(gz.size(), 18u);
    // The length 10 is passed explicitly because the header contains zero bytes, at which a plain
    // C string would end.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
    EXPECT_EQ(gzip_length(input), gz.size());
    test::write_host_file(dir / "in.gz", gz);
    auto out = test::run_command("/usr/bin/python3 -c 'import gzip,sys; sys.stdout.write(gzip.open(sys.argv[1]).read().decode())' '" +
                                 (dir / "in.gz").string() + "'");
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, input);
  }
  // The input is highly repetitive, so this fails if the data is merely wrapped without being
  // compressed.
  EXPECT_LT(gzip_bytes(big).size(), big.size() / 4);
}


// The capture-skip counter's last reading belongs to its session: the first row of the next
// session counts no skips from the previous session's reading.
TEST_F(EvidenceRecorder, CaptureSkipReadingIsForgottenBetweenSessions) {
  recorder_->begin_session_record("sess-a", std::string_view("viewer-1"), "relay");
  row(10);
  row(15);
  recorder_->record_session_end_and_flush("sess-a", false);
  recorder_->begin_session_record("sess-b", std::string_view("viewer-1"), "relay");
  // Measured against the earlier session's 15 this row would count 25 skips; it must count 0. The
  // next reading, 43, is compared with 40 and gives 3.
  row(40);
  row(43);
  auto open = recorder_->snapshot_open_session_record();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->rows.size(), 2u);
  EXPECT_EQ(open->rows[0].cap_skipped, std::optional<uint32_t>(0)) << "counted from the earlier session's reading";
  EXPECT_EQ(open->rows[1].cap_skipped, std::optional<uint32_t>(3));
}

}  // namespace evidence_recorder_test
}  // namespace kv::evidence
