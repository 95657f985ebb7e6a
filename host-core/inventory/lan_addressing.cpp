/*
 * Lists the machine's Ethernet and 802.11 adapters through IP Helper and derives from them the
 * addresses needed to wake this PC and to recognise its LAN. list_network_adapters turns the
 * system's linked list into plain values, and the choosing, matching and formatting functions work
 * on those values alone, so they can run on any listing. IPv4 addresses travel as four bytes in
 * network order and become a 32-bit number just for mask arithmetic. The last two functions join
 * the live listing with the outbound local address, and a missing piece on the way gives none.
 */
#include "host-core/inventory/lan_addressing.hpp"

#include <bit>
#include <cstring>
#include <memory>

#include "host-core/transport/lan/local_addresses.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/iphlpapi.hpp"

namespace kv::inventory {

namespace {

// Without GAA_FLAG_INCLUDE_GATEWAYS the system leaves the FirstGatewayAddress lists empty, and no
// gateway would be found.
constexpr win::ULONG kAdapterFlags = win::GAA_FLAG_SKIP_ANYCAST | win::GAA_FLAG_SKIP_MULTICAST |
                                     win::GAA_FLAG_SKIP_DNS_SERVER | win::GAA_FLAG_INCLUDE_GATEWAYS;
// A first guess in bytes; when it is too small, the call itself reports the size needed.
constexpr win::ULONG kFirstBuffer = 16384;

std::string from_wide(const win::WCHAR* text) {
  if (!text) return {};
  std::u16string_view w(text);
  return utf16_to_utf8(w).value_or(std::string());
}

// The family is checked before the cast because the listing asks for WS_AF_UNSPEC and so also
// carries IPv6 addresses. The bytes are copied as they lie, first octet first.
std::optional<Ipv4Bytes> ipv4_of(const win::SOCKET_ADDRESS& sa) {
  if (!sa.lpSockaddr || sa.lpSockaddr->sa_family != win::WS_AF_INET) return std::nullopt;
  const auto* in = reinterpret_cast<const win::SOCKADDR_IN*>(sa.lpSockaddr);
  Ipv4Bytes a;
  std::memcpy(a.data(), in->sin_addr.s_b, 4);
  return a;
}

Ipv4Bytes mask_of_prefix(unsigned prefix) {
  // A longer prefix would make 32 - prefix wrap around, so it is capped first.
  prefix = std::min(prefix, 32u);
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24 shifts
  // by 8 and gives 0xFFFFFF00, which is 255.255.255.0.
  const uint32_t m = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return {static_cast<uint8_t>(m >> 24), static_cast<uint8_t>(m >> 16), static_cast<uint8_t>(m >> 8),
          static_cast<uint8_t>(m)};
}

uint32_t as_u32(const Ipv4Bytes& a) {
  // The bytes are widened before the shift; a plain uint8_t would be promoted to int, where a
  // first octet of 128 or more reaches the sign bit.
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

Ipv4Bytes from_u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Bit 0x02 of the first octet marks a locally administered MAC: 0x3c passes, 0x3e does not.
bool wired_universal(const NetworkAdapter& a) { return !a.is_wireless && a.mac && ((*a.mac)[0] & 0x02) == 0; }

}  // namespace

std::optional<Ipv4Bytes> local_ipv4() {
  const auto a = transport::discover_local_ipv4();
  if (!a) return std::nullopt;
  return a->to_bytes();
}

AdapterListing list_network_adapters() {
  AdapterListing listing;
  win::ULONG size = kFirstBuffer;
  std::unique_ptr<uint64_t[]> buffer;
  win::ULONG rc = 0;
  for (;;) {
    // Allocated as 64-bit words so that the adapter structures are aligned; the byte count is
    // rounded up, 16384 bytes making 2048 words.
    buffer = std::make_unique<uint64_t[]>((size + 7) / 8);
    rc = win::GetAdaptersAddresses(win::WS_AF_UNSPEC, kAdapterFlags, nullptr,
                                   reinterpret_cast<win::IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    // On overflow the call has stored the required size in `size`, so the next round allocates
    // that much. It loops because the adapter set can grow between two calls.
    if (rc != win::ERROR_BUFFER_OVERFLOW) break;
  }
  if (rc != 0) return listing;
  for (auto* a = reinterpret_cast<const win::IP_ADAPTER_ADDRESSES*>(buffer.get()); a; a = a->Next) {
    if (a->IfType != win::IF_TYPE_ETHERNET_CSMACD && a->IfType != win::IF_TYPE_IEEE80211) continue;
    NetworkAdapter n;
    if (a->PhysicalAddressLength == 6) {
      MacBytes mac;
      std::memcpy(mac.data(), a->PhysicalAddress, 6);
      // An all-zero address counts as no MAC.
      if (mac != MacBytes{}) n.mac = mac;
    }
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
      if (auto ip = ipv4_of(u->Address)) {
        // Just the first IPv4 address is kept, so adapter_holding can match an adapter by that
        // address alone.
        n.ipv4 = AdapterIpv4{*ip, mask_of_prefix(u->OnLinkPrefixLength)};
        break;
      }
    if (!listing.gateway)
      for (auto* g = a->FirstGatewayAddress; g; g = g->Next)
        if (auto ip = ipv4_of(g->Address)) {
          listing.gateway = *ip;
          break;
        }
    n.friendly_name = from_wide(a->FriendlyName);
    n.description = from_wide(a->Description);
    n.is_wireless = a->IfType == win::IF_TYPE_IEEE80211;
    // The states unknown, testing and dormant count as up, since just these three are ruled out.
    n.link_up = a->OperStatus != win::IfOperStatusDown && a->OperStatus != win::IfOperStatusNotPresent &&
                a->OperStatus != win::IfOperStatusLowerLayerDown;
    if (n.mac || n.ipv4) listing.adapters.push_back(std::move(n));
  }
  return listing;
}

std::optional<NetworkAdapter> choose_primary_adapter(const std::vector<NetworkAdapter>& adapters,
                                                     const std::optional<Ipv4Bytes>& local) {
  std::optional<std::string> primary_name;
  if (local)
    if (const auto* holder = adapter_holding(adapters, *local)) primary_name = holder->friendly_name;
  using Tier = bool (*)(const NetworkAdapter&);
  // Link state outranks wiring, and a tier outranks any score: a connected wired adapter with
  // score 0 beats a Wi-Fi adapter with score 3. Each tier demands a MAC.
  const Tier tiers[] = {
      [](const NetworkAdapter& a) { return a.link_up && wired_universal(a); },
      [](const NetworkAdapter& a) { return a.link_up && a.is_wireless && a.mac.has_value(); },
      [](const NetworkAdapter& a) { return !a.link_up && wired_universal(a); },
      [](const NetworkAdapter& a) { return !a.link_up && a.is_wireless && a.mac.has_value(); },
  };
  for (Tier in_tier : tiers) {
    const NetworkAdapter* best = nullptr;
    // Starts below zero so that an adapter scoring 0 can still win its tier.
    int best_score = -1;
    for (const auto& a : adapters) {
      if (!in_tier(a)) continue;
      int score = 0;
      if (primary_name && a.friendly_name == *primary_name) score += 2;
      if (a.ipv4 && !(a.ipv4->address[0] == 169 && a.ipv4->address[1] == 254)) score += 1;
      // The strict comparison keeps the earlier adapter on a tie.
      if (score > best_score) best = &a, best_score = score;
    }
    if (best) return *best;
  }
  return std::nullopt;
}

std::string format_mac_text(const MacBytes& mac) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) out += ':';
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xF];
  }
  return out;
}

