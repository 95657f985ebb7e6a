/*
 * Exercises the WGC capture backend on a simulated display, checking its frames, timing, failures
 * and log lines. A test resolves a capture, then pairs each acquired frame with release_frame(),
 * and calls rebuild() to recover after a failure. Waits run on the fixture's clock, which tests
 * can advance by hand, so elapsed times and numbers of sleeps are compared exactly. Fault rules
 * and changes to the display world produce the failures, and have to be in place before the call
 * they are meant to hit.
 */
#include "host-windows/capture/wgc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_machine.hpp"
#include "tests/host-windows/capture/capture_fixture.hpp"

namespace kv::capture::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Wgc = kv::capture::WgcCapture;

// Shares its name with the class under test, which the tests therefore reach through the alias
// Wgc.
class WgcCapture : public CaptureTest {
 protected:
  // With moving set to false the desktop stays still, so after the first frame an acquire can run
  // into its timeout.
  void one_output(uint32_t width, uint32_t height, bool moving = true) {
    auto o = sim_output(kDisplay1, width, height);
    o.moving = moving;
    make_world({winsim::DisplayAdapter{"Kelvara Simulated GPU", 0x1234, true, false}}, {o});
  }
  // Looks the output up on every call, so it reflects later changes to the world. The result is
  // dereferenced unchecked: one_output() must have run first.
  winsim::DisplayOutput output() { return *winsim::display_world().find_output(kDisplay1); }
};

TEST_F(WgcCapture, FirstAcquireReturnsThePendingFrameAtOnceInMicroseconds) {
  // Three ticks per microsecond, so a timestamp passed on in raw ticks cannot pass for
  // microseconds.
  ASSERT_TRUE(winsim::set_qpc_frequency(3'000'000).ok());
  one_output(320, 180);
  Wgc capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());
  EXPECT_THAT(lines_containing("wgc resolved"),
              ElementsAre("INFO KL-HOST-CAPTURE: wgc resolved extent=(320, 180) borderless=true"));
  EXPECT_EQ(capture.target_name(), std::optional<std::string>(kDisplay1));
  EXPECT_EQ(capture.extent(), std::make_pair(320u, 180u));
  EXPECT_TRUE(capture.borderless());
  EXPECT_TRUE(capture.release_after_copy());
  EXPECT_EQ(capture.rotation(), CaptureRotation::Identity);
  // Taken after resolve(), which waits for the first frame. That frame is already pending, so the
  // acquire must not move the clock at all.
  const auto t0 = clock_.mono_now();
  AcquireOutcome frame = capture.acquire(200ms);
  ASSERT_EQ(frame.kind, AcquireOutcome::Kind::Frame) << frame.failure;
  EXPECT_EQ(clock_.mono_now(), t0);
  EXPECT_TRUE(frame.timestamp_us);
  auto [device, context] = capture.device_and_context();
  const Pixels px = read_pixels(device.get(), context.get(), frame.texture.get());
  // The picture itself carries a present counter and a time. Looking up the present by that
  // counter ties the timestamp to the pixels delivered, not merely to the latest present. The row
  // pitch is four bytes per pixel.
  const Strips strips = decode_strips(px.bytes.data(), px.width, px.height, size_t(px.width) * 4);
  const auto present = winsim::present_for_counter(output(), strips.counter, clock_.mono_now());
  ASSERT_TRUE(present);
  EXPECT_EQ(frame.timestamp, static_cast<int64_t>(present->qpc_us));
  EXPECT_EQ(strips.qpc_us, present->qpc_us);
  capture.release_frame();
  // The next frames come with the next presents, each stamped with its own time.
  for (int i = 1; i <= 3; ++i) {
    AcquireOutcome next = capture.acquire(200ms);
    ASSERT_EQ(next.kind, AcquireOutcome::Kind::Frame);
    // Counting on from the first present's number shows that none is skipped: n + 1, n + 2, n + 3.
    EXPECT_EQ(next.timestamp, static_cast<int64_t>(winsim::present_record(output(), present->n + i).qpc_us));
    capture.release_frame();
  }
}

TEST_F(WgcCapture, DrainedCountsTheFramesSkippedForTheNewest) {
  one_output(160, 90);
  Wgc capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());
  const uint64_t start = winsim::latest_present(output(), clock_.mono_now()).n;
  clock_.advance(100ms);  // six presents; the pool has room for one beside the pending frame
  AcquireOutcome frame = capture.acquire(200ms);
  ASSERT_EQ(frame.kind, AcquireOutcome::Kind::Frame);
  // The pending frame and present start + 1 fill the two buffers, and the later presents find no
  // room. The acquire skips the pending frame, which is the one drained, and returns start + 1:
  // the newest in the pool, not the newest on screen.
  EXPECT_EQ(capture.throughput().drained, 1u);
  EXPECT_EQ(frame.timestamp, static_cast<int64_t>(winsim::present_record(output(), start + 1).qpc_us));
  capture.release_frame();
  clock_.advance(100ms);  // both buffers free: two presents wait
  frame = capture.acquire(200ms);
  ASSERT_EQ(frame.kind, AcquireOutcome::Kind::Frame);
  // The counter adds up across acquires: the older of the two waiting frames is skipped, taking it
  // from 1 to 2.
  EXPECT_EQ(capture.throughput().drained, 2u);
  capture.release_frame();
}

