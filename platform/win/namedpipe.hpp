// Named pipes of the simulated machine: a pipe \\.\pipe\NAME is a Unix-domain stream
// socket at <root>/pipe/NAME (winsim::host_path), so a Python or Go stand-in can serve a
// pipe by listening there.
//
// Client (CreateFileW on a pipe path): connects without waiting. A missing pipe, or one
// whose server is gone, fails with ERROR_FILE_NOT_FOUND (2); a pipe whose access list
// does not grant the caller's account the access it asks for, or a refused socket, with
// ERROR_ACCESS_DENIED (5); a pipe whose instances are all taken (the socket's backlog is
// full) with ERROR_PIPE_BUSY (231). A handle opened with FILE_FLAG_OVERLAPPED is
// non-blocking and is meant for the async runtime (namedpipe_asio.hpp makes it an Asio
// local stream); other handles block. Fault rules apply to "CreateFileW" with the pipe's
// path as object.
//
// Server (CreateNamedPipeW): binds and listens. The access list (SDDL, as
// ConvertStringSecurityDescriptorToSecurityDescriptorW reads it) is kept with the pipe
// and checked against the client account (winsim::process_user) at every open while its
// server lives (a killed server's list answers for nothing: its pipe is gone). With
// FILE_FLAG_FIRST_PIPE_INSTANCE the creation fails with ERROR_ACCESS_DENIED while a pipe
// of that name exists; without it, with ERROR_PIPE_BUSY (one listener serves every
// instance of a name here). Only an administrator (LocalSystem or a member of
// Administrators) may create a pipe under ProtectedPrefix\Administrators\, so no user
// process can pose as a privileged daemon. Names compare as Windows spells them, except
// that the ProtectedPrefix rule ignores letter case; "." and ".." components are resolved
// first and may not climb out of the pipe namespace.
//
// Windows has no SIGPIPE: a process that opens or creates a pipe ignores the signal, so a
// write to a pipe whose other end is gone fails with ERROR_NO_DATA instead.
//
// A machine root so long that a pipe's socket path does not fit a Unix socket address
// fails with ERROR_FILENAME_EXCED_RANGE (206) on both sides; nothing is truncated.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/security.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_PIPE_BUSY = 231;

// FILE_FLAG_OVERLAPPED: fileapi.hpp.
inline constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
inline constexpr DWORD SECURITY_SQOS_PRESENT = 0x00100000;
inline constexpr DWORD SECURITY_IDENTIFICATION = 0x00010000;

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
inline constexpr DWORD PIPE_TYPE_BYTE = 0x0;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x0;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
inline constexpr DWORD PIPE_WAIT = 0x0;
inline constexpr DWORD PIPE_NOWAIT = 0x1;
inline constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x8;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

// Whether a Windows path names a pipe: \\.\pipe\ followed by a name.
bool is_pipe_path(std::string_view path);

// The Win32 error of a failed client connect(2).
DWORD pipe_connect_error(int errno_value);

// One end of a pipe connection; closes its handle when dropped.
class PipeHandle {
 public:
  PipeHandle() = default;
  PipeHandle(int fd, bool overlapped) : fd_(fd), overlapped_(overlapped) {}
  PipeHandle(PipeHandle&& o) noexcept : fd_(o.fd_), overlapped_(o.overlapped_), client_access_(o.client_access_) {
    o.fd_ = -1;
  }
  PipeHandle& operator=(PipeHandle&& o) noexcept;
  PipeHandle(const PipeHandle&) = delete;
  PipeHandle& operator=(const PipeHandle&) = delete;
  ~PipeHandle() { close(); }

  bool is_open() const { return fd_ >= 0; }
  bool overlapped() const { return overlapped_; }
  int native() const { return fd_; }
  // Gives up ownership of the native handle.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

  // ReadFile and WriteFile on a handle without FILE_FLAG_OVERLAPPED: a read returns 0 at
  // the end of the stream; `write` writes what the pipe takes at once (at least one byte
  // unless it fails), `write_all` everything (ERROR_NO_DATA once the other end has
  // closed). A handle opened for reading only cannot write and one opened for writing
  // only cannot read: both fail with ERROR_ACCESS_DENIED.
  Result<size_t> read(std::span<uint8_t> buffer);
  Result<size_t> write(std::span<const uint8_t> data);
  Status write_all(std::span<const uint8_t> data);
  // The process id of the other end (GetNamedPipeClientProcessId on a server end).
  Result<DWORD> peer_process_id() const;
  // The access a client asked for when it opened the pipe (GENERIC_READ, GENERIC_WRITE);
  // 0 on a server end, which may do both.
  DWORD client_access() const { return client_access_; }
  void set_client_access(DWORD access) { client_access_ = access; }

