// An interval timer as a grid of deadlines on the injected clock. It never waits and needs
// no executor: a select loop polls it like a channel and waits (LoopWaker::wait_until) for
// the earliest next_deadline() of its timers.
//
// The first deadline is the creation instant (or the given first deadline); after each tick
// the next deadline is the previous deadline plus the period, never "now plus the period".
// A loop that was busy past several deadlines gets one tick per poll until it has had one
// for every deadline that passed, then stays on the grid of its first deadline: missed
// ticks come late, in a burst, none skipped or merged.
#pragma once

#include <chrono>
#include <optional>

#include "platform/base/clock.hpp"

namespace kv::async {

class IntervalTimer {
 public:
  // First tick due at once.
  explicit IntervalTimer(std::chrono::nanoseconds period, Clock& clock = process_clock());
  // First tick due at `first`.
  IntervalTimer(std::chrono::nanoseconds period, Clock::MonoTime first, Clock& clock = process_clock());

  // The deadline of the tick now due, which is consumed; nullopt when none is due.
  std::optional<Clock::MonoTime> poll();
  // When the next tick is due (in the past while a burst is being delivered).
  Clock::MonoTime next_deadline() const { return next_; }
  std::chrono::nanoseconds period() const { return period_; }

 private:
  Clock* clock_;
  std::chrono::nanoseconds period_;
  Clock::MonoTime next_;
};

}  // namespace kv::async
