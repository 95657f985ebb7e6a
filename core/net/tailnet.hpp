// Tailnet address tests: whether an address, or the host of a ws/wss URL, lies in the
// Tailscale ranges 100.64.0.0/10 and fd7a:115c:a1e0::/48. Pure functions.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kv::net {

// First octet 100 and the second octet's two high bits 01.
bool is_tailnet_ipv4(const boost::asio::ip::address_v4& address);
// IPv4 by is_tailnet_ipv4; IPv6 when its first six bytes are fd 7a 11 5c a1 e0. An
// IPv4-mapped IPv6 address is IPv6 here and matches neither range.
bool is_tailnet_ip(const boost::asio::ip::address& address);

// The host of a "ws://" or "wss://" URL (scheme in lower case only): the authority up to
// the first "/", "?" or "#", without user information, without the port, and without the
// brackets of an IPv6 literal. It may be empty. Nothing for any other text.
std::optional<std::string> url_host(std::string_view text);

// A literal IP address: dotted-decimal IPv4 or standard IPv6 text, no zone suffix.
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view text);

// Whether the text is a ws or wss URL whose host is a literal tailnet address; names are
// never resolved.
bool is_tailnet_url(std::string_view text);

}  // namespace kv::net
