/*
 * Finds the IPv4 addresses at which viewers can reach this host and turns them into WebSocket
 * URLs. For the LAN it tries a route probe, then the default-route interface, and puts both
 * answers through the same filter. The mDNS address is cut back out of the finished LAN URL, so
 * the two agree within a call. The tailnet functions share one selection over the interface list.
 */
#include "host-core/transport/lan/local_addresses.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/net/tailnet.hpp"
#include "platform/base/log.hpp"
#include "platform/net/socket_options.hpp"

namespace kv::transport {

namespace {

constexpr const char* kLocalAddressesTarget = "host_core::transport::lan";

using boost::asio::ip::address_v4;

bool in_prefix(const address_v4& a, uint32_t network, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == network;
}

}  // namespace

// This only excludes ranges: a public address passes just as a private one does.
bool is_usable_lan_ipv4(const address_v4& address) {
  if (address.is_unspecified()) return false;
  if (in_prefix(address, 0x7F000000u, 8)) return false;    // 127.0.0.0/8
  if (in_prefix(address, 0xA9FE0000u, 16)) return false;   // 169.254.0.0/16
  return !net::is_tailnet_ipv4(address);                   // 100.64.0.0/10
}

std::string direct_ws_url(const address_v4& address, uint16_t port) {
  return "ws://" + address.to_string() + ":" + std::to_string(port) + "/ws";
}

std::optional<address_v4> discover_local_ipv4() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(boost::asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  std::optional<address_v4> result;
  if (net::prepare_datagram_socket(socket.native_handle()).ok()) {
    // Bound to the wildcard address, the socket has no specific local address until connect picks
    // a route, so the endpoint is read only after that.
    socket.bind({address_v4::any(), 0}, ec);
    if (!ec) socket.connect({boost::asio::ip::make_address_v4("8.8.8.8"), 80}, ec);
    if (!ec) {
      const auto local = socket.local_endpoint(ec);
      if (!ec && local.address().is_v4()) result = local.address().to_v4();
    }
  }
  // Closing overwrites `ec`, which is harmless here because `result` is already settled.
  socket.close(ec);
  return result;
}

std::optional<std::string> lan_ws_url(uint16_t port) {
  if (auto a = discover_local_ipv4(); a && is_usable_lan_ipv4(*a)) return direct_ws_url(*a, port);
  if (auto b = net::default_route_interface_ipv4(); b.ok() && is_usable_lan_ipv4(*b)) return direct_ws_url(*b, port);
  return std::nullopt;
}

std::optional<address_v4> lan_ipv4_for_mdns(uint16_t port) {
  const auto url = lan_ws_url(port);
  constexpr std::string_view scheme = "ws://";
  if (!url || !url->starts_with(scheme)) return std::nullopt;
  const std::string_view rest = std::string_view(*url).substr(scheme.size());
  const std::string host(rest.substr(0, rest.find(':')));
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v4(host, ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<address_v4> pick_lowest_tailnet_ipv4(const std::vector<net::InterfaceAddress>& list) {
  std::optional<address_v4> lowest;
  for (const auto& entry : list) {
    if (!entry.address.is_v4()) continue;
    const auto a = entry.address.to_v4();
    if (!net::is_tailnet_ipv4(a)) continue;
    if (!lowest || a.to_uint() < lowest->to_uint()) lowest = a;
  }
  return lowest;
}

TailnetUrls advertised_tailnet_urls(uint16_t port) {
  auto list = net::list_interface_addresses();
  if (!list.ok()) {
    KV_DEBUG(kLocalAddressesTarget, "[KL-HOST] interface enumeration failed — no tailnet url advertised",
             log::field("error", list.error()));
    return {};
  }
  const auto lowest = pick_lowest_tailnet_ipv4(*list);
  if (!lowest) return {};
  return {direct_ws_url(*lowest, port), std::nullopt};
}

std::optional<address_v4> local_tailnet_ipv4() {
  auto list = net::list_interface_addresses();
  if (!list.ok()) return std::nullopt;
  return pick_lowest_tailnet_ipv4(*list);
}

}  // namespace kv::transport
