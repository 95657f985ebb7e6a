/*
 * Opens UDP sockets with POSIX calls and ties multicast output to an interface, reporting its own
 * failures as Winsock codes. Opening runs in a fixed order: fault rule, socket, preparation,
 * sharing options, bind; a failure after the socket exists closes it before returning.
 */
#include "platform/net/datagram.hpp"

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

namespace kv::net {

namespace {

// Sets the last error as well as returning it, so both ways of asking give the same code.
Error wsa_error(uint32_t code) {
  win::SetLastError(code);
  return Error::os(code);
}

}  // namespace

Result<NativeSocket> open_udp_socket(const boost::asio::ip::address& address, uint16_t port, PortSharing sharing) {
  const std::string object = address.to_string() + ":" + std::to_string(port);
  if (auto code = winsim::fault("bind", object)) return wsa_error(*code);
  const int family = address.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return wsa_error(wsa_from_errno(errno));
  // errno is passed by value, so it is read before close() can overwrite it.
  auto fail = [fd](int e) {
    ::close(fd);
    return wsa_error(wsa_from_errno(e));
  };
  if (auto st = prepare_datagram_socket(fd); !st) {
    ::close(fd);
    return std::move(st).error();
  }
  if (sharing == PortSharing::shared) {
    // Both options must be set before bind(), which is where the kernel decides whether the port
    // can be shared.
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(errno);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail(errno);
  }
  sockaddr_storage ss;
  const socklen_t len = detail::to_socket_address(address, port, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(errno);
  return fd;
}

Status set_multicast_interface_index(NativeSocket socket, const boost::asio::ip::address_v4& interface_address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return wsa_error(wsa_from_errno(errno));
  unsigned index = 0;
  // Index 0 is never a real interface, so it doubles as "not found yet" and the loop ends at the
  // first match.
  for (ifaddrs* i = list; i && index == 0; i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (ntohl(sin->sin_addr.s_addr) == interface_address.to_uint()) index = ::if_nametoindex(i->ifa_name);
  }
  ::freeifaddrs(list);
  if (index == 0) return wsa_error(WSAEADDRNOTAVAIL);
  // Only the index is filled in; the address fields stay zero, so the choice does not depend on an
  // address that may go away.
  ip_mreqn m{};
  m.imr_ifindex = static_cast<int>(index);
  if (::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) return wsa_error(wsa_from_errno(errno));
  return ok();
}

}  // namespace kv::net
