// Injectable clocks and sleeper. Production code takes a Clock& (or uses the process
// clock); tests install a ManualClock so waits of seconds or minutes pass instantly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kv {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual WallTime wall_now() = 0;
  virtual MonoTime mono_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

class SystemClock final : public Clock {
 public:
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override;
};

// A clock that moves only when told to; sleeping advances it by the slept time. Every
// sleep is recorded with the sleeping thread's name (kv::current_thread_name), so tests
// can assert a back-off sequence.
class ManualClock final : public Clock {
 public:
  struct SleepRecord {
    std::string thread;
    std::chrono::nanoseconds duration{0};
    bool operator==(const SleepRecord&) const = default;
  };

  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)))
      : wall_(wall_start), mono_(MonoTime(std::chrono::hours(1))) {}
  WallTime wall_now() override;
  MonoTime mono_now() override;
  void sleep_for(std::chrono::nanoseconds d) override;
  void advance(std::chrono::nanoseconds d);
  void set_wall(WallTime t);

  // The sleeps since the last call, in the order they began; the record starts empty again.
  std::vector<SleepRecord> take_sleeps();

 private:
  void advance_locked(std::chrono::nanoseconds d);

  std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
  std::vector<SleepRecord> sleeps_;
};

// The clock the platform calls (QueryPerformanceCounter, GetSystemTimeAsFileTime, Sleep)
// read. Defaults to the system clock; tests may install their own for the process.
Clock& process_clock();
void set_process_clock(Clock* clock);  // nullptr restores the system clock

// Whole seconds since the Unix epoch; 0 when the clock reads before the epoch.
uint64_t unix_seconds(Clock::WallTime t);

}  // namespace kv
