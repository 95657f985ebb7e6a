// The local network address lookup of the process's network namespace: every interface
// with its addresses, and the interface that carries the IPv4 default route. Nothing is
// cached: each call looks at the current state.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::net {

struct InterfaceAddress {
  std::string name;                     // the interface's name
  boost::asio::ip::address address;     // IPv4 or IPv6 (with the scope id of a link-local)
  uint8_t prefix_length = 0;            // the on-link prefix length of the address
};

// The (interface, address) pairs of all interfaces, an interface with several addresses
// once per address, in the system's order.
Result<std::vector<InterfaceAddress>> list_interface_addresses();

// One IPv4 default route of the routing table (/proc/net/route).
struct DefaultRoute {
  std::string interface_name;
  boost::asio::ip::address_v4 gateway;  // 0.0.0.0 for a route straight onto the link
  uint32_t metric = 0;
};
// Every IPv4 default route that is up, lowest metric first (the table's order between
// equal metrics).
Result<std::vector<DefaultRoute>> default_routes();
// Parses the text of /proc/net/route into its up default routes, lowest metric first.
std::vector<DefaultRoute> parse_default_routes(std::string_view route_table);

// The name of the interface that carries the default route; ERROR_NOT_FOUND without one.
Result<std::string> default_route_interface();
// The first IPv4 address of that interface; ERROR_NOT_FOUND when it has none.
Result<boost::asio::ip::address_v4> default_route_interface_ipv4();

}  // namespace kv::net
