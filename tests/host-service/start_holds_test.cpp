// Another user of the machine (bob, a standard user) holds a file the host's roles open,
// rotate or delete at their start, in an operator command or in a removal: a file an earlier
// build left readable by users, which he took an oplock on and never lets go of. No role and
// no mode waits on him longer than its deadline: the service reaches Running, the helper
// answers the desktop app's pipe, each mode ends with the outcome it states.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/async/deadline_calls.hpp"
#include "core/storage/harden.hpp"
#include "host-service/host_status_file.hpp"
#include "host-service/instance_guard.hpp"
#include "host-service/logging.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_holds.hpp"
#include "platform/sim/winsim_scm.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/host-service/exe_machine_fixture.hpp"
#include "tests/support/child_lines.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const std::string kFolder = "C:\\ProgramData\\Kelvara\\";
// What a helper on this machine takes to answer its pipe when nothing is held, and the
// log's deadline on top.
constexpr auto kHelperAnswers = 60s;

class StartHolds : public ExeMachineTest {
 protected:
  void SetUp() override {
    ExeMachineTest::SetUp();
    set_env("WINSIM_PROCESS_USER", "SYSTEM");  // the test lays files down as the host would
  }
  // A file of the machine's folder as an earlier build left it: readable by users.
  static void earlier_builds_file(const std::string& windows_path, const std::string& content) {
    const fs::path host = winsim::host_path(windows_path);
    fs::create_directories(host.parent_path());
    write_host_file(host, content);
    ASSERT_TRUE(storage::protect_shared_data_file(windows_path).ok()) << windows_path;
  }
  // Every file that builds of the product left in the machine folder, each with the list the
  // build gave it: each role's log with every backup name and its start marker, the status
  // document and its temporary file, the lock file of the builds before the single-instance
  // guard, a bug report: readable by users. The guard itself was the host's alone from its
  // first build. The store's folder (agent) let no other account in from its first build;
  // its files are the ones the road's first start makes. Gives the paths laid down.
  static std::vector<std::string> earlier_builds_machine_folder() {
    std::vector<std::string> laid;
    for (const char* role : {"helper", "supervisor", "service-cli", "capture-worker"}) {
      const std::string log = service::log_path_for(role);
      laid.push_back(log);
      for (uint32_t n = 1; n <= 2 * service::kLogBackups; ++n) laid.push_back(service::log_backup_path(log, n));
      laid.push_back(service::log_init_failed_marker_path(log));
    }
    const std::string status = *service::host_status_file_path();
    laid.push_back(status);
    laid.push_back(service::host_status_temp_path(status));
    laid.push_back(kFolder + "host.lock");  // no longer named by the host but to delete it
    laid.push_back(kFolder + "bug-reports\\kl-bundle2-host-none.json");
    for (const auto& path : laid) earlier_builds_file(path, "left by an earlier build\n");
    const std::string guard = *service::instance_guard_path();
    auto made = storage::open_host_only_file(guard, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::CREATE_NEW);
    EXPECT_TRUE(made.ok()) << guard << ": " << made.error().one_line();
    laid.push_back(guard);
    return laid;
  }
  // bob's oplock on the file, never acknowledged; empty when it was not granted within `limit`
  // (tried again and again: it is granted only while nobody else has the file open).
  static std::unique_ptr<ChildProcess> bob_holds(const std::string& windows_path, const std::string& level,
                                                 std::chrono::milliseconds limit = 20s) {
    const auto until = Steady::now() + limit;
    while (Steady::now() < until) {
      auto bob = std::make_unique<ChildProcess>(std::string(KV_WINSIM_BIN) + " oplock hold '" + windows_path +
                                                "' --user bob --session 2 --level " + level + " --ack never");
      Lines said(*bob, "bob");
      if (said.next("ready", 5s)) return bob;
      bob->stop();
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  // Whether the helper answers the desktop app's pipe for the user at the console, within
  // `limit`.
  bool pipe_answers_within(std::chrono::seconds limit, const std::string& user, uint32_t session) {
    const auto until = Steady::now() + limit;
    while (Steady::now() < until) {
      const auto r = run_command("env WINSIM_ROOT='" + cell_.string() + "' WINSIM_PROCESS_USER=" + user +
                                 " WINSIM_PROCESS_SESSION=" + std::to_string(session) + " /usr/bin/python3 '" +
                                 (source_dir() / "scripts/pairing-pipe.py").string() +
                                 "' --json --timeout 2 ack_update_push");
      if (r.status == 0 && r.out.rfind("{\"ok\":", 0) == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The machine folder's names and sizes, for a failure's message.
  static std::string folder_listing() {
    std::string listing;
    for (const auto& e : fs::directory_iterator(winsim::host_path(kFolder)))
      listing += e.path().filename().string() + " (" + std::to_string(e.is_regular_file() ? e.file_size() : 0) + ")\n";
    return listing;
  }
  static std::string log_text(const std::string& name) {
    std::string all;
    for (const auto& e : fs::directory_iterator(winsim::host_path(kFolder)))
      if (e.path().filename().string().rfind(name, 0) == 0 && e.is_regular_file()) all += read_host_file(e.path());
    return all;
  }
};

// The role's log at its start: the supervisor's across a service start, the helper's across
// a console switch, a backup across a start-time rotation. The service reaches Running as
// the machine's service manager asks (within its 30 s), and the helper answers the pipe
// within its usual time and the log's deadline; the log says what it met, and what bob holds
// stays as it was.
TEST_F(StartHolds, AnOplockedLogNeverKeepsARoleFromServing) {
  const std::string within = "within " + async::deadline_text(async::kUserFileDeadline);

  {
    SCOPED_TRACE("supervisor.log, read-write-handle, across a service start");
    fresh_machine("supervisor");
    install_by_hand();
    earlier_builds_file(kFolder + "supervisor.log", "the earlier build's service\n");
    auto bob = bob_holds(kFolder + "supervisor.log", "rwh");
    ASSERT_TRUE(bob);
    const auto began = Steady::now();
    const auto started = winsim_cmd("service start KelvaraHostSvc");
    EXPECT_EQ(started.status, 0) << started.err << "\n" << log_text("supervisor.log");
    EXPECT_EQ(service_state(), 4u);
    EXPECT_TRUE(pipe_answers_within(kHelperAnswers, "alice", 1)) << log_text("helper.log");
    EXPECT_LT(Steady::now() - began, kHelperAnswers);
    EXPECT_EQ(read_host_file(winsim::host_path(kFolder + "supervisor.log")), "the earlier build's service\n");
    const std::string logged = log_text("supervisor.log.");
    EXPECT_NE(logged.find("stepped past log files that another process holds open"), std::string::npos) << logged;
    EXPECT_NE(logged.find(within), std::string::npos) << logged;
    bob->stop();
    end_machine();
  }
  {
    SCOPED_TRACE("helper.log, read-write-handle, across a console switch");
    fresh_machine("switch");
    install_by_hand();
    ASSERT_EQ(winsim_cmd("session add 2 --user bob").status, 0);
    start_by_scm();
    ASSERT_TRUE(pipe_answers_within(kHelperAnswers, "alice", 1)) << log_text("helper.log");
    // The helper's log as an earlier build left it, and the next helper's spawn held until bob
    // has his oplock: he takes it in the moment no helper has the log open.
    ASSERT_TRUE(storage::protect_shared_data_file(kFolder + "helper.log").ok());
    ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateProcessAsUserW", .object = "--helper", .effect = "hold:60000"}).ok());
    ASSERT_EQ(winsim_cmd("session switch 2").status, 0);
    auto bob = bob_holds(kFolder + "helper.log", "rwh", 40s);
    ASSERT_TRUE(bob) << "the old helper never let go of its log";
    const std::string held_before = read_host_file(helper_log());
    const auto began = Steady::now();
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    EXPECT_TRUE(pipe_answers_within(kHelperAnswers, "bob", 2)) << log_text("helper.log");
    EXPECT_LT(Steady::now() - began, kHelperAnswers);
    EXPECT_EQ(read_host_file(helper_log()), held_before) << "the file bob holds changed";
    const std::string logged = log_text("helper.log.");
    EXPECT_NE(logged.find("stepped past log files that another process holds open"), std::string::npos) << logged;
    EXPECT_NE(logged.find(within), std::string::npos) << logged;
    bob->stop();
    end_machine();
  }
  {
    SCOPED_TRACE("helper.log.3, read-handle, across a start-time rotation");
    fresh_machine("rotation");
    install_by_hand();
    earlier_builds_file(kFolder + "helper.log", "the earlier build's helper\n");
    ASSERT_EQ(::truncate(helper_log().c_str(), 10'485'760), 0);  // at its cap: the start rotates it
    for (int n = 1; n <= 5; ++n)
      earlier_builds_file(kFolder + "helper.log." + std::to_string(n), "backup " + std::to_string(n) + "\n");
    auto bob = bob_holds(kFolder + "helper.log.3", "rh");
    ASSERT_TRUE(bob);
    const auto began = Steady::now();
    start_by_scm();
    EXPECT_TRUE(pipe_answers_within(kHelperAnswers, "alice", 1)) << log_text("helper.log.");
    EXPECT_LT(Steady::now() - began, kHelperAnswers);
    EXPECT_EQ(read_host_file(winsim::host_path(kFolder + "helper.log.3")), "backup 3\n");
    // The log stays at its cap, so the writer's own roll meets the held backup too and waits
    // on it its deadline before the lines go on into the log.
    const std::string skipped = "log rotation skipped \xE2\x80\x94 appending to the existing file";
    EXPECT_TRUE(eventually([&] { return read_host_file(helper_log()).find(skipped, 10'485'760) != std::string::npos; },
                           30s));
    const std::string logged = read_host_file(helper_log()).substr(10'485'760);
    std::string listing;  // what the folder holds, for a failure's message
    for (const auto& e : fs::directory_iterator(winsim::host_path(kFolder)))
      listing += e.path().filename().string() + " (" + std::to_string(e.is_regular_file() ? e.file_size() : 0) + ")\n";
    EXPECT_NE(logged.find("log rotation skipped \xE2\x80\x94 appending to the existing file"), std::string::npos)
        << logged << listing << log_text("helper.log.") << log_text("supervisor.log");
    EXPECT_NE(logged.find(within), std::string::npos) << logged;
    bob->stop();
  }
}

// The lock file of the builds before the single-instance guard was closed to users, left
// beside the store readable by users (this build only deletes it): bob holds it with a
// read-write-handle oplock he never acknowledges, taken while no host ran, across a
// helper's start under the console host and under the installed service refreshed by the
// operator. The helper answers the desktop app's pipe within its usual time; the file stays
// while he holds it and goes once he lets go.
TEST_F(StartHolds, AnEarlierBuildsLockFileHeldNeverKeepsAHelperFromServing) {
  const std::string lock = kFolder + "host.lock";
  for (const bool service : {false, true}) {
    SCOPED_TRACE(service ? "the installed service, refreshed" : "the console host");
    fresh_machine(service ? "service" : "console");
    if (service) install_by_hand();
    earlier_builds_file(lock, "the earlier build's host\n");
    auto bob = bob_holds(lock, "rwh");
    ASSERT_TRUE(bob);
    const auto began = Steady::now();
    std::unique_ptr<ChildProcess> host;
    if (service) {
      const auto refreshed = run_exe("--refresh");
      EXPECT_EQ(refreshed.status, 0) << refreshed.out << refreshed.err;
      EXPECT_EQ(service_state(), 4u);
    } else {
      host = std::make_unique<ChildProcess>("exec unshare -n timeout -s INT -k 30 600 env WINSIM_PROCESS_USER=SYSTEM "
                                            "WINSIM_PROCESS_SESSION=0 '" +
                                            installer() + "' --console >'" + (cell_ / "console.out").string() +
                                            "' 2>&1");
    }
    EXPECT_TRUE(pipe_answers_within(kHelperAnswers, "alice", 1)) << log_text("helper.log");
    EXPECT_LT(Steady::now() - began, kHelperAnswers);
    EXPECT_EQ(read_host_file(winsim::host_path(lock)), "the earlier build's host\n") << "the file he holds changed";
    bob->stop();
    EXPECT_TRUE(eventually([&] { return !fs::exists(winsim::host_path(lock)); }, 30s))
        << "the earlier build's lock file stayed once he let go\n"
        << folder_listing() << log_text("helper.log");
    if (host) host->stop();
    end_machine();
  }
}

// The operator's modes with their files held: the command-line log (each mode that logs to
// a file), a log the purge removes, an earlier bug report. Each mode ends within its
// deadline with the outcome it states.
TEST_F(StartHolds, OperatorModesEndWithinTheirDeadlineWhenTheirFilesAreHeld) {
  constexpr auto kModeLimit = 45s;  // every deadline a mode meets, with room for a loaded machine
  struct Row {
    const char* name;
    std::string mode;
    bool running;        // the service runs before the mode
    std::string held;    // the file bob holds, as an earlier build left it
    const char* level;
    int status;
    std::string said;    // in what the mode printed, standard output and error together
    uint32_t state;      // the service afterwards (0: not installed)
  };
  const std::string cli_log = kFolder + "service-cli.log";
  const std::string report = kFolder + "bug-reports\\kl-bundle2-host-none.json";
  const std::vector<Row> rows = {
      {"--stop, its log held", "--stop", true, cli_log, "rwh", 0, "stopped KelvaraHostSvc", 1},
      {"--start, its log held", "--start", false, cli_log, "rwh", 0, "started KelvaraHostSvc", 4},
      {"--refresh, its log held", "--refresh", true, cli_log, "rwh", 0, "started KelvaraHostSvc", 4},
      {"--install, its log held", "--install", true, cli_log, "rwh", 0, "started KelvaraHostSvc", 4},
      {"--uninstall, its log held", "--uninstall", true, cli_log, "rwh", 0, "stopped KelvaraHostSvc", 0},
      {"--purge-app, a log it removes held", "--purge-app", true, kFolder + "helper.log.1", "rh", 1,
       "purge incomplete: 1 item(s) could not be removed (" + kFolder + "helper.log.1)", 0},
      {"--bug-report, an earlier report held", "--bug-report", false, report, "rh", 1,
       "write " + report + ": could not make the report new (another account may hold the file there) within 5 s", 1},
  };
  int cell = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_machine("mode" + std::to_string(cell++));
    install_by_hand();
    if (row.running) {
      start_by_scm();
      // Its helper up (and its log's files closed as its start closes them), before bob's file
      // is laid down.
      ASSERT_TRUE(pipe_answers_within(60s, "alice", 1)) << log_text("helper.log");
    }
    earlier_builds_file(row.held, "held by bob\n");
    auto bob = bob_holds(row.held, row.level);
    ASSERT_TRUE(bob);
    const auto began = Steady::now();
    const auto got = run_exe_past_held_calls(row.mode, async::kUserFileDeadline);
    const auto took = Steady::now() - began;
    EXPECT_LT(took, kModeLimit) << "the mode waited on bob";
    EXPECT_EQ(got.status, row.status) << got.out << got.err;
    EXPECT_NE((got.out + got.err).find(row.said), std::string::npos) << got.out << got.err;
    EXPECT_EQ(service_state(), row.state);
    EXPECT_EQ(read_host_file(winsim::host_path(row.held)), "held by bob\n") << "the file bob holds changed";
    bob->stop();
  }
}

// The machine names every call a privileged process of the host makes, outside the deadline
// piece, on a file or folder another account could open (and so hold): across the service's
// start with its helper and capture worker, a console switch, every operator mode and
// removal, and a bug report, on a machine holding every file earlier builds left in the
// machine folder, as they left them. Each such call is moved behind the deadline piece,
// made on a file closed to other accounts, or listed here with the reason it cannot be
// held; nothing else is recorded.
TEST_F(StartHolds, NoRoleOrModeWaitsOnAFileAnotherAccountCanOpen) {
  // The calls that another account could open the object of, but not hold the call on.
  struct Allowed {
    const char* site;  // the start of the call site ("file:line" prefix, or a file)
    const char* call;
    const char* path;  // a part of the path
    const char* why;
  };
  const std::vector<Allowed> allowed = {
      {"host-service/staged_copy.cpp", "rename", "C:\\Program Files\\Kelvara\\kelvara-host-service.exe",
       "the installed executable renamed aside through a handle that shares nothing, opened within the deadline: no "
       "other handle can be open on it, so no other account holds an oplock on it or opens it meanwhile"},
  };
  fresh_machine("record");
  const std::vector<std::string> planted = earlier_builds_machine_folder();
  ASSERT_TRUE(winsim::set_hold_recording(true).ok());
  const auto mode = [&](const std::string& what, const std::string& user = "SYSTEM", const std::string& env = "") {
    SCOPED_TRACE(what);
    const auto r = run_exe(what, user, "", env);
    std::printf("[ road     ] %s: exit %d\n", what.c_str(), r.status);
    return r;
  };
  // The service's start by its installation, its helper and the capture worker in alice's session.
  EXPECT_EQ(mode("--install").status, 0);
  EXPECT_TRUE(pipe_answers_within(90s, "alice", 1)) << log_text("helper.log");
  EXPECT_TRUE(eventually([] { return !read_host_file(winsim::host_path(kFolder + "capture-worker.log")).empty(); }, 60s));
  // A console switch: a new helper and worker in bob's session.
  ASSERT_EQ(winsim_cmd("session add 2 --user bob").status, 0);
  ASSERT_EQ(winsim_cmd("session switch 2").status, 0);
  EXPECT_TRUE(pipe_answers_within(90s, "bob", 2)) << log_text("helper.log");
  // The operator's modes, each as the README gives it.
  EXPECT_EQ(mode("--stop").status, 0);
  EXPECT_EQ(mode("--start").status, 0);
  EXPECT_EQ(mode("--refresh").status, 0);
  EXPECT_TRUE(pipe_answers_within(90s, "bob", 2)) << log_text("helper.log");
  (void)mode("--bug-report");
  (void)mode("--revoke-pairings");  // no relay reachable: it fails, having read what it reads
  EXPECT_EQ(mode("--disable-remote-login").status, 0);
  EXPECT_EQ(mode("--install").status, 0);
  EXPECT_EQ(mode("--uninstall").status, 0);
  EXPECT_EQ(mode("--install").status, 0);
  // The machine held beforehand every file the road leaves in the machine folder (but the
  // store's, which no other account could open): one a build makes anew is laid down above,
  // as the build that made it left it.
  std::string not_planted;
  for (auto e = fs::recursive_directory_iterator(winsim::host_path(kFolder)); e != fs::recursive_directory_iterator();
       ++e) {
    if (e->path().filename() == "agent") e.disable_recursion_pending();
    if (!e->is_regular_file()) continue;
    const std::string windows = kFolder + fs::relative(e->path(), winsim::host_path(kFolder)).string();
    std::string as_windows = windows;
    std::replace(as_windows.begin(), as_windows.end(), '/', '\\');
    if (std::find(planted.begin(), planted.end(), as_windows) == planted.end()) not_planted += as_windows + "\n";
  }
  EXPECT_EQ(not_planted, "") << "files of the machine folder the record's machine did not hold beforehand";
  // Read (and its addresses resolved) while the installed copy the helpers ran is there.
  auto before_purge = winsim::read_hold_record();
  ASSERT_TRUE(before_purge.ok()) << before_purge.error().one_line();
  ASSERT_TRUE(winsim::clear_hold_record().ok());
  EXPECT_EQ(mode("--purge-app").status, 0);
  {
    // The console mode, up to its helper's decision on the identity (which may be to wait
    // for the console user, as here after the purge).
    SCOPED_TRACE("--console");
    ChildProcess host("exec unshare -n timeout -s INT -k 30 600 env WINSIM_PROCESS_USER=SYSTEM "
                      "WINSIM_PROCESS_SESSION=0 '" +
                      installer() + "' --console >'" + (cell_ / "console.out").string() + "' 2>&1");
    EXPECT_TRUE(eventually(
        [&] { return read_host_file(helper_log()).find("machine-wide identity plan") != std::string::npos; }, 120s))
        << read_host_file(cell_ / "console.out");
    host.stop();
  }
  ASSERT_TRUE(winsim::set_hold_recording(false).ok());
  auto after_purge = winsim::read_hold_record();
  ASSERT_TRUE(after_purge.ok()) << after_purge.error().one_line();

  winsim::HoldRecord record = std::move(*before_purge);
  for (auto& e : after_purge->entries) record.entries.push_back(std::move(e));
  EXPECT_FALSE(record.full || after_purge->full);
  // Each call not allowed, once for its site, call, path and the product frames that led to it.
  std::map<std::string, int> unexpected;
  std::vector<bool> used(allowed.size(), false);
  for (const auto& e : record.entries) {
    bool ok = false;
    for (size_t i = 0; i < allowed.size() && !ok; ++i)
      if (e.site.rfind(allowed[i].site, 0) == 0 && e.call == allowed[i].call &&
          e.path.find(allowed[i].path) != std::string::npos)
        ok = used[i] = true;
    if (ok) continue;
    std::string what = (e.site.empty() ? "(no site)" : e.site) + " " + e.function + "  " + e.call + "  " + e.path +
                       (e.to.empty() ? "" : " -> " + e.to) + "  (" + e.role + ")\n";
    int shown = 0;
    for (const auto& frame : e.stack) {
      if (frame.find("/platform/") != std::string::npos || frame.find("/usr/include/") != std::string::npos) continue;
      if (++shown > 12) break;
      // "function file:line", the file's path from the checkout's top.
      std::string where = frame;
      if (const size_t up = where.rfind("/../"); up != std::string::npos) {
        const size_t name_start = where.rfind(' ', up);
        where = where.substr(0, name_start == std::string::npos ? 0 : name_start + 1) + where.substr(up + 4);
      }
      what += "      " + where + "\n";
    }
    ++unexpected[what];
  }
  std::string listed;
  for (const auto& [what, count] : unexpected) listed += "x" + std::to_string(count) + " " + what;
  EXPECT_EQ(listed, "") << "calls another account could hold, made outside the deadline piece";
  for (size_t i = 0; i < allowed.size(); ++i)
    EXPECT_TRUE(used[i]) << "an allowed call no road made any more (take it off the list): " << allowed[i].site;
}

}  // namespace
}  // namespace kv::test
