#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "host-runtime/evidence/bundle.hpp"
#include "host-runtime/evidence/evidence_store.hpp"
#include "host-runtime/evidence/helpers.hpp"
#include "host-runtime/evidence/recorder.hpp"
#include "platform/base/clock.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_crash.hpp"
#include "tests/support/gate_clock.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::evidence {
namespace evidence_store_test {

namespace fs = std::filesystem;

constexpr uint64_t kDay = 86'400'000;
constexpr uint64_t kNow = 1'700'000'000'000;
const std::string kDir = "C:\\ProgramData\\Kelvara\\agent\\evidence\\host";

class EvidenceStore : public test::MachineTest {
 protected:
  fs::path host_dir() const { return root_ / "drive_c/ProgramData/Kelvara/agent/evidence/host"; }

  evidence::EvidenceStore store_with_dir() {
    evidence::EvidenceStore s;
    s.store_dir = kDir;
    return s;
  }

  void store_file(const std::string& id, uint64_t started, uint64_t mono = 0) {
    ASSERT_TRUE(write_session_record_file(kDir, new_session_record(id, std::nullopt, started, mono)).ok());
  }

  // Ids of the readable records on disk, sorted.
  std::set<std::string> stored_ids() const {
    std::set<std::string> out;
    for (const auto& r : read_stored_session_records(kDir)) out.insert(r.session_id);
    return out;
  }

  std::set<std::string> file_names() const {
    std::set<std::string> out;
    if (!fs::exists(host_dir())) return out;
    for (const auto& e : fs::directory_iterator(host_dir())) out.insert(e.path().filename().string());
    return out;
  }

