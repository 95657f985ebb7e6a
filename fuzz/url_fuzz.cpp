// Fuzz target: URL parsing as the host does it for every URL it connects to (the relay,
// its override, the recovery authority), and the recovery URLs built from a pinned
// endpoint.
//
// Input: one byte choosing the reader, then the text: 0 `parse_url` and the loopback and
// authority checks on it; 1 a recovery endpoint whose relay URL is the text; 2 the
// recovery request URL for a device id that is the text.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - a parsed URL has one of the four schemes, a host, a port from 1 to 65535, a target
//     that starts with "/", no user information and no fragment, and its authority is in
//     the text; parsing what it names again gives the same parts;
//   - a recovery endpoint's service URL is "https://<authority>/api/v1/recovery" for a
//     relay URL "wss://<authority>/ws", and no authority moves its path;
//   - a device id goes into the request URL only when made of unreserved characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/net/url.hpp"
#include "core/recovery/enrollment.hpp"
#include "core/recovery/registration_token.hpp"

namespace {

using namespace kv;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

void url(std::string_view text) {
  (void)recovery::is_builtin_relay_authority(text);
  auto parsed = net::parse_url(text);
  if (!parsed.ok()) return;
  const auto& u = *parsed;
  check(u.scheme == "https" || u.scheme == "http" || u.scheme == "wss" || u.scheme == "ws");
  check(!u.host.empty() && u.port != 0);
  check(!u.target.empty() && u.target[0] == '/');
  check(text.find(u.authority) != std::string_view::npos);
  check(u.authority.find('@') == std::string::npos && u.target.find('#') == std::string::npos);
  (void)net::is_loopback_host(u.host);

  auto again = net::parse_url(u.scheme + "://" + u.authority + u.target);
  check(again.ok() && again->scheme == u.scheme && again->host == u.host && again->port == u.port &&
        again->authority == u.authority && again->target == u.target);
}

void endpoint(std::string_view text) {
  const storage::Endpoint e{std::string(text), std::string(kKey)};
  auto service = recovery::parse_recovery_endpoint(e);
  if (!service.ok()) return;
  check(text.starts_with("wss://") && text.ends_with("/ws"));
  const std::string_view authority = text.substr(6, text.size() - 9);
  check(*service == "https://" + std::string(authority) + "/api/v1/recovery");
  // The endpoint's check looks only for the characters that could move the path, query
  // or user part (a port that is not a number passes it and fails when the URL is used);
  // whatever URL parsing makes of the service URL keeps that path.
  if (auto parsed = net::parse_url(*service); parsed.ok()) {
    check(parsed->tls() && parsed->target == "/api/v1/recovery" && parsed->authority == authority);
  }
}

bool unreserved(std::string_view id) {
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '~' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void request_url(std::string_view device_id) {
  const storage::Endpoint e{"wss://recovery.example.org/ws", std::string(kKey)};
  auto request = recovery::recovery_request_url(e, device_id);
  if (!request.ok()) return;
  check(unreserved(device_id));
  check(*request == "https://recovery.example.org/api/v1/recovery?host_id=" + std::string(device_id));
  auto parsed = net::parse_url(*request);
  check(parsed.ok() && parsed->host == "recovery.example.org");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: url(text); break;
    case 1: endpoint(text); break;
    default: request_url(text); break;
  }
  return 0;
}
