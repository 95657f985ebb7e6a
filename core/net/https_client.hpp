// A small HTTPS client for the host's calls to its relay service (recovery enrolment,
// evidence uploads): one request per connection, certificates checked as by tls_client,
// a total time limit over connect, request and answer, and a cap on the answer's body that
// is enforced while reading. Redirects are never followed: a 3xx answer is handed back as
// it is, for the caller to refuse. Only the request's own headers are sent, with Host and
// Content-Length; the header carries nothing else of the program's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::net {

struct HttpsRequest {
  std::string method = "GET";
  std::string url;  // https://host[:port]/path?query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with Content-Length when the method is not GET
};

struct HttpsResponse {
  unsigned status = 0;
  std::string body;
};

struct HttpsLimits {
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);  // the whole exchange
  std::size_t max_body = 60'000;                                // a longer body is an error
};

// Sends the request and reads the answer on the calling coroutine's executor. Errors:
// "timed out after N ms", "response too large", and the connect, TLS or HTTP error.
boost::asio::awaitable<Result<HttpsResponse>> https_request(HttpsRequest request, HttpsLimits limits = {},
                                                            Clock& clock = process_clock());

}  // namespace kv::net
