// The console-session supervisor over real helper processes (the spawn probe), in virtual
// time: the process clock is a ManualClock, so process waits and channel waits move it,
// and every log line is stamped with the virtual instant it was written at.
#include "host-service/supervisor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>

#include "host-service/instance_guard.hpp"
#include "host-service/host_status_file.hpp"
#include "platform/base/clock.hpp"
#include "platform/win/process.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/host-service/service_machine_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/child_lines.hpp"

namespace kv::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Log lines with the virtual instant of each.
class ClockedSink : public log::Sink {
 public:
  struct Entry {
    Clock::MonoTime at;
    std::string line;
  };
  explicit ClockedSink(ManualClock& clock) : clock_(clock) {}
  void write(const log::Record& r) override {
    Entry e{clock_.mono_now(), log::format_line(r, false)};
    if (on_line) on_line(e.line);  // on the logging thread, before the line is kept
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Set before the run starts.
  std::function<void(const std::string& line)> on_line;
  std::vector<Entry> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<Entry> with(const std::string& text) {
    std::vector<Entry> out;
    for (auto& e : entries())
      if (e.line.find(text) != std::string::npos) out.push_back(e);
    return out;
  }
  // Waits (in real time) until `count` lines hold `text`.
  bool wait_for(const std::string& text, size_t count = 1, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t n = 0;
      for (const auto& e : entries_) n += e.line.find(text) != std::string::npos;
      return n >= count;
    });
  }

 private:
  ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

std::string field(const std::string& line, const std::string& name) {
  const std::regex re(" " + name + "=(\"[^\"]*\"|[^ \n]*)");
  std::smatch m;
  return std::regex_search(line, m, re) ? m[1].str() : std::string();
}

milliseconds between(const ClockedSink::Entry& a, const ClockedSink::Entry& b) {
  return std::chrono::duration_cast<milliseconds>(b.at - a.at);
}

class Supervisor;

// One run of the supervisor on a thread of its own, stopped and joined when it goes.
struct SupervisorRun {
  Supervisor& t;
  ServiceEventSender tx;
  std::thread thread;
  bool finished = false;
  void stop();
  ~SupervisorRun() { stop(); }
};

struct Scenario {
  std::string name;
  std::function<void(Supervisor&)> body;
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class Supervisor : public test::ServiceMachineTest, public testing::WithParamInterface<Scenario> {
 public:
  using ServiceMachineTest::alive;
  using ServiceMachineTest::probe_record;
  void SetUp() override {
    ServiceMachineTest::SetUp();
    log::uninstall_for_tests();
    sink = std::make_shared<ClockedSink>(clock);
    log::install(sink);
    set_process_clock(&clock);
    test::write_probe_plan("exit 0");
  }
  void TearDown() override {
    run.reset();
    set_process_clock(nullptr);
    ServiceMachineTest::TearDown();
  }

  // The plan each spawn gets: the n-th spawn (from 0) takes plans[n], the last one after.
  std::vector<std::string> plans = {"exit 0"};
  // Runs on the supervisor's thread as it logs the n-th (from 1) "helper exited" line,
  // so what it does lands exactly in the back-off that follows.
  std::function<void(size_t n)> on_exit_logged;

  void start() {
    auto [tx, rx] = make_service_event_channel();
    run = std::unique_ptr<SupervisorRun>(new SupervisorRun{*this, tx, {}});
    if (on_exit_logged) {
      sink->on_line = [this, exits = size_t{0}](const std::string& line) mutable {
        if (line.find("helper exited; will respawn after back-off") != std::string::npos) on_exit_logged(++exits);
      };
    }
    start_at = clock.mono_now();
    auto receiver = std::make_shared<ServiceEventReceiver>(std::move(rx));
    SupervisorOptions options;
    options.clock = &clock;
    options.spawn_helper = [this](uint32_t session) { return spawn(session); };
    run->thread = std::thread([receiver, options] { supervise_console_helper(*receiver, options); });
  }

  void send(ServiceEvent e) { (void)run->tx.try_send(e); }

  // Virtual gaps from each "helper exited" to the spawn that follows it.
  std::vector<milliseconds> respawn_gaps() {
    std::vector<milliseconds> gaps;
    const auto all = sink->entries();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].line.find("helper exited; will respawn after back-off") == std::string::npos) continue;
      for (size_t j = i + 1; j < all.size(); ++j) {
        if (all[j].line.find("helper spawned pid=") != std::string::npos) {
          gaps.push_back(between(all[i], all[j]));
          break;
        }
      }
    }
    return gaps;
  }
  std::vector<std::string> spawned_pids() {
    std::vector<std::string> out;
    for (auto& e : sink->with("helper spawned pid=")) out.push_back(field(e.line, "pid"));
    return out;
  }
  static std::optional<uint32_t> exit_code_of(const std::string& pid) {
    for (int i = 0; i < 500; ++i) {
      const auto row = winsim::read_process_row(static_cast<uint32_t>(std::stoul(pid)));
      if (row && row->exit_code) return row->exit_code;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  ManualClock clock;
  std::shared_ptr<ClockedSink> sink;
  std::unique_ptr<SupervisorRun> run;
  Clock::MonoTime start_at;
  size_t spawns = 0;
  // A spawn that found another helper still running (there must never be two).
  std::vector<std::string> overlaps;

 private:
  Result<SpawnedProcess> spawn(uint32_t session) {
    for (const auto& row : winsim::process_rows())
      if (winsim::process_row_live(row)) overlaps.push_back(std::to_string(row.pid));
    const size_t n = spawns++;
    test::write_probe_plan(plans[std::min(n, plans.size() - 1)]);
    return spawn_helper_process(session);
  }
};

void SupervisorRun::stop() {
  if (finished) return;
  finished = true;
  (void)tx.try_send(ServiceEvent::Stop);
  if (thread.joinable()) thread.join();
}

const std::vector<milliseconds> kTable = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};

