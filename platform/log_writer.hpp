// The non-blocking file writer behind a file log: callers format their line and hand it
// to a bounded queue; one background thread appends queued lines to the file. A full
// queue drops the new line, so no caller ever waits on the disk.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/log.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::log {

inline constexpr size_t kWriterQueueLines = 128'000;

class NonBlockingFileSink : public Sink {
 public:
  explicit NonBlockingFileSink(win::File file, size_t capacity = kWriterQueueLines);
  ~NonBlockingFileSink() override;

  void write(const Record& record) override;
  // Writes every queued line to the file, then stops the writer thread. Lines that come
  // later are discarded. Idempotent.
  void shutdown();
  // Waits until the queue is empty (the lines reached the file).
  void flush() override;
  uint64_t dropped() const;
  // Tests only: holds the writer thread so the queue can be filled.
  void pause_for_tests(bool paused);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::log
