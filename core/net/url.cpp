/*
 * Splits a URL by slicing views of the text: scheme first, then authority and target, then host
 * and port out of the authority. The first broken rule ends the parse with an error that quotes
 * the URL. The loopback test is independent of the parser and judges the text alone, without
 * resolving names.
 */
#include "core/net/url.hpp"

#include <charconv>

namespace kv::net {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view url) {
  const auto bad = [&](std::string_view why) { return Error(std::string(why)).context("URL " + std::string(url)); };
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return bad("no scheme");
  ParsedUrl u;
  u.scheme = lower(url.substr(0, colon));
  std::uint16_t default_port = 0;
  if (u.scheme == "https" || u.scheme == "wss") default_port = 443;
  else if (u.scheme == "http" || u.scheme == "ws") default_port = 80;
  else return bad("unsupported scheme");
  std::string_view rest = url.substr(colon + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view target = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  if (target.find('#') != std::string_view::npos) return bad("fragment in URL");
  if (authority.find('@') != std::string_view::npos) return bad("user information in URL");
  u.authority = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 address");
    // The port still has its colon here, which lets text such as "[::1]80" be told from
    // "[::1]:80".
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty()) {
      if (port.front() != ':') return bad("text after the IPv6 address");
      port.remove_prefix(1);
    }
  } else if (const auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (host.empty()) return bad("no host");
  u.host = std::string(host);
  u.port = default_port;
  if (!port.empty()) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // Checking end refuses trailing text such as "80x"; v is wider than 16 bits, so 65536 is seen
    // as too large before the cast.
    if (ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535) return bad("invalid port");
    u.port = static_cast<std::uint16_t>(v);
  }
  u.target = target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
  return u;
}

bool is_loopback_host(std::string_view host) {
  if (lower(host) == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::string_view rest = host;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // Each part must be a whole decimal number up to 255, so "127.0.0.1." fails on its empty last
    // part and "127.0.0.x" on its letter.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  // Short forms are not accepted: "127.1" has two parts and answers false.
  return parts == 4;
}

}  // namespace kv::net
