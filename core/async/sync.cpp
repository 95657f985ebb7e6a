/*
 * Hands permits and wake-ups to coroutines in arrival order. Copies of a handle share one
 * mutex-guarded state: what is free now, and a queue of waiters that live in the frames of the
 * waiting coroutines. A giver unlinks the first waiter and wakes its Parker under the lock, so the
 * permit passes directly without being counted free. The waiter marks it taken once it resumes;
 * WaiterGuard passes on one that was not.
 */
#include "core/async/sync.hpp"

#include <mutex>
#include <optional>

#include "core/async/park.hpp"

namespace kv::async {

namespace asio = boost::asio;

namespace detail {

struct SemaphoreState {
  struct Waiter : WaitLink {
    Parker parker;
    bool taken = false;  // the coroutine took the permit it was handed
  };

  explicit SemaphoreState(std::size_t n) : available(n) {}

  // Under the lock: hands a returned permit to the longest waiter, else counts it free.
  void give_back_locked() {
    // A hand-over leaves the count alone, so it is above 0 only while nobody is queued. Waking
    // under the lock keeps w alive: its frame must take the same lock in WaiterGuard before the
    // node goes.
    if (auto* w = waiting.pop_front()) w->parker.wake(0);
    else ++available;
  }

  mutable std::mutex mu;
  std::size_t available;
  WaitList<Waiter> waiting;
};

struct NotifyState {
  struct Waiter : WaitLink {
    Parker parker;
    bool taken = false;
  };

  void notify_locked() {
    if (auto* w = waiting.pop_front()) w->parker.wake(0);
    else stored = true;
  }

  std::mutex mu;
  bool stored = false;
  WaitList<Waiter> waiting;
};

// Runs at the end of a waiter's frame however it ends: unlinks a waiter still queued, and
// passes on what was handed to a waiter that never took it.
template <class State>
struct WaiterGuard {
  State& s;
  typename State::Waiter& w;
  ~WaiterGuard() {
    std::lock_guard lock(s.mu);
    if (s.waiting.remove(&w)) return;
    // woken() answers an optional, so outcome 0 still counts as woken.
    if (w.parker.woken() && !w.taken) {
      if constexpr (std::is_same_v<State, SemaphoreState>) s.give_back_locked();
      else s.notify_locked();
    }
  }
};

}  // namespace detail

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // A plain member move would drop the old permit without giving it back.
    release();
    s_ = std::move(other.s_);
  }
  return *this;
}

void Permit::release() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    s_->give_back_locked();
  }
  // Outside the lock: this may be the last reference, and then the mutex goes with it.
  s_.reset();
}

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<detail::SemaphoreState>(permits)) {}

Permit Semaphore::try_acquire() {
  std::lock_guard lock(s_->mu);
  if (s_->available == 0) return Permit();
  --s_->available;
  return Permit(s_);
}

asio::awaitable<Permit> Semaphore::acquire() {
  std::shared_ptr<detail::SemaphoreState> s = s_;
  if (Permit p = try_acquire()) co_return p;
  std::optional<detail::SemaphoreState::Waiter> waiter;
  {
    std::lock_guard lock(s->mu);
    // Checked again under the lock that queues the waiter: a permit returned since try_acquire()
    // failed would otherwise stay free while this coroutine sleeps.
    if (s->available > 0) {
      --s->available;
      co_return Permit(s);
    }
    waiter.emplace();
    s->waiting.push_back(&*waiter);
  }
  detail::WaiterGuard<detail::SemaphoreState> guard{*s, *waiter};
  co_await detail::park(waiter->parker, [&] {
    std::lock_guard lock(s->mu);
    return s->waiting.remove(&*waiter);
  });
  // With 1 permit and one waiter, a release leaves available at 0 and the Permit made here carries
  // it.
  waiter->taken = true;
  co_return Permit(s);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(s_->mu);
  return s_->available;
}

Notify::Notify() : s_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() {
  std::lock_guard lock(s_->mu);
  s_->notify_locked();
}

asio::awaitable<void> Notify::wait() {
  std::shared_ptr<detail::NotifyState> s = s_;
  std::optional<detail::NotifyState::Waiter> waiter;
  {
    std::lock_guard lock(s->mu);
    if (s->stored) {
      s->stored = false;
      co_return;
    }
    waiter.emplace();
    s->waiting.push_back(&*waiter);
  }
  detail::WaiterGuard<detail::NotifyState> guard{*s, *waiter};
  // The removal fails once notify_one() has popped this waiter; park() then answers that wake
  // instead of throwing.
  co_await detail::park(waiter->parker, [&] {
    std::lock_guard lock(s->mu);
    return s->waiting.remove(&*waiter);
  });
  waiter->taken = true;
}

}  // namespace kv::async
