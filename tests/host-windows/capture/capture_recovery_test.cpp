// The capture loop on a manual clock: the recovery ladder and its back-offs, idle screens
// and powered-off displays, the in-loop display switch, and the ring's frames when the
// ring is released or a taken frame is still being read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "host-windows/capture/capture_loop.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-windows/capture/capture_fixture.hpp"
#include "tests/host-windows/capture/loop_harness.hpp"

namespace kv::capture::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr const char* kDisplay2 = "\\\\.\\DISPLAY2";
constexpr uint32_t kAccessLost = 0x887A0026u;

class CaptureRecovery : public CaptureTest {
 protected:
  // The number in "name=123" of a log line; -1 when absent.
  static int64_t field_of(const std::string& line, const std::string& name) {
    const std::regex re("\\b" + name + "=([0-9]+)");
    std::smatch m;
    return std::regex_search(line, m, re) ? std::stoll(m[1]) : -1;
  }
  bool all_zero(const CapturedFrame& f) {
    return std::all_of(f.pixels.begin(), f.pixels.end(), [](uint8_t b) { return b == 0; });
  }
};

std::vector<int64_t> ms_list(const std::vector<SleepTally>& v) {
  std::vector<int64_t> out;
  for (const auto& t : v) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t.total).count());
  return out;
}

