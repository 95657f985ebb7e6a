// Semaphore and permits, Notify, and waits on the injected clock (sleep, with_deadline).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "platform/base/thread.hpp"

namespace kv::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AsyncSemaphore, TryAcquireTakesFreePermitsThatReturnWhenDropped) {
  Semaphore sem(2);
  Permit a = sem.try_acquire();
  Permit b = sem.try_acquire();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  // Both permits are out, so the count is 0 and this call returns at once with an empty permit,
  // which tests as false.
  EXPECT_FALSE(sem.try_acquire()) << "no permit left";
  EXPECT_EQ(sem.available(), 0u);

  { Permit moved = std::move(a); }
  // Moving left `a` empty and `moved` died at the closing brace, so the count goes from 0 to 1,
  // not to 2.
  EXPECT_EQ(sem.available(), 1u) << "a permit returns when its holder is destroyed";

  b.release();
  EXPECT_FALSE(b);
  EXPECT_EQ(sem.available(), 2u);
  b.release();
  EXPECT_EQ(sem.available(), 2u) << "an empty permit gives nothing back";

  // A permit may outlive every handle of its semaphore; copies share the permits.
  Permit late;
  {
    Semaphore copy = sem;
    late = copy.try_acquire();
    EXPECT_EQ(sem.available(), 1u);
  }
  // Assigning an empty permit drops the one held, after `copy` is already gone: the count goes
  // from 1 back to 2.
  late = Permit();
  EXPECT_EQ(sem.available(), 2u);
}

// The semaphore handle is taken by value so that it lives in the coroutine for the whole wait.
// `order` and `held` are plain pointers, so what they point to must outlive the task. The permit
// is moved out to `held` because a local one would return when the coroutine ends and let the next
// waiter in.
asio::awaitable<void> acquire_and_hold(Semaphore sem, int id, std::vector<int>* order, Permit* held) {
  Permit p = co_await sem.acquire();
  order->push_back(id);
  *held = std::move(p);
}

TEST(AsyncSemaphore, WaitingAcquiresAreServedFirstComeFirstServed) {
  Semaphore sem(1);
  Permit first = sem.try_acquire();
  asio::io_context io;
  std::vector<int> order;
  // Sized up front: each task keeps a pointer to its element, which a growing vector would
  // invalidate.
  std::vector<Permit> held(3);
  std::vector<Task> tasks;
  for (int id = 0; id < 3; ++id) {
    tasks.push_back(spawn(io.get_executor(), "acquire", acquire_and_hold(sem, id, &order, &held[id])));
    // Each coroutine runs up to its wait before the next is spawned, which fixes the line as 0, 1,
    // 2.
    io.poll();
  }
  EXPECT_TRUE(order.empty());

  // A cancelled waiter leaves the line without taking a permit.
  tasks[1].abort();
  // The aborted coroutine needs the context to run before it can unwind, so its end is read only
  // after this poll.
  io.poll();
  EXPECT_EQ(tasks[1].end(), TaskEnd::aborted);

  first.release();
  io.poll();
  EXPECT_EQ(order, std::vector<int>{0});
  EXPECT_EQ(sem.available(), 0u) << "a returned permit goes straight to the next waiter";
  EXPECT_FALSE(sem.try_acquire()) << "nobody jumps the line";

  held[0].release();
  io.poll();
  // Waiter 1 left the line, so the permit passes from 0 to 2.
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  // With nobody left in line the permit goes back to the count, from 0 to 1.
  held[2].release();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, AnAcquireThatTimesOutTakesNothing) {
  ManualClock clock;
  Semaphore sem(1);
  Permit held = sem.try_acquire();
  // Nobody releases: the deadline, a minute away, passes when the test moves the clock.
  const auto deadline = clock.mono_now() + 1min;
  // The deadline is fixed before this thread starts. Were it taken after the advance, it would lie
  // a minute ahead of a clock that nobody moves again, and the wait would never end.
  std::thread mover = spawn_named_thread("kl-test-clock", [&] { clock.advance(1min); });
  std::optional<Permit> got = block_on(with_deadline(deadline, sem.acquire(), clock));
  mover.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(sem.available(), 0u);
  held.release();
  EXPECT_EQ(sem.available(), 1u) << "the released permit did not go to the waiter that gave up";
}

asio::awaitable<void> wait_and_note(Notify n, int id, std::vector<int>* woken) {
  co_await n.wait();
  woken->push_back(id);
}

