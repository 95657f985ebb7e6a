// Receives for OS threads (never on an io_context thread). With a time limit: an item, the
// closure of the channel, or empty when the time ran out; without one: an item or the closure.
//
// The time follows the injected clock. On a ManualClock the receive looks once and, when
// nothing is there, moves the clock on by the whole limit and answers empty, so a loop of
// waits runs in virtual time; a test puts its items into the channel before the wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/async/channel.hpp"
#include "platform/base/clock.hpp"

namespace kv::async {

namespace detail {

class ConditionWaker final : public Waker {
 public:
  void notify() override {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // Waits until notified; consumes the notification.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }
  // Waits until notified (true) or the real deadline (false); consumes the notification.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    const bool woken = cv_.wait_until(lock, deadline, [&] { return woken_; });
    woken_ = false;
    return woken;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace detail

template <class T>
RecvResult<T> recv_blocking_for(Receiver<T>& rx, std::chrono::nanoseconds limit, Clock& clock = process_clock()) {
  if (auto r = rx.try_recv(); !r.is_empty()) return r;
  if (limit <= std::chrono::nanoseconds::zero()) return RecvResult<T>::none(RecvStatus::empty);
  if (auto* manual = dynamic_cast<ManualClock*>(&clock)) {
    manual->sleep_for(limit);
    return RecvResult<T>::none(RecvStatus::empty);
  }
  auto waker = std::make_shared<detail::ConditionWaker>();
  rx.set_waker(waker);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = rx.try_recv();
    if (!r.is_empty() || !waker->wait_until(deadline)) {
      if (r.is_empty()) r = rx.try_recv();
      rx.set_waker(nullptr);
      return r;
    }
  }
}

// Waits for an item or the closure of the channel, however long that takes.
template <class T>
RecvResult<T> recv_blocking(Receiver<T>& rx) {
  if (auto r = rx.try_recv(); !r.is_empty()) return r;
  auto waker = std::make_shared<detail::ConditionWaker>();
  rx.set_waker(waker);
  for (;;) {
    auto r = rx.try_recv();
    if (!r.is_empty()) {
      rx.set_waker(nullptr);
      return r;
    }
    waker->wait();
  }
}

}  // namespace kv::async