TEST_F(CaptureRecovery, Ladder) {
  make_world({gpu()}, {sim_output(kDisplay1, 128, 72)});

  // Access is lost again right after every rebuild: five immediate rebuilds, then back-off
  // rebuilds with a black frame before each sleep, then the full-stack rung.
  {
    LoopHarness h;
    ASSERT_TRUE(h.resolve());
    ASSERT_TRUE(winsim::add_fault_rule({"AcquireNextFrame", "", kAccessLost, 2, 0}).ok());
    std::vector<SleepTally> slept;
    std::vector<CapturedFrame> frames;
    (void)clock_.take_sleeps();
    h.hook = [&] {
      slept.push_back(take_capture_sleeps(clock_));
      frames.push_back(take_latest_frame(h.consumer, 0ns));
      if (slept.size() == 31) h.stop = true;
    };
    h.run();
    ASSERT_EQ(slept.size(), 31u);
    std::vector<int64_t> expected = {0, 0, 0, 0, 0, 200, 400, 800};
    expected.resize(30, 1000);
    expected.push_back(1000);  // the full-stack re-create
    EXPECT_THAT(ms_list(slept), ElementsAreArray(expected));
    for (const auto& s : slept) EXPECT_TRUE(s.sliced) << "a back-off slept longer than 50 ms at once";
    EXPECT_EQ(frames[0].kind, FrameKind::Cpu) << "the one real frame";
    EXPECT_FALSE(all_zero(frames[0]));
    for (size_t i = 1; i < 5; ++i) EXPECT_FALSE(frames[i].is_frame()) << i;
    for (size_t i = 5; i < 30; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(frames[i].kind, FrameKind::Cpu) << "a black frame before each back-off";
      EXPECT_EQ(frames[i].width, 128u);
      EXPECT_EQ(frames[i].height, 72u);
      EXPECT_TRUE(all_zero(frames[i]));
    }
    EXPECT_FALSE(frames[30].is_frame()) << "no black frame before a re-create";
    const auto rebuilt = lines_containing("rebuilt capture");
    ASSERT_EQ(rebuilt.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
      EXPECT_THAT(rebuilt[i], HasSubstr("INFO kelvara_host_windows::capture::win: [KL-HOST] capture acquire error "
                                        "0x887a0026: rebuilt capture (consecutive re-lost cycles=" +
                                        std::to_string(i + 1) + ")"));
    EXPECT_EQ(lines_containing("escalating to full-stack re-create (re-lost cycles=30, rebuild failures=0, prior "
                               "re-create failures=0)")
                  .size(),
              1u);
    EXPECT_EQ(lines_containing("capture full-stack re-create succeeded (extent=(128, 72))").size(), 1u);
    EXPECT_EQ(lines_containing("re-attaching the capture thread before an in-place rebuild").size(), 30u);
    EXPECT_EQ(lines_containing("re-attaching the capture thread before a full-stack re-create").size(), 1u);
  }

  // Rebuilds that fail: ten with 200 ms after each, then full-stack re-creates after 1, 2,
  // 4, 5, 5 s. A successful rebuild never reset the failure count.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  fresh_log();
  {
    LoopHarness h;
    ASSERT_TRUE(h.resolve());
    ASSERT_TRUE(winsim::add_fault_rule({"AcquireNextFrame", "", kAccessLost, 1, 0}).ok());
    ASSERT_TRUE(winsim::add_fault_rule({"DuplicateOutput", "", 0x80070005u, 1, 0}).ok());
    std::vector<SleepTally> before_acquire, before_hook;
    (void)clock_.take_sleeps();
    h.backend->before_acquire = [&](int) { before_acquire.push_back(take_capture_sleeps(clock_)); };
    h.hook = [&] {
      before_hook.push_back(take_capture_sleeps(clock_));
      if (before_hook.size() == 15) h.stop = true;
    };
    h.run();
    std::vector<int64_t> hooks(10, 0);
    for (int64_t s : {1000, 2000, 4000, 5000, 5000}) hooks.push_back(s);
    EXPECT_THAT(ms_list(before_hook), ElementsAreArray(hooks));
    std::vector<int64_t> acquires = {0};
    acquires.resize(11, 200);
    acquires.resize(15, 0);
    EXPECT_THAT(ms_list(before_acquire), ElementsAreArray(acquires));
    const auto failed = lines_containing(": rebuild failed (");
    ASSERT_EQ(failed.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_THAT(failed[i], HasSubstr("WARN kelvara_host_windows::capture::win: [KL-HOST] capture acquire error "
                                       "0x887a0026: rebuild failed (" +
                                       std::to_string(i + 1) + "/10): "));
      EXPECT_THAT(failed[i], HasSubstr("(0x80070005)"));
    }
    const auto escalations = lines_containing("escalating to full-stack re-create");
    ASSERT_EQ(escalations.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
      EXPECT_THAT(escalations[i], HasSubstr("(re-lost cycles=0, rebuild failures=10, prior re-create failures=" +
                                            std::to_string(i) + ")"));
    const auto recreate_failed = lines_containing("capture full-stack re-create failed (attempt ");
    ASSERT_EQ(recreate_failed.size(), 5u);
    EXPECT_THAT(recreate_failed[0], HasSubstr("(attempt 1): "));
    EXPECT_THAT(recreate_failed[4], HasSubstr(" — will retry"));
    // The record names no output while no re-create has succeeded.
    EXPECT_FALSE(h.outputs->current_capture_target().device_name);
  }

  // Any frame resets the ladder: after two back-off rebuilds a frame arrives, and the next
  // error is rebuilt at once again.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  {
    LoopHarness h;
    ASSERT_TRUE(h.resolve());
    ASSERT_TRUE(winsim::add_fault_rule({"AcquireNextFrame", "", kAccessLost, 1, 7}).ok());
    ASSERT_TRUE(winsim::add_fault_rule({"AcquireNextFrame", "", kAccessLost, 9, 0}).ok());
    std::vector<SleepTally> slept;
    (void)clock_.take_sleeps();
    h.hook = [&] {
      slept.push_back(take_capture_sleeps(clock_));
      if (slept.size() == 8) h.stop = true;
    };
    h.run();
    EXPECT_THAT(ms_list(slept), ElementsAreArray(std::vector<int64_t>{0, 0, 0, 0, 0, 200, 400, 0}));
    EXPECT_THAT(lines_containing("rebuilt capture").back(), HasSubstr("(consecutive re-lost cycles=1)"));
    EXPECT_EQ(h.stats.sent.load() + h.stats.dropped.load(), 3u) << "two black frames and the real one";
  }
}

TEST_F(CaptureRecovery, Idle) {
  // A static screen after frames: one hold-still line, one diagnosis after 3 s, nothing
  // published.
  make_world({gpu()}, {sim_output(kDisplay1, 128, 72)});
  {
    LoopHarness h;
    ASSERT_TRUE(h.resolve());
    std::optional<Clock::MonoTime> idle_since;
    uint64_t sent_then = 0, dropped_then = 0;
    int idles = 0;
    h.backend->before_acquire = [&](int n) {
      if (n == 3) {
        ASSERT_TRUE(winsim::set_output_moving(kDisplay1, false).ok());
      }
      if (idle_since && clock_.mono_now() - *idle_since >= 5s) h.stop = true;
    };
    h.backend->after_acquire = [&](int, const AcquireOutcome& o) {
      if (o.kind != AcquireOutcome::Kind::Idle) return;
      ++idles;
      if (!idle_since) {
        idle_since = clock_.mono_now();
        sent_then = h.stats.sent;
        dropped_then = h.stats.dropped;
        EXPECT_TRUE(take_latest_frame(h.consumer, 0ns).is_frame());
      }
    };
    h.run();
    EXPECT_GE(idles, 25);
    EXPECT_EQ(h.stats.sent.load(), sent_then);
    EXPECT_EQ(h.stats.dropped.load(), dropped_then);
    EXPECT_FALSE(take_latest_frame(h.consumer, 0ns).is_frame());
    EXPECT_EQ(lines_containing("INFO kelvara_host_windows::capture::win: [KL-HOST] capture idle — holding the viewer's "
                               "last frame as a still (no synthesized black)")
                  .size(),
              1u);
    const auto diagnosis = lines_containing("idle after real frames with no recent recovery");
    ASSERT_EQ(diagnosis.size(), 1u);
    EXPECT_THAT(diagnosis[0], HasSubstr("INFO kelvara_host_windows::capture::win: [KL-HOST-CAPTURE] idle after real "
                                        "frames with no recent recovery (screen most likely just static; the viewer "
                                        "holds the last real frame)"));
    EXPECT_GE(field_of(diagnosis[0], "idle_ms"), 3000);
    EXPECT_LT(field_of(diagnosis[0], "idle_ms"), 3200);
    EXPECT_TRUE(lines_containing("NO REAL FRAME").empty());
    EXPECT_TRUE(lines_containing("STALL").empty());
  }

  // A display powered off from the start: a black placeholder of the output's extent every
  // fifth idle, and one NO REAL FRAME warning after 3 s.
  fresh_log();
  make_world({gpu()}, {sim_output(kDisplay1, 128, 72)});
  ASSERT_TRUE(winsim::set_output_power(kDisplay1, false).ok());
  {
    LoopHarness h;
    ASSERT_TRUE(h.resolve());
    std::vector<int> placeholder_after;
    h.backend->before_acquire = [&](int n) {
      CapturedFrame f = take_latest_frame(h.consumer, 0ns);
      if (f.is_frame()) {
        placeholder_after.push_back(n - 1);
        EXPECT_EQ(f.kind, FrameKind::Cpu);
        EXPECT_EQ(f.width, 128u);
        EXPECT_EQ(f.height, 72u);
        EXPECT_TRUE(all_zero(f));
        EXPECT_GT(f.captured_at_us, 0u);
      }
      if (n == 31) h.stop = true;
    };
    h.backend->after_acquire = [&](int, const AcquireOutcome& o) { EXPECT_EQ(o.kind, AcquireOutcome::Kind::Idle); };
    h.run();
    EXPECT_THAT(placeholder_after, ElementsAreArray({5, 10, 15, 20, 25, 30}));
    const auto warn = lines_containing("NO REAL FRAME");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_THAT(warn[0], HasSubstr("WARN kelvara_host_windows::capture::win: [KL-HOST-CAPTURE] NO REAL FRAME: capture "
                                   "has delivered no real frame for this output since it started (or last "
                                   "re-created) — acquire keeps returning Idle"));
    EXPECT_THAT(warn[0], HasSubstr("Kernel-Power 566 on the host idle_ms=3000 placeholders_sent=2"));
    EXPECT_EQ(field_of(warn[0], "since_recovery_ms"), -1);
    EXPECT_TRUE(lines_containing("holding the viewer's last frame").empty());
  }

  // A rebuild followed by 3 s without a frame: the stall warning with both durations.
  fresh_log();
  make_world({gpu()}, {sim_output(kDisplay1, 128, 72)});
  {
    LoopHarness h;
    ASSERT_TRUE(h.resolve());
    std::optional<Clock::MonoTime> rebuilt_at;
    h.hook = [&] {
      ASSERT_TRUE(winsim::set_output_power(kDisplay1, false).ok());
      rebuilt_at = clock_.mono_now();
    };
    h.backend->before_acquire = [&](int n) {
      if (n == 3) h.backend->fail_next = 1;
      if (rebuilt_at && clock_.mono_now() - *rebuilt_at >= 4s) h.stop = true;
    };
    h.run();
    const auto stall = lines_containing("STALL");
    ASSERT_EQ(stall.size(), 1u);
    EXPECT_THAT(stall[0], HasSubstr("WARN kelvara_host_windows::capture::win: [KL-HOST-CAPTURE] STALL: no real frame "
                                    "since the last capture recovery — acquire keeps returning Idle, so no error "
                                    "ladder can fire and the viewer is holding a still with nothing arriving"));
    const int64_t idle = field_of(stall[0], "idle_ms"), since = field_of(stall[0], "since_recovery_ms");
    EXPECT_GE(idle, 3000);
    EXPECT_GE(since, 0);
    EXPECT_LE(since, idle);
    EXPECT_TRUE(lines_containing("idle after real frames").empty());
  }
}

TEST_F(CaptureRecovery, DisplaySwitch) {
  auto second = sim_output(kDisplay2, 1280, 1024);
  second.left = 1920;
  make_world({gpu()}, {sim_output(kDisplay1, 1920, 1080), second});
  LoopHarness h;
  ASSERT_TRUE(h.resolve());
  EXPECT_THAT(h.outputs->target_writes(), ::testing::IsEmpty());
  std::vector<std::pair<int, uint32_t>> ids;  // acquire, output id of the frame taken before it
  h.backend->before_acquire = [&](int n) {
    CapturedFrame f = take_latest_frame(h.consumer, 0ns);
    if (f.kind == FrameKind::Cpu) ids.emplace_back(n, decode_strips(f.pixels.data(), f.width, f.height, f.width * 4).output_id);
    if (n == 2) h.outputs->pin(kDisplay2, 7);
    if (n == 5) {
      ASSERT_TRUE(winsim::add_fault_rule({"DuplicateOutput", "", 0x887A0022u, 1, 1}).ok());
      h.outputs->pin("\\\\.\\DISPLAY9", 8);
    }
    if (n == 7) h.stop = true;
  };
  h.run();

  const std::string switched =
      R"(INFO KL-HOST-CAPTURE: display switch applied in-loop (target=Some("\\\\.\\DISPLAY2") extent=(1280, 1024) origin=(1920, 0)))";
  EXPECT_EQ(lines_containing("display switch applied in-loop"), std::vector<std::string>{switched});
  EXPECT_EQ(h.outputs->stored_extent(), (std::pair<uint32_t, uint32_t>{1280, 1024}));
  // Frames from DISPLAY1 (id 1) before the switch, from DISPLAY2 (id 2) after it.
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(ids.front(), (std::pair<int, uint32_t>{2, 1}));
  for (const auto& [n, id] : ids)
    if (n >= 4 && n <= 6) {
      EXPECT_EQ(id, 2u) << n;
    }

  const auto writes = h.outputs->target_writes();
  // Start: (generation 0, DISPLAY1); switch: cleared, then (7, DISPLAY2); failed switch:
  // cleared and left without a name.
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].tag, 0u);
  EXPECT_EQ(writes[0].device_name, std::optional<std::string>(kDisplay1));
  EXPECT_EQ(writes[1].tag, 0u);
  EXPECT_FALSE(writes[1].device_name);
  EXPECT_EQ(writes[2].tag, 7u);
  EXPECT_EQ(writes[2].device_name, std::optional<std::string>(kDisplay2));
  EXPECT_EQ(writes[3].tag, 7u);
  EXPECT_FALSE(writes[3].device_name);

  const auto failed = lines_containing("failed to resolve");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr(R"(WARN KL-HOST-CAPTURE: display switch to Some("\\\\.\\DISPLAY9") failed to resolve: )"));
  EXPECT_THAT(failed[0], HasSubstr(" — leaving the recovery ladder to escalate"));
  EXPECT_TRUE(lines_containing("re-attaching").empty()) << "no hook, no re-attach lines";
}

