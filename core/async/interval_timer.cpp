/*
 * Keeps one deadline on a fixed grid and moves it only when a poll finds it due.
 */
#include "core/async/interval_timer.hpp"

#include <stdexcept>

namespace kv::async {

IntervalTimer::IntervalTimer(std::chrono::nanoseconds period, Clock& clock)
    : IntervalTimer(period, clock.mono_now(), clock) {}

IntervalTimer::IntervalTimer(std::chrono::nanoseconds period, Clock::MonoTime first, Clock& clock)
    : clock_(&clock), period_(period), next_(first) {
  // A zero period would leave next_ in place, due forever.
  if (period_ <= std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("an interval timer needs a period above zero");
  }
}

std::optional<Clock::MonoTime> IntervalTimer::poll() {
  if (clock_->mono_now() < next_) return std::nullopt;
  const Clock::MonoTime due = next_;
  // With period 10 and first 0, polls at 25 return 0, 10, 20, then nullopt until 30.
  next_ += std::chrono::duration_cast<Clock::MonoTime::duration>(period_);
  return due;
}

}  // namespace kv::async
