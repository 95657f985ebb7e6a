// How the host's code reaches sockets: the options and set-up that differ between
// Windows and the simulated machine go through this layer; reading and writing go through
// Asio on the socket's native handle.
//
// Rules for every transport (LAN listener, mDNS responder, Wake-on-LAN, tailnet discovery,
// relay client, ...):
// - Listening TCP sockets come from open_tcp_listener (or, for a socket made elsewhere,
//   get set_reuse_address before bind). As on Windows, a restarted process can then bind
//   its stored port while old connections of the previous run sit in TIME_WAIT, and a port
//   that a live listener holds is still refused (WSAEADDRINUSE). Adopt the handle with
//   `boost::asio::ip::tcp::acceptor(executor, protocol, handle)`.
// - Every UDP socket passes through prepare_datagram_socket right after it is opened.
// - A TCP connection that the host shuts down and may still read from is a TcpSocket
//   (platform/net/tcp_socket.hpp): as on Windows, nothing is read once its receiving side
//   is shut down.
// - Multicast membership, SO_BROADCAST and every datagram sent to a multicast or broadcast
//   address go through join_multicast_group / set_broadcast / check_datagram_destination.
//   While the calling thread is in the machine's initial network namespace these refuse
//   with WSAENETUNREACH (10051) unless `winsim net multicast on` was set (winsim_net.hpp),
//   so nothing is ever multicast or broadcast on a real interface by a test or `make run`.
//   Tests that need multicast run inside their own namespaces (tests/support NetnsPair).
// - Adapter lists and the default-route interface: platform/net/interfaces.hpp (and
//   GetAdaptersAddresses in platform/win/iphlpapi.hpp). Name resolution that honours the
//   machine's hosts file: platform/net/hosts_file.hpp.
// - Options that mean the same on both systems (TCP_NODELAY, SO_SNDBUF, SO_RCVBUF) are set
//   through Asio's own option types; TLS connections come from core/net/tls_client.hpp.
// Errors carry the Winsock error number as their OS error (Error::os). Fault rules:
// "bind" (object "address:port"), "setsockopt(IP_ADD_MEMBERSHIP)" and
// "setsockopt(IPV6_ADD_MEMBERSHIP)" (object: the group), "setsockopt(SO_BROADCAST)".
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <span>

#include "platform/base/error.hpp"

namespace kv::net {

// A socket's native handle (a SOCKET on Windows).
using NativeSocket = int;

inline constexpr uint32_t WSAEACCES = 10013;
inline constexpr uint32_t WSAEINVAL = 10022;
inline constexpr uint32_t WSAEADDRINUSE = 10048;
inline constexpr uint32_t WSAEADDRNOTAVAIL = 10049;
inline constexpr uint32_t WSAENETUNREACH = 10051;
inline constexpr uint32_t WSAESHUTDOWN = 10058;
inline constexpr uint32_t WSAECONNREFUSED = 10061;

// The Winsock error number for a POSIX errno of a socket call.
uint32_t wsa_from_errno(int e);

// A TCP listening socket bound to address:port (port 0: an ephemeral port), with
// SO_REUSEADDR, non-blocking and close-on-exec, listening with the given backlog. On
// failure nothing stays open.
Result<NativeSocket> open_tcp_listener(const boost::asio::ip::address& address, uint16_t port, int backlog);
// The local port a socket is bound to.
Result<uint16_t> local_port(NativeSocket socket);
Status set_reuse_address(NativeSocket socket);
// Closes a handle this layer returned (when it was not handed to Asio).
void close_socket(NativeSocket socket);
// A second handle on the same connection (WSADuplicateSocketW and WSASocketW), for
// changing its options while Asio drives the first; close it with close_socket or hand it
// to Asio. Fault rule "WSADuplicateSocketW".
Result<NativeSocket> duplicate_socket(NativeSocket socket);
// SO_SNDBUF (socket level) on a handle, and its value read back. Fault rule
// "setsockopt(SO_SNDBUF)" (object: the size).
Status set_send_buffer_size(NativeSocket socket, int32_t bytes);
Result<int32_t> send_buffer_size(NativeSocket socket);

// Makes a fresh UDP socket safe for the namespace it lives in: where multicast is not
// permitted, its multicast datagrams cannot leave the host (hop limit 0).
Status prepare_datagram_socket(NativeSocket socket);

// IP_ADD_MEMBERSHIP on the interface with the given IPv4 address (0.0.0.0: the system's
// choice); for an IPv6 group IPV6_JOIN_GROUP on the interface index.
Status join_multicast_group(NativeSocket socket, const boost::asio::ip::address_v4& group,
                            const boost::asio::ip::address_v4& interface_address);
Status join_multicast_group(NativeSocket socket, const boost::asio::ip::address_v6& group, unsigned interface_index);
Status leave_multicast_group(NativeSocket socket, const boost::asio::ip::address_v4& group,
                             const boost::asio::ip::address_v4& interface_address);
// IP_MULTICAST_IF: the interface multicast datagrams leave through.
Status set_multicast_interface(NativeSocket socket, const boost::asio::ip::address_v4& interface_address);
// SO_BROADCAST; turning it on is refused where broadcast is not permitted.
Status set_broadcast(NativeSocket socket, bool on);
// Whether a datagram may be sent to this address from here: a multicast address,
// 255.255.255.255 or the broadcast address of a local interface is refused where
// multicast and broadcast are not permitted.
Status check_datagram_destination(const boost::asio::ip::address& destination);

// A blocking IPv4 UDP socket bound to address:port (port 0: an ephemeral port), already
// through prepare_datagram_socket. Fault rule "bind" (object "address:port").
Result<NativeSocket> open_udp_socket_v4(const boost::asio::ip::address_v4& address, uint16_t port);
// One datagram to address:port, after check_datagram_destination. Fault rule "sendto"
// (object "address:port").
Status send_datagram_v4(NativeSocket socket, const boost::asio::ip::address_v4& destination, uint16_t port,
                        std::span<const uint8_t> bytes);

}  // namespace kv::net