TEST_F(WgcCapture, StaticDesktopPollsEveryTwoMillisecondsUntilTheTimeout) {
  one_output(160, 90, false);
  Wgc capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());  // a first frame even on a static desktop
  ASSERT_EQ(capture.acquire(200ms).kind, AcquireOutcome::Kind::Frame);
  capture.release_frame();
  // Discards the sleeps made so far, so that only those of the idle acquire are counted.
  clock_.take_sleeps();
  const auto t0 = clock_.mono_now();
  EXPECT_EQ(capture.acquire(20ms).kind, AcquireOutcome::Kind::Idle);
  EXPECT_EQ(clock_.mono_now() - t0, 20ms);
  // Polls fall at 0, 2, 4 and so on up to 20 ms, which makes 11, with 10 sleeps between them. The
  // last poll comes at the deadline itself.
  EXPECT_EQ(capture.throughput().idle_polls, 11u);
  const auto sleeps = clock_.take_sleeps();
  ASSERT_EQ(sleeps.size(), 10u);
  for (const auto& s : sleeps) EXPECT_EQ(s.duration, 2ms);
}

TEST_F(WgcCapture, ContentSizeChangeFailsUntilRebuild) {
  one_output(1920, 1080);
  Wgc capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());
  ASSERT_EQ(capture.acquire(200ms).kind, AcquireOutcome::Kind::Frame);
  capture.release_frame();
  ASSERT_TRUE(winsim::change_output_mode(kDisplay1, 2560, 1440, winsim::kRotationIdentity, 60).ok());
  // Asked twice, because the failure must persist: acquiring again does not adopt the new size,
  // only rebuild() does.
  for (int i = 0; i < 2; ++i) {
    AcquireOutcome changed = capture.acquire(200ms);
    EXPECT_EQ(changed.kind, AcquireOutcome::Kind::Failed);
    EXPECT_EQ(changed.failure, "content size changed (1920, 1080) -> (2560, 1440)");
  }
  ASSERT_TRUE(capture.rebuild().ok());
  AcquireOutcome frame = capture.acquire(200ms);
  ASSERT_EQ(frame.kind, AcquireOutcome::Kind::Frame) << frame.failure;
  win::D3D11_TEXTURE2D_DESC td{};
  frame.texture->GetDesc(&td);
  EXPECT_EQ(td.Width, 2560u);
  // After the rebuild the texture is 2560 wide while extent() still reports the size from
  // resolve(). Code that needs the size of a frame has to read it from the texture.
  EXPECT_EQ(capture.extent(), std::make_pair(1920u, 1080u));
  capture.release_frame();
}

// A closed pool and any other failing poll are failures the recovery ladder sees; a poll
// without a frame is a quiet screen.
TEST_F(WgcCapture, FailingPollsAreFailuresNotIdleScreens) {
  struct Case {
    uint32_t code;
    const char* failure;
  };
  // The closed pool has a message of its own; other codes share the TryGetNextFrame text with the
  // system's message and the code appended.
  const Case cases[] = {
      {0x80000013u, "frame pool closed (RO_E_CLOSED): The object has been closed. (0x80000013)"},
      {0x887A0005u, "TryGetNextFrame failed: The GPU device instance has been suspended. (0x887A0005)"},
      {0x80004005u, "TryGetNextFrame failed: Unspecified error (0x80004005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    one_output(160, 90);
    Wgc capture(outputs_);
    ASSERT_TRUE(capture.resolve().ok());
    ASSERT_EQ(capture.acquire(200ms).kind, AcquireOutcome::Kind::Frame);
    capture.release_frame();
    // Added only after a good frame, because resolve() needs a first frame too and would fail
    // under this rule.
    ASSERT_TRUE(winsim::add_fault_rule({"TryGetNextFrame", "", c.code}).ok());
    const uint64_t idle_before = capture.throughput().idle_polls;
    AcquireOutcome failed = capture.acquire(200ms);
    EXPECT_EQ(failed.kind, AcquireOutcome::Kind::Failed);
    EXPECT_EQ(failed.failure, c.failure);
    // An unchanged count shows that the failed poll was not also booked as a quiet screen.
    EXPECT_EQ(capture.throughput().idle_polls, idle_before);
    // Cleared before the rebuild, or the polls that follow would meet the same fault.
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    ASSERT_TRUE(capture.rebuild().ok());
    EXPECT_EQ(capture.acquire(200ms).kind, AcquireOutcome::Kind::Frame);
    capture.release_frame();
  }
}

TEST_F(WgcCapture, NoFirstFrameWithinThreeSecondsIsUnusable) {
  one_output(160, 90);
  // Makes each poll come back without a frame instead of with an error, so resolve() keeps waiting
  // until its limit.
  ASSERT_TRUE(winsim::add_fault_rule({"TryGetNextFrame", "", 0, 1, 0, "null"}).ok());
  Wgc capture(outputs_);
  const auto t0 = clock_.mono_now();
  clock_.take_sleeps();
  auto st = capture.resolve();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().one_line(), "WGC started but delivered no frame within 3s — treating as unusable");
  EXPECT_EQ(clock_.mono_now() - t0, 3s);
  const auto sleeps = clock_.take_sleeps();
  // 1500 sleeps of 2 ms make up the 3 s.
  EXPECT_EQ(sleeps.size(), 1500u);
  // The failed resolve() leaves no pool behind, so a later acquire reports a failure and not an
  // idle screen.
  EXPECT_EQ(capture.acquire(10ms).failure, "pool missing after failed rebuild");
}

