// Shared pieces of the Tailscale tests: a machine with a log sink, a manual process clock
// and a thread that runs one daemon question while the test moves the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::tailscale::test {

class TailscaleTest : public kv::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    sink_ = std::make_shared<log::MemorySink>();
    ASSERT_TRUE(log::install(sink_));
    log::set_lowest_level_for_tests(log::Level::Debug);
  }
  void TearDown() override {
    set_process_clock(nullptr);
    MachineTest::TearDown();
  }

  void use_manual_clock() { set_process_clock(&clock_); }

  // The log lines that contain `text`.
  std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (auto& line : sink_->lines())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
  // Waits (real time) until some line contains `text`.
  bool wait_for_line(const std::string& text, size_t count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lines_with(text).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<log::MemorySink> sink_;
  ManualClock clock_;
};

// The daemon client's tests, pure and against the stand-in, share one suite.
class LocalApi : public TailscaleTest {};

// Runs `call` on a thread of its own; done() tells whether it has returned.
template <class T>
class Background {
 public:
  explicit Background(std::function<T()> call)
      : thread_([this, call = std::move(call)] {
          value_ = call();
          done_ = true;
        }) {}
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // Waits (real time) for the end.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    thread_.join();
    return true;
  }
  const T& value() const { return *value_; }

 private:
  std::optional<T> value_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace kv::tailscale::test
