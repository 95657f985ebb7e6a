#include "core/async/deadline_calls.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/base/thread.hpp"

namespace kv::async {

namespace detail {

// One call, from its hand-over to its end. Everything but `work`, `after` and `ended` is
// guarded by the pool's lock.
struct Waiter {
  std::function<void()> work;
  std::function<void(DeadlineOutcome)> after;
  std::optional<Notify> ended;  // a coroutine waits for it
  std::shared_ptr<LaneState> lane;
  std::chrono::milliseconds deadline{0};
  Clock::MonoTime handed_at{};  // on the process clock
  bool waited = false;          // a caller waits for it: it is late once the caller gives up
  bool abandoned = false;       // the caller gave up
  bool finished = false;        // it returned, or was dropped before it ran
  bool dropped = false;         // dropped before it ran
  bool threw = false;
};

struct LaneState {
  DeadlineLane::Options options;
  std::vector<std::shared_ptr<Waiter>> running;  // under way, left behind ones included
  std::shared_ptr<Waiter> waiting;               // newest-replaces lanes only
  size_t telling = 0;                            // dropped calls being told so, lock let go
};

}  // namespace detail

namespace {

using detail::LaneState;
using detail::Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

// How long a waiting caller sleeps on real time before it looks at its clock again: an
// injected clock moves without waking it.
constexpr std::chrono::milliseconds kClockLook{20};
// An idle thread ends after this long without a call.
constexpr std::chrono::seconds kIdleEnd{10};

bool past_deadline(const Waiter& w) { return process_clock().mono_now() - w.handed_at > w.deadline; }

// Left behind: its caller gave up, or (nobody waiting for it) its deadline passed.
bool left_behind(const Waiter& w) { return w.abandoned || (!w.waited && past_deadline(w)); }

// The process's threads for every lane. Never destroyed: its threads may still be held
// when the process ends.
class Pool {
 public:
  std::mutex mu;
  std::condition_variable changed;  // a call finished or was dropped

  // Gives a call of its lane (which has room for it) to an idle thread or a new one.
  std::optional<DeadlineMiss> start_locked(const WaiterPtr& w, std::string_view doing) {
    ready_.push_back(w);
    if (ready_.size() <= idle_) {
      w->lane->running.push_back(w);
      wake_.notify_one();
      return std::nullopt;
    }
    if (threads_ >= kMaxDeadlineThreads) {
      ready_.pop_back();
      return DeadlineMiss{DeadlineMiss::Why::full, full_error(doing, w->deadline)};
    }
    ++idle_;  // the new thread, counted idle until it takes the call
    ++threads_;
    auto thread = try_spawn_named_thread(w->lane->options.name, [this] { serve(); });
    if (!thread) {
      --idle_;
      --threads_;
      ready_.pop_back();
      return DeadlineMiss{DeadlineMiss::Why::no_thread, std::move(thread).error().context("could not " + std::string(doing))};
    }
    thread->detach();
    w->lane->running.push_back(w);
    return std::nullopt;
  }

  static Error full_error(std::string_view doing, std::chrono::milliseconds deadline) {
    return Error(missed_deadline(doing, deadline).one_line() +
                 ": every thread for it is held by earlier calls that have not ended");
  }

  // Tells a dropped call so, after the lock is let go.
  static void tell_dropped(const WaiterPtr& w) {
    if (w->ended) w->ended->notify_one();
    if (w->after) w->after(DeadlineOutcome::not_run);
  }

 private:
  void serve() {
    std::unique_lock lock(mu);
    for (;;) {
      if (!wake_.wait_for(lock, kIdleEnd, [&] { return !ready_.empty(); })) {
        --idle_;
        --threads_;
        return;
      }
      WaiterPtr w = std::move(ready_.front());
      ready_.pop_front();
      --idle_;
      lock.unlock();
      set_current_thread_name(w->lane->options.name);
      bool threw = false;
      try {
        // Its caller waits for it at most its deadline: what it does may be held.
        const BoundedCallScope bounded;
        w->work();
      } catch (...) {
        threw = true;
      }
      w->work = nullptr;  // what it captured goes before anyone is told
      lock.lock();
      const bool in_time = !w->abandoned && (w->waited || !past_deadline(*w));
      if (w->after) {
        // Told before its thread counts as free: whoever waits for the lane to be idle
        // finds what it told done.
        lock.unlock();
        w->after(in_time ? DeadlineOutcome::in_time : DeadlineOutcome::late);
        w->after = nullptr;
        lock.lock();
      }
      ++idle_;
      auto& lane = *w->lane;
      std::erase(lane.running, w);
      w->finished = true;
      w->threw = threw;
      // The call that waited for a thread takes this one, unless its own deadline passed.
      WaiterPtr dropped;
      if (lane.waiting && lane.running.size() < lane.options.threads) {
        WaiterPtr next = std::move(lane.waiting);
        lane.waiting.reset();
        if (left_behind(*next)) {
          next->finished = next->dropped = true;
          dropped = std::move(next);
        } else if (auto refused = start_locked(next, "run a waiting call")) {
          next->finished = next->dropped = true;
          dropped = std::move(next);
        }
      }
      // A dropped call keeps its lane busy until it has been told: whoever waits for the
      // lane to be idle finds that told too.
      if (dropped) ++lane.telling;
      changed.notify_all();
      lock.unlock();
      // Idle, it bears no lane's name: a lane's name counts only the threads on its calls.
      set_current_thread_name("deadline-idle");
      if (w->ended) w->ended->notify_one();
      if (dropped) {
        tell_dropped(dropped);
        dropped.reset();
        lock.lock();
        --lane.telling;
        changed.notify_all();
      } else {
        lock.lock();
      }
      w.reset();
    }
  }

