// The simulated Service Control Manager driven through `winsim service ...`, with a small
// service program of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "platform/sim/winsim_scm.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

class SimScm : public test::MachineTest {
 protected:
  static test::CommandResult winsim_cmd(const std::string& args) {
    return test::run_command(std::string(KV_WINSIM_BIN) + " " + args);
  }
  std::string controls() { return test::read_host_file(root_ / "simsvc" / "controls"); }
  // Waits until the service's run is recorded as ended.
  static std::optional<winsim::ServiceRecord> ended(const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto r = winsim::read_service(name);
      if (r && r->exit_code) return r;
      std::this_thread::sleep_for(20ms);
    }
    return winsim::read_service(name);
  }
};

TEST_F(SimScm, DispatcherOutsideTheScmFailsWith1063) {
  const auto r = test::run_command(KV_SIM_SERVICE_BIN);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "dispatcher failed: 1063\n");
}

TEST_F(SimScm, ServiceRunsAsSystemInSessionZeroAndTakesControls) {
  ASSERT_EQ(winsim_cmd("service add SimSvc --binary " + std::string(KV_SIM_SERVICE_BIN)).status, 0);
  EXPECT_EQ(winsim_cmd("service control SimSvc stop").status, 1);  // not running
  const auto start = winsim_cmd("service start SimSvc");
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(winsim_cmd("service start SimSvc").status, 1);  // 1056: running already
  const auto rec = winsim::read_service("SimSvc");
  ASSERT_TRUE(rec && rec->pid);
  const auto row = winsim::read_process_row(*rec->pid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->user, "SYSTEM");
  EXPECT_EQ(row->session, 0u);
  const std::string environ = test::read_host_file("/proc/" + std::to_string(*rec->pid) + "/environ");
  EXPECT_NE(environ.find("WINSIM_SCM_SOCKET="), std::string::npos);
  EXPECT_NE(environ.find("USERPROFILE=C:\\Windows\\System32\\config\\systemprofile"), std::string::npos);

  EXPECT_EQ(winsim_cmd("service control SimSvc interrogate").out, "0\n");
  // A control the handler refuses fails with the handler's error.
  const auto pause = winsim_cmd("service control SimSvc pause");
  EXPECT_EQ(pause.status, 1);
  EXPECT_EQ(pause.out, "");
  EXPECT_EQ(pause.err, "winsim: This function is not supported on this system. (os error 120)\n");
  // Session changes reach a service that accepts them, with their reasons.
  ASSERT_EQ(winsim_cmd("session add 2 --user bob").status, 0);
  ASSERT_EQ(winsim_cmd("session switch 2").status, 0);
  ASSERT_EQ(winsim_cmd("session lock 2").status, 0);
  EXPECT_EQ(winsim_cmd("service control SimSvc sessionchange 9").out, "0\n");
  EXPECT_EQ(winsim_cmd("service control SimSvc stop").out, "0\n");
  const auto after = ended("SimSvc");
  ASSERT_TRUE(after && after->exit_code);
  EXPECT_EQ(*after->exit_code, 0u);
  EXPECT_EQ(after->state, "stopped");
  ASSERT_EQ(after->reports.size(), 2u);
  EXPECT_EQ(after->reports[0].current_state, 4u);
  EXPECT_EQ(after->reports[0].controls_accepted, 0x85u);
  EXPECT_EQ(after->reports[1].current_state, 1u);
  EXPECT_EQ(controls(), "4 0 4294967295\n2 0 4294967295\n14 2 1\n14 1 2\n14 7 2\n14 9 2\n1 0 4294967295\n");
}

// `service control NAME interrogate` succeeds, printing 0, only while the service runs; in
// any other state it fails with the system's message of the error, so a script that reads
// only the exit status never takes a missing, stopped or still-starting service for a
// running one. The states come in the order one machine goes through them.
TEST_F(SimScm, InterrogateSucceedsOnlyWhileTheServiceRuns) {
  const auto interrogate = [] { return winsim_cmd("service control SimSvc interrogate"); };
  const auto in_state = [](const char* state) {
    return test::eventually([&] {
      const auto r = winsim::read_service("SimSvc");
      return r && r->state == state;
    });
  };
  struct Case {
    const char* state;
    std::function<void()> enter;  // from the state before
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"not installed", [] {}, 1, "",
       "winsim: The specified service does not exist as an installed service. (os error 1060)\n"},
      {"installed, never started",
       [] { ASSERT_EQ(winsim_cmd("service add SimSvc --binary " + std::string(KV_SIM_SERVICE_BIN)).status, 0); },
       1, "", "winsim: The service has not been started. (os error 1062)\n"},
      // Its process runs and its dispatcher has connected, but its start hangs before the
      // control handler is registered: Windows refuses the control with 1061.
      {"start pending, no handler yet",
       [&] {
         ASSERT_TRUE(winsim::add_fault_rule(
                         {.call = "RegisterServiceCtrlHandlerExW", .object = "SimSvc", .effect = "hold:60000"})
                         .ok());
         ASSERT_TRUE(winsim::start_service_nowait("SimSvc", KV_WINSIM_BIN).ok());
         // Until the dispatcher has said hello the SCM answers 1062; then the held start.
         ASSERT_TRUE(test::eventually([&] { return interrogate().err.find("(os error 1062)") == std::string::npos; }));
       },
       1, "", "winsim: The service cannot accept control messages at this time. (os error 1061)\n"},
      {"running",
       [&] {
         ASSERT_TRUE(winsim::clear_fault_rules().ok());
         ASSERT_TRUE(in_state("running"));
       },
       0, "0\n", ""},
      {"stopped",
       [&] {
         ASSERT_EQ(winsim_cmd("service control SimSvc stop").status, 0);
         ASSERT_TRUE(in_state("stopped"));
       },
       1, "", "winsim: The service has not been started. (os error 1062)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    c.enter();
    if (HasFatalFailure()) return;
    const auto r = interrogate();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(SimScm, StartFailsWith1053WhenTheServiceNeverRuns) {
  ASSERT_EQ(winsim_cmd("service add Broken --binary /bin/true").status, 0);
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = winsim_cmd("service start Broken");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("os error 1053"), std::string::npos) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // it ended: no 30 s wait
  EXPECT_EQ(winsim_cmd("service start Nothing").status, 1);
}

}  // namespace
}  // namespace kv
