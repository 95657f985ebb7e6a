// A clock whose time stands still and whose sleeps last until the test opens it. Installed
// as the process clock, it turns a "delay" fault rule into a gate: each call the rule hits
// is held for exactly as long as the test wants, whatever the machine's speed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/base/clock.hpp"

namespace kv::test {

class GateClock final : public Clock {
 public:
  explicit GateClock(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000))) : wall_(wall) {}

  WallTime wall_now() override { return wall_; }
  MonoTime mono_now() override { return MonoTime(std::chrono::hours(1)); }
  void sleep_for(std::chrono::nanoseconds) override {
    std::unique_lock lock(mu_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }

  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool is_open() {
    std::lock_guard lock(mu_);
    return open_;
  }
  // Waits until a call is held; false when `limit` of real time passed first.
  bool wait_for_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return held_ > 0; });
  }
  // Opens the gate after `limit` of real time unless it was opened before (run it on a
  // thread of its own): code that waits for a held call then fails its test instead of
  // hanging it.
  void open_after(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return open_; })) {
      opened_late_ = true;
      open_ = true;
      changed_.notify_all();
    }
  }
  bool opened_late() {
    std::lock_guard lock(mu_);
    return opened_late_;
  }

 private:
  const WallTime wall_;
  std::mutex mu_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
  bool opened_late_ = false;
};

}  // namespace kv::test
