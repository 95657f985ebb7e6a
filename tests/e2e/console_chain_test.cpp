// The whole chain in real time: kelvara-host-service-e2e --console as LocalSystem in session
// 0 runs the supervisor, which runs the helper in the console session, which runs the probe
// runtime.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "platform/sim/winsim_processes.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/child_process.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ConsoleChain : public test::E2eMachine {
 protected:
  // The next supervisor line holding `text`; counts the live helpers on the way.
  std::optional<std::string> next(test::ChildProcess& run, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto line = run.read_line(30s);
      if (!line) return std::nullopt;
      most_helpers_ = std::max(most_helpers_, live_helpers());
      if (line->find(text) != std::string::npos) return line;
    }
    return std::nullopt;
  }
  static uint32_t pid_of(const std::string& line) { return static_cast<uint32_t>(std::stoul(field(line, "pid"))); }
  static fs::path status_file() { return winsim::host_path("C:\\ProgramData\\Kelvara\\host-status.json"); }
  static bool wait_for(const std::function<bool()>& ok, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ok()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return ok();
  }
  size_t most_helpers_ = 0;
};

TEST_F(ConsoleChain, SupervisorHelperAndRuntimeLiveDieAndMoveTogether) {
  test::write_probe_plan("sleep");
  // A SIGSEGV sent from outside kills the helper as it would on Windows, instead of being
  // reported by the sanitizer as a fault of its own.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "handle_segv=0";
  test::ChildProcess run("exec env ASAN_OPTIONS='" + options +
                         "' WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0 " +
                         std::string(KV_HOST_SERVICE_E2E_BIN) + " --console");
  auto first = next(run, "helper spawned pid=");
  ASSERT_TRUE(first) << run.stderr_text();
  const uint32_t helper = pid_of(*first);

  // The helper publishes the pinned store's identity.
  ASSERT_TRUE(wait_for([] { return fs::exists(status_file()); })) << run.stderr_text();
  const fs::path device_id = winsim::host_path("C:\\ProgramData\\Kelvara\\agent\\device-id");
  ASSERT_TRUE(wait_for([&] { return !test::read_host_file(device_id).empty(); }));
  const std::string pinned = test::read_host_file(device_id);
  EXPECT_TRUE(wait_for([&] {
    const auto device = test::run_command("jq -r .status.device_id < '" + status_file().string() + "'");
    return device.out == pinned + "\n";
  }));

  // A crash: reported with its exception code, a new helper after the back-off.
  ASSERT_EQ(::kill(static_cast<pid_t>(helper), SIGSEGV), 0);
  auto exited = next(run, "helper exited; will respawn after back-off");
  ASSERT_TRUE(exited);
  EXPECT_EQ(field(*exited, "code"), "3221225477");
  auto second = next(run, "helper spawned pid=");
  ASSERT_TRUE(second);
  EXPECT_GE(stamp_us(*second) - stamp_us(*exited), 500'000);
  const uint32_t helper2 = pid_of(*second);
  ASSERT_TRUE(probe_record(helper2));

  // The console moves to session 2: the old helper is ended with 1, a new one serves there.
  ASSERT_EQ(winsim_cmd("session add 2 --user bob").status, 0);
  ASSERT_EQ(winsim_cmd("session switch 2").status, 0);
  auto third = next(run, "helper spawned pid=");
  ASSERT_TRUE(third) << run.stderr_text();
  EXPECT_EQ(field(*third, "session"), "2");
  const auto old_row = winsim::read_process_row(helper2);
  ASSERT_TRUE(old_row && old_row->exit_code);
  EXPECT_EQ(*old_row->exit_code, 1u);
  const uint32_t helper3 = pid_of(*third);
  const auto rec = probe_record(helper3);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["token"]["session"], 2);
  ASSERT_TRUE(wait_for([] {
    const std::string log = test::read_host_file(winsim::host_path("C:\\ProgramData\\Kelvara\\helper.log"));
    return log.find("session_id=2 protocol=2") != std::string::npos;
  }));
  ASSERT_TRUE(wait_for([] { return fs::exists(status_file()); }));

  // Ctrl+C ends the chain: no helper is left behind.
  ::kill(run.pid(), SIGINT);
  EXPECT_TRUE(run.wait(20s));
  EXPECT_TRUE(gone_within(helper3, 10s));
  EXPECT_EQ(live_helpers(), 0u);
  EXPECT_LE(most_helpers_, 1u);
}

}  // namespace
}  // namespace kv
