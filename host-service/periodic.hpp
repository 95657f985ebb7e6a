// The helper's periodic local tasks: a body run on a fixed period on the injected clock,
// the first run at once. A run that comes late is delayed, never repeated: the next one
// follows a whole period after the late one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "platform/base/clock.hpp"

namespace kv::service {

// How long after its deadline a run counts as late.
inline constexpr std::chrono::milliseconds kLateAfter{5};

// The deadline after a run that was due at `due` and began at `began`.
Clock::MonoTime next_periodic_deadline(Clock::MonoTime due, Clock::MonoTime began, std::chrono::nanoseconds period);

// Runs `body` every `period` until the calling task is aborted.
boost::asio::awaitable<void> run_every(std::chrono::nanoseconds period, std::function<void()> body,
                                       Clock& clock = process_clock());

}  // namespace kv::service
