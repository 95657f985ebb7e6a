// The capturer handle and the latest-frame mailbox: settings and their log lines, the
// thread's life (start, end on its own, stop, spawn failure), and what the consumer sees.
#include "host-windows/capture/capturer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/sim/sim_display.hpp"
#include "platform/win/processthreads.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-windows/capture/capture_fixture.hpp"

namespace kv::capture::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using CaptureHandle = kv::capture::Capturer;

// Real time: the capture thread runs against the presents of the system clock.
class Capturer : public CaptureTest {
 protected:
  // The base set-up runs first, so the null clock is the last one set and stays in force for the
  // test. The clock matters because most rows start a real capture thread.
  void SetUp() override {
    CaptureTest::SetUp();
    set_process_clock(nullptr);
  }
  // Polls `done` for up to `limit` of real time.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // The condition is tested before the deadline, so it runs at least once even with a limit of
    // 0, and a condition that turns true during the last 5 ms sleep still counts as success.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // The cast rounds down: 149.9 ms gives 149 ms. A lower bound such as 150 ms is therefore met
  // after the full time has passed, not just before it.
  static std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
  }
  // Makes a fresh handle with its own outputs object, so the settings cells of one row do not
  // reach the next.
  CaptureHandle capturer() { return new_capturer(std::make_shared<SimCaptureOutputs>()); }
  size_t count(const std::string& text) { return lines_containing(text).size(); }
};

