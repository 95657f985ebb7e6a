// What the tests of a writer held beside the helper's run loop share: a timer standing for
// the runtime's (one run every second of the injected clock, on the loop under test), the
// lock and condition under which a test counts what ran on the loop, a wait on them with a
// deadline, and the ending that stops the loop however the test leaves.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/async/time.hpp"
#include "platform/base/clock.hpp"

namespace kv::test {

class RuntimeTimerProbe {
 public:
  explicit RuntimeTimerProbe(Clock& clock) : clock_(clock) {}

  // On the loop until stop is set: marks itself started, then counts one run at each
  // second of the clock.
  boost::asio::awaitable<void> run() {
    auto due = clock_.mono_now();
    note([&] { started = true; });
    while (!stop) {
      due += std::chrono::seconds(1);
      co_await async::sleep_until(due, clock_);
      note([&] { ++runs; });
    }
  }

  // A change to what the test counts, made under the lock; wakes the waits.
  void note(const std::function<void()>& change) {
    std::lock_guard lock(mu);
    change();
    changed.notify_all();
  }

  // Whether `done` (read under the lock) came true within 30 s of real time.
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(30), done);
  }

  std::mutex mu;
  std::condition_variable changed;
  bool started = false;  // under mu
  int runs = 0;          // under mu
  std::atomic<bool> stop{false};

 private:
  Clock& clock_;
};

// Runs `run` when the test leaves, a failed assertion included; a test that ends the loop
// itself sets it to nothing first.
struct OnLeaving {
  std::function<void()> run;
  ~OnLeaving() { run(); }
};

}  // namespace kv::test