const Scenario kScenarios[] = {
    {"ImmediateExitsBackOffByTheTable",
     [](Supervisor& t) {
       t.start();
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", 9));
       t.run->stop();
       // The first spawn is not waited for.
       const auto first = t.sink->with("helper spawned pid=")[0];
       EXPECT_EQ(first.at, t.start_at);
       EXPECT_NE(first.line.find(" INFO kelvara_host_service::service: helper spawned pid="), std::string::npos);
       EXPECT_EQ(field(first.line, "session"), "1");
       auto gaps = t.respawn_gaps();
       gaps.resize(std::min(gaps.size(), kTable.size()));
       EXPECT_EQ(gaps, kTable);
       const auto exited = t.sink->with("helper exited; will respawn after back-off");
       ASSERT_FALSE(exited.empty());
       EXPECT_NE(exited[0].line.find(" WARN kelvara_host_service::service: helper exited; will respawn after "
                                     "back-off code=0\n"),
                 std::string::npos);
       EXPECT_TRUE(t.overlaps.empty());
     }},
    {"ASliceSixtySecondsAfterTheSpawnResetsTheBackOff",
     [](Supervisor& t) {
       // Three quick exits grow the back-off to 4 s; the fourth helper lives on.
       t.plans = {"exit 0", "exit 0", "exit 0", "sleep", "exit 0"};
       t.start();
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", 4));
       const std::string long_lived = t.spawned_pids()[3];
       ASSERT_TRUE(t.probe_record(static_cast<uint32_t>(std::stoul(long_lived))));
       t.clock.advance(61s);
       // Let at least two slices time out after the 60 s mark, then end that helper.
       const auto mark = t.clock.mono_now();
       while (t.clock.mono_now() < mark + 2s) std::this_thread::sleep_for(5ms);
       test::write_probe_plan("exit 0");
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", 6));
       t.run->stop();
       const auto gaps = t.respawn_gaps();
       ASSERT_GE(gaps.size(), 5u);
       EXPECT_EQ(std::vector<milliseconds>(gaps.begin(), gaps.begin() + 5),
                 (std::vector<milliseconds>{500ms, 1s, 2s, 500ms, 1s}));
     }},
    {"WithoutAConsoleSessionItPollsEveryTwoSecondsAndTouchesNothing",
     [](Supervisor& t) {
       t.plans = {"sleep"};
       t.start();
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", 1));
       const std::string helper = t.spawned_pids()[0];
       ASSERT_TRUE(t.probe_record(static_cast<uint32_t>(std::stoul(helper))));
       ASSERT_TRUE(winsim::switch_console_session(std::nullopt).ok());
       // Stay without a console session for a while (virtual time).
       const auto mark = t.clock.mono_now();
       while (t.clock.mono_now() < mark + 20s) std::this_thread::sleep_for(5ms);
       (void)t.clock.take_sleeps();
       const auto mark2 = t.clock.mono_now();
       while (t.clock.mono_now() < mark2 + 10s) std::this_thread::sleep_for(5ms);
       const auto sleeps = t.clock.take_sleeps();
       ASSERT_FALSE(sleeps.empty());
       for (const auto& s : sleeps) EXPECT_EQ(s.duration, std::chrono::nanoseconds(2s));
       // The same session comes back: the helper stays.
       ASSERT_TRUE(winsim::switch_console_session(1).ok());
       const auto mark3 = t.clock.mono_now();
       while (t.clock.mono_now() < mark3 + 5s) std::this_thread::sleep_for(5ms);
       t.run->stop();
       EXPECT_EQ(t.spawned_pids(), std::vector<std::string>{helper});
       EXPECT_TRUE(t.sink->with("console session changed").empty());
       EXPECT_TRUE(t.sink->with("helper exited").empty());
       EXPECT_EQ(t.sink->with("stopping helper").size(), 1u);
     }},
    {"ASessionSwitchReplacesTheHelperInTheSamePass",
     [](Supervisor& t) {
       ASSERT_TRUE(winsim::add_session(2, std::string("bob")).ok());
       t.plans = {"exit 0", "exit 0", "sleep", "exit 0"};
       t.start();
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", 3));
       const std::string old_helper = t.spawned_pids()[2];
       ASSERT_TRUE(t.probe_record(static_cast<uint32_t>(std::stoul(old_helper))));
       ASSERT_TRUE(winsim::switch_console_session(2).ok());
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", 5));
       t.run->stop();
       const auto changed = t.sink->with("console session changed; respawning helper");
       ASSERT_EQ(changed.size(), 1u);
       EXPECT_NE(changed[0].line.find(" INFO kelvara_host_service::service: console session changed; respawning "
                                      "helper old=1 new=2\n"),
                 std::string::npos);
       // The supervisor's next line is the new helper in session 2: the same pass, no back-off.
       const auto all = t.sink->entries();
       size_t at = 0;
       while (all[at].line.find("console session changed") == std::string::npos) ++at;
       size_t next = at + 1;
       while (next < all.size() && all[next].line.find(" kelvara_host_service::service: ") == std::string::npos) ++next;
       ASSERT_LT(next, all.size());
       EXPECT_NE(all[next].line.find("helper spawned pid="), std::string::npos) << all[next].line;
       EXPECT_EQ(field(all[next].line, "session"), "2");
       EXPECT_EQ(all[next].at, all[at].at);
       EXPECT_EQ(t.exit_code_of(old_helper), 1u);
       // The back-off was not reset: the helper after the switch is respawned after 2 s,
       // the back-off that the two quick exits left.
       const auto gaps = t.respawn_gaps();
       ASSERT_GE(gaps.size(), 3u);
       EXPECT_EQ(gaps[2], 2s);
       EXPECT_TRUE(t.overlaps.empty());
     }},
    {"ASessionChangeAloneTerminatesNothing",
     [](Supervisor& t) {
       t.plans = {"sleep"};
       t.start();
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", 1));
       const std::string helper = t.spawned_pids()[0];
       t.send(ServiceEvent::SessionChange);
       ASSERT_TRUE(t.sink->wait_for("session-change: re-evaluating console session"));
       const auto mark = t.clock.mono_now();
       while (t.clock.mono_now() < mark + 3s) std::this_thread::sleep_for(5ms);
       EXPECT_TRUE(t.alive(static_cast<uint32_t>(std::stoul(helper))));
       t.run->stop();
       EXPECT_EQ(t.spawned_pids().size(), 1u);
       EXPECT_TRUE(t.sink->with("console session changed").empty());
     }},
    {"SessionChangesEndABackOffOnlyWhenTheConsoleSessionChanged",
     [](Supervisor& t) {
       // A lock/unlock storm while the third helper runs keeps the back-off; a switch during
       // the fourth back-off ends it at once.
       ASSERT_TRUE(winsim::add_session(2, std::string("bob")).ok());
       t.on_exit_logged = [&t](size_t n) {
         if (n == 3)
           for (int i = 0; i < 6; ++i) t.send(ServiceEvent::SessionChange);
         if (n == 4) {
           ASSERT_TRUE(winsim::switch_console_session(2).ok());
           t.send(ServiceEvent::SessionChange);
         }
       };
       t.start();
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", 6));
       t.run->stop();
       const auto gaps = t.respawn_gaps();
       ASSERT_GE(gaps.size(), 5u);
       EXPECT_EQ(std::vector<milliseconds>(gaps.begin(), gaps.begin() + 5),
                 (std::vector<milliseconds>{500ms, 1s, 2s, 0ms, 8s}));
       EXPECT_EQ(field(t.sink->with("helper spawned pid=")[4].line, "session"), "2");
     }},
    {"StopDuringABackOffTerminatesNothing",
     [](Supervisor& t) {
       t.on_exit_logged = [&t](size_t n) {
         if (n == 2) t.send(ServiceEvent::Stop);  // read in the back-off after the second helper
       };
       t.start();
       t.run->thread.join();
       t.run->finished = true;
       EXPECT_EQ(t.spawned_pids().size(), 2u);
       EXPECT_EQ(t.sink->with("helper exited; will respawn after back-off code=0").size(), 2u);
       EXPECT_TRUE(t.sink->with("stopping helper").empty());
     }},
    {"StopWhileAHelperRunsTerminatesItWithOne",
     [](Supervisor& t) {
       t.plans = {"sleep"};
       t.start();
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", 1));
       const std::string helper = t.spawned_pids()[0];
       t.run->stop();
       const auto stopping = t.sink->with("stopping helper");
       ASSERT_EQ(stopping.size(), 1u);
       EXPECT_NE(stopping[0].line.find(" INFO kelvara_host_service::service: stopping helper\n"), std::string::npos);
       EXPECT_EQ(t.exit_code_of(helper), 1u);
       EXPECT_FALSE(t.alive(static_cast<uint32_t>(std::stoul(helper))));
     }},
    {"FailedSpawnsLogTheBackOffBeforeItDoubles",
     [](Supervisor& t) {
       ASSERT_TRUE(winsim::add_fault_rule({"CreateProcessAsUserW", "", 5, 1, 0}).ok());
       t.start();
       ASSERT_TRUE(t.sink->wait_for("helper spawn failed", 9));
       t.run->stop();
       const auto failed = t.sink->with("helper spawn failed");
       std::vector<std::string> backoff;
       for (size_t i = 0; i < 8; ++i) backoff.push_back(field(failed[i].line, "backoff_ms"));
       EXPECT_EQ(backoff, (std::vector<std::string>{"500", "1000", "2000", "4000", "8000", "16000", "30000", "30000"}));
       for (size_t i = 0; i < 8; ++i) EXPECT_EQ(between(failed[i], failed[i + 1]), kTable[i]) << i;
       EXPECT_NE(failed[0].line.find("ERROR kelvara_host_service::service: helper spawn failed error=\"CreateProcessAsUserW"
                                     "(--helper) \xE2\x80\x94 if this is ERROR_PRIVILEGE_NOT_HELD"),
                 std::string::npos)
           << failed[0].line;
       EXPECT_TRUE(winsim::process_rows().empty());
     }},
    {"AHelperWhoseWaitFailedIsTerminatedBeforeTheNext",
     [](Supervisor& t) {
       ASSERT_TRUE(winsim::add_fault_rule({"WaitForSingleObject", "", 6, 1, 1}).ok());
       t.plans = {"sleep", "sleep"};
       t.start();
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", 2));
       t.run->stop();
       const auto failed = t.sink->with("helper wait failed; treating as gone");
       ASSERT_EQ(failed.size(), 1u);
       EXPECT_NE(failed[0].line.find("ERROR kelvara_host_service::service: helper wait failed; treating as gone\n"),
                 std::string::npos);
       const auto pids = t.spawned_pids();
       EXPECT_EQ(t.exit_code_of(pids[0]), 1u);
       EXPECT_EQ(between(failed[0], t.sink->with("helper spawned pid=")[1]), 500ms);  // the back-off alone
       EXPECT_TRUE(t.overlaps.empty());  // the first was gone before the second started
     }},
    {"AnotherHostHoldingTheGuardIsNamedOnceWhileItHoldsIt",
     [](Supervisor& t) {
       // Another host (a console run beside the service, or the service beside it) holds
       // the machine's single-instance guard: said before the first helper, not again for
       // each helper that ends, and again once the guard was free and is held anew.
       auto other = take_instance_guard(5s);
       ASSERT_TRUE(other.ok()) << other.error().one_line();
       t.start();
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", 3));
       other->close();
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", t.spawned_pids().size() + 2));
       auto again = take_instance_guard(5s);
       ASSERT_TRUE(again.ok()) << again.error().one_line();
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", t.spawned_pids().size() + 2));
       t.run->stop();
       const auto notes = t.sink->with("another host is serving this machine");
       ASSERT_EQ(notes.size(), 2u);
       EXPECT_NE(notes[0].line.find(" WARN kelvara_host_service::service: another host is serving this machine: this "
                                    "host's helper waits for it and ends, and is started again until that host stops "
                                    "(kelvara-host-service --stop stops the service, Ctrl+C a console host) "
                                    "lock=\"C:\\\\ProgramData\\\\Kelvara\\\\host-instance.lock\"\n"),
                 std::string::npos)
           << notes[0].line;
       EXPECT_EQ(notes[0].at, t.start_at);  // before the first helper
       EXPECT_EQ(t.respawn_gaps()[0], 500ms);  // the back-off is the same as ever
     }},
    {"AHelperThatEndedWithoutItsCleanUpLeavesNoStatusFile",
     [](Supervisor& t) {
       // A helper that crashes or is terminated never deletes its host-status.json; the
       // supervisor does, so the desktop app never reads a stale "reporting" helper.
       const auto status = winsim::host_path("C:\\ProgramData\\Kelvara\\host-status.json");
       std::filesystem::create_directories(status.parent_path());
       test::write_host_file(status, "{\"stale\":true}");
       t.plans = {"segv", "sleep"};
       t.start();
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", 2));
       EXPECT_FALSE(std::filesystem::exists(status));  // removed after the crash
       test::write_host_file(status, "{\"stale\":true}");
       t.run->stop();  // terminates the second one
       EXPECT_FALSE(std::filesystem::exists(status));
     }},
    {"AnOplockedStatusDocumentNeverDelaysTheNextHelper",
     [](Supervisor& t) {
       // The console user (alice, who may read the document the helper wrote for her) holds
       // it with a read-write-handle oplock she never gives back, so that every deletion of
       // it waits for her; her hold outlives her leaving the console. The switch to bob's
       // session still brings his helper at once, and a stop ends within its deadline: the
       // supervisor waits for the document at most a second a helper and leaves it to the
       // next writer.
       using Steady = std::chrono::steady_clock;
       const std::string document = "C:\\ProgramData\\Kelvara\\host-status.json";
       runtime::HostStatusSnapshot snapshot;
       snapshot.device_id = "held";
       ASSERT_TRUE(write_host_status_file(snapshot, winsim::account_sid("alice")).ok());
       ASSERT_TRUE(winsim::add_session(2, std::string("bob")).ok());
       test::ChildProcess holder(std::string(KV_WINSIM_BIN) + " oplock hold '" + document +
                                 "' --user alice --session 1 --level rwh --ack never");
       test::Lines said(holder, "alice");
       ASSERT_TRUE(said.next("ready rwh oplock", 20s)) << said.dump();
       t.plans = {"sleep"};
       t.start();
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", 1));
       const auto switched = Steady::now();
       ASSERT_TRUE(winsim::switch_console_session(2).ok());
       t.send(ServiceEvent::SessionChange);
       ASSERT_TRUE(t.sink->wait_for("helper spawned pid=", 2, 20s)) << "no helper for bob while the document was held";
       const auto next_helper = Steady::now() - switched;
       EXPECT_LT(next_helper, 3s) << "the next helper waited for the held document";
       EXPECT_EQ(field(t.sink->with("helper spawned pid=").back().line, "session"), "2");
       const auto stopping = Steady::now();
       t.run->stop();
       const auto stop_took = Steady::now() - stopping;
       // The service reports Stopped within 30 s of the stop; the supervisor's part ends well
       // inside it.
       EXPECT_LT(stop_took, 5s) << "the stop waited for the held document";
       EXPECT_GE(t.sink->with("the host-status document is held, so it is left for the next helper").size(), 1u);
       EXPECT_TRUE(t.overlaps.empty());
       // The supervisor's deletion did reach her oplock and wait on it.
       EXPECT_TRUE(said.next("break rwh to", 5s)) << said.dump();
       holder.stop();  // she lets go: the deletions left behind end
     }},
};

TEST_P(Supervisor, Scenario) { GetParam().body(*this); }

INSTANTIATE_TEST_SUITE_P(, Supervisor, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace kv::service
