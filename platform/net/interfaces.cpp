/*
 * Reads the machine's network state from two sources, getifaddrs for addresses and the kernel's
 * route table text for default routes. The IPv4 lookup chains them: the best default route gives
 * an interface name, which is then matched against the address list. Failures raised here go
 * through one helper that also sets the thread's last error, so callers can read the code either
 * way.
 */
#include "platform/net/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::net {

namespace {

Error os_error(uint32_t code) {
  win::SetLastError(code);
  return Error::os(code);
}

uint8_t prefix_of(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(p[i]));
  return static_cast<uint8_t>(bits);
}

}  // namespace

Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  if (auto code = winsim::fault("GetAdaptersAddresses")) return os_error(*code);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return os_error(win::win32_from_errno(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface that has no address, with a null pointer here.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back({i->ifa_name, boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), prefix_of(i->ifa_netmask)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      out.push_back({i->ifa_name, boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id), prefix_of(i->ifa_netmask)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<DefaultRoute> parse_default_routes(std::string_view table) {
  std::vector<DefaultRoute> routes;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    // A line with fewer than eight fields, such as a blank one, is skipped.
    if (!(fields >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    try {
      const unsigned long f = std::stoul(flags, nullptr, 16);
      // A default route has both destination and mask zero; a zero destination with a nonzero mask
      // covers only part of the address space.
      if (std::stoul(dest, nullptr, 16) != 0 || std::stoul(mask, nullptr, 16) != 0 || !(f & RTF_UP)) continue;
      // The kernel prints the network-order address as a host-order number.
      const auto raw = static_cast<uint32_t>(std::stoul(gw, nullptr, 16));
      routes.push_back({iface, boost::asio::ip::address_v4(ntohl(raw)), static_cast<uint32_t>(std::stoul(metric))});
    } catch (const std::exception&) {
      continue;
    }
  }
  std::stable_sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.metric < b.metric; });
  return routes;
}

Result<std::vector<DefaultRoute>> default_routes() {
  // The calling thread's namespace: a test moves its main thread, not the whole process.
  std::ifstream in("/proc/thread-self/net/route");
  if (!in) in.open("/proc/self/net/route");
  if (!in) return os_error(win::ERROR_NOT_SUPPORTED);
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_default_routes(ss.str());
}

Result<std::string> default_route_interface() {
  KV_TRY_ASSIGN(auto routes, default_routes());
  if (routes.empty()) return os_error(win::ERROR_NOT_FOUND);
  return routes.front().interface_name;
}

// Routes and addresses are two separate snapshots, so an interface that disappears between them
// ends in ERROR_NOT_FOUND.
Result<boost::asio::ip::address_v4> default_route_interface_ipv4() {
  KV_TRY_ASSIGN(const std::string name, default_route_interface());
  KV_TRY_ASSIGN(const auto addresses, list_interface_addresses());
  for (const auto& a : addresses)
    if (a.name == name && a.address.is_v4()) return a.address.to_v4();
  return os_error(win::ERROR_NOT_FOUND);
}

}  // namespace kv::net
