#include "platform/log_writer.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/thread.hpp"

namespace kv::log {

struct NonBlockingFileSink::Impl {
  win::File file;
  size_t capacity;
  std::mutex mu;
  std::condition_variable cv;       // wakes the writer
  std::condition_variable drained;  // wakes flush()
  std::deque<std::string> queue;
  bool stopping = false;
  bool stopped = false;
  bool paused = false;
  bool busy = false;
  uint64_t dropped = 0;
  std::thread thread;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || (!paused && !queue.empty()); });
      if (queue.empty() || (paused && !stopping)) {
        if (stopping) break;
        continue;
      }
      std::deque<std::string> batch;
      batch.swap(queue);
      busy = true;
      lock.unlock();
      std::string joined;
      for (auto& l : batch) joined += l;
      (void)file.write_all(joined);  // a failing disk loses these lines; logging goes on
      lock.lock();
      busy = false;
      if (queue.empty()) drained.notify_all();
    }
    drained.notify_all();
  }
};

NonBlockingFileSink::NonBlockingFileSink(win::File file, size_t capacity) : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  impl_->capacity = capacity;
  impl_->thread = spawn_named_thread("kelvara-log-writer", [impl = impl_.get()] { impl->run(); });
}

NonBlockingFileSink::~NonBlockingFileSink() { shutdown(); }

void NonBlockingFileSink::write(const Record& record) {
  std::string line = format_line(record, false);
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping) return;
  if (impl_->queue.size() >= impl_->capacity) {
    ++impl_->dropped;
    return;
  }
  impl_->queue.push_back(std::move(line));
  impl_->cv.notify_one();
}

void NonBlockingFileSink::shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopping = true;
    impl_->paused = false;
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->file.close();
}

void NonBlockingFileSink::flush() {
  std::unique_lock lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->drained.wait(lock, [&] { return (impl_->queue.empty() && !impl_->busy) || impl_->paused; });
}

uint64_t NonBlockingFileSink::dropped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dropped;
}

void NonBlockingFileSink::pause_for_tests(bool paused) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->paused = paused;
  }
  impl_->cv.notify_all();
}

}  // namespace kv::log
