#include "host-service/deadline_worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/thread.hpp"

namespace kv::service {

namespace {

// How long the caller waits on real time before it looks at its clock again: an injected
// clock moves without waking it.
constexpr std::chrono::milliseconds kDeadlineClockLook{20};

}  // namespace

// What the worker's thread and its owner share; the thread keeps it for as long as it runs.
struct DeadlineWorker::Shared {
  std::mutex mu;
  std::condition_variable changed;
  std::function<void()> call;  // handed over, not yet taken
  bool busy = false;           // a call is handed over or running
  bool done = false;           // the owner is gone: the thread ends once it is idle
};

std::string deadline_text(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000) + " s";
  return std::to_string(deadline.count()) + " ms";
}

DeadlineWorker::DeadlineWorker(Clock& clock) : clock_(clock), shared_(std::make_shared<Shared>()) {}

DeadlineWorker::~DeadlineWorker() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->done = true;
    shared_->changed.notify_all();
  }
  if (!thread_.joinable()) return;
  // An idle thread ends at once, and what it kept of its own (a library's per-thread state)
  // goes with it; one left to a call that did not end is not waited for.
  if (gave_up_)
    thread_.detach();
  else
    thread_.join();
}

Status DeadlineWorker::run(std::function<void()> call, std::chrono::milliseconds deadline, const std::string& doing) {
  if (gave_up_) return Error("could not " + late_ + " earlier, so nothing more was tried: could not " + doing);
  if (!started_) {
    auto thread = try_spawn_named_thread("deadline-call", [shared = shared_] {
      std::unique_lock lock(shared->mu);
      for (;;) {
        shared->changed.wait(lock, [&] { return shared->call || shared->done; });
        if (!shared->call) return;
        auto next = std::move(shared->call);
        shared->call = nullptr;
        lock.unlock();
        next();
        next = nullptr;  // what it captured goes before the owner is told
        lock.lock();
        shared->busy = false;
        shared->changed.notify_all();
      }
    });
    if (!thread) return std::move(thread).error().context("could not " + doing);
    thread_ = std::move(*thread);
    started_ = true;
  }
  const auto until = clock_.mono_now() + deadline;
  std::unique_lock lock(shared_->mu);
  shared_->call = std::move(call);
  shared_->busy = true;
  shared_->changed.notify_all();
  for (;;) {
    if (!shared_->busy) return ok();
    const auto now = clock_.mono_now();
    if (now >= until) break;
    shared_->changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kDeadlineClockLook));
  }
  // A call its thread has not taken yet never runs.
  if (shared_->call) {
    shared_->call = nullptr;
    shared_->busy = false;
  }
  gave_up_ = true;
  late_ = doing;
  return Error("could not " + doing + " within " + deadline_text(deadline));
}

}  // namespace kv::service
