/*
 * Jobs start in the order submitted, on threads started on demand and kept until the pool is
 * destroyed. One mutex guards the queue, the idle count and the stop flag, and is released while a
 * job runs.
 */
#include "core/async/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/thread.hpp"

namespace kv::async {

namespace detail {

Error task_failed(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Error(x.what()).context("task failed");
  } catch (...) {
    return Error("task failed");
  }
}

}  // namespace detail

struct BlockingPool::Impl {
  std::string name;
  std::size_t max_threads;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  bool stopping = false;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (queue.empty()) return;  // stopping, and nothing left to run
      std::function<void()> job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job();
      // Destroys the captures before the lock is retaken, since a destructor among them that calls
      // submit would deadlock.
      job = nullptr;
      lock.lock();
    }
  }
};

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(thread_name);
  // With 0, submit would start no thread and jobs would stay queued forever.
  impl_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->threads) t.join();
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(job));
  // A notified worker counts as idle until it retakes the lock, so idle is compared with the
  // backlog: one idle worker and two queued jobs give 1 < 2, and a second thread starts.
  if (impl_->idle < impl_->queue.size() && impl_->threads.size() < impl_->max_threads) {
    impl_->threads.push_back(spawn_named_thread(impl_->name, [impl = impl_.get()] { impl->run(); }));
  }
  impl_->cv.notify_one();
}

}  // namespace kv::async