// A pick that comes right after a picture on a still screen: the new duplication's first
// picture, the one on screen, comes within a frame period of the last one, and no other will
// come. It is published, not paced out (which left the loop without a real frame from the
// output, so that black placeholders stood in for the picture on screen).
TEST_F(CaptureRecovery, ANewDuplicationsFirstPictureIsNotPacedOut) {
  make_world({gpu()}, {sim_output(kDisplay1, 128, 72)});
  ASSERT_TRUE(winsim::set_output_moving(kDisplay1, false).ok());
  LoopHarness h;
  ASSERT_TRUE(h.resolve());
  std::vector<CapturedFrame> taken;
  h.backend->after_acquire = [&](int n, const AcquireOutcome& o) {
    if (n != 1) return;
    EXPECT_EQ(o.kind, AcquireOutcome::Kind::Frame);
    h.outputs->pin(kDisplay1, 7);  // the same output again: a new duplication
  };
  h.backend->before_acquire = [&](int n) {
    CapturedFrame f = take_latest_frame(h.consumer, 0ns);
    if (f.is_frame()) taken.push_back(std::move(f));
    if (n == 12) h.stop = true;
  };
  h.run();
  EXPECT_EQ(lines_containing("display switch applied in-loop").size(), 1u);
  EXPECT_EQ(h.stats.paced.load(), 0u);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_FALSE(all_zero(taken[1]));
  EXPECT_EQ(taken[1].captured_at_us, taken[0].captured_at_us);
}

