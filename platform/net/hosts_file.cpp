/*
 * Turns a host name into addresses, trying a literal address, then the hosts file, then the system
 * resolver, and stopping at the first that answers. Failures are returned as an Error and also set
 * as the last error.
 */
#include "platform/net/hosts_file.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/win/kernel32.hpp"
#include "platform/base/utf.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::net {

namespace {

constexpr uint32_t WSAHOST_NOT_FOUND = 11001;

// A trailing dot names the same host.
std::string_view without_root_dot(std::string_view name) {
  // Removes one dot at most; a name that is just "." becomes empty, and the lookup then finds
  // nothing.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::optional<boost::asio::ip::address> literal(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

std::vector<boost::asio::ip::address> lookup_hosts_file(std::string_view name) {
  std::vector<boost::asio::ip::address> out;
  name = without_root_dot(name);
  if (name.empty()) return out;
  // The file is read anew on each call, so an edit takes effect at the next lookup. If it cannot
  // be opened, the loop ends at once and the result is empty.
  std::ifstream in(winsim::host_path(kHostsFilePath));
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string address_text, host;
    if (!(fields >> address_text)) continue;
    const auto address = literal(address_text);
    // A line whose first field is not an address is skipped, and the lines after it still count.
    if (!address) continue;
    while (fields >> host) {
      if (ascii_iequals(without_root_dot(host), name)) {
        out.push_back(*address);
        // A line adds its address once even if it repeats the name. Later lines are still read, so
        // one name can collect several addresses.
        break;
      }
    }
  }
  return out;
}

Result<std::vector<boost::asio::ip::address>> resolve_host(std::string_view name) {
  if (auto code = winsim::fault("getaddrinfo", name)) {
    win::SetLastError(*code);
    return Error::os(*code);
  }
  // Literals come first, so a hosts file entry cannot redirect one.
  if (auto a = literal(name)) return std::vector<boost::asio::ip::address>{*a};
  auto listed = lookup_hosts_file(name);
  // Listed addresses replace the resolver's answer; the two are not merged.
  if (!listed.empty()) return listed;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from repeating each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A string_view need not end in a null character, which getaddrinfo requires.
  const std::string n(name);
  if (::getaddrinfo(n.c_str(), nullptr, &hints, &res) != 0 || !res) {
    win::SetLastError(WSAHOST_NOT_FOUND);
    return Error::os(WSAHOST_NOT_FOUND);
  }
  std::vector<boost::asio::ip::address> out;
  for (addrinfo* i = res; i; i = i->ai_next) {
    boost::asio::ip::address a;
    if (i->ai_family == AF_INET) {
      // address_v4 takes the number in host byte order, hence ntohl; the IPv6 bytes below are
      // copied in network order as they are.
      a = boost::asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(i->ai_addr)->sin_addr.s_addr));
    } else if (i->ai_family == AF_INET6) {
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ai_addr)->sin6_addr, 16);
      a = boost::asio::ip::address_v6(b);
    } else {
      continue;
    }
    // Duplicates are dropped at their later position, so the resolver's order of preference is
    // kept.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace kv::net
