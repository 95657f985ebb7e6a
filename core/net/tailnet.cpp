/*
 * Classifies addresses by comparing their leading bytes, with no state and no lookups. The URL
 * test chains the other functions: the host is cut out of the text, parsed as a literal and then
 * compared, and a failure at any step answers false.
 */
#include "core/net/tailnet.hpp"

namespace kv::net {

bool is_tailnet_ipv4(const boost::asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  return b[0] == 100 && (b[1] & 0xC0) == 0x40;
}

bool is_tailnet_ip(const boost::asio::ip::address& address) {
  if (address.is_v4()) return is_tailnet_ipv4(address.to_v4());
  const auto b = address.to_v6().to_bytes();
  return b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0;
}

std::optional<std::string> url_host(std::string_view text) {
  if (text.size() < 5) return std::nullopt;
  std::string_view rest;
  if (text.substr(0, 5) == "ws://") rest = text.substr(5);
  else if (text.substr(0, 6) == "wss://") rest = text.substr(6);
  else return std::nullopt;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    authority.remove_prefix(1);
    return std::string(authority.substr(0, authority.find(']')));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  boost::system::error_code ec;
  if (s.find(':') == std::string::npos) {
    const auto v4 = boost::asio::ip::make_address_v4(s, ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::address(v4);
  }
  const auto v6 = boost::asio::ip::make_address_v6(s, ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::address(v6);
}

bool is_tailnet_url(std::string_view text) {
  const auto host = url_host(text);
  if (!host) return false;
  const auto address = parse_ip_literal(*host);
  return address && is_tailnet_ip(*address);
}

}  // namespace kv::net
