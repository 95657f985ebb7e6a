#include "host-service/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/host-service/service_machine_fixture.hpp"
#include "tests/support/child_process.hpp"

namespace kv::service {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotHeld =
    "privilege SeTcbPrivilege (caller) is NOT HELD by this token (ERROR_PRIVILEGE_NOT_HELD) \xE2\x80\x94 the service "
    "must run as LocalSystem; this is a device-gate diagnostic, not a transient error";
constexpr const char* kCreateContext =
    "CreateProcessAsUserW(--helper) \xE2\x80\x94 if this is ERROR_PRIVILEGE_NOT_HELD the service is not LocalSystem; "
    "other failures are device-gate items (secure-desktop spawn is box-only)";

class SpawnFixture : public test::ServiceMachineTest {
 protected:
  void SetUp() override {
    ServiceMachineTest::SetUp();
    test::write_probe_plan("sleep");
    winsim::clear_access_calls();
  }
  static void fault(const std::string& call, uint32_t code = 5, const std::string& object = "") {
    ASSERT_TRUE(winsim::add_fault_rule({call, object, code, 1, 0}).ok());
  }
  static bool opened(const std::string& call, const std::string& object, uint32_t access) {
    for (const auto& c : winsim::access_calls())
      if (c.call == call && c.object == object && c.access == access) return true;
    return false;
  }
  static bool called(const std::string& call) {
    for (const auto& c : winsim::access_calls())
      if (c.call == call) return true;
    return false;
  }
  static winsim::ProcessRow row(uint32_t pid) { return winsim::read_process_row(pid).value_or(winsim::ProcessRow{}); }
  static uint32_t winlogon_of(uint32_t session) {
    for (const auto& p : winsim::read_sessions().processes)
      if (p.session == session && p.name == "winlogon.exe") return p.pid;
    return 0;
  }
};

class SpawnHelper : public SpawnFixture {};
class SpawnWorker : public SpawnFixture {};

TEST_F(SpawnHelper, RunsAsSystemInTheSessionWithLocalSystemsEnvironment) {
  auto child = spawn_helper_process(1);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  const auto rec = probe_record(child->pid());
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["command_line"], "\"C:\\Program Files\\Kelvara Test\\spawn probe.exe\" --helper --session 1");
  EXPECT_EQ((*rec)["token"]["sid"], "S-1-5-18");
  EXPECT_EQ((*rec)["token"]["session"], 1);
  const auto& env = (*rec)["environment"];
  EXPECT_EQ(env["USERPROFILE"], "C:\\Windows\\System32\\config\\systemprofile");
  EXPECT_EQ(env["USERNAME"], "DESKTOP-KELVARA$");
  EXPECT_FALSE(env.contains("KELVARA_SERVICE_LOG"));
  // Independent looks: /proc and ps.
  auto vars = proc_environ(child->pid());
  EXPECT_EQ(vars.count("KELVARA_SERVICE_LOG"), 0u);
  EXPECT_EQ(vars["WINSIM_PROCESS_USER"], "SYSTEM");
  EXPECT_EQ(vars["WINSIM_PROCESS_SESSION"], "1");
  EXPECT_EQ(ps(child->pid(), "sid"), std::to_string(child->pid()));
  EXPECT_EQ(ps(child->pid(), "ppid"), std::to_string(::getpid()));
  // Created suspended with the environment block and put into a kill-on-close job.
  EXPECT_EQ(row(child->pid()).creation_flags, 0x08000404u);
  EXPECT_EQ(row(child->pid()).desktop, "WinSta0\\Default");
  EXPECT_TRUE(child->has_job());
  EXPECT_TRUE(row(child->pid()).job.has_value());
  EXPECT_TRUE(opened("OpenProcessToken", "self", 0x12B));
  EXPECT_TRUE(opened("DuplicateTokenEx", "token of SYSTEM", 0x12B));
  EXPECT_FALSE(called("OpenProcess"));
  EXPECT_EQ(lines_with("helper spawned via the self-token path").size(), 1u);
  EXPECT_NE(lines_with("helper spawned via the self-token path")[0].find(" INFO kelvara_host_service::spawn: "),
            std::string::npos);
}

