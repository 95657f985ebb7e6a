// The non-blocking file writer behind a file log: callers format their line and hand it
// to a bounded queue; one background thread appends queued lines to the file. A full
// queue drops the new line, so no caller ever waits on the disk.
//
// With a size cap, the writer keeps the file under it while running: before a line that
// would take the file past the cap it has the file rolled (its lines moved among the
// backups, the writing going on in an empty file), so every line lands whole in one file
// and none is lost at the roll. The file stays open through the roll: whoever opened it
// after the writer had to share its reading and writing, so nobody can keep it from being
// emptied. When the roll fails the lines go on into the old file up to twice the cap, then
// are dropped (and counted) until a roll succeeds; a roll is tried again at each later
// batch.
//
// A roll moves and opens files that other accounts may hold (an oplock on a backup keeps a
// rename waiting for as long as its holder likes): it runs on a thread of its own, and the
// writer waits for it at most the roll's deadline. Past it, the writer goes on writing
// into the current file through a handle of its own, beyond the cap, dropping nothing;
// the roll keeps its thread until it ends, and its file is taken then. No other roll
// starts meanwhile. Shutting down waits for the writer while it gets on with its lines or
// waits on a roll (that wait is bounded by the roll's deadline); one that writes nothing
// for kWriterShutdownDeadline otherwise (a write that waits on another account's oplock on
// the file) is left behind, and what it had not written is said on standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/log.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::log {

inline constexpr size_t kWriterQueueLines = 128'000;
inline constexpr std::chrono::milliseconds kWriterShutdownDeadline{5000};
inline constexpr std::chrono::milliseconds kRollDeadline{5000};

// How a file log keeps its size: `cap` bytes at most per file (0: no cap), and what rolls
// it. `roll` runs on the writer thread and is handed the file being written, still open;
// it returns the file to write on from then and sets `*rolled` when that file is empty
// (a fresh one, or the same one emptied in place). When the roll fails it hands the file
// back as it was.
struct LogFileRoll {
  uint64_t cap = 0;
  std::function<win::File(win::File current, bool* rolled)> roll;
  // How long the writer waits for one roll, on the process clock, before it writes on without
  // it (above).
  std::chrono::milliseconds deadline = kRollDeadline;
};

class NonBlockingFileSink : public Sink {
 public:
  explicit NonBlockingFileSink(win::File file, size_t capacity = kWriterQueueLines, LogFileRoll roll = {});
  ~NonBlockingFileSink() override;

  void write(const Record& record) override;
  // Writes every queued line to the file, then stops the writer thread; waits for it while
  // it gets through its lines, and leaves it behind once it wrote nothing for `deadline`
  // (saying on standard error how many lines it had not written). Lines that come later
  // are discarded. Idempotent.
  void shutdown(std::chrono::milliseconds deadline = kWriterShutdownDeadline);
  // Waits until the queue is empty (the lines reached the file).
  void flush() override;
  uint64_t dropped() const;
  // Times the file was rolled while running.
  uint64_t rolls() const;
  // Tests only: holds the writer thread so the queue can be filled.
  void pause_for_tests(bool paused);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the writer thread, which may outlive the sink
};

}  // namespace kv::log
