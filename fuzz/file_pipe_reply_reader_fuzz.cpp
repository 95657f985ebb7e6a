// Fuzz target: the helper's reading of the capture worker's reply on the file pipe
// (`read_file_pipe_reply`), on a stream socket whose other end writes what the input
// gives: frames with any header, payloads up to the maximum and past it, chains of frames
// marked "more" up to and past the frame cap, and streams that end inside a frame.
//
// Input: the stream, as fuzz/file_pipe_stream.hpp builds it.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input: the reply
// is what a reference reading of the same bytes gives (the frames of a chain ending in a
// frame without "more"; TooLarge when the cap is reached with "more" still set; IoError
// for a refused header or a stream that ends first), and the reader takes no byte past
// the reply (past a refused header: none after that header).
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "fuzz/file_pipe_stream.hpp"
#include "fuzz/fuzz_input.hpp"
#include "host-service/file_pipe/reply_reader.hpp"

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using kv::service::FilePipeReply;

void check(bool condition) {
  if (!condition) std::abort();
}

asio::awaitable<void> read_reply(Socket& s, std::optional<FilePipeReply>& reply) {
  reply.emplace(co_await kv::service::read_file_pipe_reply(s));
}

// The reference reading: the reply and the bytes it takes.
FilePipeReply expected_reply(std::span<const uint8_t> stream, size_t& taken) {
  std::vector<kv::service::FilePipeFrame> frames;
  size_t pos = 0;
  for (;;) {
    auto at = kv::fuzzing::file_pipe_frame_at(stream, pos);
    pos = at.next;
    taken = pos;
    if (!at.frame) return kv::files::FileError::IoError;
    const bool more = (at.frame->flags & kv::service::kFilePipeMore) != 0;
    frames.push_back(std::move(*at.frame));
    if (!more) return frames;
    if (frames.size() >= kv::service::kMaxReplyFrames) return kv::files::FileError::TooLarge;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::fuzzing::FuzzInput in(data, size);
  const std::vector<uint8_t> stream = kv::fuzzing::file_pipe_stream(in, 1200);

  asio::io_context io;
  Socket reader(io), writer(io);
  asio::local::connect_pair(reader, writer);
  // The worker's end writes on a thread of its own, blocking, then ends its side.
  std::thread worker([&] {
    const int fd = writer.native_handle();
    size_t done = 0;
    while (done < stream.size()) {
      const ssize_t n = ::send(fd, stream.data() + done, stream.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::optional<FilePipeReply> reply;
  asio::co_spawn(io, read_reply(reader, reply), asio::detached);
  io.run();
  // What the reader left (a read after the end of the stream is not asked of the loop).
  size_t left = 0;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    boost::system::error_code ec;
    left += reader.read_some(asio::buffer(buf), ec);
    if (ec) break;
  }
  worker.join();

  size_t taken = 0;
  const FilePipeReply expected = expected_reply(stream, taken);
  check(reply.has_value());
  check(reply->ok() == expected.ok());
  if (expected.ok()) {
    check(reply->value() == expected.value());
    check(reply->value().size() <= kv::service::kMaxReplyFrames);
    for (const auto& f : reply->value()) check(f.payload.size() <= kv::service::kMaxFilePipePayload);
  } else {
    check(reply->error() == expected.error());
  }
  check(taken + left == stream.size());
  return 0;
}
