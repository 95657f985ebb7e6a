// The frame-rate meter and the bitrate an encoder built for one rate is told at another.
#include <gtest/gtest.h>

#include "host-windows/encoder/frame_rate.hpp"

namespace kv::host_windows::encoder::frame_rate_test {

TEST(FrameRateMeter, MeasuresFromCaptureTimes) {
  FrameRateMeter m;
  for (uint64_t i = 0; i < kRateMeterMinGaps; ++i) {
    EXPECT_FALSE(measured_fps(m)) << i;
    observe_frame_time(m, 1'000'000 + i * 90'909);
  }
  EXPECT_FALSE(measured_fps(m)) << "three gaps are not enough";
  observe_frame_time(m, 1'000'000 + 4 * 90'909);
  ASSERT_TRUE(measured_fps(m));
  EXPECT_NEAR(*measured_fps(m), 11.0, 0.01);
  // The same time again measures nothing; a still screen counts as one second.
  observe_frame_time(m, 1'000'000 + 4 * 90'909);
  EXPECT_NEAR(*measured_fps(m), 11.0, 0.01);
  observe_frame_time(m, 60'000'000);
  EXPECT_NEAR(*measured_fps(m), 1e6 / (90'909 + (1e6 - 90'909) / 8), 0.01);
  // A clock that goes back starts the count again.
  observe_frame_time(m, 5);
  EXPECT_FALSE(measured_fps(m));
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
