// Fresh simulated machines, one per cell of a table, on which the real executable runs as a
// child the way an operator runs it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_clock.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "platform/sim/winsim_scm.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

inline constexpr const char* kProtectedBinary = "C:\\Program Files\\Kelvara\\kelvara-host-service.exe";

// The lines a mode printed for the operator ("kelvara-host-service: ..."), without the log
// lines that the modes logging to standard output write among them.
inline std::string operator_lines(const std::string& out) {
  const std::string prefix = "kelvara-host-service: ";
  std::string lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    if (out.compare(start, prefix.size(), prefix) == 0) lines += out.substr(start, nl + 1 - start);
  return lines;
}

// Runs a program of the machine through `run`, which is given the environment setting
// ("NAME='PATH'") that puts the program on the process clock `clock`, made here; the clock is
// moved on by `deadline` each time a call on this machine begins to wait on a hold or an
// unacknowledged oplock break: a program that gives up on such a call at that deadline, by
// its own clock, ends without waiting it out. `while_held` runs each time, before the clock
// moves, while the call is still held. Bounded by `run`'s own time limit.
inline CommandResult run_past_held_calls(const std::filesystem::path& clock, std::chrono::milliseconds deadline,
                                         const std::function<CommandResult(const std::string&)>& run,
                                         const std::function<void()>& while_held = {}) {
  EXPECT_TRUE(winsim::create_process_clock(clock).ok());
  size_t moved_for = winsim::held_calls_noted();
  auto running = std::async(std::launch::async, [&] {
    return run(std::string(winsim::kProcessClockVariable) + "='" + clock.string() + "'");
  });
  while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    for (const size_t noted = winsim::held_calls_noted(); moved_for < noted; ++moved_for) {
      if (while_held) while_held();
      EXPECT_TRUE(winsim::advance_process_clock(clock, deadline).ok());
    }
  return running.get();
}

