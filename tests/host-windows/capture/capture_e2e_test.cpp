// The capture thread end to end in real time on the simulated display: the shared BGRA ring
// read by a consumer on its own device through the NT handles, the presents' own
// timestamps and the scale target through the capturer's cells. The pacing and the
// resolution ladder on exact present times are the capture loop's tests (manual clock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "host-windows/capture/capturer.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/win/dxgi.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-windows/capture/capture_fixture.hpp"

namespace kv::capture::test {
namespace {

using namespace std::chrono_literals;
using win::ComPtr;

class CaptureE2E : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    set_process_clock(nullptr);
  }
  // Takes up to `count` frames within `limit`.
  static std::vector<CapturedFrame> take(Capturer& c, size_t count, std::chrono::milliseconds limit = 10s) {
    std::vector<CapturedFrame> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
      CapturedFrame f = wait_latest_frame(c, 100ms);
      if (f.is_frame()) out.push_back(std::move(f));
    }
    return out;
  }
};

TEST_F(CaptureE2E, GpuRing) {
  make_world({gpu()}, {sim_output(kDisplay1, 320, 180)});
  const winsim::DisplayOutput output = *winsim::display_world().find_output(kDisplay1);
  Capturer c = new_capturer(std::make_shared<SimCaptureOutputs>());
  auto scale = new_scale_target_cell();
  auto extent = new_extent_cell();
  capturer_attach_shared_cells(c, scale, extent);
  set_capture_fps_ceiling(c, 10);  // a slot is written again only 200 ms later
  capturer_set_hardware_path(c, true);
  ASSERT_TRUE(start_capturer(c).ok());
  {
    RingReader reader;
    // Kind 1 frames from a ring built on the first frame; the picture behind the handle,
    // read before the next take (until then the producer leaves that slot alone), is the
    // frame's present.
    uint64_t first_generation = 0;
    for (int i = 0; i < 4; ++i) {
      auto taken = take(c, 1);
      ASSERT_EQ(taken.size(), 1u);
      const CapturedFrame& f = taken[0];
      ASSERT_EQ(f.kind, FrameKind::Gpu);
      const Pixels px = reader.read(f.shared_handle);
      if (i == 0) first_generation = f.ring_generation;
      EXPECT_TRUE(f.pixels.empty());
      EXPECT_EQ(f.width, 320u);
      EXPECT_EQ(f.ring_generation, first_generation);
      ASSERT_EQ(px.width, 320u);
      const Strips s = decode_strips(px.bytes.data(), px.width, px.height, size_t(px.width) * 4);
      EXPECT_EQ(winsim::present_record(output, s.counter).qpc_us, f.captured_at_us);
    }
    EXPECT_EQ(lines_containing("GPU-resident shared ring built 320x180 gen=" + std::to_string(first_generation)).size(),
              1u);
    EXPECT_EQ(unpack_extent(extent->load()), (Extent{320, 180}));

    // A new size builds a new ring with a higher generation.
    scale->store(90);
    std::vector<CapturedFrame> small;
    for (auto& f : take(c, 8))
      if (f.width == 160) small.push_back(std::move(f));
    ASSERT_GE(small.size(), 2u);
    const uint64_t second_generation = small[0].ring_generation;
    EXPECT_GT(second_generation, first_generation);
    EXPECT_EQ(small[0].kind, FrameKind::Gpu);

    // A consumer that holds the slots' mutexes makes those frames CPU frames.
    std::map<uint64_t, RingReader::Opened> held;
    for (int i = 0; i < 40 && held.size() < 2; ++i) {
      CapturedFrame f = wait_latest_frame(c, 200ms);
      if (f.kind == FrameKind::Gpu && f.ring_generation == second_generation && !held.count(f.shared_handle))
        held[f.shared_handle] = reader.open(f.shared_handle);
    }
    ASSERT_EQ(held.size(), 2u);
    for (auto& [handle, o] : held) ASSERT_EQ(o.mutex->AcquireSync(0, 100), win::S_OK);
    (void)wait_latest_frame(c, 0ms);
    bool cpu_seen = false, gpu_seen = false;
    for (const auto& f : take(c, 3)) {
      if (f.kind == FrameKind::Cpu) {
        cpu_seen = true;
        EXPECT_EQ(f.width, 160u);
        EXPECT_EQ(f.pixels.size(), 160u * 90 * 4);
      }
      if (f.kind == FrameKind::Gpu) gpu_seen = true;
    }
    EXPECT_TRUE(cpu_seen);
    EXPECT_FALSE(gpu_seen) << "no slot could be written";
    for (auto& [handle, o] : held) EXPECT_EQ(o.mutex->ReleaseSync(0), win::S_OK);
    held.clear();
    (void)wait_latest_frame(c, 0ms);
    auto again = take(c, 3);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back().kind, FrameKind::Gpu);
    EXPECT_EQ(again.back().ring_generation, second_generation) << "the ring was kept";

    // Hand-off off: CPU frames, the ring kept for when it comes back.
    capturer_set_hardware_path(c, false);
    (void)wait_latest_frame(c, 300ms);
    auto cpu = take(c, 2);
    ASSERT_EQ(cpu.size(), 2u);
    EXPECT_EQ(cpu.back().kind, FrameKind::Cpu);
    capturer_set_hardware_path(c, true);
    (void)wait_latest_frame(c, 300ms);
    auto back = take(c, 2);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.back().kind, FrameKind::Gpu);
    EXPECT_EQ(back.back().ring_generation, second_generation);
  }
  stop_capturer(c);
}

}  // namespace
}  // namespace kv::capture::test