 private:
  int fd_ = -1;
  bool overlapped_ = false;
  DWORD client_access_ = 0;
};

// GetNamedPipeClientProcessId on the native handle of a server end (one adopted by the async
// runtime, namedpipe_asio.hpp): the process id of the client. Fault rules: the call's name.
Result<DWORD> pipe_client_process_id(int native_handle);
// GetNamedPipeServerProcessId on the native handle of a client end: the process id of the
// process that created the pipe's instance. Fault rules: the call's name.
Result<DWORD> pipe_server_process_id(int native_handle);

// CreateFileW on a pipe path with the desired access (GENERIC_READ, GENERIC_WRITE) and
// the flags and attributes (FILE_FLAG_OVERLAPPED; the security quality-of-service flags
// are accepted and change nothing here).
Result<PipeHandle> open_pipe_client(std::string_view path, DWORD access, DWORD flags_and_attributes);

// One named pipe's server side (CreateNamedPipeW); removes the pipe when dropped.
// The pipe mode and buffer sizes a server instance was created with (CreateNamedPipeW).
struct PipeInstanceOptions {
  DWORD open_mode = 0;
  DWORD pipe_mode = 0;
  DWORD max_instances = 0;
  DWORD out_buffer_size = 0;
  DWORD in_buffer_size = 0;
  DWORD default_timeout_ms = 0;
  bool operator==(const PipeInstanceOptions&) const = default;
};

class PipeServer {
 public:
  PipeServer() = default;
  PipeServer(PipeServer&& o) noexcept;
  PipeServer& operator=(PipeServer&& o) noexcept;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  ~PipeServer() { close(); }

  bool is_open() const { return listener_ >= 0; }
  const std::string& name() const { return name_; }
  const PipeInstanceOptions& options() const { return options_; }
  // The listening handle; non-blocking when the pipe was made with FILE_FLAG_OVERLAPPED.
  int native_listener() const { return listener_; }
  // ConnectNamedPipe: waits for the next client (blocking unless overlapped).
  Result<PipeHandle> accept();
  // SetSecurityInfo on the pipe: the access list (SDDL, empty: none) that every later open
  // is checked against; an open already made keeps its handle. The pipe never reads as
  // listless while the list changes.
  Status set_access_list(std::string_view sddl);
  void close();

 private:
  friend Result<PipeServer> create_named_pipe(std::string_view, DWORD, DWORD, std::string_view);
  friend Result<PipeServer> create_named_pipe(std::string_view, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                              const SECURITY_ATTRIBUTES*);
  int listener_ = -1;
  int state_fd_ = -1;  // locked while the pipe lives; holds its access list
  bool overlapped_ = false;
  std::string name_;
  std::string socket_path_;
  uint64_t socket_inode_ = 0;
  PipeInstanceOptions options_;
};

// CreateNamedPipeW with the open mode (PIPE_ACCESS_*, FILE_FLAG_OVERLAPPED,
// FILE_FLAG_FIRST_PIPE_INSTANCE), the number of instances (1 to 255; while that many
// clients wait to be accepted, the next one finds the pipe busy) and the access list in
// SDDL (empty: the default, which admits every account).
Result<PipeServer> create_named_pipe(std::string_view name, DWORD open_mode, DWORD max_instances,
                                     std::string_view sddl);

// CreateNamedPipeW in full: the pipe mode (byte type and byte read mode only; a message
// pipe fails with ERROR_NOT_SUPPORTED; PIPE_REJECT_REMOTE_CLIENTS is accepted, and this
// machine has no remote clients anyway), the buffer sizes and default time-out (kept with
// the instance, see options()), and the security attributes: their descriptor's access
// list is what clients are checked against (no attributes or no descriptor: the
// default). An attributes record whose nLength is not 24 fails with
// ERROR_INVALID_PARAMETER.
Result<PipeServer> create_named_pipe(std::string_view name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                                     DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout_ms,
                                     const SECURITY_ATTRIBUTES* attributes);

}  // namespace kv::win