std::string format_ipv4_text(const Ipv4Bytes& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// The pointer leads into `adapters` and is valid only while that vector lives unchanged. A
// non-null result has its ipv4 set, which callers rely on when they dereference it.
const NetworkAdapter* adapter_holding(const std::vector<NetworkAdapter>& adapters, const Ipv4Bytes& local) {
  for (const auto& a : adapters)
    if (a.ipv4 && a.ipv4->address == local) return &a;
  return nullptr;
}

std::optional<Ipv4Bytes> directed_broadcast(const AdapterIpv4& ip) {
  const uint32_t mask = as_u32(ip.mask);
  if (mask == 0 || mask == ~uint32_t{0}) return std::nullopt;
  return from_u32(as_u32(ip.address) | ~mask);
}

std::string subnet_identity(const AdapterIpv4& ip) {
  const uint32_t mask = as_u32(ip.mask);
  const int ones = std::popcount(mask), leading = std::countl_one(mask);
  if (mask == 0 || ones != leading) return {};
  return "subnet:" + format_ipv4_text(from_u32(as_u32(ip.address) & mask)) + "/" + std::to_string(ones);
}

std::optional<std::string> lookup_gateway_mac(const AdapterListing& listing) {
  if (!listing.gateway) return std::nullopt;
  const Ipv4Bytes gw = *listing.gateway;
  win::MIB_IPNET_TABLE2* table = nullptr;
  std::optional<std::string> found;
  if (win::GetIpNetTable2(static_cast<win::ADDRESS_FAMILY>(win::WS_AF_INET), &table) == win::ERROR_SUCCESS && table) {
    for (win::ULONG i = 0; i < table->NumEntries && !found; ++i) {
      const auto& row = table->Table[i];
      if (row.Address.si_family != win::WS_AF_INET) continue;
      if (std::memcmp(row.Address.Ipv4.sin_addr.s_b, gw.data(), 4) != 0 || row.PhysicalAddressLength != 6) continue;
      MacBytes mac;
      std::memcpy(mac.data(), row.PhysicalAddress, 6);
      // A zero address does not end the search, as a later row for the same gateway may hold the
      // real one.
      if (mac != MacBytes{}) found = format_mac_text(mac);
    }
  }
  // The table belongs to the system's allocator and must be released here; `found` is a string of
  // its own and outlives it.
  if (table) win::FreeMibTable(table);
  if (found) return found;
  win::IPAddr dest = 0;
  // IPAddr holds the address in network order, so the bytes are copied without swapping.
  std::memcpy(&dest, gw.data(), 4);
  MacBytes mac{};
  // On entry the room in `mac`, on return the number of bytes written.
  win::ULONG length = 6;
  if (win::SendARP(dest, 0, mac.data(), &length) == win::ERROR_SUCCESS && length == 6) return format_mac_text(mac);
  return std::nullopt;
}

std::optional<std::string> format_primary_adapter_mac() {
  const auto listing = list_network_adapters();
  const auto chosen = choose_primary_adapter(listing.adapters, local_ipv4());
  if (!chosen || !chosen->mac) return std::nullopt;
  return format_mac_text(*chosen->mac);
}

std::optional<Ipv4Bytes> compute_primary_lan_broadcast() {
  const auto local = local_ipv4();
  // Checked before the listing so that adapters are not enumerated when there is no local address
  // to look for.
  if (!local) return std::nullopt;
  const auto listing = list_network_adapters();
  const auto* holder = adapter_holding(listing.adapters, *local);
  if (!holder) return std::nullopt;
  return directed_broadcast(*holder->ipv4);
}

}  // namespace kv::inventory
