// --install, --stop, --start and --refresh of the real executable, run as a child on fresh
// simulated machines.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <iostream>
#include <thread>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/async/deadline_calls.hpp"
#include "host-service/instance_guard.hpp"
#include "host-service/vdd_install.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/process.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_netsh.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_clock.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "platform/sim/winsim_reparse.hpp"
#include "platform/sim/winsim_scm.hpp"
#include "tests/host-service/exe_machine_fixture.hpp"
#include "tests/support/child_lines.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {
namespace install_modes_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProtected = "C:\\Program Files\\Kelvara\\kelvara-host-service.exe";
const std::string kPrefix = "kelvara-host-service: ";
const std::string kFirewallOk =
    kPrefix + "inbound firewall rules created and verified for " + std::string(kProtected) + "\n";
const std::string kNoVdd = kPrefix + "no virtual display driver package found; the virtual display is not installed\n";
const std::string kStarted = kPrefix + "started KelvaraHostSvc\n";
const std::string kRefreshing = kPrefix + "refreshing \"KelvaraHostSvc\" (stop -> stage -> start)\n";

const std::string kAnotherHost =
    kPrefix +
    "another host of this machine is running, so the service does not serve yet: it serves once that host stops "
    "(Ctrl+C where `make run` or kelvara-host-service --console runs)\n";

enum class Row {
  NoService,
  Stopped,
  Running,
  RunningSlowToEnd,
  StopPendingForEver,
  AccessDenied,
  BesideAnotherHost,
  StoppedWithLeftover
};

const char* row_name(Row r) {
  switch (r) {
    case Row::NoService: return "no service";
    case Row::Stopped: return "stopped";
    case Row::Running: return "running";
    case Row::RunningSlowToEnd: return "running, its process slow to end after it reports Stopped";
    case Row::StopPendingForEver: return "StopPending that never ends";
    case Row::AccessDenied: return "access denied";
    case Row::BesideAnotherHost: return "stopped, beside another host";
    case Row::StoppedWithLeftover: return "stopped, a leftover process runs its binary";
  }
  return "";
}

// The modes' fixture; its table of a failed start after the stop serves both --install and
// --refresh.
class ModeTest : public ExeMachineTest {
 protected:
  void a_failed_start_after_the_stop(const std::string& mode);
  // What run_exe_beside_a_slow_service_end saw of the running service's process.
  struct SlowEnd {
    bool held = false;    // it stayed after it reported Stopped
    bool waited = false;  // another process (the mode) waited for it to end
  };
  CommandResult run_exe_beside_a_slow_service_end(const std::string& mode, SlowEnd* seen);
};

// run_exe beside the running service, whose process, once it has reported Stopped, stays
// until the mode waits for it to end: a mode that looks for leftover processes of the
// service's binary before that process has ended always finds it there. The process is
// held at its dispatcher's return; the mode's wait on it is seen by a rule that holds
// nothing (each such wait is noted on the machine as it begins), and lets it go.
CommandResult ModeTest::run_exe_beside_a_slow_service_end(const std::string& mode, SlowEnd* seen) {
  const auto service = winsim::read_service("KelvaraHostSvc");
  EXPECT_TRUE(service && service->pid) << "the service runs no process";
  if (!service || !service->pid) return {};
  const std::string pid = std::to_string(*service->pid);
  const std::string held = "StartServiceCtrlDispatcherW.Return";
  // Longer than the mode's own wait for the process, so that a mode that did not wait
  // finds it still there.
  EXPECT_TRUE(winsim::add_fault_rule({.call = held, .object = "KelvaraHostSvc", .effect = "hold:120000"}).ok());
  EXPECT_TRUE(winsim::add_fault_rule({.call = "WaitForSingleObject", .object = "pid " + pid, .effect = "hold:0"}).ok());
  // Whether a process noted `what` held; `by_others`: a process other than the service's.
  auto noted = [&](const std::string& what, bool by_others) {
    const std::string text = read_host_file(winsim::held_calls_file());
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = text.substr(at, nl - at);
      const size_t space = line.find(' ');
      if (space == std::string::npos || line.substr(space + 1) != what) continue;
      if (!by_others || line.substr(0, space) != pid) return true;
    }
    return false;
  };
  const std::string held_note = held + " KelvaraHostSvc";
  const std::string wait_note = "WaitForSingleObject pid " + pid;
  auto running = std::async(std::launch::async, [&] { return run_exe(mode); });
  // Let go once it is held and waited for. Bounded by run_exe's own time limit.
  bool let_go = false;
  while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (!let_go && noted(held_note, false) && noted(wait_note, true)) {
      let_go = true;
      EXPECT_TRUE(winsim::clear_fault_rules().ok());
    }
  }
  EXPECT_TRUE(winsim::clear_fault_rules().ok());
  seen->held = noted(held_note, false);
  seen->waited = noted(wait_note, true);
  return running.get();
}

class Install : public ModeTest {};
// Their own suites (and so CTest entries), so that they run beside the rows above.
class InstallHeldFiles : public ModeTest {};
class InstallAfterTheStop : public ModeTest {};

