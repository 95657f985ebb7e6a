/*
 * Keeps a process clock as real time plus a nanosecond offset in a small file that processes map
 * shared, so one process can move the clock of another. The file has to be created first, because
 * both advancing and opening go through a mapping step that refuses a missing or wrongly sized
 * file. The clock object reads the offset anew at each look, so a move takes effect without any
 * message. A static initialiser installs the clock the environment names. Beside this, a log under
 * the machine root takes one line per held call, and counting its newlines tells how many there
 * were.
 */
#include "platform/sim/winsim_clock.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/base/clock.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

constexpr size_t kClockBytes = sizeof(int64_t);
// How often a sleeper looks at its clock, which may be moved without waking it.
constexpr std::chrono::milliseconds kClockLook{20};

// Takes the error number as an argument because callers close the descriptor before reporting, and
// close may change errno.
Error clock_error(const fs::path& file, std::string_view doing, int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")")
      .context(std::string(doing) + " the process clock " + file.string());
}

// The offset of the clock in `file`, mapped shared; never unmapped (the clock of a process
// lives as long as it does, and a test's mapping only as long as one call).
Result<int64_t*> map_clock(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return clock_error(file, "open", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return clock_error(file, "look at", err);
  }
  // The size must be checked before mapping: an empty file can be mapped, but touching its page
  // would raise SIGBUS.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kClockBytes)) {
    ::close(fd);
    return Error("it is no clock: not a regular file of " + std::to_string(kClockBytes) + " bytes")
        .context("use the process clock " + file.string());
  }
  // MAP_SHARED is what makes a change by one process visible to the others. The mapping stays
  // valid after the descriptor is closed.
  void* at = ::mmap(nullptr, kClockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int err = errno;
  ::close(fd);
  if (at == MAP_FAILED) return clock_error(file, "map", err);
  return static_cast<int64_t*>(at);
}

// Another process may change the value at any time, so it is read atomically; the start of a
// mapping is page aligned, which satisfies atomic_ref.
int64_t load(int64_t* offset) { return std::atomic_ref<int64_t>(*offset).load(std::memory_order_acquire); }

// Real time plus the shared offset.
class OffsetFileClock final : public Clock {
 public:
  explicit OffsetFileClock(int64_t* offset) : offset_(offset) {}
  // Wall and monotonic time add the same offset, so moving the clock moves both by the same
  // amount.
  WallTime wall_now() override {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(load(offset_)));
  }
  MonoTime mono_now() override {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(load(offset_)));
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    // The deadline is measured on this clock, not in real time. In a sleep of 100 ms, an advance
    // of 100 ms during the first 20 ms slice ends the loop when that slice is over. A zero or
    // negative duration does not sleep at all.
    const auto until = mono_now() + d;
    for (auto now = mono_now(); now < until; now = mono_now())
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kClockLook));
  }

 private:
  int64_t* offset_;
};

}  // namespace

Status create_process_clock(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return clock_error(file, "create", errno);
  const int64_t zero = 0;
  const ssize_t n = ::write(fd, &zero, sizeof zero);
  const int err = errno;
  ::close(fd);
  // A short write sets no errno, so EIO stands in for it.
  if (n != static_cast<ssize_t>(sizeof zero)) return clock_error(file, "write", n < 0 ? err : EIO);
  return ok();
}

Status advance_process_clock(const fs::path& file, std::chrono::nanoseconds by) {
  KV_TRY_ASSIGN(int64_t* offset, map_clock(file));
  // An atomic add, so that moves made at the same time by several processes all count: 5 s and 10
  // s leave the offset 15 s further on.
  std::atomic_ref<int64_t>(*offset).fetch_add(by.count(), std::memory_order_acq_rel);
  ::munmap(offset, kClockBytes);
  return ok();
}

Result<std::unique_ptr<Clock>> open_process_clock(const fs::path& file) {
  KV_TRY_ASSIGN(int64_t* offset, map_clock(file));
  return std::unique_ptr<Clock>(std::make_unique<OffsetFileClock>(offset));
}

// An unset or empty variable returns false silently; a file that cannot be used returns false with
// a message.
bool install_process_clock_from_environment() {
  const char* file = std::getenv(kProcessClockVariable);
  if (!file || !*file) return false;
  auto clock = open_process_clock(file);
  if (!clock) {
    std::fprintf(stderr, "winsim: keeping the system clock: %s\n", clock.error().one_line().c_str());
    return false;
  }
  // Never destroyed: threads that are never joined may read the clock while the process ends.
  static Clock* const installed = clock->release();
  // The static is set on the first successful call only. A later call installs that same clock
  // again, and the one it has just opened is destroyed.
  set_process_clock(installed);
  return true;
}

namespace {
// Initialising this constant is what runs the installation before main; its value is not read.
[[maybe_unused]] const bool process_clock_installed = install_process_clock_from_environment();
}  // namespace

fs::path held_calls_file() { return root() / "held-calls.log"; }

// Newlines in the text become spaces so that one note stays one line, which held_calls_noted
// relies on when it counts.
void note_held_call(std::string_view what) {
  std::string line = std::to_string(::getpid()) + " " + std::string(what);
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += '\n';
  // One write of a short line with O_APPEND: lines of several processes never interleave.
  const int fd = ::open(held_calls_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Failing to note is ignored: the call being noted goes on regardless.
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// A log that cannot be opened counts as 0, which covers a machine where nothing was noted yet.
size_t held_calls_noted() {
  const int fd = ::open(held_calls_file().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t lines = 0;
  char buf[4096];
  // Counting newlines rather than splitting lines means a line that crosses two reads is still
  // counted once.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
  ::close(fd);
  return lines;
}

}  // namespace kv::winsim
