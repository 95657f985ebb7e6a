/*
 * Records a receive shutdown in the flag shared with pending reads, then performs it on the
 * underlying socket.
 */
#include "platform/net/tcp_socket.hpp"

namespace kv::net {

void TcpSocket::shutdown(shutdown_type what, boost::system::error_code& ec) {
  // Set first, so a waiting read woken by the shutdown already finds it.
  if (what != shutdown_send) receive_shut_->store(true);
  Base::shutdown(what, ec);
}

void TcpSocket::shutdown(shutdown_type what) {
  boost::system::error_code ec;
  shutdown(what, ec);
  if (ec) throw boost::system::system_error(ec, "shutdown");
}

}  // namespace kv::net
