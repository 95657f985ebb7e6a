/*
 * Lets one coroutine sleep until it is notified or its deadline comes. A notification is a single
 * flag in a shared, locked state: notify() sets it and wakes the waiter if one is parked, and
 * wait_until() consumes it, so several between two waits give one wake. With jump_clock and a
 * deadline, the wait advances the manual clock instead of parking.
 */
#include "core/async/loop_waker.hpp"

#include <mutex>
#include <stdexcept>

#include "core/async/park.hpp"
#include "core/async/task.hpp"

namespace kv::async {

namespace asio = boost::asio;

struct LoopWaker::State final : Waker {
  void notify() override {
    std::lock_guard lock(mu);
    if (pending) return;
    pending = true;
    if (parked) {
      // Clearing `parked` under the lock claims the wake, so the callback given to park() then
      // returns false.
      detail::Parker* p = parked;
      parked = nullptr;
      p->wake(0);
    }
  }

  // Under the lock: consumes a pending notification.
  bool take_pending_locked() {
    const bool was = pending;
    pending = false;
    return was;
  }

  std::mutex mu;
  bool pending = false;
  detail::Parker* parked = nullptr;
  bool waiting = false;
};

LoopWaker::LoopWaker(Clock& clock, Idle idle)
    : s_(std::make_shared<State>()), clock_(clock), idle_(idle) {
  if (idle_ == Idle::jump_clock && dynamic_cast<ManualClock*>(&clock_) == nullptr) {
    throw std::invalid_argument("a LoopWaker can jump only a ManualClock");
  }
}

LoopWaker::~LoopWaker() = default;

void LoopWaker::notify() { s_->notify(); }

std::shared_ptr<Waker> LoopWaker::waker() const { return s_; }

asio::awaitable<LoopWaker::Woke> LoopWaker::wait_until(std::optional<Clock::MonoTime> deadline) {
  std::shared_ptr<State> s = s_;
  {
    std::lock_guard lock(s->mu);
    if (s->waiting) throw std::logic_error("a LoopWaker serves one waiting coroutine at a time");
    if (s->take_pending_locked()) co_return Woke::notified;
    s->waiting = true;
  }
  // Declared before the guard below, so that it outlives the pointer the guard clears.
  std::optional<detail::Parker> parker;
  // Runs on every way out, exceptions included; otherwise the next wait would be refused.
  struct Done {
    State& s;
    ~Done() {
      std::lock_guard lock(s.mu);
      s.waiting = false;
      s.parked = nullptr;
    }
  } done{*s};

  if (deadline && clock_.mono_now() >= *deadline) co_return Woke::deadline;

  if (idle_ == Idle::jump_clock && deadline) {
    // Let whatever else is ready on this executor run first; then, if still idle, the
    // time to the deadline passes at once.
    co_await yield_now();
    {
      std::lock_guard lock(s->mu);
      if (s->take_pending_locked()) co_return Woke::notified;
    }
    auto& manual = static_cast<ManualClock&>(clock_);
    const auto left = *deadline - manual.mono_now();
    if (left > Clock::MonoTime::duration::zero()) manual.advance(left);
    co_return Woke::deadline;
  }

  parker.emplace();
  {
    std::lock_guard lock(s->mu);
    // A notify() since the first check found nobody parked and only set the flag. Checking and
    // registering under one lock leaves no gap to lose it in.
    if (s->take_pending_locked()) co_return Woke::notified;
    s->parked = &*parker;
  }
  std::optional<detail::ParkDeadline> limit;
  if (deadline) limit = detail::ParkDeadline{&clock_, *deadline};
  const int r = co_await detail::park(
      *parker,
      [&] {
        std::lock_guard lock(s->mu);
        // True only while the parker is still registered: notify() has not claimed it.
        if (s->parked != &*parker) return false;
        s->parked = nullptr;
        return true;
      },
      limit);
  if (r == detail::kTimedOut) co_return Woke::deadline;
  std::lock_guard lock(s->mu);
  // The notify() that woke this wait left the flag set; kept, it would end the next wait at once.
  s->take_pending_locked();
  co_return Woke::notified;
}

}  // namespace kv::async