// Runs the rows in order inside one fixture object. SetUp is not repeated between them, so a
// display world or fault rule set by one row stays in force until a later step replaces or clears
// it. A row that needs a certain world has to install it itself.
TEST_F(Capturer, Table) {
  struct Row {
    const char* what;
    // Returns void because the ASSERT macros leave the enclosing function with a plain return.
    std::function<void()> run;
  };
  const Row rows[] = {
      {"a ceiling of 0 is ignored, 500 is stored as 120, the same value twice logs once",
       [&] {
         CaptureHandle c = capturer();
         set_capture_fps_ceiling(c, 0);
         // The cell starts at 60 and the 0 leaves it there, without a log line.
         EXPECT_EQ(c.cells.fps_ceiling->load(), 60u);
         EXPECT_EQ(count("capture frame-rate ceiling updated"), 0u);
         // The limit is applied before the comparison with the stored value: the first 500 turns
         // 60 into 120, the second becomes 120 again and changes nothing. With 30 sent twice
         // afterwards, four calls give two lines.
         set_capture_fps_ceiling(c, 500);
         set_capture_fps_ceiling(c, 500);
         EXPECT_EQ(c.cells.fps_ceiling->load(), 120u);
         set_capture_fps_ceiling(c, 30);
         set_capture_fps_ceiling(c, 30);
         EXPECT_THAT(lines_containing("capture frame-rate ceiling updated"),
                     ::testing::ElementsAre("INFO KL-HOST-CAPTURE: capture frame-rate ceiling updated fps=60 -> 120",
                                            "INFO KL-HOST-CAPTURE: capture frame-rate ceiling updated fps=120 -> 30"));
       }},
      {"an unchanged hardware path logs nothing",
       [&] {
         CaptureHandle c = capturer();
         // A new handle already has the path off, so this call changes nothing. The later true,
         // true, false holds two real changes and gives two lines.
         capturer_set_hardware_path(c, false);
         EXPECT_EQ(count("GPU-resident capture handoff"), 0u);
         capturer_set_hardware_path(c, true);
         capturer_set_hardware_path(c, true);
         capturer_set_hardware_path(c, false);
         EXPECT_THAT(lines_containing("GPU-resident capture handoff"),
                     ::testing::ElementsAre("INFO KL-HOST-CAPTURE: GPU-resident capture handoff ENABLED (hardware encoder)",
                                            "INFO KL-HOST-CAPTURE: GPU-resident capture handoff disabled (software/CPU path)"));
       }},
      {"idle: no frame, at once",
       [&] {
         CaptureHandle c = capturer();
         const auto t = std::chrono::steady_clock::now();
         // The handle was not started, so no producer exists that could deliver a frame, and the 2
         // s timeout must not be used up. The 500 ms bound leaves room for a slow machine and
         // still tells the two apart.
         EXPECT_EQ(wait_latest_frame(c, 2s).kind, FrameKind::None);
         EXPECT_LT(since(t), 500ms);
         EXPECT_FALSE(capture_failure_reason(c));
         stop_capturer(c);  // nothing to stop
       }},
      {"a second publish before the consumer takes replaces the first; a gone consumer closes",
       [&] {
         auto [producer, consumer] = new_frame_mailbox();
         CapturedFrame a, b;
         a.kind = b.kind = FrameKind::Cpu;
         // The fill bytes 1 and 2 tell the frames apart after the hand-over. Each picture is 2 by
         // 2 pixels of 4 bytes, which makes 16 bytes.
         a.pixels.assign(16, 1);
         b.pixels.assign(16, 2);
         a.width = b.width = 2;
         a.height = b.height = 2;
         EXPECT_EQ(publish_latest_frame(producer, std::move(a)), PublishOutcome::Published);
         EXPECT_EQ(publish_latest_frame(producer, std::move(b)), PublishOutcome::Replaced);
         // A timeout of 0 polls the slot without waiting. The take also empties the slot, so the
         // poll that follows finds no frame.
         const CapturedFrame got = take_latest_frame(consumer, 0ns);
         EXPECT_EQ(got.pixels, std::vector<uint8_t>(16, 2));
         EXPECT_FALSE(take_latest_frame(consumer, 0ns).is_frame());
         // With the consumer gone nobody can take a frame, so the producer is told Closed instead
         // of Published or Replaced.
         consumer.release();
         CapturedFrame c;
         c.kind = FrameKind::Cpu;
         EXPECT_EQ(publish_latest_frame(producer, std::move(c)), PublishOutcome::Closed);
       }},
      {"a frame left in the slot is freed with the mailbox",
       [&] {
         auto [producer, consumer] = new_frame_mailbox();
         CapturedFrame f;
         f.kind = FrameKind::Cpu;
         f.pixels.assign(1 << 20, 7);
         EXPECT_EQ(publish_latest_frame(producer, std::move(f)), PublishOutcome::Published);
         producer.release();
         // The producer has gone: the frame is still handed out, then nothing, at once.
         auto [p2, c2] = new_frame_mailbox();
         CapturedFrame g;
         g.kind = FrameKind::Gpu;
         // The generation ties a frame to the ring it came from. A drop for generation 2 leaves
         // the frame of generation 3 in place and returns false; the drop for 3 removes it and
         // returns true.
         g.ring_generation = 3;
         EXPECT_EQ(publish_latest_frame(p2, std::move(g)), PublishOutcome::Published);
         EXPECT_FALSE(drop_ring_frame(p2, 2));
         EXPECT_TRUE(drop_ring_frame(p2, 3));
         p2.release();
         const auto t = std::chrono::steady_clock::now();
         // The slot was emptied by the drop and the producer has been released, so no frame can
         // arrive any more and the take must not sit out its 2 s.
         EXPECT_FALSE(take_latest_frame(c2, 2s).is_frame());
         EXPECT_LT(since(t), 500ms);
         // `consumer` still holds the 1 MiB frame; it goes with the last handle (ASan checks).
       }},
      {"a waker ends the consumer's wait without a frame, waiting or not; a frame comes first; a "
       "waker of a freed mailbox or of an idle capturer does nothing",
       [&] {
         auto [producer, consumer] = new_frame_mailbox();
         const MailboxWaker waker = mailbox_waker(consumer);
         // Starts as Cpu, so that the None checked below can come only from the take in the
         // thread.
         FrameKind kind = FrameKind::Cpu;
         std::chrono::milliseconds waited{};
         // The consumer is captured through an initialiser because C++17 does not let a lambda
         // capture a structured binding directly. The reference stays valid since the thread is
         // joined before the row goes on.
         std::thread waiting([&, &consumer = consumer] {
           const auto t = std::chrono::steady_clock::now();
           kind = take_latest_frame(consumer, 120s).kind;
           waited = since(t);
         });
         // Nothing orders this call against the thread's take, so the wake may come before the
         // wait or during it. Both must end the take, which means a wake with no waiter has to be
         // remembered.
         waker.wake();
         // The join comes before `kind` and `waited` are read, since the other thread writes them
         // without a lock.
         waiting.join();
         EXPECT_EQ(kind, FrameKind::None);
         EXPECT_LT(waited, 60s);
         // Woken before the take: it returns at once; a frame in the slot goes first.
         waker.wake();
         CapturedFrame f;
         f.kind = FrameKind::Cpu;
         f.pixels.assign(16, 3);
         EXPECT_EQ(publish_latest_frame(producer, std::move(f)), PublishOutcome::Published);
         EXPECT_EQ(take_latest_frame(consumer, 120s).pixels, std::vector<uint8_t>(16, 3));
         const auto t = std::chrono::steady_clock::now();
         // The earlier wake is still pending, because the take that returned the frame did not use
         // it up. It ends this take; without it the wait would last 120 s and miss the 60 s bound.
         EXPECT_FALSE(take_latest_frame(consumer, 120s).is_frame());
         EXPECT_LT(since(t), 60s);
         consumer.release();
         producer.release();
         waker.wake();  // the mailbox is freed (ASan checks)
         CaptureHandle idle = capturer();
         capturer_waker(idle).wake();
       }},
      {"starting twice starts once; the thread runs above normal and runs the hook once",
       [&] {
         make_world({gpu()}, {sim_output(kDisplay1, 64, 36)});
         // Empties the record of priority calls, so the count of 1 below covers this row's thread
         // and not those of earlier tests.
         winsim::clear_thread_priority_calls();
         CaptureHandle c = capturer();
         // Atomic because the hook runs on the capture thread while the test owns the counter. The
         // hook refers to this local, so the thread must be stopped before the row ends.
         std::atomic<int> hooks{0};
         capturer_set_reattach_hook(c, [&] { ++hooks; });
         ASSERT_TRUE(start_capturer(c).ok());
         const auto id = c.thread->get_id();
         ASSERT_TRUE(start_capturer(c).ok());
         // The same thread id after the second start shows that the running thread was kept and
         // not replaced.
         EXPECT_EQ(c.thread->get_id(), id);
         EXPECT_TRUE(wait_latest_frame(c, 5s).is_frame());
         stop_capturer(c);
         // Stopping takes both the thread and the mailbox out of the handle, which puts it back
         // into the idle state: the wait at the end of the row finds no frame.
         EXPECT_FALSE(c.thread);
         EXPECT_FALSE(c.mailbox);
         // Read after the stop, when the thread can no longer add to it. A single count also
         // covers the second start, which must not run the hook again.
         EXPECT_EQ(hooks.load(), 1);
         size_t calls = 0;
         for (const auto& call : winsim::thread_priority_calls())
           if (call.thread_name == kCaptureThreadName) {
             ++calls;
             EXPECT_EQ(call.priority, win::THREAD_PRIORITY_ABOVE_NORMAL);
           }
         EXPECT_EQ(calls, 1u);
         EXPECT_EQ(wait_latest_frame(c, 1s).kind, FrameKind::None);
       }},
      {"a resolution failure gives a reason, which the next start clears",
       [&] {
         // A world with a GPU but no output leaves nothing to capture, so the thread starts well
         // and then ends on its own.
         make_world({gpu()}, {});
         CaptureHandle c = capturer();
         ASSERT_TRUE(start_capturer(c).ok());
         // Start reports success before resolution has been tried. The failure shows up later from
         // the capture thread, so the test has to poll for it.
         ASSERT_TRUE(eventually([&] { return capture_failure_reason(c).has_value(); }));
         EXPECT_THAT(*capture_failure_reason(c), HasSubstr("no capture backend could be resolved (wgc: "));
         const auto t = std::chrono::steady_clock::now();
         EXPECT_FALSE(wait_latest_frame(c, 2s).is_frame());
         EXPECT_LT(since(t), 500ms) << "the producer has gone: no wait";
         EXPECT_EQ(count("ERROR kelvara_host_windows::capture: capture loop ended: no capture backend could be "
                         "resolved (wgc: "),
                   1u);
         // A thread that ended on its own still belongs to the handle until stop_capturer is
         // called. This start therefore returns ok without a new attempt and keeps the reason;
         // recovery needs a stop first.
         ASSERT_TRUE(start_capturer(c).ok());  // still started: nothing happens
         EXPECT_TRUE(capture_failure_reason(c).has_value());
         stop_capturer(c);
         make_world({gpu()}, {sim_output(kDisplay1, 64, 36)});
         ASSERT_TRUE(start_capturer(c).ok());
         // Checked straight after the start, since clearing the old reason is part of starting and
         // does not wait for the first frame.
         EXPECT_FALSE(capture_failure_reason(c));
         EXPECT_TRUE(wait_latest_frame(c, 5s).is_frame());
         EXPECT_FALSE(capture_failure_reason(c));
         stop_capturer(c);
       }},
      {"a spawn fault gives the error and leaves nothing running",
       [&] {
         make_world({gpu()}, {sim_output(kDisplay1, 64, 36)});
         // The last two numbers are the first call hit and how many calls are hit. With 1 and 1
         // the first spawn fails with code 8 and the next goes through, which the second start
         // below relies on while the rule is still installed.
         ASSERT_TRUE(winsim::add_fault_rule({"CreateThread", kCaptureThreadName, 8, 1, 1}).ok());
         CaptureHandle c = capturer();
         const Status st = start_capturer(c);
         ASSERT_FALSE(st.ok());
         EXPECT_EQ(st.error().os_code(), 8u);
         // A failed start has to undo its preparations. A mailbox left behind could make the wait
         // below use its 2 s, and a thread left behind could make the next start believe that it
         // is already running.
         EXPECT_FALSE(c.thread);
         EXPECT_FALSE(c.mailbox);
         EXPECT_FALSE(c.stop_requested);
         const auto t = std::chrono::steady_clock::now();
         EXPECT_FALSE(wait_latest_frame(c, 2s).is_frame());
         EXPECT_LT(since(t), 500ms);
         ASSERT_TRUE(start_capturer(c).ok());
         EXPECT_TRUE(wait_latest_frame(c, 5s).is_frame());
         stop_capturer(c);
         ASSERT_TRUE(winsim::clear_fault_rules().ok());
       }},
      {"a running producer without frames answers None after the timeout",
       [&] {
         make_world({gpu()}, {sim_output(kDisplay1, 64, 36)});
         // The output is switched off, so the backend can come up but no frame arrives.
         ASSERT_TRUE(winsim::set_output_power(kDisplay1, false).ok());
         CaptureHandle c = capturer();
         ASSERT_TRUE(start_capturer(c).ok());
         ASSERT_TRUE(eventually([&] { return count("capture-backend chosen=Some(\"dxgi\")") > 0; }));
         const auto t = std::chrono::steady_clock::now();
         EXPECT_FALSE(wait_latest_frame(c, 150ms).is_frame());
         // The lower bound is the point here: while the producer lives a frame may still come, so
         // the wait has to use its whole timeout, unlike the idle and ended cases.
         EXPECT_GE(since(t), 150ms);
         stop_capturer(c);
       }},
      {"a frame left in the slot when the capturer stops is discarded",
       [&] {
         make_world({gpu()}, {sim_output(kDisplay1, 64, 36)});
         CaptureHandle c = capturer();
         ASSERT_TRUE(start_capturer(c).ok());
         // Nobody takes frames in this row. Waiting for two frames counted as sent or dropped
         // makes sure that the loop has published before the stop.
         ASSERT_TRUE(eventually([&] { return capture_counts(c).sent + capture_counts(c).dropped >= 2; }));
         stop_capturer(c);  // the frame in the slot goes with the mailbox (ASan checks)
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.run();
    // A failed ASSERT leaves just the row's lambda, so the loop has to look for it and end the
    // test itself.
    if (HasFatalFailure()) return;
  }
}

// A stop request during a back-off sleep is honoured within one 50 ms slice, not after the
// whole sleep.
TEST_F(Capturer, StopDuringBackoff) {
  make_world({gpu()}, {sim_output(kDisplay1, 64, 36)});
  // Shared with the capturer, so that the extent measured on the next line is measured on the same
  // object the capture thread will use.
  auto outputs = std::make_shared<SimCaptureOutputs>();
  (void)outputs->capture_extent();  // measured now, before duplication is broken
  CaptureHandle c = new_capturer(outputs);
  // Every acquire loses access and every later duplication fails: ten failed rebuilds
  // 200 ms apart, then the full-stack rung's 1 s back-off.
  ASSERT_TRUE(winsim::add_fault_rule({"AcquireNextFrame", "", 0x887A0026u, 1, 0}).ok());
  // Hits from the second duplication on, with 0 for no end. The first must work, because the
  // thread has to resolve before it can lose access and begin its rebuilds.
  ASSERT_TRUE(winsim::add_fault_rule({"DuplicateOutput", "", 0x80070005u, 2, 0}).ok());
  ASSERT_TRUE(start_capturer(c).ok());
  // The tenth failure is the last log line before the back-off, which makes it the mark from which
  // the sleep below is timed.
  ASSERT_TRUE(eventually([&] { return count("rebuild failed (10/10)") > 0; }));
  // 200 ms after the tenth failure, then at most 1 s of back-off: stop well inside it.
  std::this_thread::sleep_for(450ms);
  const auto t = std::chrono::steady_clock::now();
  stop_capturer(c);
  const auto joined = since(t);
  // With the line at 0 ms, the back-off runs from about 200 ms to 1200 ms and the stop comes at
  // about 450 ms. Sleeping it out would take another 750 ms, well above the 300 ms bound, while
  // one 50 ms slice fits easily.
  EXPECT_LT(joined, 300ms) << "the join waited for the back-off";
  EXPECT_EQ(count("escalating to full-stack re-create"), 0u) << "the stop ended the loop right after its slice";
  // A requested stop is not a failure, even when it comes in the middle of failing rebuilds.
  EXPECT_FALSE(capture_failure_reason(c));
}

}  // namespace
}  // namespace kv::capture::test
