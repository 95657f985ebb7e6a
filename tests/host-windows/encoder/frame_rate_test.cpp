// The frame-rate meter and the bitrate an encoder built for one rate is told at another.
#include <gtest/gtest.h>

#include <algorithm>

#include "host-windows/encoder/frame_rate.hpp"

namespace kv::host_windows::encoder::frame_rate_test {

TEST(FrameRateMeter, MeasuresFromCaptureTimes) {
  FrameRateMeter m;
  uint64_t t = 1'000'000;
  // Frames at 11 fps: no answer before (nine tenths of) a second of them.
  for (int i = 0; i < 10; ++i, t += 90'909) {
    observe_frame_time(m, t);
    EXPECT_FALSE(measured_fps(m)) << i;
  }
  observe_frame_time(m, t);
  ASSERT_TRUE(measured_fps(m));
  EXPECT_NEAR(*measured_fps(m), 11.0, 0.01);
  // The same time again counts once.
  observe_frame_time(m, t);
  EXPECT_NEAR(*measured_fps(m), 11.0, 0.01);
  // A still screen longer than the window measures nothing.
  observe_frame_time(m, t + 5'000'000);
  EXPECT_FALSE(measured_fps(m));
  // A clock that goes back starts the measurement again.
  observe_frame_time(m, 5);
  EXPECT_FALSE(measured_fps(m));
}

// The first frames of a stream come slowly while everything starts; once a second of the
// real rate has passed, that start is forgotten.
TEST(FrameRateMeter, ASlowStartLeavesTheWindow) {
  FrameRateMeter m;
  uint64_t t = 2'000'000;
  for (int i = 0; i < 3; ++i, t += 300'000) observe_frame_time(m, t);  // about 3 fps for 0.9 s
  for (int i = 0; i < 30; ++i, t += 33'333) observe_frame_time(m, t);
  ASSERT_TRUE(measured_fps(m));
  EXPECT_GT(*measured_fps(m), 20.0) << "only the slow start's last gap still counts";
  for (int i = 0; i < 5; ++i, t += 33'333) observe_frame_time(m, t);
  EXPECT_NEAR(*measured_fps(m), 30.0, 0.1);
}

// A capture that stops (a session ends) and starts again (the next one begins) feeds the
// encoder at its rate again at once: the stop between the two runs is no frame interval,
// whatever its length, and is never read as a slow rate.
TEST(FrameRateMeter, AStopBetweenTwoCaptureRunsIsNoSlowRate) {
  constexpr uint64_t kFrame = 33'333;  // 30 fps
  // Frames of one run at 30 fps from `t` for `us`; the lowest rate measured meanwhile.
  auto run = [&](FrameRateMeter& m, uint64_t& t, uint64_t us) {
    double lowest = 1e9;
    for (const uint64_t end = t + us; t < end; t += kFrame) {
      observe_frame_time(m, t);
      if (auto fps = measured_fps(m)) lowest = std::min(lowest, *fps);
    }
    return lowest;
  };
  for (const uint64_t stop_us : {100'000u, 350'000u, 600'000u, 1'000'000u, 1'500'000u, 1'950'000u, 10'000'000u}) {
    for (const uint64_t first_run_us : {200'000u, 1'200'000u}) {
      FrameRateMeter m;
      uint64_t t = 3'000'000;
      run(m, t, first_run_us);
      t += stop_us;
      start_capture_run(m);
      EXPECT_NEAR(run(m, t, 1'500'000), 30.0, 0.1) << "a stop of " << stop_us << " us after " << first_run_us << " us";

      // The same frames read as one run take the stop for a frame interval: what the run's
      // start is there for (a stop longer than two windows measures nothing either way).
      FrameRateMeter one;
      t = 3'000'000;
      run(one, t, first_run_us);
      t += stop_us;
      const double lowest = run(one, t, 1'500'000);
      if (stop_us >= 350'000 && stop_us < 1'900'000)
        EXPECT_LT(lowest, 25.0) << "a stop of " << stop_us << " us after " << first_run_us << " us";
    }
  }
}

TEST(FrameRateMeter, AdjustedBitrateTable) {
  struct Case {
    const char* what;
    uint32_t target, built;
    std::optional<double> real;
    uint32_t want;
  };
  const Case cases[] = {
      {"unknown rate", 4'000'000, 30, std::nullopt, 4'000'000},
      {"built rate unknown", 4'000'000, 0, 11.0, 4'000'000},
      {"at the built rate", 4'000'000, 30, 30.0, 4'000'000},
      {"11 fps on an encoder built for 30", 4'000'000, 30, 11.0, 10'909'091},
      {"faster than built: never below the target", 4'000'000, 30, 60.0, 4'000'000},
      {"a still screen: at most four times", 4'000'000, 30, 1.0, 16'000'000},
      {"saturates", 2'000'000'000, 30, 10.0, UINT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_adjusted_bitrate(c.target, c.built, c.real), c.want) << c.what;
  EXPECT_EQ(gop_duration_us(60, 30), std::optional<uint64_t>(2'000'000));
  EXPECT_EQ(gop_duration_us(0, 30), std::nullopt);
  EXPECT_EQ(gop_duration_us(60, 0), std::nullopt);
}

}  // namespace kv::host_windows::encoder::frame_rate_test
