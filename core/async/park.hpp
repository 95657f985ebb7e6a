// Internal: how a coroutine of this toolkit waits for a wake that may come from any thread,
// and a set-once event built on it. Public code uses channel_await.hpp, sync.hpp,
// loop_waker.hpp, time.hpp and task.hpp instead.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "core/async/wait_list.hpp"
#include "platform/base/clock.hpp"

namespace kv::async::detail {

struct ParkState;

// One coroutine parked until the owner of a wait queue wakes it. The owner unlinks the
// waiter and calls wake() under its own lock, from any thread; the coroutine then resumes
// on its own executor. One Parker serves one wait.
class Parker {
 public:
  Parker();
  ~Parker();
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Records the outcome (0 or more) and resumes the parked coroutine; later calls are
  // ignored.
  void wake(int outcome);
  // The outcome given to wake(), once woken.
  std::optional<int> woken() const;

 private:
  friend struct ParkAccess;
  std::shared_ptr<ParkState> state_;
};

struct ParkDeadline {
  Clock* clock;
  Clock::MonoTime at;
};

inline constexpr int kTimedOut = -1;

// Suspends until wake() (answers its outcome), the deadline passes on its clock (answers
// kTimedOut) or the calling coroutine is cancelled (throws boost::system::system_error
// with operation_aborted). Before giving up it calls `withdraw`, which unlinks the waiter
// under the owner's lock and answers false when the owner had already unlinked it; the
// wake then wins and its outcome is answered, so nothing handed over is lost.
// On the system clock the wait is one Asio timer on the deadline; on any other clock (a
// test's ManualClock) the clock is read again every 2 ms of real time, so moving that
// clock from another thread takes effect at once.
boost::asio::awaitable<int> park(Parker& parker, std::function<bool()> withdraw,
                                 std::optional<ParkDeadline> deadline = std::nullopt);

// A flag set once, from any thread, that coroutines and OS threads can wait for.
class Event {
 public:
  Event();
  void set();
  bool is_set() const;
  // Cancellable (throws operation_aborted).
  boost::asio::awaitable<void> wait() const;
  // For OS threads only.
  void wait_blocking() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace kv::async::detail
