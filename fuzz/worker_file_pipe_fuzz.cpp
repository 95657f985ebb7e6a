// Fuzz target: the capture worker's service of its end of the file pipe
// (`serve_file_pipe_client`): the framing of the helper's requests (any header: bad magic,
// unknown kind, payload above the maximum, a stream that ends inside a frame) and the
// answers to the requests that read, over a provider in memory.
//
// Input: the request stream, as fuzz/file_pipe_stream.hpp builds it; a socket pair stands
// for the pipe.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - the service answers exactly the requests before the first one that does not read
//     (or the end), in order, and stops there with nothing in flight;
//   - every reply frame reads back, repeats its request's kind and id, and carries at most
//     the payload maximum; only a listing spans frames (every frame but its last marked
//     "more", at most the frame cap), and no other reply is marked.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "fuzz/file_pipe_stream.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/memory_file_provider.hpp"
#include "host-service/file_pipe/records.hpp"
#include "host-service/file_pipe/worker_files.hpp"
#include "platform/win/namedpipe.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace s = kv::service;
  kv::fuzzing::FuzzInput in(data, size);
  const std::vector<uint8_t> requests = kv::fuzzing::file_pipe_stream(in, 200);

  int ends[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0);
  const int helper = ends[1];
  kv::win::PipeHandle pipe(ends[0], false);
  std::thread writer([&] {
    size_t done = 0;
    while (done < requests.size()) {
      const ssize_t n = ::send(helper, requests.data() + done, requests.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;  // the worker ended its end
      done += static_cast<size_t>(n);
    }
    ::shutdown(helper, SHUT_WR);
  });
  std::vector<uint8_t> replies;
  std::thread reader([&] {
    uint8_t buf[1 << 16];
    for (;;) {
      const ssize_t n = ::recv(helper, buf, sizeof buf, 0);
      if (n <= 0) break;
      replies.insert(replies.end(), buf, buf + n);
    }
  });

  s::WorkerFileSlots slots;
  slots.provider = std::make_unique<kv::fuzzing::MemoryProvider>();
  s::serve_file_pipe_client(pipe, slots);
  check(!slots.pull && !slots.push);
  pipe.close();
  writer.join();
  reader.join();
  ::close(helper);

  // The requests that read, in order, and the replies to each.
  size_t pos = 0, at_reply = 0;
  for (;;) {
    auto request = kv::fuzzing::file_pipe_frame_at(requests, pos);
    if (!request.frame) break;
    pos = request.next;
    size_t frames = 0;
    for (;;) {
      auto reply = kv::fuzzing::file_pipe_frame_at(replies, at_reply);
      check(reply.frame.has_value());
      at_reply = reply.next;
      ++frames;
      check(reply.frame->kind == request.frame->kind && reply.frame->request_id == request.frame->request_id);
      check(reply.frame->payload.size() <= s::kMaxFilePipePayload);
      const bool more = (reply.frame->flags & s::kFilePipeMore) != 0;
      check(!more || request.frame->kind == s::FilePipeKind::ListDir);
      check(frames <= s::kMaxReplyFrames);
      if (!more) break;
    }
  }
  check(at_reply == replies.size());
  return 0;
}