  std::condition_variable wake_;
  std::deque<WaiterPtr> ready_;
  size_t idle_ = 0;     // threads waiting for a call, and one being started for each call it was made for
  size_t threads_ = 0;  // every thread, busy or idle
};

Pool& pool() {
  static Pool* const p = new Pool;
  return *p;
}

}  // namespace

std::string deadline_text(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000) + " s";
  return std::to_string(deadline.count()) + " ms";
}

Error missed_deadline(std::string_view doing, std::chrono::milliseconds deadline) {
  return Error("could not " + std::string(doing) + " within " + deadline_text(deadline));
}

DeadlineLane::DeadlineLane(Options options) : s_(std::make_shared<LaneState>()) {
  s_->options = std::move(options);
  s_->options.threads = std::clamp<size_t>(s_->options.threads, 1, kMaxDeadlineThreads);
}

DeadlineLane::~DeadlineLane() {
  // A call still waiting for a thread never runs.
  WaiterPtr dropped;
  {
    std::lock_guard lock(pool().mu);
    dropped = std::move(s_->waiting);
    s_->waiting.reset();
    if (dropped) dropped->finished = dropped->dropped = true;
    pool().changed.notify_all();
  }
  if (dropped) Pool::tell_dropped(dropped);
}

Result<std::shared_ptr<detail::Waiter>, DeadlineMiss> DeadlineLane::hand_over(std::function<void()> work,
                                                                              std::chrono::milliseconds deadline,
                                                                              std::string_view doing, Notify* ended,
                                                                              std::function<void(DeadlineOutcome)> after) {
  auto w = std::make_shared<Waiter>();
  w->work = std::move(work);
  w->lane = s_;
  w->deadline = deadline;
  w->handed_at = process_clock().mono_now();
  // Nobody waits for a posted call: it is late once its deadline passes on the process clock.
  w->waited = !after;
  w->after = std::move(after);
  if (ended) w->ended = *ended;
  auto& p = pool();
  WaiterPtr replaced;
  {
    std::lock_guard lock(p.mu);
    auto& lane = *s_;
    if (lane.running.size() < lane.options.threads) {
      if (auto refused = p.start_locked(w, doing)) return std::move(*refused);
      return w;
    }
    if (!lane.options.newest_replaces_waiting)
      return DeadlineMiss{DeadlineMiss::Why::full, Pool::full_error(doing, deadline)};
    replaced = std::move(lane.waiting);
    lane.waiting = w;
    if (replaced) {
      replaced->finished = replaced->dropped = true;
      ++lane.telling;
    }
    p.changed.notify_all();
  }
  if (replaced) {
    Pool::tell_dropped(replaced);
    replaced.reset();
    std::lock_guard lock(p.mu);
    --s_->telling;
    p.changed.notify_all();
  }
  return w;
}

Result<void, DeadlineMiss> DeadlineLane::post(std::function<void()> work, std::chrono::milliseconds deadline,
                                              std::string_view doing, std::function<void(DeadlineOutcome)> after) {
  if (!after) after = [](DeadlineOutcome) {};
  auto w = hand_over(std::move(work), deadline, doing, nullptr, std::move(after));
  if (!w) return std::move(w).error();
  return {};
}

std::optional<DeadlineMiss> DeadlineLane::wait_for(detail::Waiter& w, std::chrono::milliseconds deadline,
                                                   std::string_view doing, Clock& clock) {
  const auto until = clock.mono_now() + deadline;
  {
    auto& p = pool();
    std::unique_lock lock(p.mu);
    for (;;) {
      if (w.finished) break;
      const auto now = clock.mono_now();
      if (now >= until) break;
      p.changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kClockLook));
    }
  }
  return settle(w, deadline, doing);
}

std::optional<DeadlineMiss> DeadlineLane::settle(detail::Waiter& w, std::chrono::milliseconds deadline,
                                                 std::string_view doing) {
  std::lock_guard lock(pool().mu);
  if (w.finished) {
    if (w.dropped)
      return DeadlineMiss{DeadlineMiss::Why::replaced,
                          Error("could not " + std::string(doing) + ": a newer call took its place")};
    return std::nullopt;
  }
  // Given up: a call still waiting for a thread never runs; one under way is left behind.
  if (s_->waiting.get() == &w) {
    s_->waiting.reset();
    w.finished = w.dropped = true;
  }
  w.abandoned = true;
  pool().changed.notify_all();
  return DeadlineMiss{DeadlineMiss::Why::late, missed_deadline(doing, deadline)};
}

DeadlineMiss DeadlineLane::threw(std::string_view doing) {
  return DeadlineMiss{DeadlineMiss::Why::threw, Error("could not " + std::string(doing) + ": the call failed")};
}

bool DeadlineLane::wait_idle(std::chrono::milliseconds deadline, Clock& clock) {
  const auto until = clock.mono_now() + deadline;
  auto& p = pool();
  std::unique_lock lock(p.mu);
  for (;;) {
    if (s_->running.empty() && !s_->waiting && s_->telling == 0) return true;
    const auto now = clock.mono_now();
    if (now >= until) return false;
    p.changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kClockLook));
  }
}

namespace {

DeadlineLane& sequence_lane() {
  static auto* const lane = new DeadlineLane({"deadline-call", kMaxDeadlineThreads, false});
  return *lane;
}

}  // namespace

DeadlineSequence::DeadlineSequence(Clock& clock) : lane_(sequence_lane()), clock_(clock) {}
DeadlineSequence::DeadlineSequence(DeadlineLane& lane, Clock& clock) : lane_(lane), clock_(clock) {}

}  // namespace kv::async
