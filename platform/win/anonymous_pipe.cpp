/*
 * Implements pipe handles on top of POSIX pipes. CreatePipe wraps each descriptor in a PipeEnd and
 * registers it in the handle table, where the other functions find it again by handle. Inheritance
 * is just a flag on that object: the descriptors themselves are close-on-exec, and pipe_end_info
 * and inheritable_pipe_ends report the flag together with the descriptor.
 */
#include "platform/win/anonymous_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

constexpr const char* kObject = "anonymous pipe";

// Owns its descriptor and closes it when the last shared owner lets go. The direction is fixed at
// construction; only the inherit flag changes later, and it is atomic so that it can be set and
// read from different threads.
class PipeEnd : public KernelObject {
 public:
  PipeEnd(int fd, bool reader, bool inheritable) : fd_(fd), reader_(reader), inheritable_(inheritable) {}
  ~PipeEnd() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool reader() const { return reader_; }
  bool inheritable() const { return inheritable_; }
  void set_inheritable(bool v) { inheritable_ = v; }

 private:
  int fd_;
  bool reader_;
  std::atomic<bool> inheritable_;
};

bool fail(DWORD code) {
  SetLastError(code);
  return false;
}

}  // namespace

BOOL CreatePipe(HANDLE* read_pipe, HANDLE* write_pipe, SECURITY_ATTRIBUTES* attributes, DWORD size) {
  (void)size;
  if (auto code = winsim::fault("CreatePipe", kObject)) return fail(*code);
  if (!read_pipe || !write_pipe) return fail(487);  // ERROR_INVALID_ADDRESS
  int fds[2];
  // O_CLOEXEC is applied as the pipe is created, leaving no gap in which another thread's fork and
  // exec could leak an end. A stray copy of the write end would keep readers from ever seeing the
  // end of the data.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
  const bool inherit = attributes && attributes->bInheritHandle;
  *read_pipe = insert_handle(std::make_shared<PipeEnd>(fds[0], true, inherit));
  *write_pipe = insert_handle(std::make_shared<PipeEnd>(fds[1], false, inherit));
  return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped) {
  if (auto code = winsim::fault("ReadFile", kObject)) return fail(*code);
  auto p = lookup_handle_as<PipeEnd>(file);
  if (!p) return fail(ERROR_INVALID_HANDLE);
  if (overlapped) return fail(ERROR_NOT_SUPPORTED);
  if (!p->reader()) return fail(ERROR_ACCESS_DENIED);
  if (read) *read = 0;
  // This must come before the loop, where a read result of 0 means that the write end is closed.
  if (to_read == 0) return TRUE;
  for (;;) {
    const ssize_t n = ::read(p->fd(), buffer, to_read);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ERROR_INVALID_HANDLE);
    if (n == 0) return fail(ERROR_BROKEN_PIPE);
    // One successful read is enough, even a short one: asking for 4096 bytes with 10 in the pipe
    // returns 10.
    if (read) *read = static_cast<DWORD>(n);
    return TRUE;
  }
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD to_write, DWORD* written, OVERLAPPED* overlapped) {
  if (auto code = winsim::fault("WriteFile", kObject)) return fail(*code);
  auto p = lookup_handle_as<PipeEnd>(file);
  if (!p) return fail(ERROR_INVALID_HANDLE);
  if (overlapped) return fail(ERROR_NOT_SUPPORTED);
  if (p->reader()) return fail(ERROR_ACCESS_DENIED);
  if (written) *written = 0;
  DWORD done = 0;
  const auto* bytes = static_cast<const char*>(buffer);
  // Unlike ReadFile, this goes on until everything is written. If 100 bytes are asked for and the
  // first write takes 60, the next starts at offset 60 with 40 left.
  while (done < to_write) {
    const ssize_t n = ::write(p->fd(), bytes + done, to_write - done);
    if (n < 0 && errno == EINTR) continue;
    // EPIPE means that no read end is open. It is seen here only if SIGPIPE does not end the
    // process first.
    if (n < 0) return fail(errno == EPIPE ? ERROR_NO_DATA : ERROR_INVALID_HANDLE);
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags) {
  auto p = lookup_handle_as<PipeEnd>(object);
  if (!p) return fail(ERROR_INVALID_HANDLE);
  // The mask selects what changes: with the inherit bit in mask, flags of 0 clear it; without it,
  // the call succeeds and changes nothing.
  if (mask & HANDLE_FLAG_INHERIT) p->set_inheritable((flags & HANDLE_FLAG_INHERIT) != 0);
  return TRUE;
}

std::optional<PipeEndInfo> pipe_end_info(HANDLE handle) {
  auto p = lookup_handle_as<PipeEnd>(handle);
  if (!p) return std::nullopt;
  return PipeEndInfo{p->fd(), p->inheritable(), p};
}

std::vector<PipeEndInfo> inheritable_pipe_ends() {
  std::vector<PipeEndInfo> out;
  for (auto& object : open_handle_objects()) {
    auto p = std::dynamic_pointer_cast<PipeEnd>(object);
    // The cast gives null for other kinds of handle objects, which are skipped.
    if (p && p->inheritable()) out.push_back(PipeEndInfo{p->fd(), true, p});
  }
  return out;
}

}  // namespace kv::win