class ExeMachineTest : public MachineTest {
 protected:
  // A fresh machine under root_/<name> for one cell of the table.
  void fresh_machine(const std::string& name) {
    end_machine();
    cell_ = root_ / name;
    std::filesystem::create_directories(cell_);
    set_env("WINSIM_ROOT", cell_.c_str());
    ASSERT_TRUE(winsim::init_machine().ok());
  }
  void end_machine() {
    if (cell_.empty()) return;
    for (const uint32_t pid : winsim::kill_live_machine_processes()) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (winsim::linux_process_start_time(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::error_code ec;
    if (!HasFailure()) std::filesystem::remove_all(cell_, ec);
  }
  void TearDown() override {
    end_machine();
    MachineTest::TearDown();
  }

  static CommandResult winsim_cmd(const std::string& args) { return run_command(std::string(KV_WINSIM_BIN) + " " + args); }
  static std::filesystem::path protected_host_path() { return winsim::host_path(kProtectedBinary); }
  // The build placed where installation puts it, and registered there.
  static void install_by_hand(const std::filesystem::path& build = KV_HOST_SERVICE_BIN) {
    std::filesystem::create_directories(protected_host_path().parent_path());
    std::filesystem::copy_file(build, protected_host_path(), std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(winsim::add_service("KelvaraHostSvc", kProtectedBinary).ok());
  }
  // The build as the operator downloaded it onto the machine (a hard link: no copy).
  static std::string installer() {
    const std::filesystem::path at = winsim::host_path("C:\\Users\\alice\\Downloads\\kelvara-host-service.exe");
    if (!std::filesystem::exists(at)) {
      std::filesystem::create_directories(at.parent_path());
      std::error_code ec;
      std::filesystem::create_hard_link(KV_HOST_SERVICE_BIN, at, ec);
      if (ec) std::filesystem::copy_file(KV_HOST_SERVICE_BIN, at);
    }
    return at.string();
  }
  static void start_by_scm() {
    const auto r = winsim_cmd("service start KelvaraHostSvc");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The executable as an operator runs it: LocalSystem in session 0, or alice.
  static CommandResult run_exe(const std::string& mode, const std::string& user = "SYSTEM",
                               std::string exe = "", const std::string& more_env = "") {
    if (exe.empty()) exe = installer();
    const std::string who = user == "SYSTEM" ? "WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0"
                                             : "WINSIM_PROCESS_USER=" + user + " WINSIM_PROCESS_SESSION=1";
    return run_command("env " + who + more_env + " timeout -k 10 300 '" + exe + "' " + mode);
  }
  // run_exe on a clock of the mode's own, which is moved on by `deadline` each time a call on
  // this machine begins to wait on a hold or an unacknowledged oplock break: a mode that gives
  // up on such a call at that deadline, by its own clock, ends without waiting it out.
  // `while_held` runs each time, before the clock moves, while the call is still held.
  CommandResult run_exe_past_held_calls(const std::string& mode, std::chrono::milliseconds deadline,
                                        const std::string& user = "SYSTEM", const std::string& exe = "",
                                        const std::function<void()>& while_held = {}) {
    return run_past_held_calls(
        cell_ / "mode.clock", deadline,
        [&](const std::string& on_clock) { return run_exe(mode, user, exe, " " + on_clock); }, while_held);
  }
  // run_exe on a clock of the mode's own, which is moved on by `deadline` each time the mode
  // logs `wait_begins` (a wait on another party that the log says as it begins, after its
  // deadline was taken): a mode that gives up at that deadline, by its own clock, ends
  // without waiting it out. The log is read as it is written: `log` (a host file) for a mode
  // that logs to a file, else standard error.
  CommandResult run_exe_past_logged_waits(const std::string& mode, std::chrono::milliseconds deadline,
                                          const std::string& wait_begins, const std::filesystem::path& log = {},
                                          const std::string& user = "SYSTEM") {
    const std::filesystem::path clock = cell_ / "mode.clock";
    const std::filesystem::path err = cell_ / "mode.err";
    EXPECT_TRUE(winsim::create_process_clock(clock).ok());
    std::filesystem::remove(err);
    const std::filesystem::path& watched = log.empty() ? err : log;
    auto said = [&] {
      const std::string text = read_host_file(watched);
      size_t n = 0;
      for (size_t at = 0; (at = text.find(wait_begins, at)) != std::string::npos; at += wait_begins.size()) ++n;
      return n;
    };
    size_t moved_for = said();
    auto running = std::async(std::launch::async, [&] {
      return run_exe(mode + " 2>'" + err.string() + "'", user, "",
                     std::string(" ") + winsim::kProcessClockVariable + "='" + clock.string() + "'");
    });
    // Bounded by run_exe's own time limit.
    while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      for (const size_t n = said(); moved_for < n; ++moved_for)
        EXPECT_TRUE(winsim::advance_process_clock(clock, deadline).ok());
    CommandResult got = running.get();
    got.err = read_host_file(err) + got.err;
    return got;
  }
  // A host run in the foreground as `make run` runs it (--console, as LocalSystem), its
  // terminal kept in <cell>/console.out, in a network namespace of its own with nothing but
  // a loopback that is down, so it reaches no network; returned once its helper is up.
  ChildProcess start_console_host() {
    ChildProcess host("exec unshare -n timeout -s INT -k 30 600 env WINSIM_PROCESS_USER=SYSTEM "
                      "WINSIM_PROCESS_SESSION=0 '" +
                      installer() + "' --console >'" + (cell_ / "console.out").string() + "' 2>&1");
    EXPECT_TRUE(eventually([&] { return read_host_file(helper_log()).find("host up") != std::string::npos; },
                           std::chrono::seconds(120)))
        << read_host_file(cell_ / "console.out") << read_host_file(helper_log());
    return host;
  }
  static std::filesystem::path helper_log() { return winsim::host_path("C:\\ProgramData\\Kelvara\\helper.log"); }
  static uint32_t service_state() {
    const auto r = winsim::read_service("KelvaraHostSvc");
    return r ? winsim::current_service_state(*r) : 0;
  }
  std::filesystem::path cell_;
};

}  // namespace kv::test
