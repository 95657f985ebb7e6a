// The simulated machine's threads and clocks: thread creation through the fault
// switchboard, the fault effects and the manual clock's record of sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "platform/clock.hpp"
#include "platform/thread.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::MachineTest;

class SimMachine : public MachineTest {
 protected:
  void TearDown() override {
    set_process_clock(nullptr);
    MachineTest::TearDown();
  }

  static test::CommandResult winsim_cmd(const std::string& args) {
    return test::run_command(std::string(KV_WINSIM_BIN) + " " + args);
  }
};

// ---- threads ------------------------------------------------------------------------------

TEST_F(SimMachine, SpawnFaultReturnsTheRuleErrorAndRunsNothing) {
  ASSERT_TRUE(winsim::add_fault_rule({"CreateThread", "kelvara-capture", win::ERROR_NOT_ENOUGH_MEMORY, 1, 1}).ok());
  std::atomic<int> ran{0};
  auto refused = try_spawn_named_thread("kelvara-capture", [&] { ++ran; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), win::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(refused.error().one_line(),
            "Not enough memory resources are available to process this command. (os error 8)");

  // Other names are not matched; the rule's single attempt is used up.
  std::string seen_name;
  for (const char* name : {"kelvara-wasapi-loopback", "kelvara-capture"}) {
    auto t = try_spawn_named_thread(name, [&] {
      ++ran;
      seen_name = current_thread_name();
    });
    ASSERT_TRUE(t.ok()) << name;
    t->join();
    EXPECT_EQ(seen_name, name);
  }
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(SimMachine, SpawnThatMustNotFailAbortsUnderTheRule) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(winsim::add_fault_rule({"CreateThread", "kl-keep-awake", 1455}).ok());
  EXPECT_DEATH(spawn_named_thread("kl-keep-awake", [] {}), "could not create thread kl-keep-awake: .*os error 1455");
}

// ---- fault effects ------------------------------------------------------------------------

TEST_F(SimMachine, EffectsInTheRuleFileAndOnTheCommandLine) {
  EXPECT_EQ(winsim_cmd("fault add TryGetNextFrame --effect null").status, 0);
  EXPECT_EQ(winsim_cmd("fault add AcquireNextFrame --effect delay:1200 --object dup").status, 0);
  EXPECT_EQ(winsim_cmd("fault add ProcessOutput --code 0xC00D6D72").status, 0);
  EXPECT_EQ(winsim_cmd("fault add X --effect delay:").status, 2);
  EXPECT_EQ(winsim_cmd("fault add X --effect sometimes").status, 2);
  EXPECT_EQ(winsim_cmd("fault add X --effect fail").status, 2);  // a failure needs its code
  auto list = winsim_cmd("fault list");
  ASSERT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("\"effect\":\"null\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"effect\":\"delay:1200\""), std::string::npos) << list.out;
  // A failing rule is written as before, without an effect.
  EXPECT_NE(list.out.find("{\"call\":\"ProcessOutput\",\"code\":3222105458,\"count\":0,\"first\":1,\"object\":\"\"}"),
            std::string::npos)
      << list.out;

  ManualClock clock;
  set_process_clock(&clock);
  EXPECT_EQ(winsim::fault_effect("TryGetNextFrame").kind, winsim::FaultKind::null);
  EXPECT_EQ(winsim::fault("AcquireNextFrame", "dup-1"), std::nullopt);
  EXPECT_EQ(winsim::fault("ProcessOutput"), 0xC00D6D72u);
  EXPECT_EQ(clock.take_sleeps().size(), 1u);

  // A line with an effect this machine does not know is ignored; the API refuses one.
  {
    std::ofstream out(winsim::fault_file(), std::ios::app);
    out << R"({"call":"Odd","code":5,"effect":"delay:soon"})" << "\n";
  }
  EXPECT_EQ(winsim::fault("Odd"), std::nullopt);
  auto bad = winsim::add_fault_rule({.call = "Odd", .effect = "delay:-3"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().one_line(), "unknown fault effect \"delay:-3\" (expected \"fail\", \"null\" or \"delay:<ms>\")");
}

// ---- sleeps under the manual clock --------------------------------------------------------

TEST_F(SimMachine, ManualClockRecordsEachSleepWithItsThread) {
  ManualClock clock;
  set_process_clock(&clock);
  auto t = try_spawn_named_thread("kelvara-capture-backoff", [] {
    for (auto d : {100ms, 200ms, 400ms}) process_clock().sleep_for(d);
  });
  ASSERT_TRUE(t.ok());
  t->join();
  win::Sleep(5);
  clock.advance(1s);  // not a sleep

  const auto sleeps = clock.take_sleeps();
  const std::string self = current_thread_name();
  const std::vector<ManualClock::SleepRecord> want = {
      {"kelvara-capture-backoff", 100ms}, {"kelvara-capture-backoff", 200ms},
      {"kelvara-capture-backoff", 400ms}, {self, 5ms}};
  EXPECT_EQ(sleeps, want);
  EXPECT_TRUE(clock.take_sleeps().empty());
  EXPECT_EQ(clock.mono_now().time_since_epoch(), std::chrono::hours(1) + 1705ms);
}

}  // namespace
}  // namespace kv
