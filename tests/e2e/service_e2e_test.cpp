// The service started and controlled through the simulated Service Control Manager, with
// a helper that stays alive (kelvara-host-service-e2e).
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/sim/winsim_scm.hpp"
#include "tests/e2e/e2e_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Shared steps for the tests below: install() registers the service, the test starts it and reads
// the supervisor's log, and ended() waits for the process to finish so that its exit code and
// status reports can be checked.
class ServiceE2e : public test::E2eMachine {
 protected:
  // Returns void because gtest's ASSERT macros need it. A failed assertion leaves only this
  // method, so the calling test still runs on to its next step.
  void install() {
    const auto add = winsim_cmd("service add KelvaraHostSvc --binary " + std::string(KV_HOST_SERVICE_E2E_BIN));
    ASSERT_EQ(add.status, 0) << add.err;
  }
  // Polls every 20 ms until the service record carries an exit code. After 60 s it returns the
  // record as it then stands, which may be empty or lack an exit code, so callers check both
  // before reading it.
  static std::optional<winsim::ServiceRecord> ended() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto r = winsim::read_service("KelvaraHostSvc");
      if (r && r->exit_code) return r;
      std::this_thread::sleep_for(20ms);
    }
    return winsim::read_service("KelvaraHostSvc");
  }
  // Flattens a report in the order of SERVICE_STATUS so that one comparison covers every field.
  // The report's time, at_us, is left out because it differs from run to run.
  static std::vector<uint32_t> fields(const winsim::ServiceStatusReport& r) {
    return {r.service_type, r.current_state,      r.controls_accepted, r.win32_exit_code,
            r.service_specific_exit_code, r.check_point, r.wait_hint};
  }
};

TEST_F(ServiceE2e, ReportsRunningThenStoppedAfterTheHelperExited) {
  install();
  const auto start = winsim_cmd("service start KelvaraHostSvc");
  ASSERT_EQ(start.status, 0) << start.err;
  const auto spawned = wait_log("helper spawned pid=");
  ASSERT_EQ(spawned.size(), 1u) << supervisor_log();
  const uint32_t helper = static_cast<uint32_t>(std::stoul(field(spawned[0], "pid")));
  EXPECT_EQ(field(spawned[0], "session"), "1");
  const auto rec = probe_record(helper);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["command_line"], "\"" + std::string(KV_HOST_SERVICE_E2E_BIN) + "\" --helper --session 1");
  // S-1-5-18 is the well-known SID of LocalSystem: the helper runs as the system account, yet in
  // the console user's session 1 and not in session 0.
  EXPECT_EQ((*rec)["token"]["sid"], "S-1-5-18");
  EXPECT_EQ((*rec)["token"]["session"], 1);
  EXPECT_FALSE((*rec)["environment"].contains("WINSIM_SCM_SOCKET"));
  EXPECT_EQ(live_helpers(), 1u);

  const auto stop = winsim_cmd("service control KelvaraHostSvc stop");
  EXPECT_EQ(stop.out, "0\n") << stop.err;
  const auto after = ended();
  ASSERT_TRUE(after && after->exit_code) << supervisor_log();
  EXPECT_EQ(*after->exit_code, 0u);  // the process exits 0
  // Exactly two reports are expected, so adding a pending state to the service would fail here.
  ASSERT_EQ(after->reports.size(), 2u);
  // Own-process service (0x10), running (4). The accepted controls 0x85 are stop 0x01, shutdown
  // 0x04 and session change 0x80; without the last, a session switch would not be delivered to the
  // handler.
  EXPECT_EQ(fields(after->reports[0]), (std::vector<uint32_t>{0x10, 4, 0x85, 0, 0, 0, 10000}));
  // State 1 is stopped. It accepts no controls, and both exit code fields are 0, a clean stop.
  EXPECT_EQ(fields(after->reports[1]), (std::vector<uint32_t>{0x10, 1, 0, 0, 0, 0, 10000}));
  // STOPPED came after the helper had exited with 1.
  const auto row = winsim::read_process_row(helper);
  ASSERT_TRUE(row && row->exit_code && row->exited_at_us);
  EXPECT_EQ(*row->exit_code, 1u);
  EXPECT_LE(*row->exited_at_us, after->reports[1].at_us);
  EXPECT_EQ(wait_log("stopping helper").size(), 1u);
  EXPECT_FALSE(alive(helper));
  // The service's log starts as every role's does.
  EXPECT_NE(supervisor_log().find("service logging to file tag=\"supervisor\""), std::string::npos);
}

TEST_F(ServiceE2e, ASessionSwitchRespawnsTheHelperInTheNewSession) {
  install();
  // Session 2 has to exist before the switch below can make it the console session.
  ASSERT_EQ(winsim_cmd("session add 2 --user bob").status, 0);
  ASSERT_EQ(winsim_cmd("service start KelvaraHostSvc").status, 0);
  const auto first = wait_log("helper spawned pid=");
  ASSERT_EQ(first.size(), 1u) << supervisor_log();
  const uint32_t old_helper = static_cast<uint32_t>(std::stoul(field(first[0], "pid")));
  ASSERT_TRUE(probe_record(old_helper));

  const auto sw = winsim_cmd("session switch 2");
  ASSERT_EQ(sw.status, 0) << sw.err;
  const auto changed = wait_log("console session changed; respawning helper");
  ASSERT_EQ(changed.size(), 1u) << supervisor_log();
  EXPECT_NE(changed[0].find(" INFO kelvara_host_service::service: console session changed; respawning helper old=1 "
                            "new=2"),
            std::string::npos);
  // Read only after the respawn line has been seen, so the re-evaluation line that must come
  // before it is already in this copy.
  const std::string log = supervisor_log();
  const size_t re_eval = log.find("session-change: re-evaluating console session");
  ASSERT_NE(re_eval, std::string::npos);
  EXPECT_LT(re_eval, log.find("console session changed; respawning helper"));
  // The first spawn is still in the log, so the wait is for two matches in total: second[0] is the
  // old helper and second[1] the new one.
  const auto second = wait_log("helper spawned pid=", 2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(field(second[1], "session"), "2");
  const uint32_t new_helper = static_cast<uint32_t>(std::stoul(field(second[1], "pid")));
  const auto rec = probe_record(new_helper);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["token"]["session"], 2);
  EXPECT_EQ(winsim::read_process_row(old_helper)->exit_code, 1u);
  EXPECT_EQ(winsim_cmd("service control KelvaraHostSvc stop").out, "0\n");
  const auto after = ended();
  ASSERT_TRUE(after && after->exit_code);
  EXPECT_EQ(*after->exit_code, 0u);
}

