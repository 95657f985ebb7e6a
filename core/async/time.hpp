// Waiting for time on the injected clock, in coroutines. Deadlines are instants of the
// clock's monotonic time (Clock::mono_now()); the clock is the process clock unless given.
// On a ManualClock these waits end as soon as the clock has been moved past their deadline
// (by the test, or by a LoopWaker in jump_clock mode), without waiting real time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/base/clock.hpp"

namespace kv::async {

// Cancellable (throws operation_aborted).
boost::asio::awaitable<void> sleep_until(Clock::MonoTime deadline, Clock& clock = process_clock());
boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d, Clock& clock = process_clock());

namespace detail {
// Runs `op` until it completes or the deadline passes, when it is cancelled and awaited to
// its end. Answers whether it completed; rethrows an error it ended with before the
// deadline; throws operation_aborted when the caller itself was cancelled first.
boost::asio::awaitable<bool> race_deadline(boost::asio::awaitable<void> op, Clock::MonoTime deadline,
                                           Clock& clock);

template <class T>
boost::asio::awaitable<void> store_result(std::optional<T>& out, boost::asio::awaitable<T> op) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `op`, cancelling it when the deadline passes: answers its value, or nullopt when
// the deadline came first. The operation is always finished before this returns, and a
// value it produced is answered even when the deadline passed meanwhile (a permit or a
// queued item is never lost to a timeout).
//
// Only for operations that cancel cleanly: waits of this toolkit, connects, handshakes,
// resolves, writes whose connection is given up anyway. NEVER a websocket or stream read:
// cancelling one tears the stream down and loses a message that was half in (see
// async.hpp). Keep a read deadline in the reader itself instead.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(Clock::MonoTime deadline, boost::asio::awaitable<T> op,
                                                       Clock& clock = process_clock()) {
  std::optional<T> out;
  co_await detail::race_deadline(detail::store_result(out, std::move(op)), deadline, clock);
  co_return out;
}

// The same for an operation without a value: true when it completed.
inline boost::asio::awaitable<bool> with_deadline(Clock::MonoTime deadline, boost::asio::awaitable<void> op,
                                                  Clock& clock = process_clock()) {
  return detail::race_deadline(std::move(op), deadline, clock);
}

}  // namespace kv::async
