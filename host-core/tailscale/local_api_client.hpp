// The client of the local Tailscale daemon's API: HTTP/1.1 over the daemon's named pipe,
// one GET per pipe connection (open, write the request, read to the end of the stream,
// close), bounded by 3 seconds once the pipe is open. Nothing is kept or cached between
// exchanges; several may run at once, each on its own pipe instance.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host-core/tailscale/facts.hpp"

namespace kv::tailscale {

inline constexpr std::string_view kTailscaledPipe = "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\Tailscale\\tailscaled";
// The fixed local host name the daemon's local API documents for its Host header.
inline constexpr std::string_view kLocalApiHost = "local-tailscaled.sock";
inline constexpr std::chrono::seconds kLocalApiTimeout{3};
// The largest answer taken in: a status answer on a large tailnet runs to megabytes.
inline constexpr size_t kMaxLocalApiAnswer = size_t{32} << 20;

// One question to the daemon.
struct LocalApiRequest {
  enum class Kind : uint8_t { Status, Whois, Prefs };
  Kind kind = Kind::Status;
  boost::asio::ip::tcp::endpoint peer;  // Whois: the peer's socket address

  static LocalApiRequest status() { return {Kind::Status, {}}; }
  static LocalApiRequest whois(boost::asio::ip::tcp::endpoint peer) { return {Kind::Whois, peer}; }
  static LocalApiRequest prefs() { return {Kind::Prefs, {}}; }
};

// A parsed answer: the HTTP status and the body (UTF-8).
struct TailscaleResponse {
  uint16_t status = 0;
  std::string body;
};

// "/localapi/v0/status", "/localapi/v0/prefs", or "/localapi/v0/whois?addr=" with the
// address encoded: 100.101.102.103%3A8000, %5Bfd7a:115c:a1e0::1%5D%3A8000 (the brackets
// and the port's colon escaped, the address's own colons not; no scope id).
std::string localapi_request_path(const LocalApiRequest& request);
// The request bytes: the GET line, Host, "Connection: close", "Accept: application/json",
// each ended by CR LF, then an empty line and no body.
std::string localapi_request_text(const LocalApiRequest& request);

// Splits an answer into status and body, decoding a chunked body; every error is of kind
// Malformed ("no HTTP body", "no HTTP status", "chunk size line not terminated", "chunk
// size not hex", "chunk shorter than its declared size", "chunk not followed by CRLF",
// "body is not UTF-8"). Content-Length is not consulted.
LocalApiResult<TailscaleResponse> parse_localapi_response(std::string_view answer);

// One complete exchange; the body of a 200 answer. A missing pipe is NotDetected, a denied
// one TokenUnreadable, any other open failure (a busy pipe) or I/O error Transport with a
// short description, no whole answer within 3 s Transport "read timed out", an answer
// above 32 MiB Malformed "answer too large"; 401 and 403 are logged (WARN) and become
// TokenUnreadable, any other status RefusedAddress with it. The pipe is opened once,
// without waiting for a busy one. Runs on whatever io_context polls it.
boost::asio::awaitable<LocalApiResult<std::string>> tailscale_localapi_request(LocalApiRequest request);

}  // namespace kv::tailscale
