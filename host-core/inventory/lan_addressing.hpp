// The host's place on the local network: its Ethernet and 802.11 adapters, the adapter
// whose MAC identifies this PC for waking, the directed broadcast address of its subnet,
// an identity for the LAN and the default gateway's MAC.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::inventory {

using MacBytes = std::array<uint8_t, 6>;
using Ipv4Bytes = std::array<uint8_t, 4>;  // network order

struct AdapterIpv4 {
  Ipv4Bytes address{};
  Ipv4Bytes mask{};
  friend bool operator==(const AdapterIpv4&, const AdapterIpv4&) = default;
};

struct NetworkAdapter {
  std::string friendly_name;
  std::string description;
  std::optional<MacBytes> mac;
  bool is_wireless = false;
  std::optional<AdapterIpv4> ipv4;
  bool link_up = false;
  friend bool operator==(const NetworkAdapter&, const NetworkAdapter&) = default;
};

struct AdapterListing {
  std::vector<NetworkAdapter> adapters;
  std::optional<Ipv4Bytes> gateway;
};

// GetAdaptersAddresses' Ethernet and 802.11 adapters that have a MAC or an IPv4 address,
// in the system's order, and the first IPv4 gateway of any such adapter (loopback and
// tunnel gateways included in neither). Never fails: empty when the call fails.
AdapterListing list_network_adapters();

// The adapter whose MAC identifies this PC: wired with link up, wireless with link up,
// wired, wireless (a wired MAC with the locally administered bit never qualifies); within
// the first tier that has one, holding the local address scores 2 and a non-link-local
// IPv4 address 1; the first of the best wins.
std::optional<NetworkAdapter> choose_primary_adapter(const std::vector<NetworkAdapter>& adapters,
                                                     const std::optional<Ipv4Bytes>& local);

// "aa:bb:cc:dd:ee:ff".
std::string format_mac_text(const MacBytes& mac);
// Dotted decimal.
std::string format_ipv4_text(const Ipv4Bytes& a);

// The first adapter whose IPv4 address is `local`.
const NetworkAdapter* adapter_holding(const std::vector<NetworkAdapter>& adapters, const Ipv4Bytes& local);
// address OR NOT mask; none for the masks 0.0.0.0 and 255.255.255.255.
std::optional<Ipv4Bytes> directed_broadcast(const AdapterIpv4& ip);
// "subnet:<network>/<prefix>" for a non-zero contiguous mask; empty otherwise.
std::string subnet_identity(const AdapterIpv4& ip);

// The default gateway's MAC: its neighbour-table row (GetIpNetTable2) with a 6-byte
// non-zero address, else SendARP; none without a gateway or an answer. May block.
std::optional<std::string> lookup_gateway_mac(const AdapterListing& listing);

// The local IPv4 address the host uses for outbound traffic (discover_local_ipv4).
std::optional<Ipv4Bytes> local_ipv4();

// The same composed over the live machine (list_network_adapters, local_ipv4).
std::optional<std::string> format_primary_adapter_mac();
std::optional<Ipv4Bytes> compute_primary_lan_broadcast();

}  // namespace kv::inventory
