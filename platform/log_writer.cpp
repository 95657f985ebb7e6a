#include "platform/log_writer.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/thread.hpp"

namespace kv::log {

struct NonBlockingFileSink::Impl {
  win::File file;
  size_t capacity;
  LogFileRoll roll;
  uint64_t size = 0;  // bytes in the file (the writer thread's)
  std::atomic<uint64_t> rolls{0};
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
      const uint64_t lost = write_batch(batch);
      lock.lock();
      dropped += lost;
      busy = false;
      if (queue.empty()) drained.notify_all();
    }
    drained.notify_all();
  }

  void append(std::string& text) {
    if (text.empty()) return;
    // A failing disk loses these lines; logging goes on.
    if (file.is_open() && file.write_all(text).ok()) size += text.size();
    text.clear();
  }

  // Has the file rolled, open as it is; false when the file to write on is not an empty one.
  bool roll_now() {
    bool rolled = false;
    file = roll.roll(std::move(file), &rolled);
    size = file.is_open() ? file.size().value_or(0) : 0;
    if (rolled) ++rolls;
    return rolled;
  }

  // Writes the lines, each whole into one file, rolling the file before a line that would
  // take it past the cap. The lines that had to be dropped are counted.
  uint64_t write_batch(std::deque<std::string>& batch) {
    const uint64_t cap = roll.cap;
    std::string joined;
    bool failed = false;  // one failed roll per batch: the next batch tries again
    uint64_t lost = 0;
    for (auto& l : batch) {
      if (cap != 0) {
        const uint64_t held = size + joined.size();
        const bool over = !file.is_open() || (held > 0 && held + l.size() > cap);
        if (over && !failed) {
          append(joined);
          failed = !roll_now();
        }
        const uint64_t now_held = size + joined.size();
        if (!file.is_open() || (now_held > 0 && now_held + l.size() > 2 * cap)) {
          ++lost;
          continue;
        }
      }
      joined += l;
    }
    append(joined);
    return lost;
  }
};

NonBlockingFileSink::NonBlockingFileSink(win::File file, size_t capacity, LogFileRoll roll)
    : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  impl_->capacity = capacity;
  impl_->roll = std::move(roll);
  if (impl_->roll.cap != 0 && !impl_->roll.roll) impl_->roll.cap = 0;  // nothing to roll with
  impl_->size = impl_->file.is_open() ? impl_->file.size().value_or(0) : 0;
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

uint64_t NonBlockingFileSink::rolls() const { return impl_->rolls.load(); }

void NonBlockingFileSink::pause_for_tests(bool paused) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->paused = paused;
  }
  impl_->cv.notify_all();
}

}  // namespace kv::log
