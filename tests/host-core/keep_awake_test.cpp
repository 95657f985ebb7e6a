// Keep-awake: the power requests the thread makes, all on its own thread, for every order
// of commands, a failed request, and the handle's end.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host-core/keep_awake.hpp"
#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/power.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::keep_awake {
namespace {

using namespace std::chrono_literals;
// ES_CONTINUOUS (0x80000000) with ES_SYSTEM_REQUIRED (1) and ES_DISPLAY_REQUIRED (2): the request
// stays in force until the same thread changes it.
constexpr win::EXECUTION_STATE kAcquire = 0x80000003;
// ES_CONTINUOUS alone drops the thread's earlier requirements.
constexpr win::EXECUTION_STATE kRelease = 0x80000000;
// This is only the start of the line. Counting it alone takes in successful and failed requests
// alike; tests that care about the outcome append the ok, display and system fields.
constexpr const char* kAcquiredLog =
    "INFO kelvara_host_core::keep_awake: [KL-HOST] keep-awake assertion acquired (display + system held for the "
    "session)";
constexpr const char* kReleasedLog = "INFO kelvara_host_core::keep_awake: [KL-HOST] keep-awake assertion released (display + system)";

// Runs the keep-awake body on a thread the test can join. A test calls start(), sends commands
// through handle_, then ends the thread with finish() or by dropping the handles and joining;
// after the join the recorded calls and log lines are complete. A test that starts the thread must
// join it, since destroying a joinable std::thread ends the process.
class KeepAwakeTest : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    winsim::clear_execution_state_calls();
    sink_ = std::make_shared<log::MemorySink>();
    log::uninstall_for_tests();
    log::install(sink_);
  }
  void TearDown() override {
    log::uninstall_for_tests();
    MachineTest::TearDown();
  }

  // Runs the thread body on a thread of our own, so the test can wait for its end.
  void start() {
    KeepAwakeChannel channel = KeepAwakeChannel::make();
    handle_.emplace(std::move(channel.handle));
    // The lambda is mutable so that the captured receiver can be moved on into the thread body.
    thread_ = std::thread([receiver = std::move(channel.receiver)]() mutable {
      // The name is set before the body runs, because each recorded power request carries the name
      // of its thread.
      set_current_thread_name(kKeepAwakeThreadName);
      run_keep_awake_thread(std::move(receiver));
    });
  }
  // Drops the handle and waits for the thread to end.
  void finish() {
    // The handle must go before the join: the body ends once the last handle is gone, so joining
    // first would wait forever.
    handle_.reset();
    thread_.join();
  }

  std::vector<win::EXECUTION_STATE> flags() const {
    std::vector<win::EXECUTION_STATE> out;
    for (const auto& c : winsim::execution_state_calls()) out.push_back(c.flags);
    return out;
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  size_t lines_with(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : sink_->lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Optional so that a test can drop the handle, and with it the channel, at a chosen moment.
  std::optional<KeepAwake> handle_;
  std::thread thread_;
  std::shared_ptr<log::MemorySink> sink_;
};

// The second acquire finds the request in force and makes no call. Nothing waits between the
// commands and finish(), so this also shows that commands already queued are carried out before
// the closed channel ends the thread.
TEST_F(KeepAwakeTest, AcquireTwiceThenReleaseMakesOneRequestAndOneClear) {
  start();
  handle_->acquire();
  handle_->acquire();
  handle_->release();
  finish();

  EXPECT_EQ(flags(), (std::vector<win::EXECUTION_STATE>{kAcquire, kRelease}));
  const auto calls = winsim::execution_state_calls();
  for (const auto& c : calls) {
    EXPECT_EQ(c.thread_name, "kl-keep-awake");
    EXPECT_EQ(c.thread, calls.front().thread) << "a power request belongs to the thread that made it";
    EXPECT_NE(c.thread, std::this_thread::get_id());
    EXPECT_NE(c.result, 0u);
  }
  EXPECT_EQ(lines_with(std::string(kAcquiredLog) + " ok=true display=true system=true"), 1u);
  EXPECT_EQ(lines_with(kReleasedLog), 1u);
  EXPECT_EQ(winsim::held_execution_requirements(), 0u);
}

// With nothing acquired, neither the releases nor the end of the thread makes a call or writes a
// log line.
TEST_F(KeepAwakeTest, ReleaseWithoutAcquireDoesNothing) {
  start();
  handle_->release();
  handle_->release();
  finish();
  EXPECT_TRUE(winsim::execution_state_calls().empty());
  EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(KeepAwakeTest, SessionsComeAndGo) {
  start();
  for (int i = 0; i < 3; ++i) {
    keep_awake_hold(*handle_, true);
    keep_awake_hold(*handle_, false);
  }
  finish();
  // Each round must make its own pair of calls, so a release has to leave the thread ready to
  // acquire again: 3 rounds give 6 calls.
  EXPECT_EQ(flags(), (std::vector<win::EXECUTION_STATE>{kAcquire, kRelease, kAcquire, kRelease, kAcquire, kRelease}));
  EXPECT_EQ(lines_with(kAcquiredLog), 3u);
  EXPECT_EQ(lines_with(kReleasedLog), 3u);
}

TEST_F(KeepAwakeTest, DroppingTheHandleWhileAcquiredClearsTheRequestSilently) {
  start();
  handle_->acquire();
  // Commands are carried out on the other thread, so the held state can be read only once the call
  // has been recorded.
  ASSERT_TRUE(winsim::wait_for_execution_state_calls(1, 10s));
  EXPECT_EQ(winsim::held_execution_requirements(), win::ES_DISPLAY_REQUIRED | win::ES_SYSTEM_REQUIRED)
      << "the machine is held awake during the session";

  // A copy of the handle keeps the channel open; the last one closes it.
  std::optional<KeepAwake> copy = *handle_;
  // The copy is still alive, so this does not end the thread; copy.reset() below does.
  handle_.reset();
  copy->acquire();  // already in force: nothing more
  copy.reset();
  thread_.join();

  // The final clear comes from the end of the thread body, as no release was sent. It has to run
  // on the thread that made the request, which the name check confirms.
  EXPECT_EQ(flags(), (std::vector<win::EXECUTION_STATE>{kAcquire, kRelease}));
  EXPECT_EQ(winsim::execution_state_calls().back().thread_name, "kl-keep-awake");
  EXPECT_EQ(lines_with(kAcquiredLog), 1u);
  EXPECT_EQ(lines_with(kReleasedLog), 0u) << "the clear at the end is not logged";
  EXPECT_EQ(winsim::held_execution_requirements(), 0u);
}

TEST_F(KeepAwakeTest, AFailedAcquireIsRetriedByTheNextOne) {
  // The rule makes the first call fail and lets the later ones through, as the results checked
  // below show.
  ASSERT_TRUE(winsim::add_fault_rule({"SetThreadExecutionState", "", win::ERROR_ACCESS_DENIED, 1, 1}).ok());
  start();
  handle_->acquire();
  handle_->acquire();
  handle_->release();
  finish();

  const auto calls = winsim::execution_state_calls();
  // A failed request does not count as in force, so the second acquire calls again instead of
  // being skipped.
  ASSERT_EQ(flags(), (std::vector<win::EXECUTION_STATE>{kAcquire, kAcquire, kRelease}));
  EXPECT_EQ(calls[0].result, 0u);
  EXPECT_NE(calls[1].result, 0u);
  // The acquired line is written for the failed attempt too; only its ok field tells the two
  // apart.
  EXPECT_EQ(lines_with(std::string(kAcquiredLog) + " ok=false display=true system=true"), 1u);
  EXPECT_EQ(lines_with(std::string(kAcquiredLog) + " ok=true display=true system=true"), 1u);
  EXPECT_EQ(lines_with(kReleasedLog), 1u);
}

// A failed attempt still counts for the release: the clear is made and logged, unlike a release
// with no acquire before it.
TEST_F(KeepAwakeTest, AReleaseAfterAFailedAcquireStillClears) {
  ASSERT_TRUE(winsim::add_fault_rule({"SetThreadExecutionState", "", win::ERROR_ACCESS_DENIED, 1, 1}).ok());
  start();
  handle_->acquire();
  handle_->release();
  finish();
  EXPECT_EQ(flags(), (std::vector<win::EXECUTION_STATE>{kAcquire, kRelease}));
  EXPECT_EQ(lines_with(kReleasedLog), 1u);
}

TEST_F(KeepAwakeTest, TheSpawnedThreadHoldsTheRequestUnderItsName) {
  KeepAwake handle = spawn_keep_awake_thread();
  handle.acquire();
  // The spawned thread is not the test's to join, so the test waits for the number of recorded
  // calls instead. Waiting for the second call before reading the list ensures that both entries
  // exist.
  ASSERT_TRUE(winsim::wait_for_execution_state_calls(1, 10s));
  handle.release();
  ASSERT_TRUE(winsim::wait_for_execution_state_calls(2, 10s));
  const auto calls = winsim::execution_state_calls();
  EXPECT_EQ(calls[0].flags, kAcquire);
  EXPECT_EQ(calls[1].flags, kRelease);
  EXPECT_EQ(calls[0].thread_name, "kl-keep-awake");
  EXPECT_EQ(calls[0].thread, calls[1].thread);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

// A successful call returns the calling thread's previous state, and 0 means failure. A thread
// that has requested nothing reports ES_CONTINUOUS. This test has no fixture, so it clears the
// recorded calls itself.
TEST(PowerRequests, SetThreadExecutionStateKeepsEachThreadsOwnState) {
  winsim::clear_execution_state_calls();
  EXPECT_EQ(win::SetThreadExecutionState(win::ES_CONTINUOUS | win::ES_SYSTEM_REQUIRED), win::ES_CONTINUOUS);
  std::thread other([] {
    EXPECT_EQ(win::SetThreadExecutionState(win::ES_CONTINUOUS | win::ES_DISPLAY_REQUIRED), win::ES_CONTINUOUS)
        << "another thread starts from nothing";
    // The machine's requirements are the union over the live threads: system from the first
    // thread, display from this one.
    EXPECT_EQ(winsim::held_execution_requirements(), win::ES_SYSTEM_REQUIRED | win::ES_DISPLAY_REQUIRED);
  });
  other.join();
  EXPECT_EQ(winsim::held_execution_requirements(), win::ES_SYSTEM_REQUIRED) << "an ended thread holds nothing";
  // A one-shot request leaves the continuous state alone.
  EXPECT_EQ(win::SetThreadExecutionState(win::ES_DISPLAY_REQUIRED), win::ES_CONTINUOUS | win::ES_SYSTEM_REQUIRED);
  // The previous state returned here still lacks the display flag, which shows that the one-shot
  // request left no trace.
  EXPECT_EQ(win::SetThreadExecutionState(win::ES_CONTINUOUS), win::ES_CONTINUOUS | win::ES_SYSTEM_REQUIRED);
  EXPECT_EQ(winsim::held_execution_requirements(), 0u);
  // Unsupported flags fail and change nothing.
  EXPECT_EQ(win::SetThreadExecutionState(win::ES_CONTINUOUS | win::ES_USER_PRESENT), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(win::SetThreadExecutionState(0x100), 0u);
  // Failed calls are recorded too: four succeeded, one of them on the other thread, and two were
  // refused.
  EXPECT_EQ(winsim::execution_state_calls().size(), 6u);
}

}  // namespace
}  // namespace kv::keep_awake
