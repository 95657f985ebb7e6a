/*
 * Wraps the POSIX socket calls so that failures come back as Winsock numbers, both in the returned
 * Error and as the thread's last error. Operations with a fault rule ask for an injected failure
 * first, before they touch the system. Joining a group, enabling broadcast and sending to a group
 * or broadcast address then need the simulator's permission. The functions that open sockets close
 * the descriptor again on any later failure, so a caller owns a handle only on success.
 */
#include "platform/net/socket_options.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/socket_address.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_net.hpp"

namespace kv::net {

namespace {

Error sockopt_wsa_error(uint32_t code) {
  win::SetLastError(code);
  return Error::os(code);
}

// Reads errno, so it must run straight after the failed call, before anything else, such as close,
// can overwrite it.
Error errno_error() { return sockopt_wsa_error(wsa_from_errno(errno)); }

// Succeeds where the simulator permits multicast; otherwise fails with WSAENETUNREACH, and `what`
// opens the message, as in "broadcasting refused: ...".
Status refused_unless_permitted(std::string_view what) {
  if (winsim::multicast_permitted_here()) return ok();
  return Error(sockopt_wsa_error(WSAENETUNREACH))
      .context(std::string(what) +
               " refused: this is the machine's own network (allow it with `winsim net multicast on`)");
}

// Gives the error of a matching fault rule, or nullopt when the real call should go ahead.
std::optional<Error> injected(std::string_view call, std::string_view object) {
  if (auto code = winsim::fault(call, object)) return sockopt_wsa_error(*code);
  return std::nullopt;
}

bool is_local_broadcast(const boost::asio::ip::address_v4& a) {
  if (a == boost::asio::ip::address_v4::broadcast()) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool hit = false;
  for (ifaddrs* i = list; i && !hit; i = i->ifa_next) {
    // The broadcast pointer shares its storage with the peer address of a point-to-point link, so
    // it counts as a broadcast address only when IFF_BROADCAST is set.
    if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
    hit = ntohl(sin->sin_addr.s_addr) == a.to_uint();
  }
  ::freeifaddrs(list);
  return hit;
}

}  // namespace

// Several errno values can share one result, so the mapping cannot be reversed: EHOSTUNREACH and
// ENETUNREACH both become 10051. An errno without a case, such as ETIMEDOUT, becomes 10022, the
// same number as WSAEINVAL.
uint32_t wsa_from_errno(int e) {
  switch (e) {
    case EACCES:
    case EPERM: return WSAEACCES;
    case EINVAL: return WSAEINVAL;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETUNREACH:
    case EHOSTUNREACH: return WSAENETUNREACH;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case EAGAIN: return 10035;        // WSAEWOULDBLOCK
    case EMFILE: return 10024;        // WSAEMFILE
    case ENOBUFS: return 10055;       // WSAENOBUFS
    case ENOTSOCK:
    case EBADF: return 10038;         // WSAENOTSOCK
    case ENOPROTOOPT: return 10042;   // WSAENOPROTOOPT
    case EAFNOSUPPORT: return 10047;  // WSAEAFNOSUPPORT
    case ENODEV: return WSAEADDRNOTAVAIL;
    default: return 10022;
  }
}

Result<NativeSocket> open_tcp_listener(const boost::asio::ip::address& address, uint16_t port, int backlog) {
  const std::string object = address.to_string() + ":" + std::to_string(port);
  // Checked before the socket exists, so an injected failure leaves nothing to close.
  if (auto e = injected("bind", object)) return std::move(*e);
  const int family = address.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error();
  // The option has to be set before bind, which is the call that consults it.
  if (auto st = set_reuse_address(fd); !st) {
    ::close(fd);
    return std::move(st).error();
  }
  sockaddr_storage ss;
  const socklen_t len = detail::to_socket_address(address, port, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
    // close may change errno, so the value from bind or listen is kept across it and put back for
    // errno_error.
    const int e = errno;
    ::close(fd);
    errno = e;
    return errno_error();
  }
  return fd;
}

Result<uint16_t> local_port(NativeSocket socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return errno_error();
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  // A socket of another family, such as a Unix one, has no port to report.
  return sockopt_wsa_error(WSAEINVAL);
}

Status set_reuse_address(NativeSocket socket) {
  const int one = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno_error();
  return ok();
}

void close_socket(NativeSocket socket) {
  // Negative values, the usual mark for no socket, are ignored.
  if (socket >= 0) ::close(socket);
}

Result<NativeSocket> duplicate_socket(NativeSocket socket) {
  if (auto e = injected("WSADuplicateSocketW", std::to_string(socket))) return std::move(*e);
  // The new descriptor refers to the same open socket, so an option set through either one applies
  // to both, yet each must be closed on its own. Close-on-exec belongs to the descriptor and is
  // not inherited by a duplicate, hence this variant of the command.
  const int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno_error();
  return fd;
}

Status set_send_buffer_size(NativeSocket socket, int32_t bytes) {
  if (auto e = injected("setsockopt(SO_SNDBUF)", std::to_string(bytes))) return std::move(*e);
  const int v = bytes;
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) != 0) return errno_error();
  return ok();
}

Result<int32_t> send_buffer_size(NativeSocket socket) {
  int v = 0;
  socklen_t len = sizeof v;
  // Linux doubles the requested size to cover its own overhead and reports the doubled value:
  // setting 65536 reads back as 131072, if the system's limit allows that much.
  if (::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &v, &len) != 0) return errno_error();
  return static_cast<int32_t>(v);
}

