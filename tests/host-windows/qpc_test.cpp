#include "host-windows/qpc.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_machine.hpp"
#include "tests/host-windows/media_fixture.hpp"

namespace kv::host_windows::qpc {
namespace {

using namespace std::chrono_literals;

class CaptureClock : public test::MediaTest {};

TEST_F(CaptureClock, ConvertsCountersExactlyWithoutOverflow) {
  struct Case {
    int64_t counter;
    int64_t frequency;
    uint64_t micros;
  };
  const Case cases[] = {
      {123'456'789, 10'000'000, 12'345'678},           // truncated, not rounded (12,345,678.9)
      {2, 3, 666'666},                                 // 666,666.67
      {INT64_MAX, 10'000'000, 922'337'203'685'477'580},  // counter × 10^6 needs 84 bits
      {3'600'000'000'000, 1'000'000'000, 3'600'000'000},
      {0, 10'000'000, 0},
      {123'456'789, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qpc_counter_to_micros(c.counter, c.frequency), c.micros) << c.counter << " at " << c.frequency;
}

TEST_F(CaptureClock, ReadsTheCounterAtTheGivenFrequency) {
  use_manual_clock();  // the counter starts at one hour of the process clock
  ASSERT_TRUE(winsim::set_qpc_frequency(3).ok());
  EXPECT_EQ(qpc_ticks_to_micros(3), 3'600'000'000u);  // 10,800 ticks
  ASSERT_TRUE(winsim::set_qpc_frequency(1'000'000'000).ok());
  clock_.advance(10h);  // 3.96 × 10^13 ticks: × 10^6 no longer fits 64 bits
  EXPECT_EQ(qpc_ticks_to_micros(1'000'000'000), 39'600'000'000u);
  EXPECT_EQ(qpc_ticks_to_micros(0), 0u);
  EXPECT_TRUE(lines_with("QueryPerformanceCounter").empty());
}

TEST_F(CaptureClock, NowIsTheCounterInMicroseconds) {
  use_manual_clock();
  ASSERT_TRUE(winsim::set_qpc_frequency(3'000'000).ok());
  clock_.advance(1500us);
  // The frequency may have been read earlier in this process, but it never changes.
  const auto now = qpc_now_micros();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(*now, 3'600'001'500u);
}

TEST_F(CaptureClock, AFailingCounterReadStampsZeroWithAWarning) {
  ASSERT_TRUE(winsim::add_fault_rule({"QueryPerformanceCounter", "", 5, 1, 1}).ok());
  EXPECT_EQ(qpc_ticks_to_micros(10'000'000), 0u);
  const auto warned = lines_with(
      "WARN kelvara_host_windows::qpc: QueryPerformanceCounter failed (Access is denied. (os error 5)) — stamping "
      "PTS 0 for this call");
  EXPECT_EQ(warned.size(), 1u);
  EXPECT_GT(qpc_ticks_to_micros(10'000'000), 0u);  // the next read works again
}

// The frequency is read once per process: these cases run in a fresh process each.
int now_is_absent_after(winsim::FaultRule rule) {
  if (!winsim::add_fault_rule(rule).ok()) return 10;
  if (qpc_now_micros().has_value()) return 11;
  // The answer is kept: the call is not made again, so later reads stay absent.
  if (!winsim::clear_fault_rules().ok()) return 12;
  if (qpc_now_micros().has_value()) return 13;
  return 0;
}

TEST_F(CaptureClock, FrequencyFailureMakesNowAbsentForTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nothing is logged for it.
  EXPECT_EXIT(std::exit(now_is_absent_after({"QueryPerformanceFrequency", "", 5, 1, 1}) +
                        (sink_->lines().empty() ? 0 : 20)),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(CaptureClock, ZeroFrequencyMakesNowAbsent) {
  winsim::FaultRule zero{"QueryPerformanceFrequency", "", 0, 1, 0};
  zero.effect = "null";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(now_is_absent_after(zero)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kv::host_windows::qpc
