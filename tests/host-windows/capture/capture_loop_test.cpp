// The capture loop's pacing gate, its health and trace lines, and its fallbacks when the
// counter frequency or an acquire misbehaves (manual clock).
#include "host-windows/capture/capture_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sim_display.hpp"
#include "platform/winsim.hpp"
#include "tests/host-windows/capture/capture_fixture.hpp"
#include "tests/host-windows/capture/loop_harness.hpp"

namespace kv::capture::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(CapturePacer, AdmitsAtTheCeilingWithEarlyAllowanceAndResync) {
  const Clock::MonoTime t0(std::chrono::hours(1));
  struct Step {
    std::chrono::microseconds at;  // since t0
    uint32_t fps;
    bool due;
    std::optional<std::chrono::microseconds> next;  // next-due instant after the call, since t0
  };
  const std::vector<Step> steps = {
      {0us, 30, true, 33'333us},              // first frame: due, next = now + period
      {16'667us, 30, false, 33'333us},        // half a period later: not due
      {30'334us, 30, true, 66'666us},         // 3 ms early is allowed; next = old + period
      {63'000us, 30, false, 66'666us},        // 3.666 ms early is not
      {200'000us, 30, true, 233'333us},       // more than two periods behind: resync to now
      {200'100us, 0, true, 200'100us},        // 0: every frame, next = now
      {200'200us, 500, true, 208'433us},      // 500 paces at 120: next = old + 1/120 s
      {204'000us, 500, false, 208'433us},
  };
  std::optional<Clock::MonoTime> next;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(capture_pacer_due(next, t0 + s.at, s.fps), s.due);
    ASSERT_TRUE(next);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(*next - t0), *s.next);
  }
}

class CaptureLoopTest : public CaptureTest {};

TEST_F(CaptureLoopTest, HealthEveryThirtySecondsWithGrowingCounters) {
  make_world({gpu()}, {sim_output(kDisplay1, 64, 36)});
  LoopHarness h;
  ASSERT_TRUE(h.resolve());
  h.cells.fps_ceiling->store(20);
  const auto start = clock_.mono_now();
  h.backend->before_acquire = [&](int) {
    (void)take_latest_frame(h.consumer, 0ns);
    if (clock_.mono_now() - start >= 65s) h.stop = true;
  };
  h.run();
  const auto health = lines_containing("[KL-HOST-CAPTURE] health");
  ASSERT_EQ(health.size(), 2u);
  EXPECT_THAT(health[0], HasSubstr("INFO kelvara_host_windows::capture::win: [KL-HOST-CAPTURE] health sent="));
  EXPECT_THAT(health[0], ::testing::ContainsRegex("sent=6[0-9][0-9] dropped=0 paced=1[0-9][0-9][0-9] rss_mb=[0-9]+$"));
  EXPECT_THAT(health[1], ::testing::ContainsRegex("sent=1[0-9][0-9][0-9] dropped=0 paced=[0-9]+ rss_mb="));
}

TEST_F(CaptureLoopTest, TraceWindowEverySecondWhenTracing) {
  set_env("KELVARA_MEDIA_TRACE", "1");
  make_world({gpu()}, {sim_output(kDisplay1, 64, 36)});
  LoopHarness h;
  ASSERT_TRUE(h.resolve());
  const auto start = clock_.mono_now();
  h.backend->before_acquire = [&](int) {
    (void)take_latest_frame(h.consumer, 0ns);
    if (clock_.mono_now() - start >= 2500ms) h.stop = true;
  };
  h.run();
  set_env("KELVARA_MEDIA_TRACE", nullptr);
  const auto trace = lines_containing("[KL-TRACE-WGC] capture stages");
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_THAT(trace[1], ::testing::ContainsRegex(
                            "capture stages t_qpc_us=[1-9][0-9]* acquired=(59|60|61) wgc_pts_gap_max_us=1666[67] "
                            "wgc_pts_gap_pts_us=[1-9][0-9]* wgc_pts_gap_event_qpc_us=[1-9][0-9]* acquire_age_max_us=0 "
                            "acquire_age_pts_us=[1-9][0-9]* copy_max_us=0 copy_pts_us=[1-9][0-9]* channel_sent=(59|60|61) "
                            "channel_dropped_full=0 channel_disconnected=0"));
}

TEST_F(CaptureLoopTest, AcquireOverrunIsReported) {
  make_world({gpu()}, {sim_output(kDisplay1, 64, 36)});
  LoopHarness h;
  ASSERT_TRUE(h.resolve());
  ASSERT_TRUE(winsim::add_fault_rule({"AcquireNextFrame", "", 0, 2, 1, "delay:1500"}).ok());
  h.backend->before_acquire = [&](int n) {
    if (n == 3) h.stop = true;
  };
  h.run();
  EXPECT_EQ(lines_containing("WARN kelvara_host_windows::capture::win: [KL-WEDGE] backend.acquire grossly overran its "
                             "timeout took_ms=1500 asked_ms=200")
                .size(),
            1u);
}

TEST_F(CaptureLoopTest, WithoutACounterFrequencyFramesCountFromTheLoopStart) {
  make_world({gpu()}, {sim_output(kDisplay1, 64, 36)});
  LoopHarness h;
  ASSERT_TRUE(h.resolve());
  ASSERT_TRUE(winsim::add_fault_rule({"QueryPerformanceFrequency", "", 31, 1, 0}).ok());
  std::vector<uint64_t> stamps;
  const auto start = clock_.mono_now();
  std::vector<int64_t> elapsed;
  h.backend->before_acquire = [&](int n) {
    CapturedFrame f = take_latest_frame(h.consumer, 0ns);
    if (f.is_frame()) stamps.push_back(f.captured_at_us);
    if (n == 4) h.stop = true;
  };
  h.backend->after_acquire = [&](int, const AcquireOutcome&) {
    elapsed.push_back(std::chrono::duration_cast<std::chrono::microseconds>(clock_.mono_now() - start).count());
  };
  h.run();
  const auto warn = lines_containing("QueryPerformanceFrequency failed (");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr(") — falling back to elapsed()-based capture PTS stamping for this run (video will "
                                 "not share the shared QPC timebase with audio)"));
  ASSERT_EQ(stamps.size(), 3u);
  for (size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ(int64_t(stamps[i]), elapsed[i]) << i;
}

}  // namespace
}  // namespace kv::capture::test