TEST(AsyncNotify, OneStoredPermitAndWaitersWokenInOrder) {
  asio::io_context io;
  Notify notify;
  std::vector<int> woken;

  // Three notifications with nobody waiting store one permit.
  notify.notify_one();
  notify.notify_one();
  notify.notify_one();
  spawn(io.get_executor(), "w", wait_and_note(notify, 0, &woken));
  spawn(io.get_executor(), "w", wait_and_note(notify, 1, &woken));
  io.poll();
  // The single stored permit lets waiter 0 through; the other two notifications left nothing for
  // waiter 1.
  EXPECT_EQ(woken, std::vector<int>{0});

  // Waiter 2 joins behind waiter 1, so the next two notifications must wake 1 and then 2.
  spawn(io.get_executor(), "w", wait_and_note(notify, 2, &woken));
  io.poll();
  notify.notify_one();
  io.poll();
  EXPECT_EQ(woken, (std::vector<int>{0, 1})) << "the longest waiter goes first";
  notify.notify_one();
  io.poll();
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
}

TEST(AsyncNotify, ANotificationFromAnotherThreadEndsABackOffSleep) {
  // The relay's back-off: sleep, unless a shutdown is requested first.
  ManualClock clock;
  Notify shutdown;
  std::atomic<bool> waiting{false};
  std::thread other = spawn_named_thread("kl-test-notify", [&] {
    while (!waiting) std::this_thread::yield();
    // The flag is raised just before the wait begins, so this may come first; the stored permit
    // then ends the wait all the same.
    shutdown.notify_one();
  });
  const bool notified = block_on([&]() -> asio::awaitable<bool> {
    waiting = true;
    // The clock stands still in this half, so only the notification can end the wait.
    co_return co_await with_deadline(clock.mono_now() + 30s, shutdown.wait(), clock);
  }());
  other.join();
  EXPECT_TRUE(notified);

  // Without a notification the back-off runs its full time on the clock.
  const auto t0 = clock.mono_now();
  std::thread mover = spawn_named_thread("kl-test-clock", [&] { clock.advance(30s); });
  // The first wait used up the notification, so none is stored to end this one early.
  const bool early = block_on([&]() -> asio::awaitable<bool> {
    co_return co_await with_deadline(t0 + 30s, shutdown.wait(), clock);
  }());
  mover.join();
  EXPECT_FALSE(early);
  EXPECT_GE(clock.mono_now(), t0 + 30s);
}

asio::awaitable<int> answer_after(std::chrono::nanoseconds d, Clock* clock, int value) {
  co_await sleep_for(d, *clock);
  co_return value;
}

asio::awaitable<int> fail_after(std::chrono::nanoseconds d, Clock* clock) {
  co_await sleep_for(d, *clock);
  throw std::runtime_error("refused");
}

TEST(AsyncDeadline, WithDeadlineAnswersTheValueOrNothingAndRethrowsRealErrors) {
  SystemClock clock;
  block_on([&]() -> asio::awaitable<void> {
    const auto in_time = co_await with_deadline(clock.mono_now() + 10s, answer_after(1ms, &clock, 7), clock);
    EXPECT_EQ(in_time, 7);
    // The operation would take 10 s, so the 5 ms deadline passes first and the answer is empty.
    const auto too_late = co_await with_deadline(clock.mono_now() + 5ms, answer_after(10s, &clock, 7), clock);
    EXPECT_EQ(too_late, std::nullopt);
    const auto passed = co_await with_deadline(clock.mono_now() - 1s, answer_after(10s, &clock, 7), clock);
    EXPECT_EQ(passed, std::nullopt) << "a deadline already passed";
    // Without this flag, a call that returned normally would go unnoticed.
    bool threw = false;
    try {
      co_await with_deadline(clock.mono_now() + 10s, fail_after(1ms, &clock), clock);
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "refused";
    }
    EXPECT_TRUE(threw) << "an error before the deadline is the operation's own";
    // An operation without a value answers with a bool: true when it finished, false when the
    // deadline came first.
    const bool slept_out = co_await with_deadline(clock.mono_now() + 5ms, sleep_for(10s, clock), clock);
    EXPECT_FALSE(slept_out);
    const bool slept = co_await with_deadline(clock.mono_now() + 10s, sleep_for(1ms, clock), clock);
    EXPECT_TRUE(slept);
  }());
}

TEST(AsyncDeadline, SleepOnAManualClockEndsWhenTheClockIsMoved) {
  ManualClock clock;
  const auto t0 = clock.mono_now();
  std::atomic<bool> sleeping{false};
  std::thread mover = spawn_named_thread("kl-test-clock", [&] {
    while (!sleeping) std::this_thread::yield();
    // The first step leaves the sleeper 20 s short; only the second reaches t0 + 30 s.
    clock.advance(10s);
    clock.advance(20s);
  });
  const auto start = std::chrono::steady_clock::now();
  block_on([&]() -> asio::awaitable<void> {
    sleeping = true;
    // The clock may move between the flag and this line. A fixed end time allows for that, whereas
    // a length of 30 s counted from the moved clock might never run out.
    co_await sleep_until(t0 + 30s, clock);
  }());
  mover.join();
  EXPECT_GE(clock.mono_now(), t0 + 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "no real time is waited out";
}

}  // namespace
}  // namespace kv::async
