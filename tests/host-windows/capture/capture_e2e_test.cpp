// The capture thread end to end in real time on the simulated display: pacing under a
// frame-rate ceiling, scaling for the resolution ladder, the presents' own timestamps, and
// the shared BGRA ring read by a consumer on its own device through the NT handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "host-windows/capture/capturer.hpp"
#include "platform/sim_display.hpp"
#include "platform/win/d3d11_video.hpp"
#include "platform/win/dxgi.hpp"
#include "platform/winsim.hpp"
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

TEST_F(CaptureE2E, LadderAndPacing) {
  make_world({gpu()}, {sim_output(kDisplay1, 1920, 1080)});
  const winsim::DisplayOutput output = *winsim::display_world().find_output(kDisplay1);
  Capturer c = new_capturer(std::make_shared<SimCaptureOutputs>());
  auto scale = new_scale_target_cell();
  auto extent = new_extent_cell();
  capturer_attach_shared_cells(c, scale, extent);
  set_capture_fps_ceiling(c, 30);
  const uint64_t processors = winsim::video_processors_created();
  ASSERT_TRUE(start_capturer(c).ok());

  // A target of 0, then one at the output's height: native frames, no video processor.
  for (uint32_t target : {0u, 1080u}) {
    SCOPED_TRACE(target);
    scale->store(target);
    (void)wait_latest_frame(c, 200ms);
    const auto frames = take(c, 4);
    ASSERT_EQ(frames.size(), 4u);
    for (const auto& f : frames) {
      EXPECT_EQ(f.kind, FrameKind::Cpu);
      EXPECT_EQ(f.width, 1920u);
      EXPECT_EQ(f.height, 1080u);
    }
  }
  EXPECT_EQ(winsim::video_processors_created(), processors);

  // Target 540: 960x540 CPU frames showing the present they are stamped with.
  scale->store(540);
  std::vector<CapturedFrame> frames;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (frames.size() < 8 && std::chrono::steady_clock::now() < end) {
    CapturedFrame f = wait_latest_frame(c, 100ms);
    if (f.is_frame() && f.width == 960) frames.push_back(std::move(f));
  }
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(unpack_extent(extent->load()), (Extent{1920, 1080}));
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    ASSERT_EQ(f.kind, FrameKind::Cpu);
    ASSERT_EQ(f.height, 540u);
    ASSERT_EQ(f.pixels.size(), 960u * 540 * 4);
    const Strips s = decode_strips(f.pixels.data(), f.width, f.height, size_t(f.width) * 4);
    EXPECT_EQ(s.output_id, 1u);
    EXPECT_EQ(f.captured_at_us, winsim::present_record(output, s.counter).qpc_us) << "frame " << i;
  }
  frames.clear();

  // Pacing, measured on frames the loop processes at full speed: a sanitizer build spends
  // far longer on a fresh 2 MB pixel buffer per CPU frame than the 33 ms a frame may take
  // here, so the pacing window runs with the GPU hand-off, which copies into the ring.
  // Each frame's stamp names its present. Every second present goes out; a consumer that
  // falls behind now and then skips one.
  capturer_set_hardware_path(c, true);
  (void)wait_latest_frame(c, 200ms);
  std::map<uint64_t, uint64_t> present_of_stamp;  // qpc µs -> present counter
  const uint64_t newest = winsim::latest_present(output, process_clock().mono_now()).n;
  for (uint64_t n = newest - std::min<uint64_t>(newest, 30); n < newest + 60 * 30; ++n) present_of_stamp[winsim::present_record(output, n).qpc_us] = n;
  std::vector<uint64_t> counters;
  std::vector<uint64_t> replaced;  // the mailbox's replaced frames when each frame was taken
  CaptureCounts window_start;
  end = std::chrono::steady_clock::now() + 20s;
  while (counters.size() < 60 && std::chrono::steady_clock::now() < end) {
    CapturedFrame f = wait_latest_frame(c, 100ms);
    if (!f.is_frame()) continue;
    EXPECT_EQ(f.kind, FrameKind::Gpu);
    EXPECT_EQ(f.width, 960u);
    const CaptureCounts now = capture_counts(c);
    if (counters.empty()) window_start = now;  // the pacing count starts here
    const auto found = present_of_stamp.find(f.captured_at_us);
    ASSERT_NE(found, present_of_stamp.end()) << "a stamp that is no present's: " << f.captured_at_us;
    counters.push_back(found->second);
    replaced.push_back(now.dropped);
  }
  ASSERT_GE(counters.size(), 30u);
  const CaptureCounts counts = capture_counts(c);
  stop_capturer(c);

  EXPECT_EQ(winsim::video_processors_created(), processors + 1) << "one scaler for the whole run";
  // The presents sent step by 2 on average. A loop that is late on a frame by more than
  // the 3 ms allowance lets an odd present through (a step of 1, then 3), and a loop that
  // a loaded machine holds back finds two presents at once and sends the newer (a step of
  // 3 or more): the bounds lie halfway to what no pacing gives (1) and what a ceiling
  // taken as 15 gives (4). A step across a frame that this consumer was too late to take
  // (the mailbox replaced it) is the consumer's, not the pacing's: it is left out of the
  // mean.
  std::map<int64_t, int> steps;
  uint64_t stepped = 0, counted = 0;
  for (size_t i = 1; i < counters.size(); ++i) {
    const int64_t step = int64_t(counters[i]) - int64_t(counters[i - 1]);
    ++steps[step];
    if (replaced[i] != replaced[i - 1]) continue;
    stepped += static_cast<uint64_t>(std::max<int64_t>(step, 0));
    ++counted;
  }
  for (const auto& [step, n] : steps) EXPECT_GT(step, 0) << "step " << step << " seen " << n << " times";
  ASSERT_GE(counted, 15u) << "the consumer missed most frames";
  const double mean_step = double(stepped) / double(counted);
  EXPECT_GE(mean_step, 1.5);
  EXPECT_LE(mean_step, 3.0);
  // About half of the acquired frames were paced out (fewer when a late loop finds two
  // presents accumulated at one acquire; none without pacing).
  const double paced = double(counts.paced - window_start.paced);
  const double acquired = paced + double(counts.sent - window_start.sent + counts.dropped - window_start.dropped);
  ASSERT_GT(acquired, 0);
  EXPECT_GE(paced / acquired, 0.1);
  EXPECT_LE(paced / acquired, 0.6);
  RecordProperty("paced_fraction", std::to_string(paced / acquired));
  RecordProperty("steps_of_two", std::to_string(steps[2]) + "/" + std::to_string(counters.size() - 1));
}

TEST_F(CaptureE2E, GpuRing) {
  make_world({gpu()}, {sim_output(kDisplay1, 320, 180)});
  const winsim::DisplayOutput output = *winsim::display_world().find_output(kDisplay1);
  Capturer c = new_capturer(std::make_shared<SimCaptureOutputs>());
  auto scale = new_scale_target_cell();
  capturer_attach_shared_cells(c, scale, new_extent_cell());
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