TEST_F(WgcCapture, OneThroughputLineAtTheSixtiethFrame) {
  one_output(160, 90);
  Wgc capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());
  // The drain and surface times and the drained count are fixed at zero, as no frame is skipped
  // here; the measured times may vary. Group 1 is the frame rate and group 3 the idle polls, so a
  // new group in between would shift the indexes used below.
  const std::regex line(
      "INFO KL-HOST-CAPTURE: wgc throughput frames=60 fps=([0-9.]+) gap_avg_ms=([0-9]+\\.[0-9]) gap_max_ms=[0-9]+\\.[0-9] "
      "wait_avg_ms=[0-9]+\\.[0-9] wait_max_ms=[0-9]+\\.[0-9] drain_avg_ms=0\\.0 drain_max_ms=0\\.0 "
      "surface_avg_ms=0\\.0 surface_max_ms=0\\.0 held_avg_ms=[0-9]+\\.[0-9] held_max_ms=[0-9]+\\.[0-9] "
      "idle_polls=([0-9]+) drained=0");
  for (int i = 1; i <= 120; ++i) {
    ASSERT_EQ(capture.acquire(200ms).kind, AcquireOutcome::Kind::Frame);
    // Held for much less than the roughly 16.7 ms between presents, so no second frame piles up to
    // be drained.
    clock_.advance(1ms);  // the loop's copy
    capture.release_frame();
    const auto found = lines_containing("wgc throughput");
    if (i < 60) {
      ASSERT_THAT(found, IsEmpty()) << i;
    }
    if (i == 60 || i == 120) {
      // One line per 60 frames: one at frame 60, two at frame 120.
      ASSERT_EQ(found.size(), size_t(i / 60));
      std::smatch m;
      ASSERT_TRUE(std::regex_match(found.back(), m, line)) << found.back();
      const double fps = std::stod(m[1]);
      EXPECT_GT(fps, 58.0);
      EXPECT_LT(fps, 63.0);
      // Waiting for the next present takes some empty polls, so zero would mean they went
      // uncounted.
      EXPECT_GT(std::stoull(m[3]), 0u);
      // The counters start again after each line, so the second line covers frames 61 to 120 only.
      EXPECT_EQ(capture.throughput().frames, 0u);
      EXPECT_EQ(capture.throughput().idle_polls, 0u);
    }
  }
}