// Runs the host binary directly with no arguments and without install(), so no service controller
// started it and the dispatcher cannot connect.
TEST_F(ServiceE2e, OutsideTheScmTheServiceModeExitsOne) {
  const auto r = test::run_command(KV_HOST_SERVICE_BIN);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelvara-host-service: SCM dispatch: \"The service process could not connect to the service controller. "
            "(os error 1063)\"\n");
}

TEST_F(ServiceE2e, AServiceMainThatCannotRegisterLogsAndExitsOne) {
  install();
  // The 5 is the Windows error the faulted call returns, "Access is denied" in the log line
  // checked below. The rule must be in place before the start, as registration happens during it.
  ASSERT_TRUE(winsim::add_fault_rule({"RegisterServiceCtrlHandlerExW", "", 5, 1, 0}).ok());
  const auto start = winsim_cmd("service start KelvaraHostSvc");
  EXPECT_EQ(start.status, 1);
  EXPECT_NE(start.err.find("os error 1053"), std::string::npos) << start.err;
  const auto after = ended();
  ASSERT_TRUE(after && after->exit_code);
  EXPECT_EQ(*after->exit_code, 1u);
  // A status report needs the handle that registration returns, so a failed registration leaves
  // none.
  EXPECT_TRUE(after->reports.empty());
  const auto error = wait_log("could not register the service control handler");
  ASSERT_EQ(error.size(), 1u) << supervisor_log();
  EXPECT_NE(error[0].find("ERROR kelvara_host_service::service: could not register the service control handler; the "
                          "service cannot run error=\"Access is denied. (os error 5)\""),
            std::string::npos)
      << error[0];
  // The process has already exited by now, so one second is enough to show that no spawn line
  // appears.
  EXPECT_TRUE(wait_log("helper spawned", 1, 1s).empty());
}

TEST_F(ServiceE2e, AStoppedReportThatFailsEndsTheProcessWithOne) {
  install();
  // The first report (RUNNING) goes through; the second (STOPPED) fails.
  ASSERT_TRUE(winsim::add_fault_rule({"SetServiceStatus", "", 5, 2, 1}).ok());
  ASSERT_EQ(winsim_cmd("service start KelvaraHostSvc").status, 0);
  const auto spawned = wait_log("helper spawned pid=");
  ASSERT_EQ(spawned.size(), 1u) << supervisor_log();
  const uint32_t helper = static_cast<uint32_t>(std::stoul(field(spawned[0], "pid")));
  EXPECT_EQ(winsim_cmd("service control KelvaraHostSvc stop").out, "0\n");
  const auto after = ended();
  ASSERT_TRUE(after && after->exit_code) << supervisor_log();
  EXPECT_EQ(*after->exit_code, 1u);  // rather than hang in the dispatcher
  // Only the report that went through is recorded, so the service's last known state stays at
  // running (4) although its process has ended.
  ASSERT_EQ(after->reports.size(), 1u);
  EXPECT_EQ(after->reports[0].current_state, 4u);
  const auto error = wait_log("could not report the service as stopped");
  ASSERT_EQ(error.size(), 1u) << supervisor_log();
  EXPECT_NE(error[0].find("ERROR kelvara_host_service::service: could not report the service as stopped; ending the "
                          "process error=\"Access is denied. (os error 5)\""),
            std::string::npos)
      << error[0];
  // The failed report does not spare the helper: it is gone even though STOPPED was never
  // recorded.
  EXPECT_FALSE(alive(helper));
}

// SIGKILL cannot be caught, so none of the service's own stop code runs; the helper's end has to
// come from the job closing with its owner.
TEST_F(ServiceE2e, AKilledServiceTakesItsHelperWithIt) {
  install();
  ASSERT_EQ(winsim_cmd("service start KelvaraHostSvc").status, 0);
  const auto spawned = wait_log("helper spawned pid=");
  ASSERT_EQ(spawned.size(), 1u) << supervisor_log();
  const uint32_t helper = static_cast<uint32_t>(std::stoul(field(spawned[0], "pid")));
  ASSERT_TRUE(probe_record(helper));
  const auto running = winsim::read_service("KelvaraHostSvc");
  ASSERT_TRUE(running && running->pid);
  // The helper is a child of the service process, in the service's kill-on-close job.
  const auto ppid = test::run_command("ps -o ppid= -p " + std::to_string(helper));
  ASSERT_EQ(ppid.status, 0);
  // stoul skips the blanks ps pads the number with and stops at the newline.
  EXPECT_EQ(std::stoul(ppid.out), *running->pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(*running->pid), SIGKILL), 0);
  EXPECT_TRUE(gone_within(helper, 10s));
  EXPECT_EQ(live_helpers(), 0u);
}

}  // namespace
}  // namespace kv