TEST_F(SpawnHelper, DroppingItEndsTheHelperWithItsJob) {
  auto child = spawn_helper_process(1);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  const uint32_t pid = child->pid();
  ASSERT_TRUE(probe_record(pid));
  EXPECT_TRUE(alive(pid));
  drop_spawned_process(*child);
  EXPECT_TRUE(gone_within(pid, 10s));
}

TEST_F(SpawnHelper, SessionMoveFaultFallsBackToWinlogonsToken) {
  fault("SetTokenInformation");
  auto child = spawn_helper_process(1);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  const auto rec = probe_record(child->pid());
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["token"]["sid"], "S-1-5-18");
  EXPECT_EQ((*rec)["token"]["session"], 1);
  const auto warn = lines_with("self-token spawn failed; falling back to winlogon's session-targeted SYSTEM token");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find(" WARN kelvara_host_service::spawn: self-token spawn failed; falling back to winlogon's "
                         "session-targeted SYSTEM token error=\"SetTokenInformation(TokenSessionId): Access is "
                         "denied. (os error 5)\""),
            std::string::npos)
      << warn[0];
  EXPECT_EQ(lines_with("helper spawned via the winlogon-token fallback").size(), 1u);
  EXPECT_TRUE(lines_with("helper spawned via the self-token path").empty());
  const std::string wl = "pid " + std::to_string(winlogon_of(1));
  EXPECT_TRUE(opened("OpenProcess", wl, 0x400));
  EXPECT_TRUE(opened("OpenProcessToken", wl, 0xA));
  EXPECT_TRUE(opened("DuplicateTokenEx", "token of SYSTEM", 0x2B));
  EXPECT_EQ(row(child->pid()).creation_flags, 0x08000404u);
}

TEST_F(SpawnHelper, BothPathsFailingNameTheSelfTokenFailureFirst) {
  ASSERT_TRUE(winsim::add_session(7, std::string("bob")).ok());
  ASSERT_TRUE(winsim::remove_synthetic_process(winlogon_of(7)).ok());
  fault("SetTokenInformation");
  auto child = spawn_helper_process(7);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().chain(),
            (std::vector<std::string>{
                "self-token path failed first: SetTokenInformation(TokenSessionId): Access is denied. (os error 5)",
                "no winlogon.exe in session 7"}));
  // A found winlogon whose process creation fails: that failure alone.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  fault("CreateProcessAsUserW");
  auto again = spawn_helper_process(1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().one_line(), std::string(kCreateContext) + ": Access is denied. (os error 5)");
  EXPECT_EQ(lines_with("self-token spawn failed").size(), 2u);
}

TEST_F(SpawnHelper, WinlogonIsFoundByItsWholeNameInAnyCase) {
  // Session 3: only a capitalised WINLOGON.EXE. Session 4: only winlogon.exe.x.
  ASSERT_TRUE(winsim::add_session(3, std::string("bob")).ok());
  ASSERT_TRUE(winsim::add_session(4, std::string("carol")).ok());
  ASSERT_TRUE(winsim::remove_synthetic_process(winlogon_of(3)).ok());
  ASSERT_TRUE(winsim::remove_synthetic_process(winlogon_of(4)).ok());
  auto upper = winsim::add_synthetic_process("WINLOGON.EXE", 3, std::nullopt);
  ASSERT_TRUE(upper.ok());
  ASSERT_TRUE(winsim::add_synthetic_process("winlogon.exe.x", 4, std::nullopt).ok());
  ASSERT_TRUE(winsim::add_synthetic_process("winlogon.ex", 4, std::nullopt).ok());
  auto token = duplicate_winlogon_session_token(3);
  ASSERT_TRUE(token.ok()) << token.error().one_line();
  EXPECT_TRUE(opened("OpenProcess", "pid " + std::to_string(*upper), 0x400));
  auto none = duplicate_winlogon_session_token(4);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().one_line(), "no winlogon.exe in session 4");
  // Session 1's winlogon is not taken for session 3's, nor the other way round.
  auto one = duplicate_winlogon_session_token(1);
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(opened("OpenProcess", "pid " + std::to_string(winlogon_of(1)), 0x400));
}

TEST_F(SpawnHelper, AParentThatIsNotLocalSystemGetsTheNotHeldText) {
  set_env("WINSIM_PROCESS_USER", "alice");
  set_env("WINSIM_PROCESS_SESSION", "1");
  auto child = spawn_helper_process(1);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().one_line(), kNotHeld);
  EXPECT_TRUE(lines_with("self-token spawn failed").empty());
  EXPECT_FALSE(called("OpenProcess"));
  EXPECT_TRUE(winsim::process_rows().empty());
}

