// A counting semaphore with permits that release themselves, and a one-permit notification.
// Both are handles: copies share the same permits. Every operation may be called from any
// thread; the awaitable ones suspend only the calling coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace kv::async {

namespace detail {
struct SemaphoreState;
struct NotifyState;
}  // namespace detail

// One permit of a Semaphore. It goes back when the Permit is destroyed (or released), even
// after the Semaphore handle it came from is gone. An empty Permit holds nothing.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  explicit operator bool() const { return s_ != nullptr; }
  // Gives the permit back now; the Permit is empty afterwards.
  void release();

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::SemaphoreState> s_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // A permit when one is free and nobody waits for one, else an empty Permit:
  //   if (Permit p = sem.try_acquire()) { ... }
  Permit try_acquire();
  // Waits for a permit; waiting coroutines are served first come first served. Cancellable
  // (throws operation_aborted); a permit handed over as the wait is cancelled completes the
  // wait instead, and one handed to a waiter that never resumes goes back: none is lost.
  boost::asio::awaitable<Permit> acquire();
  // Permits free now.
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> s_;
};

// A wake-up with one stored permit (a shutdown request, for instance). notify_one() wakes
// the longest-waiting coroutine, or, when none waits, stores the permit (several notify_one
// calls store one permit); wait() takes the stored permit at once or waits for the next
// notify_one().
class Notify {
 public:
  Notify();

  void notify_one();
  // Cancellable (throws operation_aborted); a notification that comes as the wait is
  // cancelled completes the wait instead, and one given to a waiter that never resumes is
  // stored again: none is lost.
  boost::asio::awaitable<void> wait();

 private:
  std::shared_ptr<detail::NotifyState> s_;
};

}  // namespace kv::async
