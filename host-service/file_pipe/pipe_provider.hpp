// The helper's file provider while a capture worker serves the session's files: every
// operation is one request on the file pipe (a read of more than 64 KiB is several), and
// the worker's reply is its result. Requests of the provider and its handles go one at a
// time; a caller may wait up to 5 s.
#pragma once

#include <functional>
#include <memory>

#include "host-core/files/file_provider.hpp"
#include "host-service/file_pipe/host_side.hpp"

namespace kv::service {

// What the provider sends its requests through: the file-pipe client, or anything that
// answers requests as the worker does (the fuzz target of the reply checks).
struct FilePipeTransport {
  std::function<FilePipeReply(FilePipeFrame)> exchange;
  std::function<bool()> usable;
  FilePipeReply exchange_file_pipe_request(FilePipeFrame frame) { return exchange(std::move(frame)); }
  bool is_file_pipe_usable() const { return usable(); }
};

// The provider over the client; its request ids start at 1.
std::unique_ptr<files::FileProvider> build_file_pipe_file_provider(FilePipeClient client);
std::unique_ptr<files::FileProvider> build_file_pipe_file_provider(FilePipeTransport transport);

// Whether this thread is now sending a request that only releases what the worker holds
// for a transfer the helper dropped (closing its pull, aborting its push). Such a request
// reads and writes nothing for the viewer, and a worker that never gets it keeps its
// transfer slots, so the pipe's gate lets it through while the worker is attached.
bool sending_file_pipe_release();

}  // namespace kv::service
