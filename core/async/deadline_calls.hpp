// Calls that another account can keep waiting (an open, rename, delete or read of a file she
// can open, which she holds with an oplock she never lets go of), run so that nobody who
// depends on the caller waits for one longer than its deadline.
//
// The process has one set of threads for them, kMaxDeadlineThreads at most, shared by
// lanes: each use is a lane with its own bound of threads (a reader of users' files, the
// status document's writer, the capture worker's log, ...). The rules are the same in
// every lane:
//  - A call runs on a thread of its own, one kept idle after an earlier call or a new one;
//    it never queues behind a busy thread (but see "newest replaces" below).
//  - A call that does not end within its deadline is left behind: it goes on on its thread,
//    its result is dropped, and its thread counts against its lane's bound and the
//    process's until it returns. Nothing the caller does later may rely on what it does.
//  - When a lane's bound (or the process's) is reached, a new call fails at once with the
//    deadline text, "could not <doing> within <deadline>", never waiting for a thread.
//  - A lane where "the newest replaces the waiting one" keeps, instead, one place for a
//    call that waits for its busy thread (held or not): a newer call takes the place and
//    the one waiting there is dropped, never run. A waiting call whose own deadline passes
//    before a thread is free is dropped too. Such a lane costs its threads and one waiting
//    call however many come.
//  - A call that has returned by the moment its caller looks at the deadline is in time,
//    even at the very deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/sync.hpp"
#include "core/async/time.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::async {

// The most threads the process has at once for calls others can hold, whatever the lane.
inline constexpr size_t kMaxDeadlineThreads = 16;

// How long one open, read, listing, rename or delete of a file another account can open
// may take.
inline constexpr std::chrono::milliseconds kUserFileDeadline{5000};

// "5 s", or "250 ms" for a deadline that is not whole seconds.
std::string deadline_text(std::chrono::milliseconds deadline);
// "could not <doing> within <deadline>"
Error missed_deadline(std::string_view doing, std::chrono::milliseconds deadline);

// Why a call gave no result.
struct DeadlineMiss {
  enum class Why {
    late,       // it did not end within its deadline (it may still run)
    full,       // not started: its lane's threads (or the process's) are all held
    no_thread,  // not started: no thread could be made
    replaced,   // not started: a newer call took its waiting place
    threw,      // it ended by throwing, without a result
  };
  Why why = Why::late;
  Error error;
};

// How a posted call ended, told to its `after`.
enum class DeadlineOutcome {
  in_time,  // it ran and returned within its deadline
  late,     // it ran and returned past it
  not_run,  // it waited and was dropped (replaced, or its deadline passed first)
};

namespace detail {
struct LaneState;
struct Waiter;
}  // namespace detail

class DeadlineLane {
 public:
  struct Options {
    std::string name;  // its threads are named so while they run its calls
    size_t threads = 1;
    bool newest_replaces_waiting = false;
  };
  explicit DeadlineLane(Options options);
  // A lane may go while calls of it are left behind: they end on their own.
  ~DeadlineLane();
  DeadlineLane(const DeadlineLane&) = delete;
  DeadlineLane& operator=(const DeadlineLane&) = delete;

  // Runs `work` and waits for it on the calling thread at most `deadline` on `clock` (which
  // it looks at at least every 20 ms of real time).
  template <class T>
  Result<T, DeadlineMiss> call(std::function<T()> work, std::chrono::milliseconds deadline, std::string_view doing,
                               Clock& clock = process_clock()) {
    auto out = std::make_shared<std::optional<T>>();
    auto waiter = hand_over([out, work = std::move(work)] { out->emplace(work()); }, deadline, doing, nullptr);
    if (!waiter) return std::move(waiter).error();
    if (auto missed = wait_for(**waiter, deadline, doing, clock)) return std::move(*missed);
    if (!*out) return threw(doing);
    return std::move(**out);
  }

  // The same for a coroutine: it waits without holding its thread (a run loop goes on).
  template <class T>
  boost::asio::awaitable<Result<T, DeadlineMiss>> co_call(std::function<T()> work, std::chrono::milliseconds deadline,
                                                         std::string doing, Clock& clock = process_clock()) {
    auto out = std::make_shared<std::optional<T>>();
    Notify ended;
    auto waiter = hand_over([out, work = std::move(work)] { out->emplace(work()); }, deadline, doing, &ended);
    if (!waiter) co_return std::move(waiter).error();
    const auto until = clock.mono_now() + deadline;
    (void)co_await with_deadline(until, ended.wait(), clock);
    if (auto missed = settle(**waiter, deadline, doing)) co_return std::move(*missed);
    if (!*out) co_return threw(doing);
    co_return std::move(**out);
  }

  // Runs `work` without anyone waiting for it; returns at once, or fails at once as above.
  // `after`, when given, is told on the call's thread how it ended (in time or late on the
  // process clock), before its thread counts as free again (so wait_idle finds it told), or
  // that it was not run.
  Result<void, DeadlineMiss> post(std::function<void()> work, std::chrono::milliseconds deadline,
                                  std::string_view doing, std::function<void(DeadlineOutcome)> after = {});

  // Waits until the lane has no call under way or waiting, at most `deadline` on `clock`;
  // true when it has none.
  bool wait_idle(std::chrono::milliseconds deadline, Clock& clock = process_clock());

 private:
  Result<std::shared_ptr<detail::Waiter>, DeadlineMiss> hand_over(std::function<void()> work,
                                                                  std::chrono::milliseconds deadline,
                                                                  std::string_view doing, Notify* ended,
                                                                  std::function<void(DeadlineOutcome)> after = {});
  std::optional<DeadlineMiss> wait_for(detail::Waiter& w, std::chrono::milliseconds deadline, std::string_view doing,
                                       Clock& clock);
  // After the wait: none when the call ended, else it is left behind.
  std::optional<DeadlineMiss> settle(detail::Waiter& w, std::chrono::milliseconds deadline, std::string_view doing);
  static DeadlineMiss threw(std::string_view doing);

  std::shared_ptr<detail::LaneState> s_;
};

// Calls that must run one after another, each on `lane` within its deadline: once one is
// left behind, no later one runs (it might rely on what the left one has not done yet), and
// each fails at once with "could not <doing the left one> earlier, so nothing more was
// tried: could not <doing>".
class DeadlineSequence {
 public:
  explicit DeadlineSequence(Clock& clock = process_clock());
  DeadlineSequence(DeadlineLane& lane, Clock& clock);

  template <class T>
  Result<T> call(std::function<Result<T>()> work, std::chrono::milliseconds deadline, const std::string& doing) {
    if (late_) return Error("could not " + *late_ + " earlier, so nothing more was tried: could not " + doing);
    auto got = lane_.call<Result<T>>(std::move(work), deadline, doing, clock_);
    if (got) return std::move(got).value();
    if (got.error().why == DeadlineMiss::Why::late) late_ = doing;
    return std::move(got.error().error);
  }

  // Whether a call was left behind.
  bool gave_up() const { return late_.has_value(); }

 private:
  DeadlineLane& lane_;
  Clock& clock_;
  std::optional<std::string> late_;
};

}  // namespace kv::async
