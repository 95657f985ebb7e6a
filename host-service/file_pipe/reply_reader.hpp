// The helper's reading of the capture worker's reply to one file-pipe request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "host-service/file_pipe/host_side.hpp"

namespace kv::service {

// Reads one reply to a request already written: a frame, or a chain of frames each marked
// `more` but the last. IoError when the stream fails or ends first or a header does not
// read (bad magic, unknown kind, payload above the maximum); TooLarge when the chain
// reaches kMaxReplyFrames frames still marked `more`. Reads nothing past the reply.
boost::asio::awaitable<FilePipeReply> read_file_pipe_reply(boost::asio::local::stream_protocol::socket& s);

}  // namespace kv::service
