/*
 * Checks how build_rate_snapshot turns the running frame and packet counters into rates per second
 * and a status for display. Each test takes a first sample at kT0, changes the counters or
 * settings, then builds a snapshot for a later instant. The builder also writes the new sample
 * into the state it is given, so the order of the calls within a test decides which interval a
 * rate covers.
 */
#include "host-runtime/media_status.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kv::runtime {
namespace media_status_test {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

const Instant kT0 = Instant(std::chrono::hours(5));

// A state that last sampled the block at kT0.
RateSampleState sampled(const MediaCtl& m) {
  return RateSampleState{m.captured_frames.load(), m.produced_packets.load(), kT0};
}

TEST(MediaStatus, RatesOverTheInterval) {
  struct Case {
    const char* name;
    uint64_t frames_before, frames_now;
    std::chrono::nanoseconds elapsed;
    std::optional<uint32_t> want;
  };
  // 30 frames in 0.5 s are 60 per second, and 5 in 2 s are 2.5, which becomes 3. With no time
  // elapsed the interval counts as 1 ms, so 3 frames give 3000. A counter that went back gives 0,
  // but one that now reads 0 gives no rate.
  const Case cases[] = {
      {"0.5 s, 100 then 130", 100, 130, 500ms, 60u},
      {"same instant: 1 ms", 100, 103, 0ns, 3000u},
      {"counter reset", 500, 20, 1s, 0u},
      {"counter at 0", 500, 0, 1s, std::nullopt},
      {"half rounds away from zero", 0, 5, 2s, 3u},
      {"huge rate saturates", 0, uint64_t{1} << 40, 0ns, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaCtl m;
    m.captured_frames = c.frames_before;
    m.produced_packets = c.frames_before;
    RateSampleState state = sampled(m);
    m.captured_frames = c.frames_now;
    m.produced_packets = c.frames_now;
    auto s = build_rate_snapshot(state, m, true, std::nullopt, kT0 + c.elapsed);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->capture_fps, c.want);
    EXPECT_EQ(s->encode_fps, c.want);
    // The sample is taken over in every case, also after a reset, so that the next interval starts
    // from the new count.
    EXPECT_EQ(state.last_frames, c.frames_now);
    EXPECT_EQ(state.last_instant, kT0 + c.elapsed);
  }
}

TEST(MediaStatus, TargetsCodecAndBackend) {
  MediaCtl m;
  m.fps = 60;
  m.bitrate = 2'500'999;
  m.scale_target->store(720);
  m.capture_cells_shared = true;
  RateSampleState state = sampled(m);
  m.encoder_backend = 7;
  m.codec = 0;
  AbrStatus abr{7500, "Margin", true, 123, true, 2};
  auto s = build_rate_snapshot(state, m, true, abr, kT0 + 1s);
  ASSERT_TRUE(s);
  // The bitrate is cut to thousands, 2'500'999 to 2500. The three empty values are the two rates,
  // whose counters read 0, and the codec for value 0.
  EXPECT_EQ(*s, (MediaStatus{60, 2500, 720, std::nullopt, std::nullopt, std::nullopt, "Unreported", true, abr}));
  m.codec = 3;
  EXPECT_EQ(build_rate_snapshot(state, m, true, std::nullopt, kT0 + 2s)->codec, std::nullopt);
  const std::pair<uint8_t, const char*> codecs[] = {{1, "h264"}, {2, "hevc"}};
  for (auto [value, name] : codecs) {
    m.codec = value;
    EXPECT_EQ(build_rate_snapshot(state, m, true, std::nullopt, kT0 + 3s)->codec, name);
  }
  const std::pair<uint8_t, const char*> backends[] = {
      {0, "Unreported"}, {1, "HardwareD3d11"}, {2, "SoftwareSync"}, {3, "VideoToolbox"}, {4, "Unreported"}};
  for (auto [value, name] : backends) {
    m.encoder_backend = value;
    EXPECT_EQ(build_rate_snapshot(state, m, true, std::nullopt, kT0 + 4s)->encoder_backend, name);
  }
}

TEST(MediaStatus, WithoutASessionNothingIsShownButTheCountersAreTakenOver) {
  MediaCtl m;
  m.captured_frames = 1000;
  RateSampleState state = sampled(m);
  m.captured_frames = 1900;
  EXPECT_EQ(build_rate_snapshot(state, m, false, AbrStatus{}, kT0 + 1s), std::nullopt);
  EXPECT_EQ(state.last_frames, 1900u);
  m.captured_frames = 1930;
  // 1930 - 1900 over one second is 30. Had the call without a session left the old sample, it
  // would be 930 over two seconds.
  auto s = build_rate_snapshot(state, m, true, std::nullopt, kT0 + 2s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->capture_fps, 30u) << "the first rate of a session covers only the last interval";
}

}  // namespace media_status_test
}  // namespace kv::runtime
