// The helper's end of the session's file pipe "\\.\pipe\kelvara-host-files-s<N>". The
// thread "kelvara-file-pipe" creates the pipe (first instance, an access list for
// LocalSystem and the console user only), waits for the capture worker, and carries the
// provider's requests to it one at a time. A caller waits at most 5 s for its reply; a
// request that timed out is never sent later (a late delete or write after its caller was
// told it failed): still queued, it is dropped; already sent, its connection is ended (the
// worker aborts its transfer) and requests fail at once until a worker connects again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/channel.hpp"
#include "host-service/file_pipe/records.hpp"
#include "platform/clock.hpp"

namespace kv::service {

inline constexpr std::chrono::seconds kFileRequestWait{5};
inline constexpr std::chrono::seconds kFilePipeRetry{2};
inline constexpr const char* kFilePipeThreadName = "kelvara-file-pipe";

using FilePipeReply = Result<std::vector<FilePipeFrame>, files::FileError>;

// Why a connection ended, logged as `how`.
enum class FilePipeConnectionEnd : uint8_t { InRequest = 0, WhileIdle = 1, NoProvider = 2 };
std::string_view connection_end_text(FilePipeConnectionEnd how);  // "in_request", "while_idle", "no_provider"

// What the thread and its clients share.
struct FilePipeShared;

// One request on its way: the frame and where its reply goes.
struct FilePipeRequest {
  FilePipeFrame frame;
  std::shared_ptr<struct FilePipeTicket> ticket;
};

// "\\.\pipe\kelvara-host-files-s<N>".
std::string file_pipe_name(uint32_t session);
// The pipe's access list: generic all for LocalSystem, read and write for the user.
std::string file_pipe_sddl(std::string_view console_user_sid);
// Whether the pipe may be made with this access list: protected, LocalSystem admitted, a
// user of this machine or of a directory ("S-1-5-21-", "S-1-12-1-"), and none of the
// interactive, administrators, everyone or anonymous groups.
bool is_acceptable_file_pipe_sddl(std::string_view sddl);

// The provider's handle on the file-pipe thread.
class FilePipeClient {
 public:
  FilePipeClient(async::Sender<FilePipeRequest> requests, std::shared_ptr<FilePipeShared> shared,
                 std::function<bool(bool)> available, Clock& clock, std::chrono::nanoseconds wait);

  // Sends the frame and waits for its reply frames: NoInteractiveUser when the pipe may
  // not be used now or the thread is gone, IoError after the wait.
  FilePipeReply exchange_file_pipe_request(FilePipeFrame frame);
  // The availability predicate on whether a worker is attached (and no request of this
  // connection was abandoned in flight).
  bool is_file_pipe_usable() const;

 private:
  async::Sender<FilePipeRequest> requests_;
  std::shared_ptr<FilePipeShared> shared_;
  std::function<bool(bool)> available_;
  Clock* clock_;
  std::chrono::nanoseconds wait_;
};

struct FilePipeHostOptions {
  Clock* clock = nullptr;                              // the callers' waits; the process clock if none
  std::chrono::nanoseconds reply_wait = kFileRequestWait;
};

// Starts the detached thread for the session and returns its client; the thread ends when
// every client is gone. A thread that cannot be created is fatal.
FilePipeClient spawn_file_pipe_thread(uint32_t session, std::function<bool(bool)> available,
                                      FilePipeHostOptions options = {});

}  // namespace kv::service
