// The parts of an absolute http(s) or ws(s) URL that a client connects with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace kv::net {

struct ParsedUrl {
  std::string scheme;     // lower case: "https", "http", "wss" or "ws"
  std::string host;       // a name or an address (IPv6 without its brackets)
  std::uint16_t port = 0;  // the URL's port, else the scheme's default
  std::string authority;  // host[:port] as written, for the Host header
  std::string target;     // path and query, "/" when the URL has none
  bool tls() const { return scheme == "https" || scheme == "wss"; }
};

// Refuses another scheme, an empty host, user information, a port that is not 1 to 65535
// and a fragment.
Result<ParsedUrl> parse_url(std::string_view url);

// Whether the host is a loopback address (127.0.0.0/8, ::1) or "localhost".
bool is_loopback_host(std::string_view host);

}  // namespace kv::net
