// The simulated Service Control Manager driven through `winsim service ...`, with a small
// service program of its own.
#include <gtest/gtest.h>

#include <chrono>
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
  EXPECT_EQ(winsim_cmd("service control SimSvc pause").out, "120\n");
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
