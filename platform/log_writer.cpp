#include "platform/log_writer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/base/clock.hpp"
#include "platform/base/thread.hpp"
#include "platform/win/file_target.hpp"

namespace kv::log {

namespace {

// How often the wait on a roll looks at its clock.
constexpr std::chrono::milliseconds kRollClockLook{20};

// One roll, run on a thread of its own: what it hands back, once it ended.
struct RollRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool rolled = false;
  win::File result;
};

}  // namespace

struct NonBlockingFileSink::Impl {
  win::File file;
  size_t capacity;
  LogFileRoll roll;
  // The roll function, shared with the roll thread (it keeps its own state between rolls).
  std::shared_ptr<std::function<win::File(win::File, bool*)>> roll_fn;
  std::shared_ptr<RollRun> overran;  // a roll past its deadline, still running (the writer's)
  bool exited = false;               // the writer thread left its loop
  uint64_t batches_done = 0;         // how far it got: a writer that moves is waited for
  // The writer waits on a roll (bounded by the roll's deadline), and how many such waits
  // ended: a writer in that wait is not held, and one that left it has moved.
  std::atomic<bool> waiting_on_roll{false};
  std::atomic<uint64_t> roll_waits_ended{0};
  std::string log_path;              // the file it was given, for messages
  std::condition_variable exited_cv;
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
      ++batches_done;
      busy = false;
      if (queue.empty()) drained.notify_all();
    }
    exited = true;
    drained.notify_all();
    exited_cv.notify_all();
  }

  void append(std::string& text) {
    if (text.empty()) return;
    // A failing disk loses these lines; logging goes on.
    if (file.is_open() && file.write_all(text).ok()) size += text.size();
    text.clear();
  }

  // Takes the file of a roll that ran past its deadline, once it ended; true when it did.
  bool take_overran_roll() {
    if (!overran) return false;
    std::unique_lock lock(overran->mu);
    if (!overran->done) return false;
    return adopt(*overran, lock);
  }

  bool adopt(RollRun& run, std::unique_lock<std::mutex>& lock) {
    const bool rolled = run.rolled;
    if (run.result.is_open()) file = std::move(run.result);
    lock.unlock();
    overran.reset();
    size = file.is_open() ? file.size().value_or(0) : 0;
    if (rolled) ++rolls;
    return rolled;
  }

  // Has the file rolled, open as it is; false when the file to write on is not an empty one.
  // The roll runs on its thread; past its deadline the writer goes on in the current file.
  bool roll_now() {
    if (overran) return take_overran_roll();
    // A handle of the writer's own on the file, for the lines that come while a roll that
    // overran its deadline holds the other.
    auto spare = file.is_open() ? win::create_file(win::FileInternals::path(file), win::GENERIC_READ | win::FILE_APPEND_DATA,
                                                   win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                                   win::OPEN_EXISTING)
                                : Result<win::File>(Error("no file"));
    auto run = std::make_shared<RollRun>();
    auto current = std::make_shared<win::File>(std::move(file));
    auto started = try_spawn_named_thread(
        "kelvara-log-roll", [run, fn = roll_fn, current] {
          bool rolled = false;
          win::File next = (*fn)(std::move(*current), &rolled);
          std::lock_guard lock(run->mu);
          run->result = std::move(next);
          run->rolled = rolled;
          run->done = true;
          run->cv.notify_all();
        });
    if (!started) {
      // No thread for it: the roll runs here.
      bool rolled = false;
      file = (*roll_fn)(std::move(*current), &rolled);
      size = file.is_open() ? file.size().value_or(0) : 0;
      if (rolled) ++rolls;
      return rolled;
    }
    started->detach();
    std::unique_lock lock(run->mu);
    waiting_on_roll = true;
    // On the process clock, looked at at least every 20 ms of real time: an injected clock
    // moves without waking this wait.
    Clock& clock = process_clock();
    const auto until = clock.mono_now() + roll.deadline;
    bool ended = run->done;
    for (auto now = clock.mono_now(); !ended && now < until; now = clock.mono_now())
      ended = run->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kRollClockLook),
                               [&] { return run->done; });
    ++roll_waits_ended;
    waiting_on_roll = false;
    if (ended) return adopt(*run, lock);
    lock.unlock();
    overran = std::move(run);
    if (spare) file = std::move(spare).value();
    size = file.is_open() ? file.size().value_or(0) : 0;
    return false;
  }

  // Writes the lines, each whole into one file, rolling the file before a line that would
  // take it past the cap. The lines that had to be dropped are counted.
  uint64_t write_batch(std::deque<std::string>& batch) {
    const uint64_t cap = roll.cap;
    (void)take_overran_roll();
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
        // While a roll runs past its deadline, nothing is dropped for the cap.
        if (!file.is_open() || (!overran && now_held > 0 && now_held + l.size() > 2 * cap)) {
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
    : impl_(std::make_shared<Impl>()) {
  impl_->log_path = win::FileInternals::path(file);
  impl_->file = std::move(file);
  impl_->capacity = capacity;
  impl_->roll = std::move(roll);
  if (impl_->roll.cap != 0 && !impl_->roll.roll) impl_->roll.cap = 0;  // nothing to roll with
  impl_->roll_fn = std::make_shared<std::function<win::File(win::File, bool*)>>(std::move(impl_->roll.roll));
  impl_->size = impl_->file.is_open() ? impl_->file.size().value_or(0) : 0;
  impl_->thread = spawn_named_thread("kelvara-log-writer", [impl = impl_] { impl->run(); });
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

void NonBlockingFileSink::shutdown(std::chrono::milliseconds deadline) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopping = true;
    impl_->paused = false;
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
  {
    std::unique_lock lock(impl_->mu);
    // A writer that still gets through batches is waited for, and so is one waiting on a
    // roll (that wait has its own deadline); one that gets through none for the whole
    // deadline otherwise is held.
    const auto progress = [&] { return impl_->batches_done + impl_->roll_waits_ended.load(); };
    bool held = false;
    for (uint64_t seen = progress();;) {
      if (impl_->exited_cv.wait_for(lock, deadline, [&] { return impl_->exited; })) break;
      if (progress() == seen && !impl_->waiting_on_roll) {
        held = true;
        break;
      }
      seen = progress();
    }
    if (held) {
      // Held (a write waits on another account's oplock on the file): left behind with
      // what it holds; the process may end without it.
      const size_t queued = impl_->queue.size();
      const bool busy = impl_->busy;
      lock.unlock();
      std::fprintf(stderr,
                   "kelvara log writer: gave up waiting after it wrote nothing for %lld ms; %s%zu queued line(s) were not written "
                   "to %s (another process may hold the file)\n",
                   static_cast<long long>(deadline.count()), busy ? "the lines it was writing and " : "", queued,
                   impl_->log_path.empty() ? "the log" : impl_->log_path.c_str());
      if (impl_->thread.joinable()) impl_->thread.detach();
      return;
    }
  }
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
