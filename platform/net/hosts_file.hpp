// Name resolution as Windows does it: the machine's hosts file
// (C:\Windows\System32\drivers\etc\hosts) first, then the system resolver. A test points
// a built-in name at a stand-in by writing that file; TLS still checks the name.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::net {

inline constexpr std::string_view kHostsFilePath = "C:\\Windows\\System32\\drivers\\etc\\hosts";

// The addresses the hosts file gives a name, in file order (names compare ignoring ASCII
// case; "#" starts a comment; a line is an address followed by names). Empty when the
// file is absent or does not list the name.
std::vector<boost::asio::ip::address> lookup_hosts_file(std::string_view name);

// A literal address as it is; else the hosts file; else the system resolver (blocking:
// call it off the async thread). WSAHOST_NOT_FOUND (11001) when nothing answers.
Result<std::vector<boost::asio::ip::address>> resolve_host(std::string_view name);

}  // namespace kv::net
