/*
 * Runs the capture loop against a wrapped backend on a thread of its own and tallies that thread's
 * sleeps. A test calls resolve() before run(), because run() dereferences the backend that
 * resolve() stores, and run() comes back only once the loop has ended.
 */
#include "tests/host-windows/capture/loop_harness.hpp"

#include <gtest/gtest.h>

#include "host-windows/capture/capturer.hpp"
#include "platform/base/thread.hpp"

namespace kv::capture::test {

AcquireOutcome ScriptedBackend::acquire(std::chrono::nanoseconds timeout) {
  const int n = ++acquires_;
  if (before_acquire) before_acquire(n);
  AcquireOutcome outcome;
  // Read after before_acquire, so a hook can set fail_next to fail the very acquire it was called
  // for.
  if (fail_next > 0) {
    --fail_next;
    outcome = AcquireOutcome::failed(fail_text);
  } else {
    outcome = inner_->acquire(timeout);
  }
  if (after_acquire) after_acquire(n, outcome);
  return outcome;
}

::testing::AssertionResult LoopHarness::resolve() {
  auto resolved = resolve_capture_backend(*outputs);
  if (!resolved) return ::testing::AssertionFailure() << resolved.error().one_line();
  backend = std::make_unique<ScriptedBackend>(std::move(*resolved));
  return ::testing::AssertionSuccess();
}

void LoopHarness::run() {
  auto [producer, c] = new_frame_mailbox();
  // Stored before the thread starts, so that hooks can already take frames.
  consumer = std::move(c);
  auto spawned = try_spawn_named_thread(kCaptureThreadName, [this, &producer] {
    EXPECT_TRUE(capture_loop(*backend, producer, stop, cells, hook, *outputs, stats).ok());
    producer.release();
  });
  ASSERT_TRUE(spawned.ok()) << spawned.error().one_line();
  spawned->join();
}

SleepTally take_capture_sleeps(ManualClock& clock) {
  SleepTally t;
  for (const auto& s : clock.take_sleeps()) {
    if (s.thread != kCaptureThreadName) continue;
    t.total += s.duration;
    ++t.count;
    // Exactly 50 ms still counts as sliced.
    if (s.duration > std::chrono::milliseconds(50)) t.sliced = false;
  }
  return t;
}

}  // namespace kv::capture::test
