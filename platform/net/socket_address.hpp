// The socket address for an IP address and port, as bind, connect and sendto take it.
// Used only inside platform/net.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstring>

namespace kv::net::detail {

// Fills `ss` and returns the length of the address it now holds (IPv6 keeps its scope).
inline socklen_t to_socket_address(const boost::asio::ip::address& address, uint16_t port, sockaddr_storage& ss) {
  ss = {};
  if (address.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = htonl(address.to_v4().to_uint());
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  const auto bytes = address.to_v6().to_bytes();
  std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
  sin6->sin6_scope_id = address.to_v6().scope_id();
  return sizeof(sockaddr_in6);
}

}  // namespace kv::net::detail
