/*
 * The system clock sleeps on the real thread, while the manual clock keeps a wall and a monotonic
 * reading under one mutex and moves both by the same amount when advanced or slept on. Callers
 * without a clock of their own get the one in a process-wide atomic pointer, where null selects
 * the system clock.
 */
#include "platform/base/clock.hpp"

#include <thread>
#include <utility>

#include "platform/base/thread.hpp"

namespace kv {

void SystemClock::sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

Clock::WallTime ManualClock::wall_now() {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::MonoTime ManualClock::mono_now() {
  std::lock_guard lock(mu_);
  return mono_;
}

// The caller holds mu_. The mutex is not recursive, so sleep_for() must call this and not
// advance().
void ManualClock::advance_locked(std::chrono::nanoseconds d) {
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  advance_locked(d);
}

void ManualClock::sleep_for(std::chrono::nanoseconds d) {
  std::string thread = current_thread_name();
  std::lock_guard lock(mu_);
  sleeps_.push_back({std::move(thread), d});
  advance_locked(d);
}

std::vector<ManualClock::SleepRecord> ManualClock::take_sleeps() {
  std::lock_guard lock(mu_);
  return std::exchange(sleeps_, {});
}

// The monotonic reading stays put, so a wall-clock jump does not look like elapsed time.
void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

namespace {
// Never destroyed: threads that are never joined (a worker's pipe readers) may still read
// the clock, as their log lines do, while the process exits.
SystemClock& system_clock() {
  static SystemClock* c = new SystemClock;
  return *c;
}
std::atomic<Clock*> g_process_clock{nullptr};
}  // namespace

Clock& process_clock() {
  Clock* c = g_process_clock.load(std::memory_order_acquire);
  return c ? *c : system_clock();
}

// Does not take ownership: the clock must outlive its use by other threads.
void set_process_clock(Clock* clock) { g_process_clock.store(clock, std::memory_order_release); }

uint64_t unix_seconds(Clock::WallTime t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Without the check, -5 seconds would wrap to a huge unsigned value.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace kv
