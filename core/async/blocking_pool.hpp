// A small pool of named OS threads for blocking jobs that async code must not run on its
// own thread (sending magic packets with sleeps in between, collecting facts from slow
// calls).
//
//   BlockingPool pool("kl-blocking");
//   BlockingJob<Facts> job = pool.spawn([] { return collect_facts(); });
//   Result<Facts> facts = co_await job.result();   // or job.wait() on an OS thread
//
// A job that throws gives the error "task failed" (with the exception's text as its
// cause). Dropping the BlockingJob handle does not stop the job.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/async/park.hpp"
#include "platform/base/error.hpp"

namespace kv::async {

namespace detail {

// The error a job that threw ends with: "task failed", caused by the exception's text.
Error task_failed(const std::exception_ptr& e);

template <class T>
struct JobState {
  Event done;
  std::optional<Result<T>> result;  // written once, before done is set
};

}  // namespace detail

template <class T>
class BlockingJob {
 public:
  // Waits for the job's end without blocking the thread. Cancellable (throws
  // operation_aborted); the job itself runs on. Call once: it moves the result out.
  boost::asio::awaitable<Result<T>> result() {
    std::shared_ptr<detail::JobState<T>> s = s_;
    co_await s->done.wait();
    co_return std::move(*s->result);
  }
  // Blocks until the job's end. OS threads only. Call once: it moves the result out.
  Result<T> wait() {
    s_->done.wait_blocking();
    return std::move(*s_->result);
  }
  bool finished() const { return s_->done.is_set(); }

 private:
  friend class BlockingPool;
  explicit BlockingJob(std::shared_ptr<detail::JobState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::JobState<T>> s_;
};

class BlockingPool {
 public:
  // Threads are started as jobs need them, up to `max_threads`, and all carry `thread_name`.
  explicit BlockingPool(std::string thread_name, std::size_t max_threads = 4);
  // Runs every job already queued to its end, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  BlockingJob<std::invoke_result_t<F&>> spawn(F job) {
    using T = std::invoke_result_t<F&>;
    auto s = std::make_shared<detail::JobState<T>>();
    submit([s, job = std::move(job)]() mutable {
      try {
        if constexpr (std::is_void_v<T>) {
          job();
          s->result.emplace();
        } else {
          s->result.emplace(job());
        }
      } catch (...) {
        s->result.emplace(detail::task_failed(std::current_exception()));
      }
      s->done.set();
    });
    return BlockingJob<T>(std::move(s));
  }

 private:
  void submit(std::function<void()> job);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::async
