// The helper's end of the session's file pipe "\\.\pipe\kelvara-host-files-s<N>". The
// thread "kelvara-file-pipe" waits until the helper has started a capture worker for the
// session, creates the pipe for that worker (first instance, an access list for LocalSystem
// and the user logged on to the session now), serves only that worker's process (another
// client is dropped), makes the pipe again for the worker of the moment when the worker
// changes or has not connected within a bounded wait, and carries the provider's requests
// to it one at a time. A caller waits at most 5 s for its reply; a
// request that timed out is never sent later (a late delete or write after its caller was
// told it failed): still queued, it is dropped; already sent, its connection is ended (the
// worker aborts its transfer) and requests fail at once until a worker connects again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/channel.hpp"
#include "host-service/file_pipe/records.hpp"
#include "platform/base/clock.hpp"

namespace kv::service {

inline constexpr std::chrono::seconds kFileRequestWait{5};
inline constexpr std::chrono::seconds kFilePipeRetry{2};
// How long one pipe waits for the worker it was made for before it is made again.
inline constexpr std::chrono::seconds kFileWorkerConnectWait{15};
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

// The capture worker the helper started for a session, as its frame pump publishes it
// (shared by the pump and the file-pipe thread of the session).
class SpawnedWorkerBoard {
 public:
  // A worker was started (its process id), or the last one is gone (0).
  void publish(uint32_t pid);
  uint32_t current() const;
  // Called after every change, on the publishing thread; one listener, replaced.
  void set_listener(std::function<void()> on_change);

 private:
  mutable std::mutex mu_;
  uint32_t pid_ = 0;
  std::function<void()> listener_;
};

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
  // The session's spawned worker: the only client served. None: nothing is ever served.
  std::shared_ptr<SpawnedWorkerBoard> worker;
  std::chrono::nanoseconds worker_connect_wait = kFileWorkerConnectWait;  // on real time
};

// Starts the detached thread for the session and returns its client; the thread ends when
// every client is gone. A thread that cannot be created is fatal.
FilePipeClient spawn_file_pipe_thread(uint32_t session, std::function<bool(bool)> available,
                                      FilePipeHostOptions options = {});

}  // namespace kv::service