  // Opens and closes one more session, which triggers the prune.
  void close_session(evidence::EvidenceStore& s, const std::string& id, uint64_t started, uint64_t now) {
    install_session_record(s, new_session_record(id, "peer", started, 0), now);
    flush_evidence_store(s, id, "session_end", false, now);
  }
};

std::string id_of(size_t i) { return "r" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

TEST_F(EvidenceStore, Prune) {
  struct Case {
    const char* name;
    uint64_t now;
    std::vector<uint64_t> stored_started;  // r00, r01, ... ; the closed session comes on top
    uint64_t closed_started;
    std::set<std::string> gone;
  };
  std::vector<uint64_t> two_days_old, last_hour, cutoff, small_clock;
  for (size_t i = 0; i < 11; ++i) two_days_old.push_back(kNow - 2 * kDay - 1000 + i);
  for (size_t i = 0; i < 39; ++i) last_hour.push_back(kNow - 3'600'000 + i);
  // Ten recent records, then one exactly at the cutoff and one a millisecond before it.
  for (size_t i = 0; i < 10; ++i) cutoff.push_back(kNow - 1000 + i);
  cutoff.push_back(kNow - kDay);
  cutoff.push_back(kNow - kDay - 1);
  for (size_t i = 0; i < 35; ++i) small_clock.push_back(i);

  const Case cases[] = {
      {"12 records two days old keep the newest 10", kNow, two_days_old, kNow - 2 * kDay, {"r00", "r01"}},
      {"40 records of the last hour keep the newest 32", kNow, last_hour, kNow - 1,
       {"r00", "r01", "r02", "r03", "r04", "r05", "r06", "r07"}},
      {"exactly at the cutoff stays, a millisecond earlier goes", kNow, cutoff, kNow - 1, {"r11"}},
      {"a clock below one day prunes only beyond 32", 50'000'000, small_clock, 40, {"r00", "r01", "r02", "r03"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(host_dir());
    std::set<std::string> want;
    for (size_t i = 0; i < c.stored_started.size(); ++i) {
      store_file(id_of(i), c.stored_started[i]);
      if (!c.gone.contains(id_of(i))) want.insert(id_of(i));
    }
    want.insert("closed");
    evidence::EvidenceStore s = store_with_dir();
    close_session(s, "closed", c.closed_started, c.now);
    EXPECT_EQ(stored_ids(), want);
    EXPECT_TRUE(s.unsaved_records.empty());
  }
}

TEST_F(EvidenceStore, IdsThatReduceAlikeKeepTheirOwnFiles) {
  evidence::EvidenceStore s = store_with_dir();
  close_session(s, "ab:cd", kNow - 10, kNow);
  close_session(s, "abcd", kNow - 5, kNow);
  EXPECT_EQ(stored_ids(), (std::set<std::string>{"ab:cd", "abcd"}));
  EXPECT_EQ(file_names().size(), 2u);
  EXPECT_TRUE(file_names().contains("session-abcd.json"));
}

TEST_F(EvidenceStore, PruneDeletesTheFileEachRecordWasReadFrom) {
  // A record whose file name is not the one its id gives, two days old, ranked 11th.
  ASSERT_TRUE(win::create_directory_all(kDir).ok());
  SessionRecord odd = new_session_record("odd", std::nullopt, kNow - 3 * kDay, 0);
  ASSERT_TRUE(win::write_file(kDir + "\\session-renamed.json", serialize_session_record(odd), true).ok());
  for (size_t i = 0; i < 9; ++i) store_file(id_of(i), kNow - 1000 + i);
  // Leftovers and strangers are neither ranked nor deleted.
  ASSERT_TRUE(win::write_file(kDir + "\\session-r00.json.tmp", "{", true).ok());
  ASSERT_TRUE(win::write_file(kDir + "\\session-corrupt.json", "{\"session_id\":", true).ok());
  ASSERT_TRUE(win::write_file(kDir + "\\Session-r99.json", serialize_session_record(odd), true).ok());
  ASSERT_TRUE(win::write_file(kDir + "\\notes.txt", "x", true).ok());

  evidence::EvidenceStore s = store_with_dir();
  close_session(s, "closed", kNow - 2000, kNow);
  const auto names = file_names();
  EXPECT_FALSE(names.contains("session-renamed.json"));
  for (const char* kept : {"session-r00.json.tmp", "session-corrupt.json", "Session-r99.json", "notes.txt",
                           "session-closed.json", "session-r08.json"}) {
    EXPECT_TRUE(names.contains(kept)) << kept;
  }
  EXPECT_EQ(stored_ids().size(), 10u);
}

TEST_F(EvidenceStore, RecordsSurviveAPowerLoss) {
  evidence::EvidenceStore s = store_with_dir();
  install_session_record(s, new_session_record("open-1", "peer", kNow, 9), kNow);
  // The record written at install survives, and so does the finalised record.
  EXPECT_TRUE(winsim::simulate_power_loss().empty()) << "everything written was flushed";
  ASSERT_EQ(read_stored_session_records(kDir).size(), 1u);
  push_evidence_event(s, EventRec{kNow + 1, "session_end", {{"end_reason", std::string("session_end")}}});
  flush_evidence_store(s, std::string("open-1"), "session_end", false, kNow + 5);
  EXPECT_TRUE(winsim::simulate_power_loss().empty());
  const auto records = read_stored_session_records(kDir);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ended_unix_ms, kNow + 5);
  EXPECT_EQ(records[0].events.size(), 1u);
}

TEST_F(EvidenceStore, FlushOnlyTheOpenSessionsRecord) {
  for (size_t i = 0; i < 12; ++i) store_file(id_of(i), kNow - 3 * kDay + i);
  evidence::EvidenceStore s = store_with_dir();
  flush_evidence_store(s, std::nullopt, "unknown", false, kNow);
  install_session_record(s, new_session_record("live", std::nullopt, kNow, 0), kNow);
  flush_evidence_store(s, std::string("another"), "session_end", false, kNow);
  ASSERT_TRUE(s.open_record);
  EXPECT_EQ(stored_ids().size(), 13u) << "nothing pruned while nothing was closed";

  // A flush whose time lies before the start ends the record at its start.
  flush_evidence_store(s, std::string("live"), "superseded", true, kNow - 50);
  EXPECT_FALSE(s.open_record);
  for (const auto& r : read_stored_session_records(kDir)) {
    if (r.session_id != "live") continue;
    EXPECT_EQ(r.ended_unix_ms, kNow);
    EXPECT_EQ(r.end_reason, "superseded");
    EXPECT_TRUE(r.superseded);
  }
  EXPECT_EQ(stored_ids().size(), 10u);
}

TEST_F(EvidenceStore, InstallKeepsOrReplacesTheOpenRecord) {
  evidence::EvidenceStore s = store_with_dir();
  SessionRecord first = new_session_record("s1", "peer", kNow, 1);
  first.facts["transport"] = std::string("lan");
  install_session_record(s, first, kNow);
  push_evidence_event(s, EventRec{kNow, "class", {}});
  const SessionRecord before = *s.open_record;

  SessionRecord again = new_session_record("s1", "other", kNow + 9, 2);
  again.facts["transport"] = std::string("relay-ws");
  install_session_record(s, again, kNow + 9);
  EXPECT_EQ(*s.open_record, before) << "a second record of the open session is discarded";

  install_session_record(s, new_session_record("s2", std::nullopt, kNow + 20, 3), kNow + 10);
  EXPECT_EQ(s.open_record->session_id, "s2");
  const auto all = collect_session_records(s);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].session_id, "s2");
  EXPECT_EQ(all[1].session_id, "s1");
  EXPECT_EQ(all[1].end_reason, "unknown");
  EXPECT_EQ(all[1].ended_unix_ms, kNow + 10);
  EXPECT_FALSE(all[1].superseded);
}

TEST_F(EvidenceStore, CapsKeepTheNewest) {
  evidence::EvidenceStore s;
  install_session_record(s, new_session_record("s", std::nullopt, kNow, 0), kNow);
  for (uint64_t i = 0; i < 1001; ++i) push_evidence_event(s, EventRec{i, "class", {}});
  for (uint64_t i = 0; i < 2401; ++i) {
    HostRow row;
    row.unix_ms = 100 + i;
    push_evidence_row(s, row);
  }
  const SessionRecord& r = *s.open_record;
  EXPECT_EQ(r.events.size(), 1000u);
  EXPECT_EQ(r.events.front().unix_ms, 1u);
  EXPECT_EQ(r.evicted_events, 1u);
  EXPECT_EQ(r.rows.size(), 2400u);
  EXPECT_EQ(r.rows.front().unix_ms, 101u);
  EXPECT_EQ(r.evicted_rows, 1u);
  EXPECT_EQ(r.newest_evicted_unix_ms, 100u);
}

TEST_F(EvidenceStore, OpenRecordIsWrittenEverySixtyRows) {
  evidence::EvidenceStore s = store_with_dir();
  install_session_record(s, new_session_record("s", std::nullopt, kNow, 0), kNow);
  auto rows_on_disk = [&] { return read_stored_session_records(kDir).at(0).rows.size(); };
  EXPECT_EQ(rows_on_disk(), 0u);
  HostRow row;
  for (int i = 0; i < 59; ++i) push_evidence_row_and_save(s, row);
  EXPECT_EQ(rows_on_disk(), 0u);
  push_evidence_row_and_save(s, row);
  EXPECT_EQ(rows_on_disk(), 60u);
  for (int i = 0; i < 59; ++i) push_evidence_row_and_save(s, row);
  EXPECT_EQ(rows_on_disk(), 60u);
  push_evidence_row_and_save(s, row);
  EXPECT_EQ(rows_on_disk(), 120u);
}

TEST_F(EvidenceStore, WithoutADirectoryRecordsStayInMemory) {
  evidence::EvidenceStore s;
  for (size_t i = 0; i < 40; ++i) close_session(s, id_of(i), kNow - 1000 + i, kNow);
  EXPECT_EQ(s.unsaved_records.size(), 32u);
  install_session_record(s, new_session_record("live", std::nullopt, kNow, 0), kNow);
  const auto all = collect_session_records(s);
  ASSERT_EQ(all.size(), 33u);
  EXPECT_EQ(all[0].session_id, "live");
  EXPECT_EQ(all[1].session_id, id_of(39));
  EXPECT_EQ(all[32].session_id, id_of(8));
  EXPECT_TRUE(file_names().empty());
}

TEST_F(EvidenceStore, AFailedWriteKeepsTheRecordInMemory) {
  ASSERT_TRUE(win::create_directory_all("C:\\ev").ok());
  ASSERT_TRUE(win::write_file("C:\\ev\\host", "a file where the folder should be", true).ok());
  evidence::EvidenceStore s;
  s.store_dir = "C:\\ev\\host";
  close_session(s, "s", kNow, kNow);
  ASSERT_EQ(s.unsaved_records.size(), 1u);
  EXPECT_EQ(s.unsaved_records[0].end_reason, "session_end");
  EXPECT_EQ(collect_session_records(s).size(), 1u);
}

TEST_F(EvidenceStore, OversizedFilesAreNotRead) {
  SessionRecord r = new_session_record("big", std::nullopt, kNow, 0);
  std::string text = serialize_session_record(r);
  ASSERT_TRUE(win::create_directory_all(kDir).ok());
  ASSERT_TRUE(win::write_file(kDir + "\\session-fits.json", text + std::string(kMaxRecordFileBytes - text.size(), ' '),
                              true).ok());
  ASSERT_TRUE(win::write_file(kDir + "\\session-big.json", text + std::string(kMaxRecordFileBytes + 1 - text.size(), ' '),
                              true).ok());
  const auto stored = read_stored_record_files(kDir);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].file_name, "session-fits.json");
}

