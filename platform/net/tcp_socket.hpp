// A connected TCP socket, driven by Asio, whose shutdown keeps Winsock's rule: once the
// receiving side is shut down (shutdown_receive or shutdown_both), every read of the
// socket fails with WSAESHUTDOWN (10058; boost::asio::error::shut_down), also where bytes
// had arrived and also a read that was waiting at the time. Linux would still hand over
// what had arrived and then the end of the stream, so code that reads after shutting its
// receiving side down works here and loses its peer's data on Windows (which, besides,
// resets a connection whose unread data can no longer be delivered). A connection that
// must still take in what its peer sent shuts down its sending side alone and reads on.
//
// A connection that the product shuts down and may still read from is a TcpSocket: adopt an
// accepted socket with `TcpSocket(std::move(socket))` and use it wherever an Asio stream
// goes. Reads made through the base class (a plain tcp::socket reference) are not checked.
#pragma once

#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "platform/net/socket_options.hpp"

namespace kv::net {

namespace detail {

// One read of a TcpSocket: refused at once after a shutdown of the receiving side, else
// the socket's own read, whose result is refused as well when that shutdown came while it
// waited.
template <class MutableBufferSequence>
struct RefusingRead {
  boost::asio::ip::tcp::socket& socket;  // used only while starting
  std::shared_ptr<const std::atomic<bool>> receive_shut;
  MutableBufferSequence buffers;
  boost::asio::socket_base::message_flags flags;
  bool started = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    if (!started) {
      started = true;
      if (receive_shut->load()) {
        // Completes through the executor, never inside the initiating call.
        boost::asio::post(socket.get_executor(),
                          boost::asio::append(std::move(self), boost::system::error_code(boost::asio::error::shut_down),
                                              std::size_t{0}));
        return;
      }
      socket.async_receive(buffers, flags, std::move(self));
      return;
    }
    if (receive_shut->load()) {
      ec = boost::asio::error::shut_down;
      n = 0;
    }
    self.complete(ec, n);
  }
};

}  // namespace detail

class TcpSocket : public boost::asio::ip::tcp::socket {
 public:
  using Base = boost::asio::ip::tcp::socket;

  explicit TcpSocket(const Base::executor_type& ex) : Base(ex) {}
  explicit TcpSocket(Base&& socket) : Base(std::move(socket)) {}
  TcpSocket(TcpSocket&& o) noexcept
      : Base(std::move(o)), receive_shut_(std::exchange(o.receive_shut_, std::make_shared<std::atomic<bool>>(false))) {}
  TcpSocket& operator=(TcpSocket&& o) noexcept {
    Base::operator=(std::move(o));
    receive_shut_ = std::exchange(o.receive_shut_, std::make_shared<std::atomic<bool>>(false));
    return *this;
  }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // shutdown(2), as Winsock's shutdown(): after shutdown_receive or shutdown_both every
  // read below fails with WSAESHUTDOWN, also when the call itself failed (a connection
  // already reset answers WSAENOTCONN; Windows hands over nothing of it either).
  void shutdown(shutdown_type what, boost::system::error_code& ec);
  void shutdown(shutdown_type what);
  // Whether the receiving side was shut down.
  bool receive_shut() const { return receive_shut_->load(); }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return async_receive(buffers, 0, std::forward<ReadToken>(token));
  }
  template <class MutableBufferSequence, class ReadToken>
  auto async_receive(const MutableBufferSequence& buffers, ReadToken&& token) {
    return async_receive(buffers, 0, std::forward<ReadToken>(token));
  }
  template <class MutableBufferSequence, class ReadToken>
  auto async_receive(const MutableBufferSequence& buffers, message_flags flags, ReadToken&& token) {
    return boost::asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
        detail::RefusingRead<MutableBufferSequence>{*this, receive_shut_, buffers, flags}, token,
        static_cast<Base&>(*this));
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    return receive(buffers, 0, ec);
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    return receive(buffers, 0);
  }
  template <class MutableBufferSequence>
  std::size_t receive(const MutableBufferSequence& buffers) {
    return receive(buffers, 0);
  }
  template <class MutableBufferSequence>
  std::size_t receive(const MutableBufferSequence& buffers, message_flags flags) {
    boost::system::error_code ec;
    const std::size_t n = receive(buffers, flags, ec);
    if (ec) throw boost::system::system_error(ec, "receive");
    return n;
  }
  template <class MutableBufferSequence>
  std::size_t receive(const MutableBufferSequence& buffers, message_flags flags, boost::system::error_code& ec) {
    if (receive_shut()) {
      ec = boost::asio::error::shut_down;
      return 0;
    }
    return Base::receive(buffers, flags, ec);
  }

 private:
  std::shared_ptr<std::atomic<bool>> receive_shut_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kv::net
