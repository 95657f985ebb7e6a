// Overlapped pipe handles on the async runtime: a pipe handle opened or accepted with
// FILE_FLAG_OVERLAPPED becomes an Asio local stream (one reader and one writer at a time,
// as for every stream). Include only from the translation units that run pipe I/O on Asio.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "platform/base/error.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/namedpipe.hpp"

namespace kv::win {

// Registers an overlapped handle with the runtime; a handle opened without
// FILE_FLAG_OVERLAPPED is refused with ERROR_INVALID_PARAMETER, as it would block the loop.
inline Result<boost::asio::local::stream_protocol::socket> adopt_pipe_stream(const boost::asio::any_io_executor& ex,
                                                                             PipeHandle&& handle) {
  if (!handle.is_open() || !handle.overlapped()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return Error::os(ERROR_INVALID_PARAMETER);
  }
  boost::system::error_code ec;
  boost::asio::local::stream_protocol::socket socket(ex);
  const int fd = handle.release();
  socket.assign(boost::asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    SetLastError(ERROR_INVALID_HANDLE);
    return Error::os(ERROR_INVALID_HANDLE);
  }
  return socket;
}

// An acceptor over an overlapped pipe server's listening handle (a duplicate: the server
// keeps the name until it is dropped; drop the acceptor first).
inline Result<boost::asio::local::stream_protocol::acceptor> adopt_pipe_listener(
    const boost::asio::any_io_executor& ex, const PipeServer& server) {
  if (!server.is_open()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Error::os(ERROR_INVALID_HANDLE);
  }
  const int fd = ::fcntl(server.native_listener(), F_DUPFD_CLOEXEC, 0);
  boost::system::error_code ec;
  boost::asio::local::stream_protocol::acceptor acceptor(ex);
  if (fd < 0 || (acceptor.assign(boost::asio::local::stream_protocol(), fd, ec), ec)) {
    if (fd >= 0) ::close(fd);
    SetLastError(ERROR_INVALID_HANDLE);
    return Error::os(ERROR_INVALID_HANDLE);
  }
  return acceptor;
}

}  // namespace kv::win
