#include "core/async/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/park.hpp"

namespace kv::async {

namespace asio = boost::asio;

asio::awaitable<void> sleep_until(Clock::MonoTime deadline, Clock& clock) {
  detail::Parker parker;  // nobody wakes it: only the deadline or a cancellation ends the wait
  co_await detail::park(parker, [] { return true; }, detail::ParkDeadline{&clock, deadline});
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d, Clock& clock) {
  return sleep_until(clock.mono_now() + std::chrono::duration_cast<Clock::MonoTime::duration>(d), clock);
}

namespace detail {

asio::awaitable<bool> race_deadline(asio::awaitable<void> op, Clock::MonoTime deadline, Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  // The group ends when both have ended: the loser is cancelled and run to its end.
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, sleep_until(deadline, clock), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (!op_error) co_return true;
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (order[0] == 0) std::rethrow_exception(op_error);  // failed on its own
  co_return false;                                      // cancelled by the deadline
}

}  // namespace detail

}  // namespace kv::async