// When the producer releases a ring (here for a rebuild), a frame of that ring still in the
// mailbox is dropped with it: its handle is closed, and the value comes back for the next
// ring's slot.
TEST_F(CaptureRecovery, RingReleaseDropsItsUntakenFrame) {
  make_world({gpu()}, {sim_output(kDisplay1, 128, 72)});
  LoopHarness h;
  ASSERT_TRUE(h.resolve());
  h.cells.gpu_handoff->store(true);
  CapturedFrame left, after;
  h.backend->before_acquire = [&](int n) {
    if (n == 2) {
      // Acquire 1's frame stays in the slot; acquire 2 loses access.
      h.backend->fail_next = 1;
    }
    if (n == 3) {
      after = take_latest_frame(h.consumer, 0ns);
      clock_.advance(20ms);  // the next frame is due under the ceiling
    }
    if (n == 4) {
      left = take_latest_frame(h.consumer, 0ns);
      h.stop = true;
    }
  };
  h.run();
  EXPECT_FALSE(after.is_frame()) << "the frame of the released ring was dropped";
  ASSERT_EQ(left.kind, FrameKind::Gpu);
  EXPECT_EQ(h.stats.dropped.load(), 0u) << "the dropped frame was not replaced by a publish";
  const auto built = lines_containing("GPU-resident shared ring built 128x72 gen=");
  ASSERT_EQ(built.size(), 2u);
  EXPECT_NE(built[0], built[1]) << "a new ring has a new generation";
  EXPECT_THAT(built[1], ::testing::EndsWith("gen=" + std::to_string(left.ring_generation)));
}