TEST_F(EvidenceStore, MissingDirectoryReadsAsEmpty) {
  EXPECT_TRUE(read_stored_session_records("C:\\nowhere\\host").empty());
  EXPECT_EQ(store_dir_of("C:\\x\\evidence"), "C:\\x\\evidence\\host");
  evidence::EvidenceStore s = store_with_dir();
  flush_evidence_store(s, std::nullopt, "unknown", false, kNow);
  EXPECT_TRUE(collect_session_records(s).empty());
}


// A host stopped mid-session (Ctrl+C, a crash) leaves its record open. The next start closes
// every record it did not open itself, so later bug reports choose the live or the latest
// session instead of the abandoned one.
TEST_F(EvidenceStore, RecordsLeftOpenAreClosedAtStart) {
  ASSERT_TRUE(win::create_directory_all(kDir).ok());
  // Abandoned with rows: it ends at its last row, not at a later save of its file.
  SessionRecord with_rows = new_session_record("with-rows", "peer", kNow - 60'000, 1);
  for (uint64_t t : {kNow - 59'000, kNow - 58'000, kNow - 57'000}) {
    HostRow row;
    row.unix_ms = t;
    with_rows.rows.push_back(row);
  }
  ASSERT_TRUE(write_session_record_file(kDir, with_rows).ok());
  // Abandoned before its first row: it ends at its file's time.
  store_file("no-rows", kNow - 50'000, 2);
  const uint64_t file_ms = kNow - 40'000;
  const timespec times[2] = {{static_cast<time_t>(file_ms / 1000), 0}, {static_cast<time_t>(file_ms / 1000), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (host_dir() / "session-no-rows.json").c_str(), times, 0), 0);
  // Abandoned, in a file whose name is not the one its id gives: closed in that file.
  ASSERT_TRUE(win::write_file(kDir + "\\session-renamed.json",
                              serialize_session_record(new_session_record("odd", std::nullopt, kNow - 45'000, 3)),
                              true)
                  .ok());
  // Ended normally: left as it is.
  SessionRecord ended = new_session_record("ended", "peer", kNow - 30'000, 4);
  ended.ended_unix_ms = kNow - 20'000;
  ended.end_reason = "session_end";
  ASSERT_TRUE(write_session_record_file(kDir, ended).ok());

  const auto recorder = std::make_shared<evidence::EvidenceRecorder>(kDir);
  std::map<std::string, SessionRecord> by_id;
  for (auto& r : read_stored_session_records(kDir)) by_id[r.session_id] = r;
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id["with-rows"].ended_unix_ms, kNow - 57'000);
  EXPECT_EQ(by_id["no-rows"].ended_unix_ms, file_ms);
  ASSERT_TRUE(by_id["odd"].ended_unix_ms.has_value());
  EXPECT_GE(*by_id["odd"].ended_unix_ms, kNow - 45'000);
  for (const char* id : {"with-rows", "no-rows", "odd"}) {
    EXPECT_EQ(by_id[id].end_reason, std::string(kLeftOpenEndReason)) << id;
    EXPECT_FALSE(by_id[id].superseded) << id;
  }
  EXPECT_EQ(by_id["with-rows"].rows.size(), 3u) << "nothing of the record is lost";
  EXPECT_EQ(by_id["ended"], ended);
  EXPECT_EQ(file_names(), (std::set<std::string>{"session-with-rows.json", "session-no-rows.json",
                                                 "session-renamed.json", "session-ended.json"}));

  // A session of this process stays open while it lasts, and is the one a bug report
  // describes; after it ended it is the latest, and is still chosen.
  recorder->begin_session_record("live", std::string_view("viewer"), "relay");
  auto records = recorder->collect_session_records();
  auto choice = select_evidence_session(records, std::nullopt, read_unix_time_ms());
  ASSERT_TRUE(choice.found);
  EXPECT_EQ(records[choice.index].session_id, "live");
  recorder->record_session_end_and_flush("live", false);
  records = recorder->collect_session_records();
  choice = select_evidence_session(records, std::nullopt, read_unix_time_ms());
  ASSERT_TRUE(choice.found);
  EXPECT_EQ(records[choice.index].session_id, "live");
  // The recorder writes on a thread of its own: its record of "live" is on disk, ended,
  // before the store is read again below.
  recorder->wait_for_store_work();

  // A store whose open record is this process's own keeps it open.
  evidence::EvidenceStore s = store_with_dir();
  install_session_record(s, new_session_record("mine", std::nullopt, kNow, 5), kNow);
  EXPECT_EQ(close_records_left_open(s), 0u);
  for (const auto& r : read_stored_session_records(kDir))
    if (r.session_id == "mine") {
      EXPECT_FALSE(r.ended_unix_ms.has_value());
    }
}

// A session's final write replaces its record file while something reads it: an upload of
// the host section on the recorder's other pool, a bug report of another process, a prune.
// The reader shares delete, so the replace goes through; a write that still fails is
// retried a few times, and failing that the record is written at the store's next write or
// at the exit. The record on disk ends with its reason and every row.
TEST_F(EvidenceStore, AReaderDuringTheFinalWriteLosesNothing) {
  struct RestoreClock {
    ~RestoreClock() { set_process_clock(nullptr); }
  } restore;
  WindowMeasurements m;
  m.window_s = 1.0;
  m.target_fps = 30;
  const fs::path live_file = host_dir() / "session-live.json";
  auto start_live = [&](EvidenceRecorder& recorder) {
    recorder.begin_session_record("live", "peer", "relay");
    for (int i = 0; i < 3; ++i) recorder.record_encoder_facts(m, 0);
    recorder.wait_for_store_work();  // the open record is on disk, without its rows
  };
  // The record in the file of "live" as it is now; none while it is not there.
  auto live_on_disk = [&]() -> std::optional<SessionRecord> {
    if (!fs::exists(live_file)) return std::nullopt;
    auto r = deserialize_session_record(test::read_host_file(live_file));
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  };
  auto expect_finished = [&](const std::optional<SessionRecord>& r) {
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ended_unix_ms.has_value()) << "the record on disk is still open";
    EXPECT_EQ(r->end_reason, "session_end");
    EXPECT_EQ(r->rows.size(), 3u);
    ASSERT_FALSE(r->events.empty());
    EXPECT_EQ(r->events.back().type, "session_end");
  };

  {
    SCOPED_TRACE("a reader holds the record file open, with its own share mode, during the final write");
    test::GateClock gate{Clock::WallTime(std::chrono::milliseconds(kNow))};
    set_process_clock(&gate);
    auto recorder = std::make_shared<EvidenceRecorder>(kDir);
    start_live(*recorder);
    ASSERT_TRUE(winsim::add_fault_rule({"ReadFile", "session-live.json", 0, 1, 1, "delay:1"}).ok());
    std::thread watchdog([&] { gate.open_after(std::chrono::seconds(10)); });
    auto reading = std::async(std::launch::async, [&] { return recorder->collect_session_records(); });
    const bool held = gate.wait_for_held(std::chrono::seconds(10));
    recorder->record_session_end_and_flush("live", false);
    recorder->wait_for_store_work();
    const bool written_while_held = !gate.is_open();
    const auto on_disk = live_on_disk();
    gate.open();
    watchdog.join();
    const auto read = reading.get();
    EXPECT_TRUE(held) << "the reader opened the record file";
    EXPECT_TRUE(written_while_held) << "the final write waited for the reader";
    EXPECT_FALSE(gate.opened_late());
    expect_finished(on_disk);
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read[0].session_id, "live");
    recorder.reset();
    set_process_clock(nullptr);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
  }

  // The rename of the finished record fails `failures` times (as it does on Windows while a
  // reader refuses delete sharing). A write that lands within its retries is on disk at once;
  // one that does not is on disk after the store's next write, or after the exit.
  using std::chrono::milliseconds;
  const std::vector<std::chrono::nanoseconds> all_pauses = {milliseconds(25), milliseconds(100), milliseconds(400)};
  enum class Then { Nothing, NextSession, Exit, RecorderEnd };
  struct Case {
    const char* name;
    uint64_t failures;
    Then then;
    bool on_disk_after_final_write;
  } cases[] = {
      {"one failure: the first retry lands", 1, Then::Nothing, true},
      {"three failures: the last retry lands", 3, Then::Nothing, true},
      {"every attempt fails: the next session's first write lands it", 4, Then::NextSession, false},
      {"every attempt fails: the exit lands it", 4, Then::Exit, false},
      {"every attempt fails: the recorder's end lands it", 4, Then::RecorderEnd, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(host_dir());
    ManualClock clock{Clock::WallTime(std::chrono::milliseconds(kNow))};
    set_process_clock(&clock);
    auto recorder = std::make_shared<EvidenceRecorder>(kDir);
    start_live(*recorder);
    ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", "session-live.json.tmp",
                                        win::ERROR_ACCESS_DENIED, 1, c.failures})
                    .ok());
    (void)clock.take_sleeps();
    recorder->record_session_end_and_flush("live", false);
    recorder->wait_for_store_work();
    const size_t retries = std::min<size_t>(c.failures, all_pauses.size());
    std::vector<ManualClock::SleepRecord> expected_sleeps;
    for (size_t i = 0; i < retries; ++i) expected_sleeps.push_back({"kl-evidence-io", all_pauses[i]});
    EXPECT_EQ(clock.take_sleeps(), expected_sleeps) << "bounded, short retries on the disk thread";
    const auto after_final = live_on_disk();
    ASSERT_TRUE(after_final.has_value());
    EXPECT_EQ(after_final->ended_unix_ms.has_value(), c.on_disk_after_final_write);
    if (c.on_disk_after_final_write) expect_finished(after_final);
    // Kept in memory meanwhile: a bug report describes the ended session.
    const auto held = recorder->collect_session_records();
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held[0].session_id, "live");
    EXPECT_EQ(held[0].end_reason, "session_end");
    switch (c.then) {
      case Then::Nothing: break;
      case Then::NextSession:
        recorder->begin_session_record("next", "peer", "relay");
        recorder->wait_for_store_work();
        break;
      case Then::Exit: recorder->wait_for_store_work(/*skip_prunes=*/true); break;
      case Then::RecorderEnd: recorder.reset(); break;
    }
    expect_finished(live_on_disk());
    recorder.reset();
    set_process_clock(nullptr);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
  }
}

// A session end no longer reads the store on the run loop's thread. The store holds 33
// finished records of kRows rows each (a few MB; an attack had 31 records of 154 MB); every
// read of a record file is held until the run loop's work is done. The session end, the
// next session's start, its rows and another session end all return while the store is
// still being read; once the reads go on, the records are written and pruned as before:
// the oldest record goes, the open record is neither ranked nor deleted.
TEST_F(EvidenceStore, SessionEndKeepsTheLoopResponsive) {
  constexpr size_t kRecords = 33;
  constexpr size_t kRows = 100;
  auto fill_store = [&] {
    fs::remove_all(host_dir());
    for (size_t i = 0; i < kRecords; ++i) {
      SessionRecord r = new_session_record(id_of(i), "peer", kNow - 3'600'000 + i * 1000, 0);
      r.ended_unix_ms = r.started_unix_ms + 500;
      r.end_reason = "session_end";
      for (size_t k = 0; k < kRows; ++k) {
        HostRow row;
        row.unix_ms = r.started_unix_ms + k;
        row.target_fps = 30;
        row.class_ = "WifiRelay";
        r.rows.push_back(row);
      }
      ASSERT_TRUE(write_session_record_file(kDir, r).ok());
    }
  };
  WindowMeasurements m;
  m.window_s = 1.0;
  m.target_fps = 30;

  // Unhindered first: the longest call of the run loop, in real time, while a session ends
  // over this store (a figure for the record; the held reads below decide the test).
  fill_store();
  double longest_ms = 0;
  {
    ManualClock clock{Clock::WallTime(std::chrono::milliseconds(kNow))};
    set_process_clock(&clock);
    auto recorder = std::make_shared<EvidenceRecorder>(kDir);
    recorder->begin_session_record("warm", "peer", "relay");
    const auto t0 = std::chrono::steady_clock::now();
    recorder->record_session_end_and_flush("warm", false);
    const auto t1 = std::chrono::steady_clock::now();
    recorder->begin_session_record("warm-2", "peer", "relay");
    recorder->record_encoder_facts(m, 0);
    const auto t2 = std::chrono::steady_clock::now();
    longest_ms = std::max(std::chrono::duration<double, std::milli>(t1 - t0).count(),
                          std::chrono::duration<double, std::milli>(t2 - t1).count());
    recorder->wait_for_store_work();
    recorder.reset();
    set_process_clock(nullptr);
  }
  RecordProperty("longest_loop_call_ms", std::to_string(longest_ms));
  std::cout << "longest run-loop call during a session end over " << kRecords << " records of " << kRows
            << " rows: " << longest_ms << " ms\n";

  fill_store();
  test::GateClock gate{Clock::WallTime(std::chrono::milliseconds(kNow))};
  struct RestoreClock {
    ~RestoreClock() { set_process_clock(nullptr); }
  } restore;
  set_process_clock(&gate);
  // Made before the reads are held: at its start the recorder reads the store once itself
  // (to close records a stopped process left open), before any run loop turns.
  auto recorder = std::make_shared<EvidenceRecorder>(kDir);
  ASSERT_TRUE(winsim::add_fault_rule({"ReadFile", "session-", 0, 1, 0, "delay:1"}).ok());
  recorder->begin_session_record("ending", "peer", "relay");
  recorder->record_encoder_facts(m, 0);

  std::thread watchdog([&] { gate.open_after(std::chrono::seconds(10)); });
  recorder->record_session_end_and_flush("ending", false);
  const bool held = gate.wait_for_held(std::chrono::seconds(10));  // the prune has begun reading
  recorder->begin_session_record("next", "peer", "relay");
  for (int i = 0; i < 3; ++i) recorder->record_encoder_facts(m, 0);
  const auto open = recorder->snapshot_open_session_record();
  recorder->record_session_end_and_flush("next", true);
  recorder->begin_session_record("after", "peer", "relay");
  const bool loop_done_while_held = !gate.is_open();
  gate.open();
  watchdog.join();

  EXPECT_TRUE(held) << "the prune read the store";
  EXPECT_TRUE(loop_done_while_held) << "the run loop waited for the store";
  EXPECT_FALSE(gate.opened_late());
  ASSERT_TRUE(open);
  EXPECT_EQ(open->session_id, "next");
  EXPECT_EQ(open->rows.size(), 3u);

  recorder->wait_for_store_work();
  set_process_clock(nullptr);
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  // Every finished record was written; the retention rule holds over the finished ones.
  const auto names = file_names();
  for (const char* id : {"ending", "next", "after"}) EXPECT_TRUE(names.contains(session_record_file_name(id))) << id;
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(names.contains(session_record_file_name(id_of(i)))) << i;
  EXPECT_EQ(names.size(), kMostRetained + 1) << "32 finished records and the open one";
}

// A FIFO that a writer holds open without writing, a FIFO nobody writes to, a link to a
// record elsewhere and a folder, each under a record's name: the store reads the one real
// record, and a session's end (which reads the store to prune it) is not held up by them.
TEST_F(EvidenceStore, SpecialFilesAreSkippedWithoutBlocking) {
  store_file("real", kNow - 10);
  const fs::path held = host_dir() / "session-held.json";
  const fs::path idle = host_dir() / "session-idle.json";
  ASSERT_EQ(::mkfifo(held.c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo(idle.c_str(), 0666), 0);
  const int writer = ::open(held.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never writes
  ASSERT_GE(writer, 0);
  const std::string elsewhere = "C:\\Users\\alice\\session-linked.json";
  ASSERT_TRUE(win::create_directory_all("C:\\Users\\alice").ok());
  ASSERT_TRUE(write_session_record_file("C:\\Users\\alice", new_session_record("linked", std::nullopt, kNow, 0)).ok());
  fs::create_symlink(winsim::host_path(elsewhere), host_dir() / "session-link.json");
  fs::create_directories(host_dir() / "session-folder.json");

  auto closed = std::async(std::launch::async, [&] {
    evidence::EvidenceStore s = store_with_dir();
    close_session(s, "next", kNow, kNow);
    return stored_ids();
  });
  const bool answered = closed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "reading the store waited on a FIFO";
  if (!answered) {
    // Lets the blocked opens and reads end: a byte and the writer gone, then writers that
    // come and go.
    (void)::write(writer, "}", 1);
    ::close(writer);
    for (int i = 0; i < 10 && closed.wait_for(std::chrono::seconds(1)) != std::future_status::ready; ++i) {
      for (const fs::path& fifo : {held, idle}) {
        const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
      }
    }
  } else {
    ::close(writer);
  }
  EXPECT_EQ(closed.get(), (std::set<std::string>{"next", "real"}));
}

}  // namespace evidence_store_test
}  // namespace kv::evidence
