// Real children of the simulated machine: creation with a token, waits, exit codes,
// termination, jobs, snapshots and the process table, checked against ps and /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/base/clock.hpp"
#include "platform/sim/machine_file.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/anonymous_pipe.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/jobapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/security.hpp"
#include "platform/win/tlhelp32.hpp"
#include "platform/win/userenv.hpp"
#include "platform/win/wtsapi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using namespace kv::win;
using namespace std::chrono_literals;

// The test process plays a LocalSystem service in session 0 with the privileges that
// process creation needs.
class SimProcess : public test::MachineTest {
 protected:
  // The identity is set first, because the privileges are then enabled on the token the process
  // has under that identity.
  void SetUp() override {
    MachineTest::SetUp();
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    set_env("WINSIM_PROCESS_SESSION", "0");
    enable_own("SeAssignPrimaryTokenPrivilege");
    enable_own("SeIncreaseQuotaPrivilege");
    enable_own("SeTcbPrivilege");
  }

  // Returns void because the ASSERT macros need that. A failed one ends only this helper, not the
  // test that called it.
  static void enable_own(const char* name) {
    HANDLE t = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &t));
    OwnedHandle token(t);
    LUID luid{};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, utf8_to_utf16(name)->c_str(), &luid));
    TOKEN_PRIVILEGES tp{1, {{luid, SE_PRIVILEGE_ENABLED}}};
    ASSERT_TRUE(AdjustTokenPrivileges(t, FALSE, &tp, 0, nullptr, nullptr));
    // AdjustTokenPrivileges also returns TRUE when the token lacks the privilege and tells it only
    // through the last error, so this check is what proves the privilege is on.
    ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
  }

  // A primary token for SYSTEM in `session`.
  static OwnedHandle system_token(DWORD session) {
    HANDLE own = nullptr, copy = nullptr;
    // EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), 0x12B, &own));
    OwnedHandle o(own);
    EXPECT_TRUE(DuplicateTokenEx(own, 0x12B, nullptr, SecurityImpersonation, TokenPrimary, &copy));
    // The session is changed on the duplicate, so the test process itself stays in session 0.
    // Changing it takes SeTcbPrivilege, which SetUp enabled.
    EXPECT_TRUE(SetTokenInformation(copy, TokenSessionId, &session, sizeof session));
    return OwnedHandle(copy);
  }

  // Owns both handles of a started process. Letting a Child go out of scope closes them but does
  // not end the process. pid stays 0 if the creation failed.
  struct Child {
    OwnedHandle process;
    OwnedHandle thread;
    DWORD pid = 0;
  };

  // Creates `/bin/sh -c script` with the token.
  static Child start(HANDLE token, const std::string& script, DWORD flags = CREATE_NO_WINDOW, LPVOID env = nullptr) {
    // The script is placed between double quotes, so it must not contain any itself. Single quotes
    // are fine, and start_orphan uses them.
    std::u16string cl = *utf8_to_utf16("\"/bin/sh\" -c \"" + script + "\"");
    // The command line is handed over as a writable buffer, which the wide form of this call
    // requires.
    cl.push_back(0);
    std::u16string desktop = u"WinSta0\\Default";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = desktop.data();
    PROCESS_INFORMATION pi{};
    Child c;
    if (!CreateProcessAsUserW(token, nullptr, cl.data(), nullptr, nullptr, FALSE, flags, env, nullptr, &si, &pi)) {
      // Records the failure but carries on, so a caller gets empty handles and pid 0 and has to
      // check if it depends on them.
      ADD_FAILURE() << "CreateProcessAsUserW failed with " << GetLastError();
      return c;
    }
    // Ownership of both handles passes to the Child here. From now on they are closed exactly
    // once, by their owners.
    c.process.reset(pi.hProcess);
    c.thread.reset(pi.hThread);
    c.pid = pi.dwProcessId;
    return c;
  }

  // Does not wait: for a running process the result is STILL_ACTIVE, so tests wait on the handle
  // first when they want the final code.
  static DWORD exit_code(HANDLE process) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
  }

  // `ps -o <field>= -p <pid>`, trimmed; empty once the process is gone (zombies count
  // as gone).
  static std::string ps(DWORD pid, const std::string& field) {
    // The state is asked for first because a zombie still has a pid and other fields. Without this
    // check an ended but unreaped child would look alive to gone_within.
    auto state = test::run_command("ps -o stat= -p " + std::to_string(pid));
    if (state.status != 0 || state.out.empty() || state.out[0] == 'Z') return "";
    auto r = test::run_command("ps -o " + field + "= -p " + std::to_string(pid));
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
  }

  // A child that exits with `code` once `go` exists, started with both of its handles
  // closed at once: an orphan, reaped in the background. Its pid.
  static DWORD start_orphan(HANDLE token, const std::filesystem::path& go, int code) {
    // The child polls for the file every 20 ms, so the test decides when it ends. Both handles
    // close when `child` goes out of scope at the return.
    auto child = start(token, "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; exit " + std::to_string(code));
    return child.pid;
  }

  // Polls ps with the pid instead of waiting on a handle, so it also works for processes the test
  // holds no handle to. It uses the real clock, whatever clock the process waits use.
  static bool gone_within(DWORD pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ps(pid, "pid").empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(SimProcess, ExitCodesFollowTheWindowsRules) {
  auto token = system_token(1);
  // Death by a signal is translated, not reported as 128 plus the signal number: SIGSEGV becomes
  // the access violation status, SIGABRT 3 and SIGTERM 1.
  struct Case {
    const char* script;
    DWORD code;
  } cases[] = {
      {"exit 7", 7},
      {"kill -SEGV $$", 0xC0000005u},
      {"kill -ABRT $$", 3},
      {"kill -TERM $$", 1},
  };
  for (const auto& c : cases) {
    auto child = start(token.get(), c.script);
    // The wait has to come first, otherwise exit_code could still see STILL_ACTIVE.
    ASSERT_EQ(WaitForSingleObject(child.process.get(), 20000), WAIT_OBJECT_0) << c.script;
    EXPECT_EQ(exit_code(child.process.get()), c.code) << c.script;
    // The process table must hold the same code as the handle, and its row outlives the process.
    EXPECT_EQ(winsim::read_process_row(child.pid)->exit_code, c.code) << c.script;
  }
}

TEST_F(SimProcess, StillActiveUntilTerminatedWithTheCodeAsked) {
  auto token = system_token(1);
  auto child = start(token.get(), "sleep 60");
  EXPECT_EQ(exit_code(child.process.get()), STILL_ACTIVE);
  // A timeout of 0 only asks for the state and returns at once.
  EXPECT_EQ(WaitForSingleObject(child.process.get(), 0), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(child.process.get(), 1));
  // Termination is only requested by the call above, so the exit code is read after the wait has
  // confirmed the end.
  ASSERT_EQ(WaitForSingleObject(child.process.get(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(exit_code(child.process.get()), 1u);  // not 137
  // An ended process cannot be terminated again.
  EXPECT_FALSE(TerminateProcess(child.process.get(), 2));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(SimProcess, ChildLeadsItsOwnSessionWithOutputInTheTable) {
  auto token = system_token(1);
  // The final sleep keeps the child alive for the ps checks and the live row. The text "read=" is
  // printed last, so it marks the output as complete.
  auto child = start(token.get(), "echo out; echo err >&2; read x; echo read=$?; sleep 60");
  const std::string pid = std::to_string(child.pid);
  // setsid: session id and process group are the child's own pid.
  EXPECT_EQ(ps(child.pid, "sid"), pid);
  EXPECT_EQ(ps(child.pid, "pgid"), pid);
  // The test process is the direct parent, with no helper process in between.
  EXPECT_EQ(ps(child.pid, "ppid"), std::to_string(::getpid()));
  const auto out = winsim::process_output_file(child.pid);
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The child writes at its own pace, so the file is polled. After 20 s the comparison below fails
  // with whatever was written.
  while (test::read_host_file(out).find("read=") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  // stdin is /dev/null (read fails at once), stdout and stderr go to <pid>.out.
  EXPECT_EQ(test::read_host_file(out), "out\nerr\nread=1\n");
  // User and session come from the token and not from the caller: the test process is in session
  // 0, while the row says 1.
  const auto row = winsim::read_process_row(child.pid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->image, "/bin/sh");
  EXPECT_EQ(row->name, "sh");
  EXPECT_EQ(row->user, "SYSTEM");
  EXPECT_EQ(row->session, 1u);
  EXPECT_EQ(row->parent, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(row->creation_flags, CREATE_NO_WINDOW);
  EXPECT_EQ(row->desktop, "WinSta0\\Default");
  EXPECT_TRUE(winsim::process_row_live(*row));
}

TEST_F(SimProcess, EnvironmentBlockReplacesTheCallersEnvironment) {
  // Set only in the caller. It must be missing from the child that gets a block and present in the
  // one that inherits.
  set_env("KELVARA_SERVICE_LOG", "C:\\elsewhere\\service.log");
  set_env("ASAN_OPTIONS", "detect_leaks=0");
  set_env("SSL_CERT_FILE", "/tmp/test-ca.pem");  // the machine's root store, kept by every child
  auto token = system_token(1);
  LPVOID block = nullptr;
  // FALSE keeps the caller's own variables out of the block.
  ASSERT_TRUE(CreateEnvironmentBlock(&block, token.get(), FALSE));
  auto with_block = start(token.get(), "sleep 60", CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block);
  // The block can go as soon as the creation returns, because the child has its own environment by
  // then.
  DestroyEnvironmentBlock(block);
  auto inherited = start(token.get(), "sleep 60");
  // Reads the environment the child was started with. Entries end in a NUL and are split at the
  // first '=', so values may contain further '=' signs.
  auto environ_of = [](DWORD pid) {
    std::string raw = test::read_host_file("/proc/" + std::to_string(pid) + "/environ");
    std::map<std::string, std::string> vars;
    for (size_t start = 0; start < raw.size();) {
      size_t end = raw.find('\0', start);
      const std::string entry = raw.substr(start, end - start);
      vars[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
      start = end + 1;
    }
    return vars;
  };
  auto a = environ_of(with_block.pid);
  EXPECT_EQ(a.count("KELVARA_SERVICE_LOG"), 0u);
  EXPECT_EQ(a["USERPROFILE"], "C:\\Windows\\System32\\config\\systemprofile");
  EXPECT_EQ(a["USERNAME"], "DESKTOP-KELVARA$");
  EXPECT_EQ(a["TEMP"], "C:\\Windows\\TEMP");
  // The identity variables follow the token. The session is 1 in both children although the
  // caller's is 0.
  EXPECT_EQ(a["WINSIM_PROCESS_USER"], "SYSTEM");
  EXPECT_EQ(a["WINSIM_PROCESS_SESSION"], "1");
  EXPECT_EQ(a["WINSIM_ROOT"], root_.string());
  // These two reach the child although the block was built without the caller's variables.
  EXPECT_EQ(a["ASAN_OPTIONS"], "detect_leaks=0");
  EXPECT_EQ(a["SSL_CERT_FILE"], "/tmp/test-ca.pem");
  EXPECT_EQ(a.count("HOME"), 0u);
  auto b = environ_of(inherited.pid);
  EXPECT_EQ(b["KELVARA_SERVICE_LOG"], "C:\\elsewhere\\service.log");
  EXPECT_EQ(b["WINSIM_PROCESS_SESSION"], "1");
  EXPECT_EQ(b["USERNAME"], "alice");  // the caller's, inherited
  // A block without CREATE_UNICODE_ENVIRONMENT is refused.
  ASSERT_TRUE(CreateEnvironmentBlock(&block, token.get(), FALSE));
  std::u16string cl = u"\"/bin/true\"";
  cl.push_back(0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  EXPECT_FALSE(CreateProcessAsUserW(token.get(), nullptr, cl.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, block,
                                    nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DestroyEnvironmentBlock(block);
}

TEST_F(SimProcess, SuspendedChildRunsOnlyAfterResume) {
  auto token = system_token(1);
  auto child = start(token.get(), "echo ran; exit 4", CREATE_NO_WINDOW | CREATE_SUSPENDED);
  // Long enough for a child that was not held to have written its line, so the empty output below
  // means something.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(test::read_host_file(winsim::process_output_file(child.pid)), "");
  EXPECT_EQ(exit_code(child.process.get()), STILL_ACTIVE);
  // ResumeThread returns the suspend count from before the call: 1 means the thread was held and
  // now runs, 0 means it was not held.
  EXPECT_EQ(ResumeThread(child.thread.get()), 1u);
  ASSERT_EQ(WaitForSingleObject(child.process.get(), 20000), WAIT_OBJECT_0);
  EXPECT_EQ(exit_code(child.process.get()), 4u);
  EXPECT_EQ(test::read_host_file(winsim::process_output_file(child.pid)), "ran\n");
  EXPECT_EQ(ResumeThread(child.thread.get()), 0u);  // it runs already
}

TEST_F(SimProcess, ClosingAKillOnCloseJobKillsItsMembers) {
  auto token = system_token(1);
  // Both settings run through the same steps, so the different ending can only come from the limit
  // flag.
  for (const bool kill_on_close : {true, false}) {
    OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
    ASSERT_TRUE(job);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = kill_on_close ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
    // A size that does not match the structure is refused, and the same call with the right size
    // then succeeds.
    EXPECT_FALSE(SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, 64));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    ASSERT_TRUE(SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits));
    // The child starts suspended so that it is in the job before it runs any of its own code.
    // Otherwise it could act, or even end, outside the job.
    auto child = start(token.get(), "sleep 60", CREATE_NO_WINDOW | CREATE_SUSPENDED);
    ASSERT_TRUE(AssignProcessToJobObject(job.get(), child.process.get()));
    EXPECT_FALSE(AssignProcessToJobObject(job.get(), child.process.get()));  // already in one
    ASSERT_EQ(ResumeThread(child.thread.get()), 1u);
    EXPECT_TRUE(winsim::read_process_row(child.pid)->job.has_value());
    EXPECT_EQ(ps(child.pid, "pid"), std::to_string(child.pid));
    // This closes the only handle to the job, which is the event under test. The process and
    // thread handles stay open.
    job.reset();
    if (kill_on_close) {
      EXPECT_TRUE(gone_within(child.pid, 10s));
      ASSERT_EQ(WaitForSingleObject(child.process.get(), 10000), WAIT_OBJECT_0);
      EXPECT_EQ(exit_code(child.process.get()), 1u);  // SIGKILL without TerminateProcess
    } else {
      // Without the flag the child has to survive the close. The pause leaves time for a wrong
      // kill to show, and the child is then ended by hand instead of sleeping on for a minute.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(ps(child.pid, "pid"), std::to_string(child.pid));
      EXPECT_TRUE(TerminateProcess(child.process.get(), 9));
    }
  }
}

TEST_F(SimProcess, JoinedChildDiesWithTheProcessThatMadeIt) {
  // Another process creates a held child, puts it into a kill-on-close job and lets it
  // run; when that creator is killed with SIGKILL (no handle is ever closed), the child
  // dies too.
  test::ChildProcess creator("exec " + std::string(KV_JOB_CREATOR_BIN));
  // The creator prints the pid of its child as its first line. It was started with exec, so
  // creator.pid() is the creator itself and not a shell around it, and the SIGKILL below reaches
  // the right process.
  const auto line = creator.read_line();
  ASSERT_TRUE(line) << creator.stderr_text();
  const DWORD child = static_cast<DWORD>(std::stoul(*line));
  EXPECT_EQ(ps(child, "pid"), std::to_string(child));
  // The child leads a session of its own, so its end cannot be put down to sharing the creator's
  // session.
  EXPECT_EQ(ps(child, "sid"), std::to_string(child));
  ::kill(creator.pid(), SIGKILL);
  // The test never had a handle to this process, so it can only watch the pid.
  EXPECT_TRUE(gone_within(child, 10s));
}

TEST_F(SimProcess, SnapshotListsLiveRowsAndWinlogon) {
  auto token = system_token(1);
  auto child = start(token.get(), "sleep 60");
  // A second shell that has already ended. The list for "sh" below must hold the live child alone,
  // so this one has to be left out.
  auto ended = start(token.get(), "exit 0");
  ASSERT_EQ(WaitForSingleObject(ended.process.get(), 20000), WAIT_OBJECT_0);
  // Adds a second logged-on session, which is why two winlogon entries are expected below.
  ASSERT_TRUE(winsim::add_session(2, std::string("bob")).ok());
  OwnedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  ASSERT_TRUE(snap);
  PROCESSENTRY32W e{};
  // The caller must fill in the structure size, and a wrong one is refused before any entry is
  // returned.
  e.dwSize = 100;
  EXPECT_FALSE(Process32FirstW(snap.get(), &e));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  e.dwSize = sizeof e;
  // Groups the pids by image name, because several processes can share one name.
  std::map<std::string, std::vector<DWORD>> seen;
  for (bool more = Process32FirstW(snap.get(), &e); more; more = Process32NextW(snap.get(), &e))
    seen[*utf16_to_utf8(std::u16string_view(e.szExeFile))].push_back(e.th32ProcessID);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_EQ(seen["sh"], std::vector<DWORD>{child.pid});
  ASSERT_EQ(seen["winlogon.exe"].size(), 2u);
  // These pids lie above 4,194,304, the highest pid limit Linux allows, so they can never match a
  // real child.
  for (DWORD pid : seen["winlogon.exe"]) EXPECT_GT(pid, 4'194'304u);
  DWORD session = 99;
  // The entries keep the order of the sessions, so index 1 is the winlogon of session 2.
  ASSERT_TRUE(ProcessIdToSessionId(seen["winlogon.exe"][1], &session));
  EXPECT_EQ(session, 2u);
  ASSERT_TRUE(ProcessIdToSessionId(child.pid, &session));
  EXPECT_EQ(session, 1u);
  EXPECT_FALSE(ProcessIdToSessionId(ended.pid + 100000, &session));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // winlogon opens for query, not for termination.
  OwnedHandle wl(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, seen["winlogon.exe"][0]));
  ASSERT_TRUE(wl);
  // This handle was opened for query only, so it cannot terminate. The next attempt asks for the
  // terminate right itself and already fails at the open.
  EXPECT_FALSE(TerminateProcess(wl.get(), 1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, seen["winlogon.exe"][0]), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(SimProcess, WaitsOnAManualClockAdvanceIt) {
  ManualClock clock;
  // From here on the timeouts of process waits run on this clock. It is a local object, so it has
  // to be taken out again before the test returns.
  set_process_clock(&clock);
  auto token = system_token(1);
  auto child = start(token.get(), "sleep 60");
  const auto before = clock.mono_now();
  const auto real_start = std::chrono::steady_clock::now();
  // Each timed-out wait moves the manual clock by its full 30 s, so three make 90 s, while the
  // real time spent stays below 10 s.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(child.process.get(), 30000), WAIT_TIMEOUT);
  EXPECT_EQ(clock.mono_now() - before, 90s);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 10s);
  ASSERT_TRUE(TerminateProcess(child.process.get(), 5));
  // The process ends for real, so this wait returns by its end and not by its timeout, and the
  // clock stays at 90 s.
  EXPECT_EQ(WaitForSingleObject(child.process.get(), 30000), WAIT_OBJECT_0);
  EXPECT_EQ(clock.mono_now() - before, 90s);  // an ended process does not move the clock
  set_process_clock(nullptr);
}

TEST_F(SimProcess, CreationNeedsAPrimaryTokenAndTheCallersPrivileges) {
  auto token = system_token(1);
  HANDLE imp = nullptr;
  // Same account and session as the good token but of the impersonation type, so the type alone
  // causes the refusal.
  ASSERT_TRUE(DuplicateTokenEx(token.get(), 0x2B, nullptr, SecurityImpersonation, TokenImpersonation, &imp));
  OwnedHandle impersonation(imp);
  HANDLE weak = nullptr;
  // A primary token this time, but its handle lacks the right to be assigned to a process. That
  // gives a different error from the wrong type.
  ASSERT_TRUE(DuplicateTokenEx(token.get(), TOKEN_QUERY | TOKEN_DUPLICATE, nullptr, SecurityImpersonation,
                               TokenPrimary, &weak));
  OwnedHandle no_assign(weak);
  std::u16string cl = u"\"/bin/true\"";
  cl.push_back(0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Keeps everything but the token the same, so each error can be traced to the token or to the
  // caller's privileges.
  auto create = [&](HANDLE t) {
    return CreateProcessAsUserW(t, nullptr, cl.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                &si, &pi);
  };
  EXPECT_FALSE(create(impersonation.get()));
  EXPECT_EQ(GetLastError(), ERROR_BAD_TOKEN_TYPE);
  EXPECT_FALSE(create(no_assign.get()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Without SeIncreaseQuotaPrivilege enabled on the caller's own token.
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &own));
  OwnedHandle own_token(own);
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeIncreaseQuotaPrivilege", &luid));
  // Attributes of 0 switch the privilege off while the token keeps it, so it can be enabled again
  // below.
  TOKEN_PRIVILEGES off{1, {{luid, 0}}};
  ASSERT_TRUE(AdjustTokenPrivileges(own, FALSE, &off, 0, nullptr, nullptr));
  // This is the good token. The error now comes from the caller, and the one for a missing
  // privilege differs from the one for a missing right on the handle.
  EXPECT_FALSE(create(token.get()));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  // A missing image.
  enable_own("SeIncreaseQuotaPrivilege");
  // The quotes keep the path with its space together as the image, and --x is an argument.
  std::u16string missing = u"\"C:\\Program Files\\nothing.exe\" --x";
  missing.push_back(0);
  EXPECT_FALSE(CreateProcessAsUserW(token.get(), nullptr, missing.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                    nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SimProcess, TeardownEndsLiveProcessesItCreated) {
  auto token = system_token(1);
  auto child = start(token.get(), "sleep 60");
  const DWORD pid = child.pid;
  // Returns the pids it ended. The test looks for its own among them and does not assume it is the
  // only one.
  const auto killed = winsim::kill_live_machine_processes();
  EXPECT_NE(std::find(killed.begin(), killed.end(), pid), killed.end());
  EXPECT_TRUE(gone_within(pid, 10s));
  // The row stays in the table after the end, so it can still be read, but it no longer counts as
  // live.
  EXPECT_FALSE(winsim::process_row_live(*winsim::read_process_row(pid)));
}


// A child whose last handle is closed is reaped in the background when it ends, and its
// exit goes into the table of the machine that made it, even when this process has moved
// on to another machine by then (a test suite's next test); the other machine gets
// nothing, and a machine already removed is not made again.
TEST_F(SimProcess, AnOrphansExitGoesToTheMachineThatMadeIt) {
  auto token = system_token(1);
  // An absolute path, so the waiting child still finds the file after WINSIM_ROOT has changed.
  const std::filesystem::path go = root_ / "go";
  const DWORD pid = start_orphan(token.get(), go, 9);
  ASSERT_NE(pid, 0u);
  // Has to be asked for before WINSIM_ROOT changes, since the test needs the folder of the machine
  // that made the child.
  const std::filesystem::path made_in = winsim::process_table_dir();
  const std::filesystem::path other = root_ / "other-machine";
  // The other machine gets a process folder of its own, so a row written to the wrong place would
  // have somewhere to land and would be seen.
  std::filesystem::create_directories(other / "proc");
  set_env("WINSIM_ROOT", other.c_str());
  test::write_host_file(go, "");  // the child exits with 9
  std::optional<uint32_t> recorded;
  // Up to 1000 tries with 10 ms between them, so at least 10 s. Parsing is told not to throw: a
  // file that is missing or half written gives no object, and the loop tries again.
  for (int i = 0; i < 1000 && !recorded; ++i) {
    const auto j = nlohmann::json::parse(test::read_host_file(made_in / (std::to_string(pid) + ".json")), nullptr, false);
    // The code counts as recorded only once it is a number; until then the loop goes on.
    if (j.is_object() && j["exit_code"].is_number()) recorded = j["exit_code"].get<uint32_t>();
    if (!recorded) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(recorded, std::optional<uint32_t>(9));
  EXPECT_TRUE(std::filesystem::is_empty(other / "proc"));
  EXPECT_TRUE(ps(pid, "pid").empty());
}

// The machine of an orphan can be gone before the orphan ends (its test removed it): the
// reaper records nothing and makes no folder of it again.
TEST_F(SimProcess, AnOrphanOfARemovedMachineLeavesNoFolderBehind) {
  auto token = system_token(1);
  const std::filesystem::path go = root_ / "go";
  const DWORD pid = start_orphan(token.get(), go, 3);
  ASSERT_NE(pid, 0u);
  const std::filesystem::path table = winsim::process_table_dir();
  // Removed while the child still waits for its file, so its end is certain to come after the
  // folder is gone.
  std::filesystem::remove_all(table);
  test::write_host_file(go, "");
  // This only shows that the process has ended. The reaper may still be at work, so the wait below
  // must come before the check for the folder, which could otherwise pass too early.
  ASSERT_TRUE(gone_within(pid, 20s));
  EXPECT_TRUE(winsim::wait_for_ended_orphans(20s));  // the reaper is done with it
  EXPECT_FALSE(std::filesystem::exists(table));
}

// With bInheritHandles a child holds every inheritable handle of its creator open, unless a
// handle list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST) names the only ones it gets.
TEST_F(SimProcess, AHandleListLimitsWhatAChildInherits) {
  const std::string image = "C:\\Windows\\System32\\holder.exe";
  std::filesystem::copy_file("/bin/sleep", winsim::host_path(image));
  // The last member makes the handles of a pipe inheritable. Pipes 1 and 3 are created with it and
  // pipe 2 without.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, 1};
  HANDLE r1 = nullptr, w1 = nullptr, r2 = nullptr, w2 = nullptr, r3 = nullptr, w3 = nullptr;
  ASSERT_TRUE(CreatePipe(&r1, &w1, &inherit, 0));
  ASSERT_TRUE(CreatePipe(&r2, &w2, nullptr, 0));  // not inheritable
  ASSERT_TRUE(CreatePipe(&r3, &w3, &inherit, 0));
  OwnedHandle read1(r1), write1(w1), read2(r2), write2(w2), read3(r3), write3(w3);
  // Both ends of a pipe have the same inode, so an inherited read end would look just like the
  // write end. With the read ends excluded, finding the inode in a child means that it holds the
  // write end.
  ASSERT_TRUE(SetHandleInformation(r1, HANDLE_FLAG_INHERIT, 0));
  ASSERT_TRUE(SetHandleInformation(r3, HANDLE_FLAG_INHERIT, 0));
  // The pipes a process holds, by inode.
  auto pipe_inode = [](HANDLE h) {
    struct stat st {};
    EXPECT_EQ(::fstat(pipe_end_info(h)->fd, &st), 0);
    return "pipe:[" + std::to_string(st.st_ino) + "]";
  };
  // Errors go to ec, so a folder that cannot be opened, as when the process is gone, gives false
  // and not an exception.
  auto holds = [](DWORD pid, const std::string& inode) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      if (std::filesystem::read_symlink(e.path(), ec).string() == inode) return true;
    return false;
  };
  const std::string first = pipe_inode(w1), second = pipe_inode(w2);

  SIZE_T bytes = 0;
  // Asking with no list fails on purpose and reports the size needed. The second call then
  // initializes the list in memory of that size.
  EXPECT_FALSE(InitializeProcThreadAttributeList(nullptr, 1, 0, &bytes));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(bytes, 0u);
  std::vector<unsigned char> memory(bytes);
  // The list lives inside `memory`, which therefore has to stay in place until the list is deleted
  // at the end.
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory.data());
  ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &bytes));
  HANDLE none_of_them[1] = {r2};
  // An attribute other than the handle list is refused here as not supported.
  EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, 0x00020000, none_of_them, sizeof none_of_them, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // The size must cover whole handles. 3 bytes are not a multiple of the handle size, so the call
  // fails on the length.
  EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, none_of_them, 3, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);

  // Pipe 1 is the one looked for. A list narrows what would be inherited but cannot widen it:
  // naming the handle of pipe 2, which is not inheritable, makes the whole creation fail.
  struct Case {
    const char* what;
    BOOL inherit_handles;
    std::optional<HANDLE> listed;  // none: no handle list
    bool holds_first;
    DWORD error;  // 0: the creation succeeds
  } cases[] = {
      {"everything inheritable", 1, std::nullopt, true, 0},
      {"inheriting nothing", 0, std::nullopt, false, 0},
      {"a list without it", 1, w3, false, 0},
      {"a list of a handle not inheritable", 1, w2, false, ERROR_INVALID_PARAMETER},
      {"a list with it", 1, w1, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The attribute list keeps a pointer to this array and not a copy, so the array has to live
    // until the process has been created.
    HANDLE listed[1] = {c.listed.value_or(nullptr)};
    if (c.listed) {
      ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, listed, sizeof listed,
                                            nullptr, nullptr));
    }
    STARTUPINFOEXW si{};
    // cb holds the size of the extended structure, which together with
    // EXTENDED_STARTUPINFO_PRESENT makes the attribute list count.
    si.StartupInfo.cb = sizeof si;
    // A null list means no restriction, so bInheritHandles alone decides in the first two cases.
    si.lpAttributeList = c.listed ? list : nullptr;
    PROCESS_INFORMATION pi{};
    auto cl = utf8_to_utf16("\"" + image + "\" 30").value();
    const BOOL made = CreateProcessW(utf8_to_utf16(image)->c_str(), cl.data(), nullptr, nullptr, c.inherit_handles,
                                     CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                     &si.StartupInfo, &pi);
    if (c.error) {
      EXPECT_FALSE(made);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_TRUE(made);
    OwnedHandle process(pi.hProcess), thread(pi.hThread);
    EXPECT_EQ(holds(pi.dwProcessId, first), c.holds_first);
    // Holds in each case that creates a child, even the one that inherits everything inheritable.
    EXPECT_FALSE(holds(pi.dwProcessId, second)) << "a handle that is not inheritable reached the child";
    // The child would sleep for 30 s, so it is ended before the next case starts.
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 1));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10'000), WAIT_OBJECT_0);
  }
  DeleteProcThreadAttributeList(list);
}

// A child started with the caller's own token keeps the caller's elevation, as on Windows
// (an elevated prompt's netsh may change the firewall), with or without an environment
// block; a session user's token that LocalSystem starts a child with is not elevated.
TEST_F(SimProcess, AChildOfTheCallersOwnTokenKeepsItsElevation) {
  auto environ_of = [](DWORD pid) {
    const std::string raw = test::read_host_file("/proc/" + std::to_string(pid) + "/environ");
    std::map<std::string, std::string> vars;
    for (size_t start = 0; start < raw.size();) {
      const size_t end = raw.find('\0', start);
      const std::string entry = raw.substr(start, end - start);
      vars[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
      start = end + 1;
    }
    return vars;
  };
  // The cases vary three things: who the caller is, whether it is elevated, and whether the child
  // gets its own block or a session user's token.
  struct Case {
    const char* what;
    const char* user;
    const char* elevated;  // the caller's WINSIM_PROCESS_ELEVATED
    bool block;            // with its own environment block
    bool as_session_user;  // LocalSystem starting alice's session token
    const char* child_elevated;  // none: not elevated
  } cases[] = {
      {"LocalSystem with the console user's token", "SYSTEM", "1", false, true, nullptr},
      {"an elevated prompt", "alice", "1", false, false, "1"},
      {"an elevated prompt, with a block", "alice", "1", true, false, "1"},
      {"a standard prompt", "alice", nullptr, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case plays another caller, so the identity from SetUp is overwritten here before any
    // token is opened.
    set_env("WINSIM_PROCESS_USER", c.user);
    set_env("WINSIM_PROCESS_SESSION", c.as_session_user ? "0" : "1");
    set_env("WINSIM_PROCESS_ELEVATED", c.elevated);
    DWORD pid = 0;
    OwnedHandle process;
    if (c.as_session_user) {
      HANDLE t = nullptr;
      // Fetches the token of the user logged on to session 1. This call is reserved for
      // LocalSystem with SeTcbPrivilege, which SetUp enabled.
      ASSERT_TRUE(WTSQueryUserToken(1, &t));
      OwnedHandle token(t);
      Child child = start(token.get(), "sleep 30");
      pid = child.pid;
      // Only the process handle is kept; the thread handle closes with `child` at the end of this
      // branch.
      process = std::move(child.process);
    } else {
      // Stays null unless the case asks for a block. The Unicode flag below is passed only
      // together with a block.
      LPVOID block = nullptr;
      if (c.block) {
        HANDLE t = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &t));
        OwnedHandle own(t);
        ASSERT_TRUE(CreateEnvironmentBlock(&block, own.get(), FALSE));
      }
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      auto cl = utf8_to_utf16("\"/bin/sleep\" 30").value();
      // CreateProcessW takes no token, so the child runs under the caller's own, unlike start(),
      // which passes one explicitly.
      const BOOL made = CreateProcessW(nullptr, cl.data(), nullptr, nullptr, FALSE,
                                       CREATE_NO_WINDOW | (block ? CREATE_UNICODE_ENVIRONMENT : 0), block, nullptr,
                                       &si, &pi);
      if (block) DestroyEnvironmentBlock(block);
      ASSERT_TRUE(made) << GetLastError();
      OwnedHandle thread(pi.hThread);
      process.reset(pi.hProcess);
      pid = pi.dwProcessId;
    }
    auto vars = environ_of(pid);
    // Under the session token the child is alice even though LocalSystem started it. Otherwise the
    // child has the caller's account.
    EXPECT_EQ(vars["WINSIM_PROCESS_USER"], c.as_session_user ? "alice" : c.user);
    // Reading a map with [] inserts a missing key, so absence is tested with count instead.
    if (c.child_elevated) EXPECT_EQ(vars["WINSIM_PROCESS_ELEVATED"], c.child_elevated);
    else EXPECT_EQ(vars.count("WINSIM_PROCESS_ELEVATED"), 0u);
    EXPECT_TRUE(TerminateProcess(process.get(), 1));
    EXPECT_EQ(WaitForSingleObject(process.get(), 10'000), WAIT_OBJECT_0);
  }
}

// A logoff ends what the user still runs in that session, as Windows ends it; processes
// of other accounts in the session, and the user's processes in another session, run on.
TEST_F(SimProcess, LogoffEndsTheUsersProcessesInThatSession) {
  // Session 1 already belongs to alice, so she is now logged on twice. The three children differ
  // from one another in account or session, which shows that a logoff matches on both.
  ASSERT_TRUE(winsim::add_session(2, std::string("alice")).ok());
  HANDLE t1 = nullptr, t2 = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(1, &t1));
  ASSERT_TRUE(WTSQueryUserToken(2, &t2));
  OwnedHandle alice1(t1), alice2(t2);
  auto system = system_token(1);
  auto users = start(alice1.get(), "sleep 60");
  auto services = start(system.get(), "sleep 60");
  auto elsewhere = start(alice2.get(), "sleep 60");

  ASSERT_TRUE(winsim::logoff_session(1).ok());
  ASSERT_EQ(WaitForSingleObject(users.process.get(), 10000), WAIT_OBJECT_0);
  // The script would end with 0 by itself, so this code shows that the logoff ended it.
  EXPECT_EQ(exit_code(users.process.get()), winsim::kLogoffExitCode);
  // With a timeout of 0, WAIT_TIMEOUT means still running. It is checked after the user's process
  // has ended, so the logoff has already taken effect.
  EXPECT_EQ(WaitForSingleObject(services.process.get(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(elsewhere.process.get(), 0), WAIT_TIMEOUT);
  // A session nobody is logged on to ends nothing.
  ASSERT_TRUE(winsim::logoff_session(1).ok());
  EXPECT_EQ(WaitForSingleObject(services.process.get(), 0), WAIT_TIMEOUT);
}

}  // namespace
}  // namespace kv
