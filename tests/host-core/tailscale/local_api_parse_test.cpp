// The daemon client's pure parts: the request bytes and the answer parser.
#include <gtest/gtest.h>

#include "host-core/tailscale/local_api_client.hpp"
#include "tests/host-core/tailscale/result_text.hpp"
#include "tests/host-core/tailscale/tailscale_test_support.hpp"

namespace kv::tailscale::test {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// In the address query the brackets and the colon before the port are percent-encoded, while the
// colons inside an IPv6 address stay: fd7a:115c:a1e0::1 with port 8000 becomes
// %5Bfd7a:115c:a1e0::1%5D%3A8000. An IPv4 address gets no brackets.
TEST_F(LocalApi, RequestPathsAndText) {
  EXPECT_EQ(localapi_request_path(LocalApiRequest::status()), "/localapi/v0/status");
  EXPECT_EQ(localapi_request_path(LocalApiRequest::prefs()), "/localapi/v0/prefs");
  EXPECT_EQ(localapi_request_path(LocalApiRequest::whois(tcp::endpoint(make_address("100.101.102.103"), 8000))),
            "/localapi/v0/whois?addr=100.101.102.103%3A8000");
  EXPECT_EQ(localapi_request_path(LocalApiRequest::whois(tcp::endpoint(make_address("fd7a:115c:a1e0::1"), 8000))),
            "/localapi/v0/whois?addr=%5Bfd7a:115c:a1e0::1%5D%3A8000");
  // The scope id is not sent.
  EXPECT_EQ(localapi_request_path(LocalApiRequest::whois(tcp::endpoint(make_address("fe80::1%1"), 1))),
            "/localapi/v0/whois?addr=%5Bfe80::1%5D%3A1");
  // The request asks the daemon to close the connection, so the end of the stream can mark the end
  // of the answer; this fits a parser that ignores Content-Length.
  EXPECT_EQ(localapi_request_text(LocalApiRequest::status()),
            "GET /localapi/v0/status HTTP/1.1\r\nHost: local-tailscaled.sock\r\nConnection: close\r\n"
            "Accept: application/json\r\n\r\n");
}

// The blank line is looked for before the status, so empty input reports a missing body and not a
// missing status. The head may hold bytes that are not UTF-8, but the body may not, and a chunked
// body is checked after decoding too. A broken chunk fails the answer whatever its status.
TEST_F(LocalApi, ParseTable) {
  // A chunk's size line loses its extension and outer white space, may start with a plus and is
  // read as hex: " a " is 10 bytes and "+2" is 2, giving "0123456789AB". The limit is the value,
  // not the digits: twenty digits meaning 2 pass, while 1 with sixteen zeros is 2^64 and fails.
  // The size ffffffffffffffff is valid, so it must be compared with the bytes left; adding 2 for
  // the CR LF would wrap to 1. Whatever follows the size-0 line is ignored.
  struct Case {
    // Decoding is chosen by the full field name in any case, with "chunked" among the codings.
    // Other codings are not undone: "gzip, CHUNKED" returns the chunk's bytes as they are.
    const char* what;
    // One literal is split after \xA0 because a hex escape takes in all hex digits that follow,
    // and the 200 would become part of it.
    std::string answer;
    // The status is the second token of the first line and must fit 16 bits, so 65535 passes and
    // 65536 does not. A plus and leading zeros are accepted: "+200" and "000200" both read as 200.
    std::string expected;  // "<status>:<body>" or the error
  } cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":1}", "200:{\"a\":1}"},
      {"Content-Length is not consulted", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{\"a\":1}", "200:{\"a\":1}"},
      {"an empty body", "HTTP/1.1 204 No Content\r\n\r\n", "204:"},
      {"the status number alone", "HTTP/1.1 404\r\n\r\nnope", "404:nope"},
      {"tab and no-break space separate tokens", "HTTP/1.1\t\xC2\xA0" "200\tOK\r\n\r\nx", "200:x"},
      {"a leading plus", "HTTP/1.1 +200 OK\r\n\r\nx", "200:x"},
      {"leading zeros", "HTTP/1.1 000200 OK\r\n\r\nx", "200:x"},
      {"65535", "HTTP/1.1 65535 X\r\n\r\n", "65535:"},
      {"65536", "HTTP/1.1 65536 X\r\n\r\n", "Malformed(no HTTP status)"},
      {"the protocol alone", "HTTP/1.1\r\n\r\n", "Malformed(no HTTP status)"},
      {"an empty head", "\r\n\r\n{}", "Malformed(no HTTP status)"},
      {"a negative status", "HTTP/1.1 -200 OK\r\n\r\n", "Malformed(no HTTP status)"},
      {"letters in the status", "HTTP/1.1 2OO OK\r\n\r\n", "Malformed(no HTTP status)"},
      {"a lone plus", "HTTP/1.1 + OK\r\n\r\n", "Malformed(no HTTP status)"},
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}", "Malformed(no HTTP body)"},
      {"nothing", "", "Malformed(no HTTP body)"},
      {"three bytes", "\r\n\r", "Malformed(no HTTP body)"},
      {"body not UTF-8", "HTTP/1.1 200 OK\r\n\r\n{\"a\":\"\xFF\"}", "Malformed(body is not UTF-8)"},
      {"head not UTF-8 is read with replacement", "HTTP/1.1 200 \xFF\xFE\r\nX-\xC0: y\r\n\r\nok", "200:ok"},
      {"chunked, any case",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n", "200:{\"a\":1}"},
      {"chunk extension dropped", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n7;ext=1\r\n{\"a\":1}\r\n0\r\n\r\n",
       "200:{\"a\":1}"},
      {"chunked among other codings", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: gzip, CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n",
       "200:abc"},
      {"several chunks, hex sizes, white space around the size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n a \r\n0123456789\r\n+2\r\nAB\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "200:0123456789AB"},
      {"twenty digits that fit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000000002\r\nab\r\n0\r\n",
       "200:ab"},
      {"a size over 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nab\r\n0\r\n",
       "Malformed(chunk size not hex)"},
      {"the largest size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab\r\n0\r\n",
       "Malformed(chunk shorter than its declared size)"},
      {"a size that is not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7g\r\nabcdefg\r\n0\r\n",
       "Malformed(chunk size not hex)"},
      {"an empty size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\nab\r\n0\r\n",
       "Malformed(chunk size not hex)"},
      {"a lone plus size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+\r\nab\r\n0\r\n",
       "Malformed(chunk size not hex)"},
      {"no size-0 chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n",
       "Malformed(chunk size line not terminated)"},
      {"an unterminated size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7",
       "Malformed(chunk size line not terminated)"},
      {"an empty chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "Malformed(chunk size line not terminated)"},
      {"a short chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nabc",
       "Malformed(chunk shorter than its declared size)"},
      {"a chunk without its CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n",
       "Malformed(chunk not followed by CRLF)"},
      {"a decoded body that is not UTF-8", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n\xFF\r\n0\r\n",
       "Malformed(body is not UTF-8)"},
      {"a status of 404 with a broken chunk is still malformed",
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "Malformed(chunk size not hex)"},
      {"a field that only ends in the name", "HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n3\r\nabc",
       "200:3\r\nabc"},
      {"chunked named before the colon only", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n3\r\nabc",
       "200:3\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = parse_localapi_response(c.answer);
    if (const auto* e = std::get_if<LocalApiError>(&r)) {
      EXPECT_EQ(describe(*e), c.expected);
    } else {
      const auto& ok = std::get<TailscaleResponse>(r);
      // A success starts with digits and a colon, so it cannot be mistaken for an error text; an
      // empty body leaves "204:".
      EXPECT_EQ(std::to_string(ok.status) + ":" + ok.body, c.expected);
    }
  }
}

}  // namespace
}  // namespace kv::tailscale::test
