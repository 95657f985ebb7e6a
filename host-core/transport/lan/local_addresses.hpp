// The host's own addresses as viewers reach it directly: the LAN IPv4 address (the local
// address the routing table picks towards the internet), the direct URLs built from it
// and from the lowest tailnet address, and the tailnet IPv4 the discovery responder
// listens on. Nothing is cached: every call looks at the current network state, and every
// failure comes back as "none".
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/interfaces.hpp"

namespace kv::transport {

// Outside 127.0.0.0/8, 169.254.0.0/16 and 100.64.0.0/10, and not 0.0.0.0.
bool is_usable_lan_ipv4(const boost::asio::ip::address_v4& address);

// "ws://{ip}:{port}/ws".
std::string direct_ws_url(const boost::asio::ip::address_v4& address, uint16_t port);

// The local address of a UDP socket "connected" to 8.8.8.8:80 (a UDP connect sends
// nothing; it only makes the system choose the route and the source address).
std::optional<boost::asio::ip::address_v4> discover_local_ipv4();

// The LAN URL for the port: from discover_local_ipv4 when that address is usable, else
// from the default-route interface's IPv4 address when that one is usable, else none.
std::optional<std::string> lan_ws_url(uint16_t port);

// The IPv4 address inside lan_ws_url(port), for mDNS.
std::optional<boost::asio::ip::address_v4> lan_ipv4_for_mdns(uint16_t port);

// The tailnet URLs: the IPv4 one from the numerically lowest tailnet IPv4 address, and an
// IPv6 slot that is always empty (no IPv6 direct URL is ever advertised).
struct TailnetUrls {
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  bool operator==(const TailnetUrls&) const = default;
};
TailnetUrls advertised_tailnet_urls(uint16_t port);

// The numerically lowest tailnet IPv4 address of the list (big-endian comparison), if any.
std::optional<boost::asio::ip::address_v4> pick_lowest_tailnet_ipv4(const std::vector<net::InterfaceAddress>& list);

// The lowest tailnet IPv4 address the host holds; none when it holds none or the
// interface list cannot be read.
std::optional<boost::asio::ip::address_v4> local_tailnet_ipv4();

}  // namespace kv::transport
