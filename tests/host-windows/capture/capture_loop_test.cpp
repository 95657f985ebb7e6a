// The capture loop's pacing gate and resolution ladder on its own frames, its health and
// trace lines, and its fallbacks when the counter frequency or an acquire misbehaves
// (manual clock: presents come at exact times, and only the capture thread moves the clock).
#include "host-windows/capture/capture_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "host-windows/capture/capturer.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/win/d3d11_video.hpp"
#include "platform/sim/winsim.hpp"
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

class CaptureLoopTest : public CaptureTest {
 protected:
  // The present each capture-clock stamp of the output names, for the presents from the
  // newest one now to `ahead` later.
  std::map<uint64_t, uint64_t> presents_ahead(const winsim::DisplayOutput& output, uint64_t ahead) {
    std::map<uint64_t, uint64_t> of_stamp;
    const uint64_t newest = winsim::latest_present(output, clock_.mono_now()).n;
    for (uint64_t n = newest; n <= newest + ahead; ++n) of_stamp[winsim::present_record(output, n).qpc_us] = n;
    return of_stamp;
  }
  // Moves the clock onto the output's next present, so that the loop's first frame is
  // acquired at its present's time.
  void to_next_present(const winsim::DisplayOutput& output) {
    const auto next = winsim::next_present_ns(output, clock_.mono_now());
    ASSERT_TRUE(next);
    clock_.advance(std::chrono::nanoseconds(*next - winsim::mono_ns(clock_.mono_now())));
  }
  static CaptureCounts counts_of(const CaptureLoopStats& stats) {
    return CaptureCounts{stats.sent.load(), stats.dropped.load(), stats.paced.load()};
  }
};

// The resolution ladder and the frame-rate ceiling on the loop's own frames: a 60 Hz output
// under a ceiling of 30, and a consumer that takes each frame before the next acquire, so
// that no frame is replaced and every gap between the presents sent is the pacing's. The
// ladder: no scaler for a target of 0 or one at the output's height, scaled CPU frames that
// show the present they are stamped with, and the same scaler kept when the frames move to
// the GPU hand-off.
TEST_F(CaptureLoopTest, LadderAndPacing) {
  make_world({gpu()}, {sim_output(kDisplay1, 640, 360)});
  const winsim::DisplayOutput output = *winsim::display_world().find_output(kDisplay1);
  const auto present_of_stamp = presents_ahead(output, 400);
  LoopHarness h;
  ASSERT_TRUE(h.resolve());
  h.cells.fps_ceiling->store(30);
  const uint64_t processors = winsim::video_processors_created();

  // Each phase takes its frames, then sets the cells for the next one.
  struct Phase {
    uint32_t target;
    bool gpu;
    size_t frames;
  };
  const Phase phases[] = {{0, false, 4}, {360, false, 4}, {180, false, 8}, {180, true, 60}};
  struct Taken {
    size_t phase;
    CapturedFrame frame;
    uint64_t processors;  // video processors created by then
  };
  std::vector<Taken> taken;
  size_t phase = 0, in_phase = 0;
  CaptureCounts window_start, window_end;
  h.backend->before_acquire = [&](int n) {
    if (n > 2000) h.stop = true;  // bounded whatever happens
    CapturedFrame f = take_latest_frame(h.consumer, 0ns);
    if (!f.is_frame()) return;
    taken.push_back(Taken{phase, std::move(f), winsim::video_processors_created()});
    if (phase == 3 && in_phase == 0) window_start = counts_of(h.stats);
    if (++in_phase < phases[phase].frames) return;
    in_phase = 0;
    if (++phase == std::size(phases)) {
      window_end = counts_of(h.stats);
      h.stop = true;
      return;
    }
    h.cells.scale_target_height->store(phases[phase].target);
    h.cells.gpu_handoff->store(phases[phase].gpu);
  };
  // Each frame reaches the loop 2 ms after its present: the stamp is the present's.
  h.backend->after_acquire = [&](int, const AcquireOutcome& outcome) {
    if (outcome.kind == AcquireOutcome::Kind::Frame) clock_.advance(2ms);
  };
  to_next_present(output);
  h.run();
  ASSERT_EQ(phase, std::size(phases)) << "the loop ended after " << taken.size() << " frames";

  // The cells change before an acquire, so every frame taken in a phase was made with its
  // cells.
  std::vector<uint64_t> counters;
  for (size_t i = 0; i < taken.size(); ++i) {
    const auto& [p, f, made] = taken[i];
    SCOPED_TRACE("frame " + std::to_string(i) + " of phase " + std::to_string(p));
    const auto found = present_of_stamp.find(f.captured_at_us);
    ASSERT_NE(found, present_of_stamp.end()) << "a stamp that is no present's: " << f.captured_at_us;
    counters.push_back(found->second);
    const bool scaled = phases[p].target == 180;
    EXPECT_EQ(f.kind, phases[p].gpu ? FrameKind::Gpu : FrameKind::Cpu);
    EXPECT_EQ(f.width, scaled ? 320u : 640u);
    EXPECT_EQ(f.height, scaled ? 180u : 360u);
    EXPECT_EQ(made, scaled ? processors + 1 : processors) << "one scaler, only for the scaled frames";
    if (f.kind == FrameKind::Cpu) {
      ASSERT_EQ(f.pixels.size(), size_t(f.width) * f.height * 4);
      const Strips s = decode_strips(f.pixels.data(), f.width, f.height, size_t(f.width) * 4);
      EXPECT_EQ(s.output_id, output.id);
      EXPECT_EQ(s.counter, uint32_t(found->second)) << "the picture is the stamp's present";
    }
  }
  EXPECT_EQ(unpack_extent(h.cells.source_extent->load()), (Extent{640, 360}));

  // Pacing: every second present goes out, and every other one acquired is released unsent.
  for (size_t i = 1; i < counters.size(); ++i) EXPECT_EQ(counters[i] - counters[i - 1], 2u) << "frame " << i;
  const uint64_t sent = window_end.sent - window_start.sent, paced = window_end.paced - window_start.paced;
  EXPECT_EQ(window_end.dropped, 0u) << "the consumer took every frame";
  EXPECT_EQ(sent, phases[3].frames - 1);
  EXPECT_EQ(paced, sent);
}

