// --uninstall, --purge-app and --disable-remote-login of the real executable on fresh
// simulated machines, and the removal's waits on a manual clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-service/instance_guard.hpp"
#include "host-service/removal.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/thread.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_netsh.hpp"
#include "platform/sim/winsim_scm.hpp"
#include "tests/host-service/cli_machine_fixture.hpp"
#include "tests/host-service/exe_machine_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/hook_clock.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {
namespace removal_test {

namespace fs = std::filesystem;

const std::string kPrefix = "kelvara-host-service: ";
const std::string kAgentDir = "C:\\ProgramData\\Kelvara\\agent";
const std::vector<std::string> kIdentity = {"device-id", "noise-private-key", "noise-public-key", "agent-token",
                                            "paired-clients"};
// What a mode logs as it begins to wait for another host to let go of the guard.
const std::string kGuardWaitBegins = "another host holds the single-instance guard; waiting for it to let go";
// Where a mode logs: --purge-app to standard error, the others to their own file.
fs::path mode_log(const std::string& mode) {
  return mode == "--purge-app" ? fs::path() : winsim::host_path("C:\\ProgramData\\Kelvara\\service-cli.log");
}

class Removal : public ExeMachineTest {
 protected:
  // A machine-wide identity, one more state key, a log beside the store, and both rules.
  static void lay_down_install() {
    const fs::path agent = winsim::host_path(kAgentDir);
    fs::create_directories(agent);
    write_host_file(agent / "device-id", "2b7c9e0e-5d43-4f4e-9a31-6c0f8d1e2a77");
    write_host_file(agent / "noise-private-key", "cHJpdmF0ZS1rZXktYnl0ZXMtZm9yLXRoZS10ZXN0IQ==");
    write_host_file(agent / "noise-public-key", "cHVibGljLWtleS1ieXRlcy1mb3ItdGhlLXRlc3QhIQ==");
    write_host_file(agent / "agent-token", "tok-123");
    write_host_file(agent / "paired-clients", "[]");
    write_host_file(agent / "lan-port", "47100");
    write_host_file(winsim::host_path("C:\\ProgramData\\Kelvara\\logs\\host.log"), "earlier log\n");
    auto fw = winsim::read_firewall();
    for (const char* name : {"Kelvara Remote Login Host (TCP-In)", "Kelvara Remote Login Host (UDP-In)"})
      fw.rules.push_back({name, "in", "allow", kProtectedBinary, "TCP", "domain,private", "yes", "no", ""});
    ASSERT_TRUE(winsim::write_firewall(fw).ok());
  }
  // Every file of the store, the log folder and the binary folder, as `find` lists them
  // (sorted); what the running service logs beside them, and the markers it stamps the
  // store with, do not matter here.
  std::string surviving() const {
    const auto r = run_command("cd '" + cell_.string() +
                               "' && find drive_c/ProgramData/Kelvara/agent drive_c/ProgramData/Kelvara/logs "
                               "'drive_c/Program Files/Kelvara' -type f -not -name '.*' 2>/dev/null | sort");
    return r.out;
  }
};

enum class State { Running, Stopped, Missing, Denied };

TEST_F(Removal, Table) {
  const std::string rules = kPrefix + "removed firewall rule Kelvara Remote Login Host (TCP-In)\n" + kPrefix +
                            "removed firewall rule Kelvara Remote Login Host (UDP-In)\n";
  // No cell installs a driver: none is said to be removed.
  const std::string vdd = kPrefix + "no virtual display driver installed; nothing to remove\n";
  const std::string deleted = kPrefix + "uninstalled service KelvaraHostSvc\n";
  const std::string wiped = kPrefix + "wiped machine-wide identity " + kAgentDir + "\n";
  const std::string held = kPrefix + "WARNING identity files survived the wipe: [\"agent-token\"]\n";
  const std::string purged_bin = kPrefix + "purged C:\\Program Files\\Kelvara\n";
  const std::string purged_data = kPrefix + "purged C:\\ProgramData\\Kelvara\n";
  const std::string complete = kPrefix + "purge complete\n";
  const std::string stopped = kPrefix + "stopped KelvaraHostSvc\n";
  const std::string all_files =
      "drive_c/Program Files/Kelvara/kelvara-host-service.exe\n"
      "drive_c/ProgramData/Kelvara/agent/agent-token\n"
      "drive_c/ProgramData/Kelvara/agent/device-id\n"
      "drive_c/ProgramData/Kelvara/agent/lan-port\n"
      "drive_c/ProgramData/Kelvara/agent/noise-private-key\n"
      "drive_c/ProgramData/Kelvara/agent/noise-public-key\n"
      "drive_c/ProgramData/Kelvara/agent/paired-clients\n"
      "drive_c/ProgramData/Kelvara/logs/host.log\n";
  const std::string binary_and_log =
      "drive_c/Program Files/Kelvara/kelvara-host-service.exe\ndrive_c/ProgramData/Kelvara/logs/host.log\n";
  const std::string binary_log_token = "drive_c/Program Files/Kelvara/kelvara-host-service.exe\n"
                                       "drive_c/ProgramData/Kelvara/agent/agent-token\n"
                                       "drive_c/ProgramData/Kelvara/logs/host.log\n";

  struct Cell {
    State state;
    bool held;
    std::string mode;
    std::string out;
    int status;
    std::string err_start;
    std::string files;
  };
  const std::string not_registered = kPrefix + "open_service (already uninstalled?)\n\nCaused by:";
  const std::string refused = kPrefix + "open_service (needs elevation; nothing was removed)\n\nCaused by:";
  const std::string purge_refused = kPrefix + "nothing was purged\n\nCaused by:\n    0: open_service (needs elevation";
  const std::vector<Cell> cells = {
      {State::Running, false, "--uninstall", stopped + deleted + rules + vdd + wiped, 0, "", binary_and_log},
      {State::Running, true, "--uninstall", stopped + deleted + rules + vdd + held, 0, "", binary_log_token},
      {State::Stopped, false, "--uninstall", deleted + rules + vdd + wiped, 0, "", binary_and_log},
      {State::Stopped, true, "--uninstall", deleted + rules + vdd + held, 0, "", binary_log_token},
      {State::Missing, false, "--uninstall", rules + vdd, 1, not_registered, all_files},
      {State::Missing, true, "--uninstall", rules + vdd, 1, not_registered, all_files},
      {State::Denied, false, "--uninstall", "", 1, refused, all_files},
      {State::Denied, true, "--uninstall", "", 1, refused, all_files},
      {State::Running, false, "--purge-app",
       stopped + deleted + rules + vdd + wiped + purged_bin + purged_data + complete, 0, "", ""},
      // What stays is named, and the purge fails saying how to finish it.
      {State::Stopped, true, "--purge-app",
       deleted + rules + vdd + held + held + purged_bin + kPrefix +
           "WARNING could not remove C:\\ProgramData\\Kelvara\\agent\\agent-token: ",
       1,
       kPrefix + "purge incomplete: 1 item(s) could not be removed (C:\\ProgramData\\Kelvara\\agent\\agent-token): "
                 "end what holds them open and run --purge-app again\n",
       "drive_c/ProgramData/Kelvara/agent/agent-token\n"},
      {State::Missing, false, "--purge-app", rules + vdd + wiped + purged_bin + purged_data + complete, 0, "", ""},
      {State::Denied, false, "--purge-app", "", 1, purge_refused, all_files},
  };
  int n = 0;
  for (const auto& c : cells) {
    SCOPED_TRACE(c.mode + " state " + std::to_string(static_cast<int>(c.state)) + (c.held ? " held" : ""));
    fresh_machine("cell" + std::to_string(n++));
    lay_down_install();
    if (c.state == State::Missing) {
      fs::create_directories(protected_host_path().parent_path());
      fs::copy_file(KV_HOST_SERVICE_BIN, protected_host_path());
    } else {
      install_by_hand();
    }
    if (c.state == State::Running || c.state == State::Denied) start_by_scm();
    std::optional<win::File> holder;
    if (c.held) {
      // A running service may be rewriting its store just then: open once it lets go. The
      // holder is LocalSystem: the running service soon admits only it and the
      // administrators to its store.
      auto open_token = [] {
        ::setenv("WINSIM_PROCESS_USER", "SYSTEM", 1);
        auto f = win::create_file(kAgentDir + "\\agent-token", win::GENERIC_READ, win::FILE_SHARE_READ,
                                  win::OPEN_EXISTING);
        ::unsetenv("WINSIM_PROCESS_USER");
        return f;
      };
      ASSERT_EQ(std::getenv("WINSIM_PROCESS_USER"), nullptr);
      auto f = open_token();
      for (int attempt = 0; !f.ok() && attempt < 300; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        f = open_token();
      }
      ASSERT_TRUE(f.ok()) << f.error().one_line();
      holder.emplace(std::move(*f));
    }
    auto got = run_exe(c.mode, c.state == State::Denied ? "alice" : "SYSTEM");
    got.out = operator_lines(got.out);
    holder.reset();
    EXPECT_EQ(got.status, c.status) << got.out << got.err;
    // A purge that left a file names the system's reason last; the line is compared up to
    // it, and nothing follows it.
    if (c.out.ends_with(": ")) {
      EXPECT_EQ(got.out.substr(0, c.out.size()), c.out) << got.err;
      EXPECT_EQ(got.out.find('\n', c.out.size()), got.out.size() - 1) << got.out;
    } else {
      EXPECT_EQ(got.out, c.out) << got.err;
    }
    // Standard error holds the log, and the failure's report, if any, after it.
    if (c.err_start.empty()) EXPECT_EQ(operator_lines(got.err), "") << got.err;
    else EXPECT_NE(got.err.find(c.err_start), std::string::npos) << got.err;
    EXPECT_EQ(surviving(), c.files);
    if (c.mode == "--purge-app" && c.status == 0 && !c.held) {
      EXPECT_FALSE(fs::exists(winsim::host_path("C:\\ProgramData\\Kelvara")));
    }
    const size_t rules_left = winsim::read_firewall().rules.size();
    EXPECT_EQ(rules_left, c.state == State::Denied ? 2u : 0u);
    if (c.state == State::Denied) EXPECT_EQ(service_state(), 4u) << "a refused removal left the service running";
    else EXPECT_EQ(winsim::read_service("KelvaraHostSvc"), std::nullopt);
    if (HasFailure()) return;
  }
}

// A removal that stops the running service and then fails (the deletion refused as marked
// for deletion) starts it again, and says both: nothing is reported removed.
TEST_F(Removal, AStopAndItsStartAgainAreSaid) {
  int n = 0;
  for (const std::string mode : {"--uninstall", "--disable-remote-login", "--purge-app"}) {
    SCOPED_TRACE(mode);
    fresh_machine("again" + std::to_string(n++));
    lay_down_install();
    install_by_hand();
    start_by_scm();
    const auto pid_before = winsim::read_service("KelvaraHostSvc")->pid;
    ASSERT_TRUE(winsim::add_fault_rule({.call = "DeleteService", .code = 1072, .first = 1, .count = 0}).ok());
    const auto got = run_exe(mode);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    EXPECT_EQ(operator_lines(got.out), kPrefix + "stopped KelvaraHostSvc\n" + kPrefix +
                                           "started KelvaraHostSvc again after the failed removal\n")
        << got.err;
    EXPECT_NE(got.err.find("delete service"), std::string::npos) << got.err;
    EXPECT_EQ(service_state(), 4u);
    EXPECT_NE(winsim::read_service("KelvaraHostSvc")->pid, pid_before) << "not stopped, so this proves nothing";
    EXPECT_EQ(winsim::read_firewall().rules.size(), 2u);
    if (HasFailure()) return;
  }
}

class Purge : public Removal {};

// A purge that cannot remove a file names it, ends with a failure that says the purge is
// incomplete and how to finish it, and never says "purge complete"; run again once nothing
// holds the file, it completes.
TEST_F(Purge, AFileItCannotRemoveEndsInAFailureThatNamesIt) {
  struct Row {
    const char* name;
    std::string file;
    uint32_t code;
    std::string reason;
    std::string survivor;  // as `find` lists it
  };
  const std::vector<Row> rows = {
      {"a log of the program data in use", "C:\\ProgramData\\Kelvara\\helper.log", 32,
       "The process cannot access the file because it is being used by another process. (os error 32)",
       "drive_c/ProgramData/Kelvara/helper.log\n"},
      {"the protected binary refused", kProtectedBinary, 5, "Access is denied. (os error 5)",
       "drive_c/Program Files/Kelvara/kelvara-host-service.exe\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_machine("purge-left" + std::to_string(n++));
    lay_down_install();
    install_by_hand();
    write_host_file(winsim::host_path("C:\\ProgramData\\Kelvara\\helper.log"), "a line\n");
    ASSERT_TRUE(winsim::add_fault_rule({.call = "DeleteFileW", .object = row.file, .code = row.code}).ok());
    const auto got = run_exe("--purge-app");
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    const std::string out = operator_lines(got.out);
    EXPECT_NE(out.find(kPrefix + "WARNING could not remove " + row.file + ": " + row.reason + "\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("purge complete"), std::string::npos) << out;
    EXPECT_TRUE(got.err.ends_with(kPrefix + "purge incomplete: 1 item(s) could not be removed (" + row.file +
                                  "): end what holds them open and run --purge-app again\n"))
        << got.err;
    const auto left = run_command("cd '" + cell_.string() + "' && find drive_c/ProgramData/Kelvara "
                                  "'drive_c/Program Files/Kelvara' -type f 2>/dev/null | sort");
    EXPECT_EQ(left.out, row.survivor);

    const auto again = run_exe("--purge-app");
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(operator_lines(again.out).ends_with(kPrefix + "purge complete\n")) << again.out;
    EXPECT_FALSE(fs::exists(winsim::host_path("C:\\ProgramData\\Kelvara")));
    EXPECT_FALSE(fs::exists(protected_host_path()));
    if (HasFailure()) return;
  }
}

// An elevated purge deletes everything below the store: a link planted there by a user goes
// as a link, and what it points at stays.
TEST_F(Removal, NoLinkFollowed) {
  fresh_machine("links");
  lay_down_install();
  install_by_hand();
  const fs::path outside = winsim::host_path("C:\\Users\\alice\\Documents\\precious");
  fs::create_directories(outside / "inner");
  write_host_file(outside / "inner" / "thesis.txt", "years of work");
  write_host_file(outside.parent_path() / "notes.txt", "keep me");
  const fs::path agent = winsim::host_path(kAgentDir);
  fs::create_directory_symlink(outside, agent / "evidence");
  fs::create_symlink(outside.parent_path() / "notes.txt", agent / "notes-link");
  fs::create_directory_symlink(outside, winsim::host_path("C:\\Program Files\\Kelvara\\vdd"));
  const auto got = run_exe("--purge-app");
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_TRUE(got.out.ends_with(kPrefix + "purge complete\n")) << got.out;
  EXPECT_EQ(read_host_file(outside / "inner" / "thesis.txt"), "years of work");
  EXPECT_EQ(read_host_file(outside.parent_path() / "notes.txt"), "keep me");
  EXPECT_FALSE(fs::exists(winsim::host_path("C:\\ProgramData\\Kelvara")));
  EXPECT_FALSE(fs::exists(winsim::host_path("C:\\Program Files\\Kelvara")));
}

// A host run in the foreground (--console, what `make run` starts), with no service
// registered, holds the machine's single-instance guard: a purge, an uninstall or a remote
// login toggle beside it removes nothing and says what to stop first. Once it ended, the
// purge goes through.
TEST_F(Removal, PurgeBesideARunningHostChangesNothing) {
  fresh_machine("beside");
  fs::create_directories(protected_host_path().parent_path());
  fs::copy_file(KV_HOST_SERVICE_BIN, protected_host_path());
  auto fw = winsim::read_firewall();
  for (const char* name : {"Kelvara Remote Login Host (TCP-In)", "Kelvara Remote Login Host (UDP-In)"})
    fw.rules.push_back({name, "in", "allow", kProtectedBinary, "TCP", "domain,private", "yes", "no", ""});
  ASSERT_TRUE(winsim::write_firewall(fw).ok());

  // The host mints the machine's identity and serves.
  ChildProcess host = start_console_host();
  ASSERT_FALSE(HasFailure());
  const fs::path agent = winsim::host_path(kAgentDir);
  const std::vector<std::string> minted = {"device-id", "noise-private-key", "noise-public-key"};
  std::map<std::string, std::string> identity;
  for (const auto& name : minted) {
    identity[name] = read_host_file(agent / name);
    ASSERT_FALSE(identity[name].empty()) << name;
  }

  for (const std::string mode : {"--purge-app", "--uninstall", "--disable-remote-login"}) {
    SCOPED_TRACE(mode);
    const auto got = run_exe_past_logged_waits(mode, service::kEndingHostWait, kGuardWaitBegins, mode_log(mode));
    EXPECT_NE(got.status, 0) << got.out << got.err;
    EXPECT_EQ(operator_lines(got.out), "") << "something was reported done";
    EXPECT_NE(got.err.find("another host of this machine is running, so nothing was removed: stop it first (Ctrl+C "
                           "where `make run` or kelvara-host-service --console runs) and run " +
                           mode + " again"),
              std::string::npos)
        << got.err;
    EXPECT_NE(got.err.find("C:\\ProgramData\\Kelvara\\host-instance.lock"), std::string::npos) << got.err;
    for (const auto& name : minted) EXPECT_EQ(read_host_file(agent / name), identity[name]) << name;
    EXPECT_TRUE(fs::exists(protected_host_path()));
    EXPECT_EQ(winsim::read_firewall().rules.size(), 2u);
  }
  EXPECT_EQ(host.wait(std::chrono::milliseconds(0)), std::nullopt) << "the running host ended";
  EXPECT_EQ(read_host_file(cell_ / "console.out").find("helper exited"), std::string::npos)
      << "the helper did not stay up";

  ::kill(host.pid(), SIGINT);  // Ctrl+C
  ASSERT_TRUE(host.wait(std::chrono::seconds(60)));
  const auto got = run_exe("--purge-app");
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_TRUE(operator_lines(got.out).ends_with(kPrefix + "purge complete\n")) << got.out;
  EXPECT_FALSE(fs::exists(agent));
  EXPECT_FALSE(fs::exists(protected_host_path()));
}

// The service installed beside a host run in the foreground (it serves once that host
// stops): a removal beside them is refused, and the service it stopped to find that out
// runs again, registered as before, with its rules and the identity; once the console host
// has ended (Ctrl+C), the service's own helper serves.
TEST_F(Removal, ARefusedRemovalBesideAConsoleHostLeavesTheServiceServing) {
  fresh_machine("beside-service");
  ChildProcess host = start_console_host();
  ASSERT_FALSE(HasFailure());
  auto got = run_exe("--install");
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  ASSERT_EQ(service_state(), 4u);
  const fs::path agent = winsim::host_path(kAgentDir);
  std::map<std::string, std::string> identity;
  for (const std::string name : {"device-id", "noise-private-key", "noise-public-key"}) {
    identity[name] = read_host_file(agent / name);
    ASSERT_FALSE(identity[name].empty()) << name;
  }
  ASSERT_EQ(winsim::read_firewall().rules.size(), 2u);

  for (const std::string mode : {"--uninstall", "--disable-remote-login", "--purge-app"}) {
    SCOPED_TRACE(mode);
    const auto pid_before = winsim::read_service("KelvaraHostSvc")->pid;
    got = run_exe_past_logged_waits(mode, service::kEndingHostWait, kGuardWaitBegins, mode_log(mode));
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    // Nothing was reported done, and what was done to the service is said.
    EXPECT_EQ(operator_lines(got.out), kPrefix + "stopped KelvaraHostSvc\n" + kPrefix +
                                           "started KelvaraHostSvc again after the failed removal\n");
    EXPECT_NE(got.err.find("another host of this machine is running, so nothing was removed: stop it first (Ctrl+C "
                           "where `make run` or kelvara-host-service --console runs) and run " +
                           mode + " again"),
              std::string::npos)
        << got.err;
    EXPECT_EQ(got.err.find("could not be started again"), std::string::npos) << got.err;
    const auto rec = winsim::read_service("KelvaraHostSvc");
    ASSERT_TRUE(rec.has_value()) << "the registration was deleted";
    EXPECT_FALSE(rec->delete_pending);
    EXPECT_EQ(service_state(), 4u) << "the refused removal left the service stopped";
    EXPECT_NE(rec->pid, pid_before) << "the service was not stopped to look, so this proves nothing";
    EXPECT_EQ(winsim::read_firewall().rules.size(), 2u);
    for (const auto& [name, bytes] : identity) EXPECT_EQ(read_host_file(agent / name), bytes) << name;
    EXPECT_TRUE(fs::exists(protected_host_path()));
  }
  EXPECT_EQ(host.wait(std::chrono::milliseconds(0)), std::nullopt) << "the console host ended";

  auto serving = [] {
    const std::string log = read_host_file(helper_log());
    size_t n = 0;
    for (size_t at = 0; (at = log.find(" host up ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t before = serving();
  ::kill(host.pid(), SIGINT);  // Ctrl+C
  ASSERT_TRUE(host.wait(std::chrono::seconds(60)));
  EXPECT_TRUE(eventually([&] { return serving() > before; }, std::chrono::seconds(90)))
      << "the service's helper never came up\n"
      << read_host_file(helper_log());
  EXPECT_EQ(service_state(), 4u);
}

// An administrator turns remote login off from an elevated prompt in her own session, as
// the operator instructions say: netsh, started by the mode, runs elevated too, and both
// rules go with the service.
TEST_F(Removal, AnElevatedPromptTakesTheRulesWithTheService) {
  fresh_machine("elevated");
  lay_down_install();
  install_by_hand();
  start_by_scm();
  ASSERT_FALSE(HasFailure());
  const auto env = winsim_cmd("env --user alice");
  ASSERT_EQ(env.status, 0) << env.err;
  const auto got = run_command(env.out + "env WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=1 "
                                          "WINSIM_PROCESS_ELEVATED=1 timeout -k 10 300 '" +
                               installer() + "' --disable-remote-login");
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  const std::string out = operator_lines(got.out);
  EXPECT_NE(out.find(kPrefix + "removed firewall rule Kelvara Remote Login Host (TCP-In)\n" + kPrefix +
                     "removed firewall rule Kelvara Remote Login Host (UDP-In)\n"),
            std::string::npos)
      << out << got.err;
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  EXPECT_TRUE(winsim::read_firewall().rules.empty()) << "a rule was left";
  EXPECT_EQ(winsim::read_service("KelvaraHostSvc"), std::nullopt);
}

// The stop request is followed by a wait for Stopped (250 ms apart, up to 30 s) before the
// registration, the rules and the identity go; a service that is not seen Stopped keeps all
// of them, and the operator is told what to do.
class RemovalWait : public CliMachineTest {
 protected:
  // A registered service that runs and ignores stop requests, its rules and its identity.
  void lay_down_running_service(bool ignores_stop) {
    ASSERT_TRUE(winsim::add_service("KelvaraHostSvc", kProtectedBinary).ok());
    ASSERT_TRUE(winsim::hang_service("KelvaraHostSvc", 4u, ignores_stop).ok());
    fs::create_directories(agent());
    for (const auto& name : kIdentity) write_host_file(agent() / name, "kept-" + name);
    auto fw = winsim::read_firewall();
    for (const char* name : {"Kelvara Remote Login Host (TCP-In)", "Kelvara Remote Login Host (UDP-In)"})
      fw.rules.push_back({name, "in", "allow", kProtectedBinary, "TCP", "domain,private", "yes", "no", ""});
    ASSERT_TRUE(winsim::write_firewall(fw).ok());
  }
  // Nothing of the installation is gone: registration (not marked), rules, identity.
  void expect_nothing_removed() {
    const auto rec = winsim::read_service("KelvaraHostSvc");
    ASSERT_TRUE(rec.has_value()) << "the registration was deleted";
    EXPECT_FALSE(rec->delete_pending) << "the registration was marked for deletion";
    EXPECT_EQ(winsim::read_firewall().rules.size(), 2u);
    for (const auto& name : kIdentity) EXPECT_EQ(read_host_file(agent() / name), "kept-" + name) << name;
    // What was done to the service is said; nothing removed is.
    std::string rest = printed_;
    for (const std::string said : {"kelvara-host-service: stopped KelvaraHostSvc\n",
                                   "kelvara-host-service: started KelvaraHostSvc again after the failed removal\n"})
      if (const size_t at = rest.find(said); at != std::string::npos) rest.erase(at, said.size());
    EXPECT_EQ(rest, "") << "something was reported done";
  }
  static fs::path agent() { return winsim::host_path(kAgentDir); }
};

TEST_F(RemovalWait, AServiceThatNeverStopsKeepsEverything) {
  lay_down_running_service(true);  // Running, takes the stop and stays StopPending
  ManualClock clock;
  const auto st = service::remove_service_installation(service::RemovalMode::Uninstall, clock);
  ASSERT_FALSE(st.ok());
  std::chrono::nanoseconds slept{0};
  for (const auto& s : clock.take_sleeps()) {
    EXPECT_EQ(s.duration, std::chrono::milliseconds(250));
    slept += s.duration;
  }
  EXPECT_GE(slept, std::chrono::seconds(30));
  EXPECT_LE(slept, std::chrono::seconds(30) + std::chrono::milliseconds(250));
  EXPECT_NE(logged().find("service did not reach Stopped in time; nothing removed"), std::string::npos) << logged();
  EXPECT_NE(st.error().one_line().find("did not reach Stopped within 30s (last state StopPending)"), std::string::npos)
      << st.error().one_line();
  expect_nothing_removed();
}

// A clock on which the service, already stopping when the removal begins, reaches Stopped
// at the fourth poll.
class StoppingServiceClock final : public Clock {
 public:
  WallTime wall_now() override { return inner_.wall_now(); }
  MonoTime mono_now() override { return inner_.mono_now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    inner_.sleep_for(d);
    if (++sleeps_ == 4) {
      EXPECT_TRUE(winsim::hang_service("KelvaraHostSvc", std::nullopt, false).ok());
    }
  }
  int sleeps_ = 0;

 private:
  ManualClock inner_;
};

TEST_F(RemovalWait, AServiceAlreadyStoppingIsWaitedFor) {
  lay_down_running_service(false);
  ASSERT_TRUE(winsim::hang_service("KelvaraHostSvc", 3u, false).ok());  // StopPending
  StoppingServiceClock clock;
  const auto st = service::remove_service_installation(service::RemovalMode::Uninstall, clock);
  ASSERT_TRUE(st.ok()) << st.error().report();
  EXPECT_EQ(clock.sleeps_, 4);
  EXPECT_EQ(winsim::read_service("KelvaraHostSvc"), std::nullopt);
  EXPECT_NE(printed_.find("wiped machine-wide identity"), std::string::npos) << printed_;
  EXPECT_FALSE(fs::exists(agent()));
}

// A removal refused after it stopped the service (another host holds the guard) starts it
// again; when that start fails too, the refusal says first that the service was left stopped
// and how to start it, and nothing else is removed.
TEST_F(RemovalWait, AServiceThatCannotBeStartedAgainIsNamedFirst) {
  lay_down_running_service(false);  // Running; takes the stop and reaches Stopped at the fourth poll
  auto other_host = service::take_instance_guard(std::chrono::milliseconds(0));
  ASSERT_TRUE(other_host.ok()) << other_host.error().one_line();
  ASSERT_TRUE(winsim::add_fault_rule({.call = "StartServiceW", .code = 1058, .first = 1, .count = 0}).ok());
  StoppingServiceClock clock;
  // The wait for the other host to let go of the guard runs out on this clock too.
  set_process_clock(&clock);
  const auto st = service::remove_service_installation(service::RemovalMode::Uninstall, clock);
  set_process_clock(nullptr);
  ASSERT_FALSE(st.ok());
  const std::string text = st.error().one_line();
  EXPECT_EQ(text.rfind("KelvaraHostSvc was stopped for the removal and could not be started again (start service: ", 0),
            0u)
      << text;
  EXPECT_NE(text.find("): start it (sc start KelvaraHostSvc): another host of this machine is running, so nothing was "
                      "removed"),
            std::string::npos)
      << text;
  EXPECT_NE(logged().find("the service stopped for the removal could not be started again"), std::string::npos);
  expect_nothing_removed();
}

// A deletion refused after the removal stopped the service starts it again too: the refusal
// says so when that start fails as well, and nothing else is removed.
TEST_F(RemovalWait, ADeletionRefusedAfterTheStopStartsTheServiceAgain) {
  lay_down_running_service(false);
  ASSERT_TRUE(winsim::add_fault_rule({.call = "DeleteService", .code = 5, .first = 1, .count = 0}).ok());
  ASSERT_TRUE(winsim::add_fault_rule({.call = "StartServiceW", .code = 1058, .first = 1, .count = 0}).ok());
  StoppingServiceClock clock;
  const auto st = service::remove_service_installation(service::RemovalMode::Uninstall, clock);
  ASSERT_FALSE(st.ok());
  const std::string text = st.error().one_line();
  EXPECT_EQ(text.rfind("KelvaraHostSvc was stopped for the removal and could not be started again (start service: ", 0),
            0u)
      << text;
  EXPECT_NE(text.find("delete service"), std::string::npos) << text;
  expect_nothing_removed();
}

// The status query failing, or the stop request refused, leaves the service running: neither
// an uninstall nor a Remote-login-off may delete, wipe, demote or report anything then.
TEST_F(RemovalWait, AFailedQueryOrRefusedStopWipesNothing) {
  struct Case {
    winsim::FaultRule fault;
    service::RemovalMode mode;
    std::string flag;
    std::string cause;
  } cases[] = {
      {{.call = "QueryServiceStatusEx", .code = 6, .first = 1, .count = 1}, service::RemovalMode::Uninstall,
       "--uninstall", "query the service's state"},
      {{.call = "QueryServiceStatusEx", .code = 6, .first = 1, .count = 1}, service::RemovalMode::DisableRemoteLogin,
       "--disable-remote-login", "query the service's state"},
      {{.call = "ControlService", .code = 1051, .first = 1, .count = 0}, service::RemovalMode::Uninstall,
       "--uninstall", "ask the service to stop"},
      {{.call = "ControlService", .code = 1051, .first = 1, .count = 0}, service::RemovalMode::DisableRemoteLogin,
       "--disable-remote-login", "ask the service to stop"},
  };
  lay_down_running_service(false);
  // The user whose store a demotion would fill.
  const fs::path user_store = winsim::host_path("C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop");
  set_env("APPDATA", "C:\\Users\\alice\\AppData\\Roaming");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.call + " " + c.flag);
    winsim::reset_fault_counters();
    ASSERT_TRUE(winsim::add_fault_rule(c.fault).ok());
    ManualClock clock;
    const auto st = service::remove_service_installation(c.mode, clock);
    ASSERT_FALSE(st.ok()) << "reported success with the service still running";
    const std::string text = st.error().one_line();
    EXPECT_NE(text.find("KelvaraHostSvc was not seen Stopped, so nothing was removed: stop it (sc stop "
                        "KelvaraHostSvc) and run " +
                        c.flag + " again"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_NE(st.error().os_code(), std::optional<uint32_t>(win::ERROR_SERVICE_DOES_NOT_EXIST));
    expect_nothing_removed();
    EXPECT_FALSE(fs::exists(user_store / "device-id")) << "the identity was demoted";
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    if (HasFailure()) return;
  }
}

// --disable-remote-login hands the identity to alice's store, which she can hold, and she
// keeps one file operation there from answering, halfway through (the removal's clock
// reaches its deadline the moment that operation begins). The mode still succeeds, as a
// hand-back that cannot be done does: it says the identity was kept and why, the
// machine-wide store keeps the whole identity, and her own, different identity is in her
// store or in a backup there. Let go afterwards, the hand-back left behind finishes the
// operation it was held in and nothing more: it never wipes the machine-wide store.
TEST_F(RemovalWait, AHandBackThatCannotFinishKeepsTheIdentity) {
  const std::string store = "C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop";
  const fs::path host_store = winsim::host_path(store);
  const std::map<std::string, std::string> hers = {{"device-id", "0f0e0d0c-0b0a-4909-8807-060504030201"},
                                                   {"noise-private-key", "her-own-key"},
                                                   {"paired-clients", "[]"}};
  struct Row {
    const char* name;
    std::string call;
    std::string held;  // below her store
    std::string step;  // what the hand-back was still to do
    std::string done;  // the held operation's outcome, once she lets go
    std::string never; // what the hand-back left behind then never makes
  };
  const std::vector<Row> rows = {
      {"a staged file's write", "CreateFileW", ".agent-token.demoting", "write " + store + "\\.agent-token.demoting",
       ".agent-token.demoting", ".paired-clients.demoting"},
      {"the device id's rename into place", "MoveFileExW", ".device-id.demoting",
       "rename " + store + "\\.device-id.demoting to " + store + "\\device-id", "device-id", ".identity-demoted"},
      {"the marker's write", "CreateFileW", ".identity-demoted", "write " + store + "\\.identity-demoted",
       ".identity-demoted", ""},
  };
  ASSERT_TRUE(winsim::ensure_user_profile("alice").ok());
  set_env("APPDATA", "C:\\Users\\alice\\AppData\\Roaming");
  // Her identity, wherever it is in her store now: in place or in a backup.
  auto her_identity_kept = [&] {
    std::vector<fs::path> places = {host_store};
    for (const auto& e : fs::directory_iterator(host_store))
      if (e.path().filename().string().starts_with("displaced-")) places.push_back(e.path());
    for (const auto& place : places) {
      bool all = true;
      for (const auto& [name, bytes] : hers)
        all = all && fs::exists(place / name) && read_host_file(place / name) == bytes;
      if (all) return true;
    }
    return false;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(host_store);
    ASSERT_TRUE(winsim::add_service("KelvaraHostSvc", kProtectedBinary).ok());  // stopped
    fs::create_directories(agent());
    for (const auto& name : kIdentity) write_host_file(agent() / name, "kept-" + name);
    fs::create_directories(host_store);
    for (const auto& [name, bytes] : hers) write_host_file(host_store / name, bytes);
    printed_.clear();

    ManualClock clock;
    HookClock reached([&] {
      if (current_thread_name() == "deadline-call") clock.advance(service::kHandBackDeadline + std::chrono::seconds(1));
    });
    set_process_clock(&reached);
    const std::string object = "app.kelvara.desktop\\" + row.held;
    ASSERT_TRUE(winsim::add_fault_rule({.call = row.call, .object = object, .count = 1, .effect = "delay:1"}).ok());
    ASSERT_TRUE(winsim::add_fault_rule({.call = row.call, .object = object, .count = 1, .effect = "hold:30000"}).ok());
    const auto st = service::remove_service_installation(service::RemovalMode::DisableRemoteLogin, clock);
    set_process_clock(nullptr);
    EXPECT_TRUE(st.ok()) << st.error().report();
    EXPECT_NE(printed_.find("remote login disabled; the machine identity could not be moved and was KEPT (this is not "
                            "an uninstall): could not hand the machine identity to " +
                            store + " within 15 s: it was still to " + row.step + "\n"),
              std::string::npos)
        << printed_;
    EXPECT_EQ(winsim::read_service("KelvaraHostSvc"), std::nullopt) << "the registration was kept";
    for (const auto& name : kIdentity) EXPECT_EQ(read_host_file(agent() / name), "kept-" + name) << name;
    EXPECT_TRUE(her_identity_kept());

    // She lets go: the operation held goes through, and nothing after it.
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    EXPECT_TRUE(eventually([&] { return fs::exists(host_store / row.done) &&
                                        (row.done != "device-id" ||
                                         read_host_file(host_store / "device-id") == "kept-device-id"); },
                           std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!row.never.empty()) {
      EXPECT_FALSE(fs::exists(host_store / row.never)) << row.never;
    }
    for (const auto& name : kIdentity) EXPECT_EQ(read_host_file(agent() / name), "kept-" + name) << name;
    EXPECT_TRUE(her_identity_kept());
    if (HasFailure()) return;
  }
}

TEST_F(RemovalWait, DemotionDestinationTable) {
  using service::DemotionReason;
  fs::create_directories(winsim::host_path("C:\\Users\\bob\\AppData\\Roaming"));
  const std::string own = "C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop";
  const std::string bob = "C:\\Users\\bob\\AppData\\Roaming\\app.kelvara.desktop";
  const std::string gone = "C:\\Users\\carol\\AppData\\Roaming\\app.kelvara.desktop";
  struct Case {
    std::optional<std::string> recorded, own;
    std::optional<std::string> dest;
    DemotionReason reason;
  } cases[] = {
      {bob, own, bob, DemotionReason::RecordedOrigin},
      {bob, std::nullopt, bob, DemotionReason::RecordedOrigin},
      {std::nullopt, own, own, DemotionReason::NoRecord},
      {"Users\\bob\\app.kelvara.desktop", own, own, DemotionReason::RecordedOriginUnusable},
      {gone, own, own, DemotionReason::RecordedOriginMissing},
      {"C:\\app.kelvara.desktop", own, "C:\\app.kelvara.desktop", DemotionReason::RecordedOrigin},
      {gone, std::nullopt, std::nullopt, DemotionReason::RecordedOriginMissing},
      {std::nullopt, std::nullopt, std::nullopt, DemotionReason::NoRecord},
  };
  for (const auto& c : cases) {
    const auto t = service::choose_demotion_destination(c.recorded, c.own);
    EXPECT_EQ(t.dest, c.dest) << c.recorded.value_or("none");
    EXPECT_EQ(t.reason, c.reason) << c.recorded.value_or("none");
  }
  EXPECT_TRUE(storage::winpath::same_path("C:\\Users\\a\\", "C:/Users//a"));
  EXPECT_TRUE(storage::winpath::same_path("C:\\Users\\A", "C:\\Users\\a"));
}

}  // namespace removal_test
}  // namespace kv::test
