#include "host-service/periodic.hpp"

#include "core/async/time.hpp"

namespace kv::service {

Clock::MonoTime next_periodic_deadline(Clock::MonoTime due, Clock::MonoTime began, std::chrono::nanoseconds period) {
  const auto step = std::chrono::duration_cast<Clock::MonoTime::duration>(period);
  // A wake-up a few milliseconds after its deadline is on time; anything later is late.
  return began > due + kLateAfter ? began + step : due + step;
}

boost::asio::awaitable<void> run_every(std::chrono::nanoseconds period, std::function<void()> body, Clock& clock) {
  auto due = clock.mono_now();
  for (;;) {
    if (clock.mono_now() < due) co_await async::sleep_until(due, clock);
    const auto began = clock.mono_now();
    body();
    due = next_periodic_deadline(due, began, period);
  }
}

}  // namespace kv::service
