// The capture worker's file service: the thread "kelvara-worker-files" connects to the
// session's file pipe and answers the helper's requests, one at a time, through the
// host's file provider, so the files are touched as the console user. It serves only a
// pipe whose server is LocalSystem in this session: a pipe that another account made
// first gets no answer. It reconnects with back-off whenever the helper's end goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "host-core/files/file_provider.hpp"
#include "host-service/file_pipe/records.hpp"
#include "platform/base/clock.hpp"
#include "platform/win/namedpipe.hpp"

namespace kv::service {

inline constexpr const char* kWorkerFilesThreadName = "kelvara-worker-files";
inline constexpr std::chrono::seconds kFirstFileConnectDeadline{10};
inline constexpr std::chrono::milliseconds kLaterFileConnectDeadline{1};
inline constexpr std::chrono::milliseconds kFileConnectRetry{500};
inline constexpr std::chrono::seconds kFileServiceRestart{2};

// One connection's transfer slots and provider.
struct WorkerFileSlots {
  std::unique_ptr<files::FileProvider> provider;
  std::unique_ptr<files::FileReadHandle> pull;
  std::unique_ptr<files::FileWriteHandle> push;
  // Aborts the open push (its partial file goes); the open pull is left as it is.
  void abort_push();
  // Aborts the open push and closes the open pull: the connection is ending.
  void abort_in_flight();
};

// The reply frames to one request (its kind and id on each).
std::vector<FilePipeFrame> answer_file_request(WorkerFileSlots& slots, const FilePipeHeader& header,
                                               std::span<const uint8_t> payload);

// Answers the requests on a connected pipe until it fails (read, framing or write); then
// aborts what was in flight.
void serve_file_pipe_client(win::PipeHandle& pipe, WorkerFileSlots& slots);

struct WorkerFileOptions {
  Clock* clock = nullptr;                   // sleeps and deadlines; the process clock if none
  std::function<bool()> keep_going;         // asked before each attempt; none: forever
  std::function<std::unique_ptr<files::FileProvider>()> make_provider;  // none: the host's provider
};

// The thread body: returns only when this process is not in session N (or keep_going
// says stop).
void serve_file_requests(uint32_t session, WorkerFileOptions options = {});

}  // namespace kv::service