// A process of the machine running `image` (a copy of sleep) for two minutes.
win::OwnedHandle start_sleeping(const std::string& image) {
  auto cl = utf8_to_utf16("\"" + image + "\" 120").value();
  const auto app = utf8_to_utf16(image).value();
  win::STARTUPINFOW si{};
  si.cb = sizeof si;
  win::PROCESS_INFORMATION pi{};
  EXPECT_TRUE(win::CreateProcessW(app.c_str(), cl.data(), nullptr, nullptr, 0,
                                  win::CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  win::CloseHandle(pi.hThread);
  return win::OwnedHandle(pi.hProcess);
}

struct Expect {
  std::string out;
  std::string err_start;  // the beginning of standard error (empty: none at all)
  int status = 0;
};

TEST_F(Install, Modes) {
  const std::vector<Row> rows = {Row::NoService,          Row::Stopped,      Row::Running,
                                 Row::RunningSlowToEnd,   Row::StopPendingForEver, Row::AccessDenied,
                                 Row::BesideAnotherHost,  Row::StoppedWithLeftover};
  const std::string reaped = kPrefix + "freed " + std::string(kProtected) + " after reaping 1 leftover process(es)\n";
  const std::vector<std::string> modes = {"--install", "--stop", "--start", "--refresh"};
  auto expect = [&](Row row, const std::string& mode) -> Expect {
    const std::string installed = kPrefix + "installed and started service KelvaraHostSvc\n";
    switch (row) {
      case Row::NoService:
        if (mode == "--install") return {kFirewallOk + kNoVdd + kStarted + installed, "", 0};
        if (mode == "--stop") return {kPrefix + "KelvaraHostSvc not installed; nothing to stop\n", "", 0};
        if (mode == "--start") return {kPrefix + "KelvaraHostSvc not installed; nothing to start\n", "", 0};
        return {kRefreshing + kPrefix + "KelvaraHostSvc not installed; nothing to stop\n" + kPrefix +
                    "KelvaraHostSvc not installed; nothing to start\n",
                "", 0};
      case Row::Stopped:
        if (mode == "--install") return {kFirewallOk + kNoVdd + kStarted + installed, "", 0};
        if (mode == "--stop") return {kPrefix + "KelvaraHostSvc already stopped\n", "", 0};
        if (mode == "--start") return {kFirewallOk + kNoVdd + kStarted, "", 0};
        return {kRefreshing + kPrefix + "KelvaraHostSvc already stopped\n" + kFirewallOk + kNoVdd + kStarted, "", 0};
      case Row::Running:
      case Row::RunningSlowToEnd:
        // The service's own process is waited for, not reaped as a leftover.
        if (mode == "--install")
          return {kPrefix + "stopped KelvaraHostSvc\n" + kFirewallOk + kNoVdd + kStarted + installed, "", 0};
        if (mode == "--stop") return {kPrefix + "stopped KelvaraHostSvc\n", "", 0};
        if (mode == "--start") return {kFirewallOk + kPrefix + "KelvaraHostSvc already running\n", "", 0};
        return {kRefreshing + kPrefix + "stopped KelvaraHostSvc\n" + kFirewallOk + kNoVdd + kStarted, "", 0};
      case Row::StopPendingForEver:
        if (mode == "--install") return {"", kPrefix + "install: stop the live service\n\nCaused by:\n    0: stop service", 1};
        if (mode == "--stop") return {"", kPrefix + "stop service\n\nCaused by:", 1};
        // Refused before anything is changed: no rule is made.
        if (mode == "--start")
          return {"",
                  kPrefix + "KelvaraHostSvc is stopping (last state StopPending), so it was not started: run --start "
                            "again once it has stopped\n",
                  1};
        return {kRefreshing, kPrefix + "refresh: stop\n\nCaused by:\n    0: stop service", 1};
      case Row::AccessDenied:
        // A standard user's install stops at the protected folder, whose list she may not
        // change (it is the Administrators'), before anything is copied.
        if (mode == "--install")
          return {"",
                  kPrefix + "create protected binary directory C:\\Program Files\\Kelvara (needs elevation)\n\nCaused by:\n    0: "
                            "SetNamedSecurityInfoW(C:\\Program Files\\Kelvara)\n    1: Access is denied. (os error 5)\n",
                  1};
        if (mode == "--stop") return {"", kPrefix + "open service (needs elevation)\n\nCaused by:", 1};
        if (mode == "--start") return {"", kPrefix + "open service (needs elevation)\n\nCaused by:", 1};
        return {kRefreshing, kPrefix + "refresh: stop\n\nCaused by:\n    0: open service (needs elevation)", 1};
      case Row::BesideAnotherHost:
        // Started, and said not to serve while the other host holds the machine.
        if (mode == "--install") return {kFirewallOk + kNoVdd + kStarted + installed + kAnotherHost, "", 0};
        if (mode == "--stop") return {kPrefix + "KelvaraHostSvc already stopped\n", "", 0};
        if (mode == "--start") return {kFirewallOk + kNoVdd + kStarted + kAnotherHost, "", 0};
        return {kRefreshing + kPrefix + "KelvaraHostSvc already stopped\n" + kFirewallOk + kNoVdd + kStarted +
                    kAnotherHost,
                "", 0};
      case Row::StoppedWithLeftover:
        // The only row where something is left running the binary, so the only one that
        // says it ended it.
        if (mode == "--install") return {reaped + kFirewallOk + kNoVdd + kStarted + installed, "", 0};
        if (mode == "--stop") return {kPrefix + "KelvaraHostSvc already stopped\n" + reaped, "", 0};
        if (mode == "--start") return {kFirewallOk + reaped + kNoVdd + kStarted, "", 0};
        return {kRefreshing + kPrefix + "KelvaraHostSvc already stopped\n" + reaped + kFirewallOk + kNoVdd + kStarted,
                "", 0};
    }
    return {};
  };

  int cell = 0;
  for (const Row row : rows) {
    for (const auto& mode : modes) {
      SCOPED_TRACE(std::string(row_name(row)) + " / " + mode);
      fresh_machine("cell" + std::to_string(cell++));
      // The leftover runs what is in place, so what is in place is a copy of sleep; every
      // mode that starts the service stages the build over it first.
      if (row == Row::StoppedWithLeftover) install_by_hand("/bin/sleep");
      else if (row != Row::NoService) install_by_hand();
      if (row == Row::Running || row == Row::RunningSlowToEnd) start_by_scm();
      if (row == Row::StopPendingForEver) {
        ASSERT_TRUE(winsim::hang_service("KelvaraHostSvc", 3u, false).ok());
      }
      // Another host (a console run) holds the machine's single-instance guard.
      std::optional<win::File> other_host;
      if (row == Row::BesideAnotherHost) {
        set_env("WINSIM_PROCESS_USER", "SYSTEM");
        auto guard = service::take_instance_guard(std::chrono::milliseconds(0));
        set_env("WINSIM_PROCESS_USER", nullptr);
        ASSERT_TRUE(guard.ok()) << guard.error().one_line();
        other_host.emplace(std::move(*guard));
      }
      // A process left running the protected binary.
      win::OwnedHandle leftover;
      if (row == Row::StoppedWithLeftover) leftover = start_sleeping(kProtected);
      SlowEnd slow;
      const auto got = row == Row::RunningSlowToEnd ? run_exe_beside_a_slow_service_end(mode, &slow)
                                                    : run_exe(mode, row == Row::AccessDenied ? "alice" : "SYSTEM");
      other_host.reset();
      // Every mode but --start stops it, and so meets its slow end.
      if (row == Row::RunningSlowToEnd && mode != "--start") {
        EXPECT_TRUE(slow.held) << "the service's process was not kept after it reported Stopped";
        EXPECT_TRUE(slow.waited) << "nothing waited for the service's process";
      }
      if (leftover) {
        EXPECT_EQ(win::WaitForSingleObject(leftover.get(), 0), win::WAIT_OBJECT_0) << "not ended";
      }
      const Expect want = expect(row, mode);
      EXPECT_EQ(got.status, want.status) << got.out << got.err;
      EXPECT_EQ(got.out, want.out) << got.err;
      if (want.err_start.empty()) EXPECT_EQ(got.err, "");
      else EXPECT_EQ(got.err.substr(0, want.err_start.size()), want.err_start) << got.err;

      if (mode == "--install" && row == Row::AccessDenied) {
        // Nothing of hers was copied beside or over the protected binary.
        for (const auto& e : std::filesystem::directory_iterator(protected_host_path().parent_path()))
          EXPECT_EQ(e.path().filename().string().find(".staging-"), std::string::npos) << e.path();
      }
      if (mode == "--install" && want.status == 0) {
        EXPECT_EQ(service_state(), 4u);
        const auto jq = run_command("jq -c '[.command_line, .display_name, .start_type, .error_control, .account, "
                                    ".failure_actions]' '" +
                                    winsim::service_file("KelvaraHostSvc").string() + "'");
        // A registration made by hand keeps its settings; a created one has ours.
        if (row == Row::NoService) {
          EXPECT_EQ(jq.out,
                    "[\"\\\"C:\\\\Program Files\\\\Kelvara\\\\kelvara-host-service.exe\\\"\",\"Kelvara Remote Login "
                    "Host\",2,1,\"LocalSystem\",{\"actions\":[{\"delay_ms\":5000,\"type\":1},{\"delay_ms\":5000,"
                    "\"type\":1},{\"delay_ms\":0,\"type\":0}],\"reset_period_s\":86400}]\n")
              << jq.err;
          EXPECT_EQ(run_command("cmp '" + std::string(KV_HOST_SERVICE_BIN) + "' '" + protected_host_path().string() + "'")
                        .status,
                    0);
        }
      }
      const bool running = row == Row::Running || row == Row::RunningSlowToEnd;
      if (running && mode == "--stop") {
        EXPECT_EQ(service_state(), 1u);
      }
      if ((running && mode != "--stop") || (row == Row::Stopped && mode != "--stop") ||
          (row == Row::BesideAnotherHost && mode != "--stop") || (row == Row::StoppedWithLeftover && mode != "--stop")) {
        EXPECT_EQ(service_state(), 4u);
      }
      if (row == Row::StopPendingForEver) {
        EXPECT_EQ(service_state(), 3u);
        EXPECT_TRUE(winsim::read_firewall().rules.empty()) << "a refused mode made rules";
      }
      if (HasFailure()) return;
    }
  }
}

// A host run in the foreground (what `make run` starts) holds the machine's single-instance
// guard. --install beside it installs and starts the service, then says that the service
// serves only once that host stops, and how to stop it; the service's supervisor says why in
// its own log. After Ctrl+C on the console host the service's helper serves.
TEST_F(Install, BesideARunningConsoleHostSaysSo) {
  fresh_machine("beside-console");
  ChildProcess host = start_console_host();
  ASSERT_FALSE(HasFailure());

  const auto got = run_exe("--install");
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(got.out,
            kFirewallOk + kNoVdd + kStarted + kPrefix + "installed and started service KelvaraHostSvc\n" +
                kAnotherHost);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(service_state(), 4u);
  const fs::path supervisor_log = winsim::host_path("C:\\ProgramData\\Kelvara\\supervisor.log");
  EXPECT_TRUE(eventually(
      [&] { return read_host_file(supervisor_log).find("another host is serving this machine") != std::string::npos; },
      std::chrono::seconds(60)))
      << read_host_file(supervisor_log);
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
  EXPECT_TRUE(eventually([&] { return serving() > before; }, std::chrono::seconds(90))) << read_host_file(helper_log());
}

// The operator installs from C:\Users\Public, as the README says, where every user may
// put files: beside the installer lies a driver package folder "vdd" of hers. At the name
// of each package file, or at "vdd" itself, she puts a mount point (which needs no
// privilege) or a symbolic link aimed at the machine's Noise private key or at bob's. The
// staging refuses the package, and nothing of either key ever lands in Program Files,
// which every user may read. The real --install run against the first attack still
// installs and starts the service, saying why the package was left out.
TEST_F(Install, APackageLinkBesideTheInstallerIsRefused) {
  fresh_machine("vdd-links");
  const std::string public_dir = "C:\\Users\\Public";
  const std::string vdd = public_dir + "\\vdd";
  const std::string machine_key = "C:\\ProgramData\\Kelvara\\agent\\noise-private-key";
  const std::string bob_key = "C:\\Users\\bob\\AppData\\Roaming\\app.kelvara.desktop\\noise-private-key";
  const std::string secrets[] = {"MACHINE-PRIVATE-KEY-0123456789", "BOB-PRIVATE-KEY-9876543210"};
  ASSERT_TRUE(winsim::ensure_user_profile("bob").ok());
  for (const auto& [path, secret] : {std::pair{machine_key, secrets[0]}, std::pair{bob_key, secrets[1]}}) {
    fs::create_directories(winsim::host_path(path).parent_path());
    write_host_file(winsim::host_path(path), secret);
  }
  ASSERT_TRUE(winsim::set_machine_folder_list("C:\\ProgramData\\Kelvara\\agent", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)").ok());
  ASSERT_TRUE(winsim::set_machine_folder_list("C:\\Users\\bob\\AppData\\Roaming\\app.kelvara.desktop",
                                              "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;" + winsim::account_sid("bob") + ")")
                  .ok());
  // Every file below Program Files that holds either key. Each file is read in one piece and
  // searched by memmem: the installed executable is large, and a copy of it through a string
  // stream searched by the unoptimised test code took seconds.
  auto leaked = [&] {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(winsim::host_path("C:\\Program Files"), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string bytes(fs::file_size(it->path()), '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      bytes.resize(static_cast<size_t>(in.gcount()));
      for (const auto& secret : secrets)
        if (::memmem(bytes.data(), bytes.size(), secret.data(), secret.size()) != nullptr)
          out += it->path().string() + " holds " + secret + "\n";
    }
    return out;
  };
  // Her package, with `name` replaced by a mount point or link aimed at `target`. For "vdd"
  // itself the folder is one of hers elsewhere whose library is a mount point aimed there.
  const std::vector<std::string> names = {"KelvaraVdd.inf", "KelvaraVdd.dll", "KelvaraVdd.cat", "KelvaraVdd.cer",
                                          "THIRD-PARTY-NOTICES.txt"};
  auto lay_package = [&](const std::string& folder) {
    fs::remove_all(winsim::host_path(folder));
    fs::create_directories(winsim::host_path(folder));
    for (const auto& n : names) write_host_file(winsim::host_path(folder + "\\" + n), "hers: " + n);
  };
  enum class Kind { MountPoint, SymbolicLink };
  auto plant = [&](Kind kind, const std::string& at, const std::string& target) {
    fs::remove_all(winsim::host_path(at));
    if (kind == Kind::MountPoint) {
      ASSERT_TRUE(winsim::make_mount_point_as("alice", at, target).ok()) << at;
    } else {
      fs::create_symlink(winsim::host_path(target), winsim::host_path(at));
    }
  };

  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  set_env("WINSIM_PROCESS_SESSION", "0");
  for (const Kind kind : {Kind::MountPoint, Kind::SymbolicLink}) {
    for (const std::string& target : {machine_key, bob_key}) {
      for (const std::string at : {"KelvaraVdd.inf", "KelvaraVdd.dll", "KelvaraVdd.cat", "KelvaraVdd.cer",
                                   "THIRD-PARTY-NOTICES.txt", "vdd"}) {
        SCOPED_TRACE(std::string(kind == Kind::MountPoint ? "a mount point" : "a symbolic link") + " at " + at +
                     " aimed at " + target);
        fs::remove_all(winsim::host_path("C:\\Program Files\\Kelvara"));
        lay_package(vdd);
        if (at == "vdd") {
          const std::string elsewhere = "C:\\Users\\alice\\pkg";
          lay_package(elsewhere);
          plant(Kind::MountPoint, elsewhere + "\\KelvaraVdd.dll", target);
          plant(kind, vdd, elsewhere);
        } else {
          plant(kind, vdd + "\\" + at, target);
        }
        ASSERT_FALSE(HasFailure());
        ASSERT_NE(read_host_file(winsim::host_path(vdd + "\\KelvaraVdd.dll")).size() +
                      read_host_file(winsim::host_path(vdd + "\\" + at)).size(),
                  0u);
        const service::VddStaging staged = service::stage_vdd_package(public_dir, kProtected);
        if (at == "THIRD-PARTY-NOTICES.txt") {
          // The notices are optional: the package is staged without them.
          ASSERT_TRUE(std::holds_alternative<std::string>(staged));
          EXPECT_FALSE(fs::exists(winsim::host_path("C:\\Program Files\\Kelvara\\vdd\\" + at)));
        } else {
          EXPECT_TRUE(std::holds_alternative<Error>(staged)) << "the package was staged";
          // A link at a folder of the path is refused by the walk, one at the file's own name
          // by the file's open.
          const std::string why = at == "vdd" ? "is a link or junction" : "is a link, which is not followed";
          if (const auto* refused = std::get_if<Error>(&staged)) {
            EXPECT_NE(refused->one_line().find(why), std::string::npos) << refused->one_line();
          }
        }
        EXPECT_EQ(leaked(), "");
        if (HasFailure()) return;
      }
    }
  }

  // The installer itself, from C:\Users\Public, against the mount point at the library.
  const fs::path exe = winsim::host_path(public_dir + "\\kelvara-host-service.exe");
  fs::copy_file(KV_HOST_SERVICE_BIN, exe, fs::copy_options::overwrite_existing);
  fs::remove_all(winsim::host_path("C:\\Program Files\\Kelvara"));
  lay_package(vdd);
  plant(Kind::MountPoint, vdd + "\\KelvaraVdd.dll", machine_key);
  const auto got = run_exe("--install", "SYSTEM", exe.string());
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_NE(got.out.find(kPrefix + "installed and started service KelvaraHostSvc\n"), std::string::npos) << got.out;
  EXPECT_EQ(leaked(), "");
  EXPECT_FALSE(fs::exists(winsim::host_path("C:\\Program Files\\Kelvara\\vdd\\KelvaraVdd.dll")));
  const std::string log = read_host_file(winsim::host_path("C:\\ProgramData\\Kelvara\\service-cli.log"));
  EXPECT_NE(log.find("could not stage the virtual display driver package"), std::string::npos) << log;
  EXPECT_NE(log.find("KelvaraVdd.dll: the driver package file is a link, which is not followed"), std::string::npos)
      << log;
}

// Before the service was ever installed, a standard user made C:\\ProgramData\\Kelvara (a
// standard user may create folders in C:\\ProgramData) and put an identity of hers in it.
// An administrator runs --install from an elevated prompt: the installer makes the folder
// the host's own before it writes a byte there, its own log included, so hers is set aside
// whole, unread and unwritten, and the service's first start finds the host's own folder.
TEST_F(Install, SecuresAPlantedMachineFolderBeforeTheFirstStart) {
  fresh_machine("planted-machine-folder");
  ASSERT_TRUE(winsim::ensure_user_profile("alice").ok());
  ASSERT_TRUE(winsim::ensure_user_profile("carol").ok());
  ASSERT_TRUE(winsim::set_administrator("carol", true).ok());
  const std::string planted = "C:\\ProgramData\\Kelvara";
  set_env("WINSIM_PROCESS_USER", "alice");
  ASSERT_TRUE(win::create_directory_all(planted + "\\agent").ok());
  ASSERT_TRUE(win::write_file(planted + "\\agent\\device-id", "alices-own-device-id", false).ok());
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  const fs::path aside = winsim::host_path(planted + ".untrusted");
  auto names_below = [](const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      out.push_back(it->path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto hers = names_below(winsim::host_path(planted));

  const auto got = run_exe("--install", "carol WINSIM_PROCESS_ELEVATED=1");
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_NE(got.out.find(kPrefix + "installed and started service KelvaraHostSvc\n"), std::string::npos) << got.out;
  // Hers went aside whole, with nothing added: the installer's log is in the host's own folder.
  EXPECT_EQ(names_below(aside), hers);
  EXPECT_EQ(read_host_file(aside / "agent" / "device-id"), "alices-own-device-id");
  const std::string cli_log = read_host_file(winsim::host_path(planted + "\\service-cli.log"));
  EXPECT_NE(cli_log.find("set aside what the host cannot trust in the machine-wide folder"), std::string::npos)
      << cli_log;
  EXPECT_NE(cli_log.find("is owned by " + winsim::account_sid("alice")), std::string::npos) << cli_log;
}

TEST_F(Install, Refresh) {
  // v2: the same program with bytes of its own at the end, downloaded onto the machine: made
  // once and linked into each machine.
  const fs::path build = root_ / "v2-build";
  fs::copy_file(KV_HOST_SERVICE_BIN, build);
  std::ofstream(build, std::ios::app | std::ios::binary) << "build v2";
  fs::path v2;
  auto place_v2 = [&] {
    v2 = winsim::host_path("C:\\Users\\alice\\Downloads\\v2\\kelvara-host-service.exe");
    fs::create_directories(v2.parent_path());
    fs::create_hard_link(build, v2);
  };
  auto same = [](const fs::path& a, const fs::path& b) {
    return run_command("cmp -s '" + a.string() + "' '" + b.string() + "'").status == 0;
  };
  auto service_image = [] {
    const auto r = winsim::read_service("KelvaraHostSvc");
    return r && r->pid ? fs::path("/proc/" + std::to_string(*r->pid) + "/exe") : fs::path();
  };

  fresh_machine("refresh");
  install_by_hand();
  start_by_scm();
  place_v2();
  auto got = run_exe("--refresh", "SYSTEM", v2.string());
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(got.out, kRefreshing + kPrefix + "stopped KelvaraHostSvc\n" + kFirewallOk + kNoVdd + kStarted)
      << got.err;
  EXPECT_TRUE(same(protected_host_path(), v2));
  EXPECT_EQ(service_state(), 4u);
  EXPECT_TRUE(same(service_image(), v2));

  // A copy that fails on its third piece is a refresh refused before the stop: v1 stays
  // whole and runs on, never stopped, and the refresh says why.
  fresh_machine("refresh-fault");
  install_by_hand();
  start_by_scm();
  const auto pid_before = winsim::read_service("KelvaraHostSvc")->pid;
  place_v2();
  ASSERT_TRUE(winsim::add_fault_rule({"WriteFile", ".staging-", 112, 3, 1, "fail"}).ok());
  got = run_exe("--refresh", "SYSTEM", v2.string());
  EXPECT_EQ(got.status, 1) << got.out << got.err;
  EXPECT_EQ(operator_lines(got.out), kRefreshing) << got.err;
  const std::string refused = kPrefix + "refresh: stage (nothing was stopped or changed)\n\nCaused by:\n    0: copy ";
  EXPECT_EQ(got.err.substr(0, refused.size()), refused) << got.err;
  EXPECT_TRUE(same(protected_host_path(), KV_HOST_SERVICE_BIN));
  EXPECT_EQ(service_state(), 4u);
  EXPECT_EQ(winsim::read_service("KelvaraHostSvc")->pid, pid_before) << "the service was stopped";
  EXPECT_TRUE(same(service_image(), KV_HOST_SERVICE_BIN));
  for (const auto& e : fs::directory_iterator(protected_host_path().parent_path()))
    EXPECT_EQ(e.path().filename(), "kelvara-host-service.exe") << "left behind: " << e.path();
}

// --install of a new build over a running service reads and copies the build before it
// stops the service: a copy that fails refuses the install with the service running as it
// was. A step after the stop that fails (one fault at a time) ends the install with its
// error and exit status 1, and the service runs again, from what the protected location
// holds: the old build where the copy never landed. When the service cannot be started
// again either, the error says so.
TEST_F(InstallAfterTheStop, AFailureAfterTheStopLeavesTheServiceRunning) {
  struct Row {
    const char* name;
    std::vector<winsim::FaultRule> faults;
    std::string err_start;  // the beginning of standard error
    bool stopped;           // the install stopped the service
    uint32_t state;         // the service's state afterwards
    bool new_build_in_place;
    std::string printed;  // a line the mode printed
  };
  const std::string again = kPrefix + "started KelvaraHostSvc again after the failed install\n";
  const std::string copy = kPrefix + "copy ";
  const winsim::FaultRule rename_fails = {"MoveFileExW", ".staging-", 5, 1, 1, "fail"};
  const std::vector<Row> rows = {
      {"the copy's write fails", {{"WriteFile", ".staging-", 112, 1, 1, "fail"}}, copy, false, 4, false, ""},
      {"the copy's rename into place fails", {rename_fails}, copy, true, 4, false, again},
      {"the registration cannot be read", {{"QueryServiceConfigW", "KelvaraHostSvc", 5, 1, 2, "fail"}},
       kPrefix + "query_config\n", true, 4, true, again},
      {"the rename fails and the start again is refused",
       {rename_fails, {"StartServiceW", "KelvaraHostSvc", 5, 1, 1, "fail"}},
       kPrefix + "KelvaraHostSvc was stopped for the install and could not be started again", true, 1, false, ""},
      // The start itself refused once: the service is started again, the new build in place.
      {"the start is refused once", {{"StartServiceW", "KelvaraHostSvc", 5, 1, 1, "fail"}},
       kPrefix + "install: start\n\nCaused by:\n    0: start service", true, 4, true, again},
  };
  auto same = [](const fs::path& a, const fs::path& b) {
    return run_command("cmp -s '" + a.string() + "' '" + b.string() + "'").status == 0;
  };
  auto service_image = [] {
    const auto r = winsim::read_service("KelvaraHostSvc");
    return r && r->pid ? fs::path("/proc/" + std::to_string(*r->pid) + "/exe") : fs::path();
  };
  // The new build: the same program with bytes of its own at the end, made once and linked
  // into each machine.
  const fs::path build = root_ / "v2-build";
  fs::copy_file(KV_HOST_SERVICE_BIN, build);
  std::ofstream(build, std::ios::app | std::ios::binary) << "build v2";
  int cell = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_machine("after-stop" + std::to_string(cell++));
    install_by_hand();
    start_by_scm();
    const auto pid_before = winsim::read_service("KelvaraHostSvc")->pid;
    const fs::path v2 = winsim::host_path("C:\\Users\\Public\\v2\\kelvara-host-service.exe");
    fs::create_directories(v2.parent_path());
    fs::create_hard_link(build, v2);
    for (const auto& f : row.faults) ASSERT_TRUE(winsim::add_fault_rule(f).ok());

    const auto got = run_exe("--install", "SYSTEM", v2.string());
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    EXPECT_EQ(got.err.substr(0, row.err_start.size()), row.err_start) << got.err;
    EXPECT_EQ(got.out.find(kPrefix + "stopped KelvaraHostSvc\n") != std::string::npos, row.stopped) << got.out;
    if (!row.stopped) {
      EXPECT_EQ(winsim::read_service("KelvaraHostSvc")->pid, pid_before) << "the service was stopped";
    }
    EXPECT_EQ(got.out.find("installed and started"), std::string::npos) << got.out;
    if (!row.printed.empty()) {
      EXPECT_NE(got.out.find(row.printed), std::string::npos) << got.out;
    }
    EXPECT_EQ(service_state(), row.state);
    EXPECT_EQ(same(protected_host_path(), row.new_build_in_place ? v2 : fs::path(KV_HOST_SERVICE_BIN)), true);
    if (row.state == 4u) {
      EXPECT_TRUE(same(service_image(), row.new_build_in_place ? v2 : fs::path(KV_HOST_SERVICE_BIN)));
    }
    for (const auto& e : fs::directory_iterator(protected_host_path().parent_path()))
      EXPECT_EQ(e.path().filename(), "kelvara-host-service.exe") << "left behind: " << e.path();
    // The installed service stays startable: the same install without a fault completes.
    if (row.state != 4u) {
      const auto retry = run_exe("--install", "SYSTEM", v2.string());
      EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
      EXPECT_EQ(service_state(), 4u);
    }
    if (HasFailure()) return;
  }
}

// The operator installs a new build from C:\Users\Public, where every user may open the
// files beside it, and a user holds one of them open (standing for an oplock she never
// breaks). Everything the mode takes from that folder is read before the running service
// is stopped, each read with a deadline of 5 s: the mode ends within it, says which file
// could not be read, and leaves the service running as it was, its build and its folder
// unchanged. --start from there starts the existing build and says why it was not
// replaced. Once she lets go, the install goes through.
TEST_F(InstallHeldFiles, AHeldPackageFileNeverLeavesTheServiceStopped) {
  const std::string dir = "C:\\Users\\Public\\v2";
  fs::path v2;
  auto same = [](const fs::path& a, const fs::path& b) {
    return run_command("cmp -s '" + a.string() + "' '" + b.string() + "'").status == 0;
  };
  struct Row {
    const char* name;
    std::string mode;
    bool running;  // before the mode
    std::string held;
    std::string out;       // its lines on standard output
    std::string err_start; // the beginning of standard error
    int status;
  };
  const std::string dll = dir + "\\vdd\\KelvaraVdd.dll";
  const std::string could_not = "could not read " + dll + " within 5 s";
  const std::vector<Row> rows = {
      {"--install, a package file held", "--install", true, dll, "", kPrefix + could_not + "\n", 1},
      {"--install, the installer itself held", "--install", true, dir + "\\kelvara-host-service.exe",
       "", kPrefix + "could not read " + dir + "\\kelvara-host-service.exe within 5 s\n", 1},
      {"--refresh, a package file held", "--refresh", true, dll, kRefreshing,
       kPrefix + "refresh: stage (nothing was stopped or changed)\n\nCaused by:\n    " + could_not + "\n", 1},
      {"--start, a package file held", "--start", false, dll,
       kFirewallOk + kPrefix + "WARNING the protected binary was NOT refreshed (" + could_not +
           "); starting the EXISTING build. This machine is running a different build from the app.\n" + kNoVdd +
           kStarted,
       "", 0},
  };
  // The new build: the same program with bytes of its own at the end, made once and linked
  // into each machine.
  const fs::path build = root_ / "v2-build";
  fs::copy_file(KV_HOST_SERVICE_BIN, build);
  std::ofstream(build, std::ios::app | std::ios::binary) << "build v2";
  int cell = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_machine("held" + std::to_string(cell++));
    v2 = winsim::host_path(dir + "\\kelvara-host-service.exe");
    install_by_hand();
    if (row.running) start_by_scm();
    const auto pid_before = winsim::read_service("KelvaraHostSvc")->pid;
    fs::create_directories(v2.parent_path() / "vdd");
    fs::create_hard_link(build, v2);
    for (const char* name : {"KelvaraVdd.inf", "KelvaraVdd.dll", "KelvaraVdd.cat", "KelvaraVdd.cer"})
      write_host_file(v2.parent_path() / "vdd" / name, std::string("package file ") + name);
    // Held for a minute: a mode that waited for her would end only after that, and fine.
    ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateFileW", .object = row.held, .effect = "hold:60000"}).ok());
    const auto began = std::chrono::steady_clock::now();
    const auto got = run_exe_past_held_calls(row.mode, async::kUserFileDeadline, "SYSTEM", v2.string());
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    EXPECT_LT(took, std::chrono::seconds(45)) << "the mode waited for her";
    EXPECT_EQ(got.status, row.status) << got.out << got.err;
    EXPECT_EQ(operator_lines(got.out), row.out) << got.err;
    if (row.err_start.empty()) EXPECT_EQ(got.err, "");
    else EXPECT_EQ(got.err.substr(0, row.err_start.size()), row.err_start) << got.err;
    EXPECT_EQ(service_state(), 4u);
    if (row.running) {
      EXPECT_EQ(winsim::read_service("KelvaraHostSvc")->pid, pid_before) << "the service was stopped";
    }
    EXPECT_TRUE(same(protected_host_path(), KV_HOST_SERVICE_BIN)) << "the protected binary was changed";
    for (const auto& e : fs::directory_iterator(protected_host_path().parent_path()))
      EXPECT_EQ(e.path().filename(), "kelvara-host-service.exe") << "left behind: " << e.path();
    if (HasFailure()) return;
  }
  // Once she lets go, the install goes through, the package with it.
  const auto got = run_exe("--install", "SYSTEM", v2.string());
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(service_state(), 4u);
  EXPECT_TRUE(same(protected_host_path(), v2));
  EXPECT_EQ(read_host_file(protected_host_path().parent_path() / "vdd" / "KelvaraVdd.dll"),
            "package file KelvaraVdd.dll");
}

// bob, a standard user, holds a file of the installation that every user may read (the
// installed executable, or a driver file beside it) with a read-write-handle oplock he never
// acknowledges: the mode's open, rename or deletion of it breaks the oplock and waits for
// him for as long as he keeps it. Each mode ends well within its deadline, says which file
// and who holds it, and leaves the service as it found it, running the build it had (or
// stopped, for --stop), with no copy of the new build left beside it; once he lets go,
// nothing the mode gave up on changes what is in place. The copy staged for the new build
// is SYSTEM's and the Administrators' alone: while the mode waits, bob cannot open it, so
// he cannot hold it.
TEST_F(InstallHeldFiles, AnOplockedStagedCopyOrTargetNeverLeavesTheServiceStopped) {
  const std::string dir = "C:\\Users\\Public\\v2";
  const std::string exe = kProtected;
  const std::string dll = "C:\\Program Files\\Kelvara\\vdd\\KelvaraVdd.dll";
  const std::string no_answer =
      exe + " did not answer within 5 s: another account that may read it holds it (an opportunistic lock it does "
            "not let go of)";
  struct Row {
    const char* name;
    std::string mode;
    bool running;           // before the mode
    std::string held;       // the file she holds
    int status;
    std::string said;       // in what the mode printed, standard output and error together
    uint32_t state;         // afterwards
    bool new_build;         // the new build is in place and runs
  };
  const std::vector<Row> rows = {
      {"--install, the executable held", "--install", true, exe, 1, no_answer, 4, false},
      {"--refresh, the executable held", "--refresh", true, exe, 1, no_answer, 4, false},
      {"--start, the executable held", "--start", false, exe, 0, no_answer, 4, false},
      {"--stop, the executable held", "--stop", true, exe, 0, no_answer, 1, false},
      {"--install, a driver file held", "--install", true, dll, 0,
       dll + " did not answer within 5 s: another account that may read it holds it", 4, true},
  };
  auto same = [](const fs::path& a, const fs::path& b) {
    return run_command("cmp -s '" + a.string() + "' '" + b.string() + "'").status == 0;
  };
  // bob opens `path` for an R oplock, answered within 30 s: how he was refused, or that he
  // holds it (he lets go at once: a holder waits for a break that may never come), or that
  // no answer came.
  auto bob_tries = [](const std::string& path) -> std::string {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    test::ChildProcess probe("exec " + std::string(KV_WINSIM_BIN) + " oplock hold '" + path +
                             "' --user bob --session 2 --level r --ack close");
    if (const auto ready = probe.read_line(std::chrono::seconds(30))) return "he holds it: " + *ready;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const auto status = probe.wait(std::max<std::chrono::milliseconds>(left, std::chrono::seconds(5)));
    if (!status) return "no answer within 30 s";
    return "exit " + std::to_string(*status) + " " + probe.stderr_text();
  };
  auto service_image = [] {
    const auto r = winsim::read_service("KelvaraHostSvc");
    return r && r->pid ? fs::path("/proc/" + std::to_string(*r->pid) + "/exe") : fs::path();
  };
  const fs::path build = root_ / "v2-build";
  fs::copy_file(KV_HOST_SERVICE_BIN, build);
  std::ofstream(build, std::ios::app | std::ios::binary) << "build v2";
  int cell = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_machine("oplocked" + std::to_string(cell++));
    const fs::path v2 = winsim::host_path(dir + "\\kelvara-host-service.exe");
    install_by_hand();
    // The driver package of the build in place, and the new build's beside the installer.
    const fs::path in_place = protected_host_path().parent_path() / "vdd";
    fs::create_directories(in_place);
    fs::create_directories(v2.parent_path() / "vdd");
    fs::create_hard_link(build, v2);
    for (const char* name : {"KelvaraVdd.inf", "KelvaraVdd.dll", "KelvaraVdd.cat", "KelvaraVdd.cer"}) {
      write_host_file(in_place / name, std::string("old ") + name);
      write_host_file(v2.parent_path() / "vdd" / name, std::string("new ") + name);
    }
    if (row.running) start_by_scm();
    test::ChildProcess bob(std::string(KV_WINSIM_BIN) + " oplock hold '" + row.held +
                           "' --user bob --session 2 --level rwh --ack never");
    test::Lines said(bob, "bob");
    ASSERT_TRUE(said.next("ready rwh oplock", std::chrono::seconds(20))) << said.dump();
    const auto began = std::chrono::steady_clock::now();
    // While the mode runs, and each time a call of it waits for him, bob tries the copies it
    // stages beside what is in place.
    std::vector<std::string> staged_tries;
    std::mutex trying;
    auto try_staged = [&] {
      std::lock_guard lock(trying);
      for (const fs::path& folder : {protected_host_path().parent_path(), in_place}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) {
          const std::string name = e.path().filename().string();
          if (name.find(".staging-") == std::string::npos || staged_tries.size() >= 8) continue;
          const std::string windows = (folder == in_place ? std::string("C:\\Program Files\\Kelvara\\vdd\\")
                                                          : std::string("C:\\Program Files\\Kelvara\\")) +
                                      name;
          const std::string r = bob_tries(windows);
          // A copy gone between the listing and his open is no answer; one he could hold is.
          if (r.find("os error 2") == std::string::npos && r.find("os error 3") == std::string::npos)
            staged_tries.push_back(name + ": " + r);
        }
      }
    };
    auto running = std::async(std::launch::async, [&] {
      return run_exe_past_held_calls(row.mode, async::kUserFileDeadline, "SYSTEM", v2.string(), try_staged);
    });
    while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) try_staged();
    const auto got = running.get();
    const auto took = std::chrono::steady_clock::now() - began;
    for (const auto& t : staged_tries) EXPECT_NE(t.find("os error 5"), std::string::npos) << "bob opened " << t;
    if (row.mode == "--install" || row.mode == "--refresh") {
      EXPECT_FALSE(staged_tries.empty()) << "no staged copy seen";
    }
    // The mode's call did reach his oplock.
    EXPECT_TRUE(said.next("break rwh to", std::chrono::seconds(5))) << said.dump();
    std::cerr << row.name << ": exit " << got.status << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, std::chrono::seconds(40)) << "the mode waited for him";
    EXPECT_EQ(got.status, row.status) << got.out << got.err;
    EXPECT_NE((got.out + got.err).find(row.said), std::string::npos) << got.out << got.err;
    EXPECT_EQ((got.out + got.err).find("is the service still running"), std::string::npos) << got.out << got.err;
    EXPECT_EQ(service_state(), row.state);
    const fs::path want = row.new_build ? v2 : fs::path(KV_HOST_SERVICE_BIN);
    EXPECT_TRUE(same(protected_host_path(), want)) << "the build in place";
    if (row.state == 4u) {
      EXPECT_TRUE(same(service_image(), want)) << "the build that runs";
    }
    if (row.mode == "--install" && row.status == 1) {
      EXPECT_NE(got.out.find(kPrefix + "started KelvaraHostSvc again after the failed install\n"), std::string::npos)
          << got.out;
    }
    EXPECT_EQ(read_host_file(in_place / "KelvaraVdd.dll"), row.held == dll || !row.new_build ? "old KelvaraVdd.dll"
                                                                                              : "new KelvaraVdd.dll");
    for (const fs::path& folder : {protected_host_path().parent_path(), in_place})
      for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".staging-"), std::string::npos) << "left behind: " << e.path();
        EXPECT_EQ(name.find(".previous-"), std::string::npos) << "left behind: " << e.path();
      }
    // Once he lets go, nothing of the mode that gave up changes what is in place.
    bob.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(same(protected_host_path(), want)) << "a late open changed the build in place";
    if (HasFailure()) return;
  }
}

