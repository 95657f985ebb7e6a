// A remote address as a key of the direct-connection server's per-address tables: its 16
// bytes, IPv4 in its IPv6-mapped form (so that both forms of one address are one key).
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>

namespace kv::transport {

using LanAddressKey = std::array<std::uint8_t, 16>;

inline LanAddressKey lan_address_key(const boost::asio::ip::address& address) {
  if (address.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes();
  return address.to_v6().to_bytes();
}

struct LanAddressKeyHash {
  std::size_t operator()(const LanAddressKey& k) const {
    std::size_t h = 14695981039346656037ull;  // FNV-1a
    for (std::uint8_t b : k) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};

}  // namespace kv::transport