TEST_F(SpawnHelper, WithoutAnEnvironmentBlockTheHelperInheritsTheCallers) {
  fault("CreateEnvironmentBlock");
  auto child = spawn_helper_process(1);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  ASSERT_TRUE(probe_record(child->pid()));
  EXPECT_EQ(row(child->pid()).creation_flags, 0x08000004u);
  auto vars = proc_environ(child->pid());
  EXPECT_EQ(vars["KELVARA_SERVICE_LOG"], "C:\\ProgramData\\Kelvara\\test-service.log");
  EXPECT_EQ(vars["WINSIM_PROCESS_SESSION"], "1");
  EXPECT_TRUE(lines_with("WARN").empty());
}

TEST_F(SpawnWorker, NoLoggedOnUserFailsWithTheWtsContext) {
  ASSERT_TRUE(winsim::logoff_session(1).ok());
  auto child = spawn_capture_worker_process(1);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().chain(),
            (std::vector<std::string>{"WTSQueryUserToken(session 1) - is a user logged on?",
                                      "An attempt was made to reference a token that does not exist. (os error 1008)"}));
  // The helper does not depend on a user.
  EXPECT_TRUE(spawn_helper_process(1).ok());
}

TEST_F(SpawnWorker, RunsAsTheConsoleUserWithHerEnvironment) {
  auto child = spawn_capture_worker_process(1);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  const auto rec = probe_record(child->pid());
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["command_line"], "\"C:\\Program Files\\Kelvara Test\\spawn probe.exe\" --capture-worker --session 1");
  EXPECT_EQ((*rec)["token"]["sid"], winsim::account_sid("alice"));
  EXPECT_EQ((*rec)["token"]["session"], 1);
  auto vars = proc_environ(child->pid());
  EXPECT_EQ(vars["USERPROFILE"], "C:\\Users\\alice");
  EXPECT_EQ(vars["USERNAME"], "alice");
  EXPECT_EQ(vars["APPDATA"], "C:\\Users\\alice\\AppData\\Roaming");
  EXPECT_EQ(vars["WINSIM_PROCESS_USER"], "alice");
  EXPECT_EQ(vars.count("KELVARA_SERVICE_LOG"), 0u);
  EXPECT_EQ(row(child->pid()).creation_flags, 0x08000404u);
  EXPECT_TRUE(opened("OpenProcessToken", "self", 0x28));
  const auto info = lines_with("capture worker spawned as the console user (WGC needs a non-SYSTEM process token)");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("token) console_session_id=1\n"), std::string::npos) << info[0];
}

TEST_F(SpawnWorker, DroppingTheHandleKillsTheWorker) {
  auto child = spawn_capture_worker_process(1);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  const uint32_t pid = child->pid();
  ASSERT_TRUE(probe_record(pid));
  EXPECT_EQ(ps(pid, "pid"), std::to_string(pid));
  child = Error("dropped");
  EXPECT_TRUE(gone_within(pid, 10s));
}

TEST_F(SpawnWorker, KillingTheSpawnerKillsTheWorker) {
  test::ChildProcess spawner("exec " + std::string(KV_SPAWNER_TOOL_BIN) + " \"" + std::string(test::kProbeImage) + "\"");
  const auto line = spawner.read_line();
  ASSERT_TRUE(line) << spawner.stderr_text();
  const uint32_t worker = static_cast<uint32_t>(std::stoul(*line));
  ASSERT_TRUE(probe_record(worker));
  EXPECT_EQ(ps(worker, "ppid"), std::to_string(spawner.pid()));
  ::kill(spawner.pid(), SIGKILL);
  EXPECT_TRUE(gone_within(worker, 10s));
}

TEST_F(SpawnWorker, AJobWithoutKillOnCloseIsNotUsed) {
  fault("SetInformationJobObject");
  auto child = spawn_capture_worker_process(1);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  const uint32_t pid = child->pid();
  ASSERT_TRUE(probe_record(pid));
  const auto warn = lines_with("could not set KILL_ON_JOB_CLOSE");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find(" WARN kelvara_host_service::spawn: could not set KILL_ON_JOB_CLOSE; not using a job for "
                         "this spawn error=\"Access is denied. (os error 5)\"\n"),
            std::string::npos)
      << warn[0];
  EXPECT_EQ(row(pid).creation_flags, 0x08000400u);
  EXPECT_FALSE(child->has_job());
  drop_spawned_process(*child);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alive(pid));  // outside any job it survives the drop
}