TEST_F(WgcCapture, AdapterOverrideTable) {
  struct Case {
    const char* value;
    WgcAdapterPreference parsed;
    const char* line;  // nullptr: no adapter-override line
  };
  using K = WgcAdapterPreference::Kind;
  // Values are trimmed and read without case, and an index may carry a plus sign. A negative,
  // missing or too large index (4294967296 is one above the 32-bit maximum) and an unknown word
  // give the default preference and no log line. Indexes count from 0, so 2 is the third adapter.
  // Index 7 parses well but matches none of the three adapters, hence the warning and the
  // fallback.
  const Case cases[] = {
      {" HighPerf ", {K::HighPerformance, 0}, "INFO KL-HOST-CAPTURE: wgc adapter-override pref=HighPerformance using=Discrete GPU"},
      {"igpu", {K::MinimumPower, 0}, "INFO KL-HOST-CAPTURE: wgc adapter-override pref=MinimumPower using=Integrated GPU"},
      {"INDEX:+2", {K::Index, 2}, "INFO KL-HOST-CAPTURE: wgc adapter-override pref=Index(2) using=Third GPU"},
      {"index:-1", {}, nullptr},
      {"index:", {}, nullptr},
      {"index:4294967296", {}, nullptr},
      {"gpu", {}, nullptr},
      {"index:7", {K::Index, 7},
       "WARN KL-HOST-CAPTURE: wgc adapter-override pref=Index(7) failed (The object was not found. (0x887A0002)) — "
       "falling back to default adapter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_wgc_adapter_preference(c.value), c.parsed);
    make_world({winsim::DisplayAdapter{"Discrete GPU", 1, true, false},
                winsim::DisplayAdapter{"Integrated GPU", 2, true, true},
                winsim::DisplayAdapter{"Third GPU", 3, true, false}},
               {sim_output(kDisplay1, 160, 90)});
    set_env("KELVARA_WGC_ADAPTER", c.value);
    // Lines of earlier rows stay in the log, so each row checks for one more line, or for none.
    const size_t before = lines_containing("adapter-override").size();
    Wgc capture(outputs_);
    ASSERT_TRUE(capture.resolve().ok());
    const auto found = lines_containing("adapter-override");
    if (c.line) {
      ASSERT_EQ(found.size(), before + 1);
      EXPECT_EQ(found.back(), c.line);
    } else {
      EXPECT_EQ(found.size(), before);
    }
    // Holds for each row, including the rejected values and the index without an adapter: a bad
    // override does not cost the capture.
    EXPECT_EQ(capture.acquire(200ms).kind, AcquireOutcome::Kind::Frame);
    capture.release_frame();
  }
  EXPECT_EQ(WgcAdapterPreference({K::Index, 1}).debug_text(), "Index(1)");
}

TEST_F(WgcCapture, RefusalsBeforeAnyCapture) {
  one_output(160, 90);
  {
    Wgc capture(outputs_);
    // rebuild() relies on an earlier resolve() and returns an error without one.
    EXPECT_EQ(capture.rebuild().error().one_line(), "wgc rebuild before resolve");
  }
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  {
    Wgc capture(outputs_);
    EXPECT_EQ(capture.resolve().error().one_line(), "Access is denied. (0x80070005)");
  }
  // Undone so that the refusals below come from their own causes.
  set_env("WINSIM_PROCESS_USER", nullptr);
  // Hits a single call: the rule is not cleared, yet the next block gets past it to a different
  // message.
  ASSERT_TRUE(winsim::add_fault_rule({"IsSupported", "", 0x80004005u, 1, 1}).ok());
  {
    Wgc capture(outputs_);
    EXPECT_EQ(capture.resolve().error().one_line(),
              "GraphicsCaptureSession::IsSupported failed: 0x80004005 — Unspecified error");
  }
  ASSERT_TRUE(winsim::change_display_world([](winsim::DisplayWorld& w) {
                // Here the support query succeeds and answers no, which is reported differently
                // from the failing query above.
                w.wgc_supported = false;
                return Status();
              }).ok());
  {
    Wgc capture(outputs_);
    EXPECT_EQ(capture.resolve().error().one_line(), "Windows.Graphics.Capture is not supported on this OS build");
  }
}

TEST_F(WgcCapture, BorderThatCannotBeSwitchedOffNeverFailsTheSession) {
  one_output(160, 90);
  // Fails the first attempt to switch the border off and is spent after that, so the rebuild below
  // can succeed.
  ASSERT_TRUE(winsim::add_fault_rule({"IsBorderRequired", "", 0x80004005u, 1, 1}).ok());
  Wgc capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());
  EXPECT_FALSE(capture.borderless());
  EXPECT_THAT(lines_containing("SetIsBorderRequired"),
              ElementsAre("WARN KL-HOST-CAPTURE: wgc SetIsBorderRequired failed: Unspecified error (0x80004005)"));
  // A rebuild tries the border again, so borderless() may change during a session; the change is
  // logged with the old and new value.
  ASSERT_TRUE(capture.rebuild().ok());
  EXPECT_TRUE(capture.borderless());
  EXPECT_THAT(lines_containing("borderless readback"),
              ElementsAre("WARN KL-HOST-CAPTURE: wgc borderless readback changed across rebuild: false -> true"));
  ASSERT_TRUE(winsim::change_display_world([](winsim::DisplayWorld& w) {
                // Now the system offers no border switch at all. The rebuild still succeeds, and
                // only borderless() tells the difference.
                w.wgc_border_toggle = false;
                return Status();
              }).ok());
  ASSERT_TRUE(capture.rebuild().ok());
  EXPECT_FALSE(capture.borderless());
}

}  // namespace
}  // namespace kv::capture::test