// A loop that something holds back after each frame it sends (a slow copy, a loaded
// machine), on a 60 Hz output. What it sends follows from its acquire instants alone: the
// ceiling releases frames unsent only when they come faster than it allows; a loop held
// back just short of the next due instant sends the odd present the 3 ms allowance lets
// through and then skips three; a loop slower than the ceiling sends the newest present it
// finds each time and releases none.
TEST_F(CaptureLoopTest, PacingOfALoopHeldBackAfterEachFrame) {
  make_world({gpu()}, {sim_output(kDisplay1, 64, 36)});
  const winsim::DisplayOutput output = *winsim::display_world().find_output(kDisplay1);
  struct Row {
    uint32_t fps;
    std::chrono::milliseconds hold;
    std::vector<uint64_t> steps;  // between the presents sent, repeating
    std::vector<uint64_t> paced;  // frames released unsent within each step, repeating
    bool once = false;            // held only after the third frame sent
  };
  const Row rows[] = {
      {30, 0ms, {2}, {1}},       {30, 10ms, {2}, {1}}, {30, 31ms, {1, 3}, {0, 1}}, {30, 50ms, {3}, {0}},
      {20, 0ms, {3}, {2}},       {15, 0ms, {4}, {3}},  {60, 0ms, {1}, {0}},         {120, 0ms, {1}, {0}},
      {60, 25ms, {1, 2}, {0}},
      // Far behind once: the next due instant starts again from the late frame, with no
      // burst of frames to catch up.
      {30, 200ms, {2, 2, 12, 2, 2, 2, 2, 2, 2, 2, 2}, {1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1}, true},
  };
  constexpr size_t kSent = 12;
  for (const Row& row : rows) {
    SCOPED_TRACE("ceiling " + std::to_string(row.fps) + ", held " + std::to_string(row.hold.count()) + " ms" +
                 (row.once ? " once" : ""));
    const auto present_of_stamp = presents_ahead(output, 400);
    LoopHarness h;
    ASSERT_TRUE(h.resolve());
    h.cells.fps_ceiling->store(row.fps);
    std::vector<uint64_t> counters, paced;
    h.backend->before_acquire = [&](int n) {
      if (n > 1000) h.stop = true;  // bounded whatever happens
      const CapturedFrame f = take_latest_frame(h.consumer, 0ns);
      if (!f.is_frame() || h.stop) return;
      const auto found = present_of_stamp.find(f.captured_at_us);
      counters.push_back(found == present_of_stamp.end() ? 0 : found->second);
      paced.push_back(h.stats.paced.load());
      if (counters.size() == kSent) h.stop = true;
      if (!row.once || counters.size() == 3) clock_.advance(row.hold);
    };
    to_next_present(output);
    h.run();
    ASSERT_EQ(counters.size(), kSent);
    EXPECT_EQ(h.stats.dropped.load(), 0u) << "the consumer took every frame";
    std::vector<uint64_t> steps, expected_steps, paced_within, expected_paced;
    for (size_t i = 1; i < kSent; ++i) {
      steps.push_back(counters[i] - counters[i - 1]);
      paced_within.push_back(paced[i] - paced[i - 1]);
      expected_steps.push_back(row.steps[(i - 1) % row.steps.size()]);
      expected_paced.push_back(row.paced[(i - 1) % row.paced.size()]);
    }
    EXPECT_EQ(steps, expected_steps);
    EXPECT_EQ(paced_within, expected_paced);
  }
}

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