// What the operator reads: standard output holds only the mode's own lines (the log goes to
// standard error), no row warns of what is as it should be, and a build run without the
// machine named says that first and alone.
TEST_F(Install, OperatorLinesStandAlone) {
  struct Row {
    const char* name;
    std::string command;  // after the environment
    bool prints;          // has lines of its own on standard output
  };
  fresh_machine("operator-lines");
  install_by_hand();
  const std::string exe = installer();
  const std::string system = "env -u LOCALAPPDATA WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0 ";
  const std::vector<Row> rows = {
      {"--bug-report", system + "'" + exe + "' --bug-report", true},
      {"--revoke-pairings", system + "'" + exe + "' --revoke-pairings", true},
      {"--purge-app, run as the operator instructions give it", system + "'" + exe + "' --purge-app", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = run_command("timeout -k 10 300 " + row.command);
    EXPECT_EQ(got.out, operator_lines(got.out)) << "a log line on standard output";
    EXPECT_EQ(!got.out.empty(), row.prints) << got.out;
    EXPECT_EQ(got.out.find("WARNING"), std::string::npos) << got.out;
    EXPECT_EQ(got.err.find(" WARN "), std::string::npos) << got.err;
    EXPECT_EQ(got.err.find(" ERROR "), std::string::npos) << got.err;
  }

  // Without WINSIM_ROOT, from outside the machine.
  const fs::path home = cell_ / "home";
  fs::create_directories(home);
  const auto got = run_command("env -u WINSIM_ROOT HOME='" + home.string() +
                               "' WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0 timeout -k 10 300 '" +
                               std::string(KV_HOST_SERVICE_BIN) + "' --install");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  const std::string first = kPrefix + "the running executable " + KV_HOST_SERVICE_BIN +
                            " is not a file on this machine's drives, so nothing was copied to " + kProtected +
                            ": WINSIM_ROOT is not set";
  EXPECT_EQ(got.err.substr(0, first.size()), first) << got.err;
  EXPECT_EQ(got.err.find("WARN"), std::string::npos) << got.err;
  EXPECT_EQ(got.err.find("ERROR"), std::string::npos) << got.err;
  EXPECT_FALSE(fs::exists(home / ".kelvara-winsim")) << "a machine was made";
}

class Refresh : public ModeTest {};

// `mode` (--refresh or --install, run from the protected binary, so that nothing is staged)
// stops the service, then starts it. A start that fails after the mode stopped a running
// service starts it again and says so, or, when that fails too, says first that the service
// is stopped and how to start it; a service that was stopped before the mode is left so,
// said by the start's own failure.
void ModeTest::a_failed_start_after_the_stop(const std::string& mode) {
  const bool refresh = mode == "--refresh";
  const std::string word = refresh ? "refresh" : "install";
  struct Row {
    const char* name;
    bool running;          // before the mode
    uint64_t start_fails;  // the start requests refused, from the first (0: all)
    std::string err_start;
    std::string printed;  // a line printed after "stopped"
    uint32_t state;       // afterwards
  };
  const std::string failed_start =
      kPrefix + (refresh ? "refresh: stage + start" : "install: start") +
      "\n\nCaused by:\n    0: start service\n    1: The service did not respond to the start or control request in a "
      "timely fashion. (os error 1053)\n";
  const std::vector<Row> rows = {
      {"the start fails once", true, 1, failed_start,
       kPrefix + "started KelvaraHostSvc again after the failed " + word + "\n", 4},
      {"every start fails", true, 0,
       kPrefix + "KelvaraHostSvc was stopped for the " + word +
           " and could not be started again (start service: The service did not respond to the start or control "
           "request in a timely fashion. (os error 1053)): start it (sc start KelvaraHostSvc)\n",
       "", 1},
      {"stopped before, the start fails", false, 0, failed_start, "", 1},
  };
  int cell = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(mode + ": " + row.name);
    fresh_machine(word + "-start" + std::to_string(cell++));
    install_by_hand();
    if (row.running) start_by_scm();
    ASSERT_TRUE(winsim::add_fault_rule({.call = "StartServiceW",
                                        .object = "KelvaraHostSvc",
                                        .code = 1053,
                                        .first = 1,
                                        .count = row.start_fails})
                    .ok());
    const auto got = run_exe(mode, "SYSTEM", protected_host_path().string());
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    EXPECT_EQ(got.err.substr(0, row.err_start.size()), row.err_start) << got.err;
    const std::string out = operator_lines(got.out);
    const std::string before = refresh ? kRefreshing + kPrefix + (row.running ? "stopped" : "KelvaraHostSvc already stopped")
                                       : (row.running ? kPrefix + "stopped KelvaraHostSvc\n" : kFirewallOk);
    EXPECT_EQ(out.substr(0, before.size()), before) << out;
    if (row.printed.empty()) EXPECT_EQ(out.find("again"), std::string::npos) << out;
    else EXPECT_NE(out.find(row.printed), std::string::npos) << out;
    EXPECT_EQ(out.find("installed and started"), std::string::npos) << out;
    EXPECT_EQ(service_state(), row.state);
    if (HasFailure()) return;
  }
}

TEST_F(Refresh, AFailedStartAfterTheStopSaysSoOrStartsAgain) { a_failed_start_after_the_stop("--refresh"); }

TEST_F(InstallAfterTheStop, AFailedStartAfterTheStopSaysSoOrStartsAgain) { a_failed_start_after_the_stop("--install"); }

}  // namespace install_modes_test
}  // namespace kv::test