// Where multicast is permitted the socket keeps its default hop limit. Elsewhere the family comes
// from getsockname, which Linux answers even for an unbound socket, and selects which hop limit
// option is set to 0.
Status prepare_datagram_socket(NativeSocket socket) {
  if (winsim::multicast_permitted_here()) return ok();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return errno_error();
  const int zero = 0;
  if (ss.ss_family == AF_INET6) {
    if (::setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &zero, sizeof zero) != 0) return errno_error();
    // A dual-stack socket may also send IPv4 multicast.
    (void)::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &zero, sizeof zero);
    return ok();
  }
  if (::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &zero, sizeof zero) != 0) return errno_error();
  return ok();
}

Status join_multicast_group(NativeSocket socket, const boost::asio::ip::address_v4& group,
                            const boost::asio::ip::address_v4& interface_address) {
  // The fault rule comes before the permission check, so an injected error is the one reported
  // even where multicast is refused.
  if (auto e = injected("setsockopt(IP_ADD_MEMBERSHIP)", group.to_string())) return std::move(*e);
  KV_TRY(refused_unless_permitted("joining multicast group " + group.to_string()));
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group.to_uint());
  m.imr_interface.s_addr = htonl(interface_address.to_uint());
  if (::setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return errno_error();
  return ok();
}

Status join_multicast_group(NativeSocket socket, const boost::asio::ip::address_v6& group, unsigned interface_index) {
  if (auto e = injected("setsockopt(IPV6_ADD_MEMBERSHIP)", group.to_string())) return std::move(*e);
  KV_TRY(refused_unless_permitted("joining multicast group " + group.to_string()));
  ipv6_mreq m{};
  const auto bytes = group.to_bytes();
  std::memcpy(&m.ipv6mr_multiaddr, bytes.data(), 16);
  // Index 0 leaves the choice of interface to the system.
  m.ipv6mr_interface = interface_index;
  if (::setsockopt(socket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) != 0) return errno_error();
  return ok();
}

// Pass the same group and interface address as in the join, since the kernel finds the membership
// by them. Leaving sends nothing to a group address chosen by the caller, and it consults neither
// fault rules nor the permission.
Status leave_multicast_group(NativeSocket socket, const boost::asio::ip::address_v4& group,
                             const boost::asio::ip::address_v4& interface_address) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group.to_uint());
  m.imr_interface.s_addr = htonl(interface_address.to_uint());
  if (::setsockopt(socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) != 0) return errno_error();
  return ok();
}

Status set_multicast_interface(NativeSocket socket, const boost::asio::ip::address_v4& interface_address) {
  in_addr a{};
  a.s_addr = htonl(interface_address.to_uint());
  if (::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) return errno_error();
  return ok();
}

Status set_broadcast(NativeSocket socket, bool on) {
  // Only switching on can be refused or injected; switching off goes straight to setsockopt.
  if (on) {
    if (auto e = injected("setsockopt(SO_BROADCAST)", {})) return std::move(*e);
    KV_TRY(refused_unless_permitted("broadcasting"));
  }
  const int v = on ? 1 : 0;
  if (::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) != 0) return errno_error();
  return ok();
}

// Decides first whether the destination is guarded at all, and asks for permission only then, so
// an ordinary unicast address passes in any namespace.
Status check_datagram_destination(const boost::asio::ip::address& destination) {
  bool guarded = destination.is_multicast();
  if (!guarded && destination.is_v4()) guarded = is_local_broadcast(destination.to_v4());
  if (!guarded && destination.is_v6() && destination.to_v6().is_v4_mapped()) {
    const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, destination.to_v6());
    guarded = v4.is_multicast() || is_local_broadcast(v4);
  }
  if (!guarded) return ok();
  return refused_unless_permitted("sending to " + destination.to_string());
}

namespace {

sockaddr_in ipv4_sockaddr(const boost::asio::ip::address_v4& address, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(address.to_uint());
  return sin;
}

}  // namespace

Result<NativeSocket> open_udp_socket_v4(const boost::asio::ip::address_v4& address, uint16_t port) {
  if (auto e = injected("bind", address.to_string() + ":" + std::to_string(port))) return std::move(*e);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error();
  // The hop limit is set before bind and before the caller gets the handle, so no datagram can
  // leave with the default limit.
  if (auto st = prepare_datagram_socket(fd); !st) {
    ::close(fd);
    return std::move(st).error();
  }
  const sockaddr_in sin = ipv4_sockaddr(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    // The error is built before close, while errno still belongs to bind.
    Error e = errno_error();
    ::close(fd);
    return e;
  }
  return fd;
}

Status send_datagram_v4(NativeSocket socket, const boost::asio::ip::address_v4& destination, uint16_t port,
                        std::span<const uint8_t> bytes) {
  if (auto e = injected("sendto", destination.to_string() + ":" + std::to_string(port))) return std::move(*e);
  KV_TRY(check_datagram_destination(boost::asio::ip::address(destination)));
  const sockaddr_in sin = ipv4_sockaddr(destination, port);
  // A datagram is sent whole or not at all, so only a negative result needs handling; an empty
  // span sends a datagram without payload.
  if (::sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) < 0) {
    return errno_error();
  }
  return ok();
}

}  // namespace kv::net
