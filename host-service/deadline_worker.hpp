// Calls that another account can keep waiting, run so that the caller waits for each at
// most a deadline: an open, read, listing or write of a file in her folder, which she can
// keep from answering by holding it (an oplock she never breaks). The calls run one at a
// time on the worker's own thread. One that does not end in time is left to that thread,
// which takes no further call; the caller gives up and never learns what it did. So a call
// must own what it touches (captured by value or shared), and anything it may still write
// after the caller gave up must be a step that the caller's own later work never relies on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace kv::service {

// How long one read, listing or open of a file in another account's folder may take.
inline constexpr std::chrono::milliseconds kUserFileDeadline{5000};

// "5 s", or "250 ms" for a deadline that is not whole seconds.
std::string deadline_text(std::chrono::milliseconds deadline);

class DeadlineWorker {
 public:
  // The deadlines run on `clock`: the wait looks at it at least every 20 ms of real time.
  explicit DeadlineWorker(Clock& clock = process_clock());
  // Waits for the thread when it is idle; one left to a call that did not end goes on alone.
  ~DeadlineWorker();
  DeadlineWorker(const DeadlineWorker&) = delete;
  DeadlineWorker& operator=(const DeadlineWorker&) = delete;

  // Runs `call` on the worker's thread and waits for it at most `deadline`. Fails when the
  // thread cannot be started, and when the call did not end in time, with "could not
  // <doing> within <deadline>" (and so at once for every later call).
  template <class T>
  Result<T> call(std::function<Result<T>()> call, std::chrono::milliseconds deadline, const std::string& doing) {
    auto out = std::make_shared<std::optional<Result<T>>>();
    if (auto st = run([out, call = std::move(call)] { out->emplace(call()); }, deadline, doing); !st)
      return std::move(st).error();
    return std::move(**out);
  }

  // Whether a call did not end in time.
  bool gave_up() const { return gave_up_; }

 private:
  struct Shared;
  Status run(std::function<void()> call, std::chrono::milliseconds deadline, const std::string& doing);

  Clock& clock_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool started_ = false;
  bool gave_up_ = false;
  std::string late_;  // what the call that did not end was doing
};

}  // namespace kv::service
