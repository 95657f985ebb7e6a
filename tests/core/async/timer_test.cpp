// Interval timers as deadlines on the injected clock, and the LoopWaker a select loop waits
// on.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "core/async/channel.hpp"
#include "core/async/interval_timer.hpp"
#include "core/async/loop_waker.hpp"
#include "core/async/task.hpp"
#include "platform/base/thread.hpp"

namespace kv::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using MonoTime = Clock::MonoTime;

TEST(AsyncTimer, AOneSecondStallGivesExactlyOneHundredTicksOfATenMsTimerOnePerPollInOrder) {
  ManualClock clock;
  const MonoTime t0 = clock.mono_now();
  IntervalTimer timer(10ms, clock);
  ASSERT_EQ(timer.poll(), t0) << "the first tick is due at creation";
  ASSERT_FALSE(timer.poll());

  clock.advance(1s);
  for (int k = 1; k <= 100; ++k) ASSERT_EQ(timer.poll(), t0 + k * 10ms) << "tick " << k;
  EXPECT_FALSE(timer.poll()) << "exactly one hundred";
  EXPECT_EQ(timer.next_deadline(), t0 + 1010ms);
}

struct Event {
  int source;  // 0: the 10 ms timer, 1: the 25 ms timer, 2: the channel
  MonoTime deadline;
  MonoTime handled_at;
};

// A select loop in the runtime's manner over a 10 ms timer, a 25 ms timer and a channel,
// for a little over a second of the ManualClock; the first tick of the 10 ms timer takes
// its handler a whole second.
asio::awaitable<void> stall_loop(ManualClock& clock, Receiver<int>& rx, std::vector<Event>& events) {
  const MonoTime t0 = clock.mono_now();
  LoopWaker waker(clock, LoopWaker::Idle::jump_clock);
  rx.set_waker(waker.waker());
  IntervalTimer fast(10ms, clock);
  IntervalTimer slow(25ms, clock);
  std::mt19937 random(7);
  bool stalled = false;
  while (clock.mono_now() < t0 + 1100ms) {
    const int start = static_cast<int>(random() % 3);
    std::optional<Event> ev;
    for (int i = 0; i < 3 && !ev; ++i) {
      switch ((start + i) % 3) {
        case 0:
          if (auto d = fast.poll()) ev = Event{0, *d, clock.mono_now()};
          break;
        case 1:
          if (auto d = slow.poll()) ev = Event{1, *d, clock.mono_now()};
          break;
        case 2:
          if (auto r = rx.try_recv()) ev = Event{2, MonoTime{}, clock.mono_now()};
          break;
      }
    }
    if (!ev) {
      co_await waker.wait_until(std::min(fast.next_deadline(), slow.next_deadline()));
      continue;
    }
    events.push_back(*ev);
    if (ev->source == 0 && !stalled) {
      stalled = true;
      clock.advance(1s);  // a handler that took a second
    }
  }
}

// The same stall seen from a select loop like the runtime's: one event per turn from a
// random start over a 10 ms timer, a 25 ms timer and a busy channel; the handler of the
// 10 ms timer's first tick stalls for a second. The 10 ms timer then delivers its hundred
// missed ticks, in order and one per turn, interleaved with the other sources, before the
// clock moves again; when the loop is idle its LoopWaker jumps the ManualClock to the next
// deadline.
TEST(AsyncTimer, TheStallReachesASelectLoopAsABurstOfOneTickPerTurn) {
  ManualClock clock;
  const MonoTime t0 = clock.mono_now();
  auto ch = Channel<int>::unbounded();
  Receiver<int>& rx = ch.rx;
  for (int i = 0; i < 150; ++i) ASSERT_EQ(ch.tx.try_send(i), SendResult::accepted);

  std::vector<Event> events;
  block_on(stall_loop(clock, rx, events));

  // The 10 ms ticks handled at t0 + 1 s: exactly the hundred missed ones, in order.
  std::vector<MonoTime> burst;
  int other_sources_in_burst = 0;
  bool in_burst = false;
  for (const auto& e : events) {
    if (e.handled_at != t0 + 1s) continue;
    if (e.source == 0) {
      burst.push_back(e.deadline);
      in_burst = true;
    } else if (in_burst && burst.size() < 100) {
      ++other_sources_in_burst;
    }
  }
  ASSERT_EQ(burst.size(), 100u);
  for (int k = 1; k <= 100; ++k) EXPECT_EQ(burst[k - 1], t0 + k * 10ms);
  EXPECT_GT(other_sources_in_burst, 0) << "the burst must not starve the other sources";

  // Every deadline of both timers up to the end was delivered once, in order.
  std::vector<MonoTime> fast_ticks, slow_ticks;
  for (const auto& e : events) {
    if (e.source == 0) fast_ticks.push_back(e.deadline);
    if (e.source == 1) slow_ticks.push_back(e.deadline);
    if (e.source != 2) {
      EXPECT_GE(e.handled_at, e.deadline);
    }
  }
  for (std::size_t k = 0; k < fast_ticks.size(); ++k) ASSERT_EQ(fast_ticks[k], t0 + static_cast<int>(k) * 10ms);
  for (std::size_t k = 0; k < slow_ticks.size(); ++k) ASSERT_EQ(slow_ticks[k], t0 + static_cast<int>(k) * 25ms);
  EXPECT_GE(fast_ticks.size(), 110u);
  // After the burst the idle loop moved the clock exactly to each next deadline.
  for (const auto& e : events) {
    if (e.source == 0 && e.deadline > t0 + 1s) {
      EXPECT_EQ(e.handled_at, e.deadline);
    }
  }
}

