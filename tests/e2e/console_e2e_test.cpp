// The foreground supervisor (--console) in real time, as LocalSystem in session 0.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/child_process.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Runs the supervisor binary as a child process and judges it both by the lines it prints and by
// the machine's process table. One test drives a crash loop and measures the waits between log
// stamps; the other interrupts a running supervisor and checks that its helper ends too. Both
// follow the output line by line, counting or picking out spawn lines before they act.
class ConsoleE2e : public test::E2eMachine {
 protected:
  // exec, and then env, replace themselves with the next program, so the pid that gets SIGINT is
  // the supervisor's and not a shell's.
  static std::string console(const char* binary) {
    return "exec env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0 " + std::string(binary) + " --console";
  }
};

TEST_F(ConsoleE2e, ACrashingHelperIsRespawnedAfterTheBackOff) {
  // Every helper's runtime ends the process with status 1 at once: a real crash loop.
  test::write_probe_plan("exit 1");
  test::ChildProcess run(console(KV_HOST_SERVICE_E2E_BIN));
  std::vector<std::string> events;  // "helper spawned" and "helper exited" lines, in order
  size_t spawned = 0;
  size_t most_helpers = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (spawned < 5 && std::chrono::steady_clock::now() < until) {
    const auto line = run.read_line(30s);
    ASSERT_TRUE(line) << run.stderr_text();
    most_helpers = std::max(most_helpers, live_helpers());
    if (line->find("helper spawned pid=") != std::string::npos) ++spawned;
    if (line->find("helper spawned pid=") != std::string::npos || line->find("helper exited;") != std::string::npos)
      events.push_back(*line);
  }
  run.stop();
  ASSERT_EQ(spawned, 5u);
  EXPECT_LE(most_helpers, 1u);
  // Five spawns enclose four waits. An exit stamped 10.000 s and a spawn stamped 10.500 s give
  // 500, which fits the first range of 500 up to 1500.
  const int64_t table_ms[] = {500, 1000, 2000, 4000};
  size_t gap = 0;
  for (size_t i = 0; i + 1 < events.size() && gap < 4; ++i) {
    if (events[i].find("helper exited; will respawn after back-off") == std::string::npos) continue;
    EXPECT_EQ(field(events[i], "code"), "1") << events[i];
    ASSERT_NE(events[i + 1].find("helper spawned pid="), std::string::npos) << events[i + 1];
    const int64_t ms = (stamp_us(events[i + 1]) - stamp_us(events[i])) / 1000;
    EXPECT_GE(ms, table_ms[gap]) << "gap " << gap;
    EXPECT_LT(ms, table_ms[gap] + 1000) << "gap " << gap;
    ++gap;
  }
  EXPECT_EQ(gap, 4u);
}

TEST_F(ConsoleE2e, CtrlCLeavesNoHelperBehind) {
  test::ChildProcess run(console(KV_HOST_SERVICE_E2E_BIN));
  std::optional<uint32_t> helper;
  while (!helper) {
    const auto line = run.read_line(30s);
    ASSERT_TRUE(line) << run.stderr_text();
    if (line->find("helper spawned pid=") != std::string::npos)
      helper = static_cast<uint32_t>(std::stoul(field(*line, "pid")));
  }
  // The record shows that the helper's probe has run, so the interrupt meets a working helper.
  ASSERT_TRUE(probe_record(*helper));
  EXPECT_TRUE(alive(*helper));
  EXPECT_EQ(live_helpers(), 1u);
  ::kill(run.pid(), SIGINT);  // what Ctrl+C does to a console process
  EXPECT_TRUE(run.wait(20s));
  EXPECT_TRUE(gone_within(*helper, 10s));
  EXPECT_EQ(live_helpers(), 0u);
}

}  // namespace
}  // namespace kv