TEST_F(SpawnWorker, AFailedAssignmentLeavesTheWorkerRunningOutsideTheJob) {
  fault("AssignProcessToJobObject");
  auto child = spawn_capture_worker_process(1);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  const uint32_t pid = child->pid();
  ASSERT_TRUE(probe_record(pid));  // resumed all the same
  const std::string gap(26, ' ');
  const auto warn = lines_with("could not put the child in a kill-on-close job");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("could not put the child in a kill-on-close job; it will not be terminated" + gap +
                         "with this process by the kernel (the worker's own control-pipe exit still" + gap +
                         "applies) error=\"Access is denied. (os error 5)\" pid=" + std::to_string(pid) + "\n"),
            std::string::npos)
      << warn[0];
  EXPECT_EQ(row(pid).creation_flags, 0x08000404u);
  EXPECT_FALSE(child->has_job());
  EXPECT_FALSE(row(pid).job.has_value());
  drop_spawned_process(*child);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alive(pid));
}

TEST_F(SpawnWorker, AFailedResumeTerminatesTheChildWithOne) {
  fault("ResumeThread");
  auto child = spawn_capture_worker_process(1);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  const auto error = lines_with("ResumeThread FAILED");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_NE(error[0].find("ERROR kelvara_host_service::spawn: ResumeThread FAILED on a suspended child \xE2\x80\x94 it "
                          "will never run; terminating it" +
                          std::string(22, ' ') + "rather than leaving a wedged process holding the pipes pid=" +
                          std::to_string(child->pid()) + "\n"),
            std::string::npos)
      << error[0];
  ASSERT_EQ(win::WaitForSingleObject(child->process(), 20000), win::WAIT_OBJECT_0);
  win::DWORD code = 0;
  ASSERT_TRUE(win::GetExitCodeProcess(child->process(), &code));
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(test::read_probe_record(child->pid()));  // it never ran
}

TEST_F(SpawnWorker, WithoutTheUsersEnvironmentNoWorkerStarts) {
  fault("CreateEnvironmentBlock");
  auto child = spawn_capture_worker_process(1);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().one_line(), "CreateEnvironmentBlock(capture-worker): Access is denied. (os error 5)");
  EXPECT_TRUE(winsim::process_rows().empty());
}

TEST_F(SpawnWorker, TcbPrivilegeIsEnabledOnlyForLocalSystem) {
  EXPECT_TRUE(enable_tcb_privilege().ok());
  EXPECT_TRUE(win::caller_privilege_enabled("SeTcbPrivilege"));
  set_env("WINSIM_PROCESS_USER", "alice");
  auto refused = enable_tcb_privilege();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().one_line(), kNotHeld);
  fault("OpenProcessToken");
  auto failed = enable_tcb_privilege();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().one_line(), "OpenProcessToken(self, for SeTcbPrivilege): Access is denied. (os error 5)");
}

// The worker's log is made for the console user before she is started: she may write it,
// not delete it, and the folder stays closed to her.
TEST_F(SpawnWorker, MakesTheWorkersLogFirst) {
  set_env("KELVARA_SERVICE_LOG", nullptr);
  const std::string log = "C:\\ProgramData\\Kelvara\\capture-worker.log";
  ASSERT_TRUE(prepare_capture_worker_log(1).ok());
  auto child = spawn_capture_worker_process(1);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  EXPECT_TRUE(lines_with("could not make the capture worker's log file").empty());
  set_env("WINSIM_PROCESS_USER", "alice");
  EXPECT_TRUE(win::create_file(log, win::FILE_APPEND_DATA, 7, win::OPEN_EXISTING).ok());
  EXPECT_FALSE(win::delete_file(log).ok());
  EXPECT_FALSE(win::create_file("C:\\ProgramData\\Kelvara\\other.log", win::GENERIC_WRITE, 0, win::CREATE_NEW).ok());
}

}  // namespace
}  // namespace kv::service
