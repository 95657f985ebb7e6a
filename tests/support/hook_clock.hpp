// A clock whose sleeps run a hook instead: installed as the process clock with a "delay"
// fault rule, the hook acts at one chosen moment inside a call.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "platform/base/clock.hpp"

namespace kv::test {

class HookClock final : public Clock {
 public:
  explicit HookClock(std::function<void()> hook) : hook_(std::move(hook)) {}
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds) override { hook_(); }

 private:
  std::function<void()> hook_;
};

}  // namespace kv::test
