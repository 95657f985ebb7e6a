// UDP sockets for the host's datagram services (the mDNS responder, Wake-on-LAN, ...):
// opened, made safe for the namespace they live in and bound in one step. Reading and
// writing go through Asio on the returned handle (adopt it with
// `boost::asio::ip::udp::socket(executor, protocol, handle)`).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>

#include "platform/base/error.hpp"
#include "platform/net/socket_options.hpp"

namespace kv::net {

enum class PortSharing {
  exclusive,  // a port another socket holds is refused (WSAEADDRINUSE)
  shared,     // a well-known multicast port (5353) that other responders on the machine
              // hold too: SO_REUSEADDR, as on Windows (SO_REUSEPORT here as well)
};

// A non-blocking, close-on-exec UDP socket that has passed prepare_datagram_socket, bound
// to address:port (port 0: an ephemeral port). On failure nothing stays open. Errors
// carry Winsock numbers. Fault rule "bind" (object "address:port").
Result<NativeSocket> open_udp_socket(const boost::asio::ip::address& address, uint16_t port, PortSharing sharing);

// IP_MULTICAST_IF by the index of the interface that holds `interface_address` now (as
// Windows also takes it): multicast keeps leaving through that interface, from whatever
// address the interface then has, after that address itself is gone. WSAEADDRNOTAVAIL
// when no interface holds the address.
Status set_multicast_interface_index(NativeSocket socket, const boost::asio::ip::address_v4& interface_address);

}  // namespace kv::net
