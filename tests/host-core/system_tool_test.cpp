// The system tool runner on the simulated machine: what a tool's child holds of this
// process, and how much of what it writes is kept.
#include "host-core/system_tool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/win/anonymous_pipe.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "platform/sim/winsim_systools.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace system_tool_test {

class SystemTool : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    set_env("WINSIM_PROCESS_SESSION", "0");
  }
  static void fault(const std::string& tool, winsim::ToolFaults f) {
    auto s = winsim::read_systools();
    s.faults[tool] = f;
    ASSERT_TRUE(winsim::write_systools(s).ok());
  }
};

// While a tool runs, another pipe of this process is inheritable (the write end of another
// tool run under way, say). The tool's child must not hold it: that pipe's reader sees its
// end as soon as its own writer closes, not when the tool ends.
TEST_F(SystemTool, ChildrenInheritOnlyTheirOwnHandles) {
  win::SECURITY_ATTRIBUTES inherit{sizeof(win::SECURITY_ATTRIBUTES), nullptr, 1};
  win::HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(win::CreatePipe(&r, &w, &inherit, 0));
  win::OwnedHandle other_read(r), other_write(w);
  fault("reg", {.hang = true});
  std::atomic<bool> done{false};
  ToolRun hung;
  std::thread runner([&] {
    hung = run_system_tool("reg.exe", {"query", "HKLM\\SOFTWARE\\Kelvara"}, std::chrono::seconds(30));
    done = true;
  });
  // The stand-in records its arguments before it hangs: then the child runs.
  const bool started = test::eventually([] { return winsim::read_systools().calls["reg"].size() == 1; });
  EXPECT_TRUE(started);
  if (started) {
    other_write.reset();
    char c = 0;
    win::DWORD n = 0;
    const auto began = std::chrono::steady_clock::now();
    const bool read = win::ReadFile(other_read.get(), &c, 1, &n, nullptr);
    const win::DWORD error = win::GetLastError();
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(read);
    EXPECT_EQ(error, win::ERROR_BROKEN_PIPE);
    EXPECT_LT(waited, std::chrono::seconds(15)) << "the pipe ended only with the tool's child";
    EXPECT_FALSE(done.load()) << "the pipe ended only with the tool's child";
  }
  (void)winsim::kill_live_machine_processes();
  runner.join();
  EXPECT_FALSE(hung.timed_out);
}

// Each stream keeps at most 1 MiB: a tool writing exactly that much loses nothing, one
// writing more is cut there and says so.
TEST_F(SystemTool, EachStreamKeepsAtMostOneMebibyte) {
  for (const uint64_t written : {uint64_t{kToolOutputCap}, uint64_t{kToolOutputCap} + 10'000}) {
    SCOPED_TRACE(written);
    fault("reg", {.stderr_flood = written, .exit_code = 0});  // the flood, then nothing
    const ToolRun run = run_system_tool("reg.exe", {"query", "HKLM\\SOFTWARE\\Kelvara"});
    ASSERT_TRUE(run.ran) << run.error;
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.err.size(), kToolOutputCap);
    EXPECT_EQ(run.err_cut, written > kToolOutputCap);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(run.out_cut);
  }
}

}  // namespace system_tool_test
}  // namespace kv
