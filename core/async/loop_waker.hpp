// The wake-up of a select loop: one consumer coroutine that polls its sources without
// waiting (channel try_recv, IntervalTimer::poll) and, when nothing is ready, waits here
// until the earliest deadline of its timers or until a source has news.
//
//   LoopWaker waker;
//   rx.set_waker(waker.waker());                    // every channel the loop reads
//   for (;;) {
//     if (auto ev = poll_sources()) { handle(*ev); continue; }
//     co_await waker.wait_until(earliest_deadline);  // a wake, or the deadline
//   }
//
// No wake-up is lost: notify() marks the waker pending, and wait_until() answers at once
// while it is pending, so a send that lands between "nothing ready" and the wait ends that
// wait immediately. notify() may be called from any thread and posts at most one wake to
// the loop's executor until the loop has consumed it. A wait may end without news (a wake
// for an item already taken): the loop simply polls again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "core/async/channel.hpp"
#include "platform/base/clock.hpp"

namespace kv::async {

class LoopWaker {
 public:
  enum class Idle {
    wait,        // wait out the time to the deadline (on a ManualClock: until a test moves it)
    jump_clock,  // tests: the clock must be a ManualClock; a wait that finds nothing
                 // pending lets every other ready handler of the executor run once, then
                 // moves the clock to the deadline and answers at once
  };
  enum class Woke { notified, deadline };

  explicit LoopWaker(Clock& clock = process_clock(), Idle idle = Idle::wait);
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;
  ~LoopWaker();

  // Marks the waker pending and wakes the waiting loop. Any thread.
  void notify();
  // The handle that channels hold (Receiver::set_waker). It stays valid after the LoopWaker
  // is gone; notifying it then does nothing harmful.
  std::shared_ptr<Waker> waker() const;

  // Answers notified at once when a notification is pending (and consumes it); else waits
  // for notify() or the deadline (none: no time limit). A deadline already passed answers
  // deadline without waiting. One waiting coroutine at a time. Cancellable (throws
  // operation_aborted).
  boost::asio::awaitable<Woke> wait_until(std::optional<Clock::MonoTime> deadline);

  Clock& clock() const { return clock_; }

 private:
  struct State;
  std::shared_ptr<State> s_;
  Clock& clock_;
  Idle idle_;
};

}  // namespace kv::async