TEST(AsyncTimer, TicksStayOnTheGridOfTheFirstDeadline) {
  ManualClock clock;
  const MonoTime t0 = clock.mono_now();
  IntervalTimer timer(10ms, clock);
  ASSERT_EQ(timer.poll(), t0);
  clock.advance(13ms);  // polled late
  EXPECT_EQ(timer.poll(), t0 + 10ms);
  EXPECT_EQ(timer.next_deadline(), t0 + 20ms) << "previous deadline plus the period, not now plus";
  clock.advance(6ms);
  EXPECT_FALSE(timer.poll());
  clock.advance(1ms);
  EXPECT_EQ(timer.poll(), t0 + 20ms);

  // A timer whose first tick comes one period after its start (a keep-alive).
  IntervalTimer keep_alive(30s, clock.mono_now() + 30s, clock);
  EXPECT_FALSE(keep_alive.poll());
  clock.advance(30s);
  EXPECT_TRUE(keep_alive.poll());
  EXPECT_FALSE(keep_alive.poll());

  EXPECT_THROW(IntervalTimer(0ms, clock), std::invalid_argument);
}

TEST(AsyncLoopWaker, ANotificationBeforeTheWaitIsKeptAndManyMakeOneWake) {
  ManualClock clock;
  const MonoTime t0 = clock.mono_now();
  block_on([&]() -> asio::awaitable<void> {
    LoopWaker waker(clock, LoopWaker::Idle::jump_clock);
    for (int i = 0; i < 5; ++i) waker.notify();
    EXPECT_EQ(co_await waker.wait_until(t0 + 10ms), LoopWaker::Woke::notified);
    EXPECT_EQ(clock.mono_now(), t0) << "a pending notification answers at once";
    EXPECT_EQ(co_await waker.wait_until(t0 + 10ms), LoopWaker::Woke::deadline)
        << "five notifications before one wait are one wake";
    EXPECT_EQ(clock.mono_now(), t0 + 10ms) << "the idle wait jumped to its deadline";
    EXPECT_EQ(co_await waker.wait_until(t0), LoopWaker::Woke::deadline) << "a deadline passed";
  }());
}

TEST(AsyncLoopWaker, AnotherThreadWakesTheLoopBeforeItsDeadline) {
  SystemClock clock;
  std::atomic<bool> waiting{false};
  LoopWaker waker(clock);
  std::thread other = spawn_named_thread("kl-test-wake", [&] {
    while (!waiting) std::this_thread::yield();
    waker.notify();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto woke = block_on([&]() -> asio::awaitable<LoopWaker::Woke> {
    waiting = true;
    co_return co_await waker.wait_until(clock.mono_now() + 60s);
  }());
  other.join();
  EXPECT_EQ(woke, LoopWaker::Woke::notified);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(AsyncLoopWaker, DeadlinesPassOnTheSystemClockAndOnAManualClockMovedByTheTest) {
  SystemClock system;
  const auto start = system.mono_now();
  const auto woke = block_on([&]() -> asio::awaitable<LoopWaker::Woke> {
    LoopWaker waker(system);
    co_return co_await waker.wait_until(start + 20ms);
  }());
  EXPECT_EQ(woke, LoopWaker::Woke::deadline);
  EXPECT_GE(system.mono_now() - start, 20ms);

  // In wait mode a ManualClock moves only when the test moves it, here from another thread
  // while the loop waits for a deadline an hour away.
  ManualClock manual;
  const MonoTime t0 = manual.mono_now();
  std::atomic<bool> waiting{false};
  std::thread mover = spawn_named_thread("kl-test-clock", [&] {
    while (!waiting) std::this_thread::yield();
    manual.advance(1h);
  });
  const auto manual_woke = block_on([&]() -> asio::awaitable<LoopWaker::Woke> {
    LoopWaker waker(manual);
    waiting = true;
    co_return co_await waker.wait_until(t0 + 1h);
  }());
  mover.join();
  EXPECT_EQ(manual_woke, LoopWaker::Woke::deadline);

  EXPECT_THROW(LoopWaker(system, LoopWaker::Idle::jump_clock), std::invalid_argument);
}

}  // namespace
}  // namespace kv::async