// A frame taken from the ring keeps its stamp's picture while the consumer reads it (it
// reads until its next take), however many frames the producer captures meanwhile: the
// producer writes the other slot, taking an untaken frame of that slot back first.
TEST_F(CaptureRecovery, TakenRingFrameKeepsItsPresent) {
  make_world({gpu()}, {sim_output(kDisplay1, 128, 72)});
  const winsim::DisplayOutput output = *winsim::display_world().find_output(kDisplay1);
  LoopHarness h;
  ASSERT_TRUE(h.resolve());
  h.cells.gpu_handoff->store(true);
  RingReader reader;
  CapturedFrame held, latest;
  Pixels held_pixels;
  h.backend->before_acquire = [&](int n) {
    clock_.advance(20ms);  // every acquire finds a new present, due under the ceiling
    if (n == 2) held = take_latest_frame(h.consumer, 0ns);
    if (n == 6) {
      // Frames 2 to 5 were captured while the consumer kept frame 1.
      held_pixels = reader.read(held.shared_handle);
      latest = take_latest_frame(h.consumer, 0ns);
      h.stop = true;
    }
  };
  h.run();
  ASSERT_EQ(held.kind, FrameKind::Gpu);
  ASSERT_EQ(latest.kind, FrameKind::Gpu);
  EXPECT_NE(latest.shared_handle, held.shared_handle);
  ASSERT_EQ(held_pixels.width, 128u);
  const Strips s = decode_strips(held_pixels.bytes.data(), held_pixels.width, held_pixels.height,
                                 size_t(held_pixels.width) * 4);
  EXPECT_EQ(s.qpc_us, held.captured_at_us) << "the held slot shows present " << s.counter;
  EXPECT_EQ(winsim::present_record(output, s.counter).qpc_us, held.captured_at_us);
  // Frames 1, 2 and 6 (acquired after the stop request) went into an empty mailbox; 3, 4
  // and 5 each replaced an untaken frame, taken back out for its slot.
  EXPECT_EQ(h.stats.sent.load(), 3u);
  EXPECT_EQ(h.stats.dropped.load(), 3u);
}

}  // namespace
}  // namespace kv::capture::test
