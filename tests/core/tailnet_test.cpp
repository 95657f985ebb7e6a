/*
 * Checks which IP addresses and WebSocket URLs count as tailnet ones, first against hand-written
 * tables and then against an independent judge. The tables pin the edges of the IPv4 and IPv6
 * ranges and the way a host is cut out of a URL. The last test draws thousands of address texts
 * from the two random generators, adds malformed ones, and sends them all to a Python script in
 * one run. Its verdicts are read back in the order of the input and compared with the literal
 * parser and the URL check.
 */
#include "core/net/tailnet.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "platform/base/error.hpp"
#include "platform/base/random.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

namespace ip = boost::asio::ip;

TEST(Tailnet, RangeEdges) {
  struct Case {
    const char* address;
    bool tailnet;
  } cases[] = {
      {"100.64.0.0", true},           {"100.127.255.255", true},     {"100.100.1.2", true},
      {"100.63.255.255", false},      {"100.128.0.0", false},        {"101.64.0.1", false},
      {"10.64.0.1", false},           {"fd7a:115c:a1e0::1", true},   {"fd7a:115c:a1e0:ffff::1", true},
      {"fd7a:115c:a1e1::1", false},   {"fd7a:115c:a1e0::", true},    {"fc7a:115c:a1e0::1", false},
      {"::ffff:100.64.1.1", false},   {"::100.64.1.1", false},       {"::1", false},
  };
  for (const auto& c : cases) {
    const auto a = net::parse_ip_literal(c.address);
    ASSERT_TRUE(a) << c.address;
    EXPECT_EQ(net::is_tailnet_ip(*a), c.tailnet) << c.address;
    // The IPv4-only check must give the same answer as the general one.
    if (a->is_v4()) {
      EXPECT_EQ(net::is_tailnet_ipv4(a->to_v4()), c.tailnet) << c.address;
    }
  }
}

TEST(Tailnet, UrlHostAndTailnetUrls) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
    bool tailnet;
  } cases[] = {
      {"ws://100.100.1.2:8080/ws", "100.100.1.2", true},
      {"wss://user:pa@ss@100.64.0.1:443/ws?x=1", "100.64.0.1", true},
      {"ws://[fd7a:115c:a1e0::5]:9000", "fd7a:115c:a1e0::5", true},
      {"ws://[fd7a:115c:a1e0::5", "fd7a:115c:a1e0::5", true},
      {"wss://100.64.0.1#frag", "100.64.0.1", true},
      {"ws://100.64.0.1?q", "100.64.0.1", true},
      {"http://100.64.0.1/", std::nullopt, false},
      {"WS://100.64.0.1/", std::nullopt, false},
      {"ws://relay.example.test/ws", "relay.example.test", false},
      {"ws://:80", "", false},
      {"ws://", "", false},
      {"ws://192.168.1.2:80", "192.168.1.2", false},
      {"ws://[fd7a:115c:a1e0::5%eth0]:1", "fd7a:115c:a1e0::5%eth0", false},
      {"ws://100.064.0.1/", "100.064.0.1", false},
      {"ws://[::ffff:100.64.1.1]/", "::ffff:100.64.1.1", false},
      {"ws:/", std::nullopt, false},
      {"ws:", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::url_host(c.url), c.host) << c.url;
    EXPECT_EQ(net::is_tailnet_url(c.url), c.tailnet) << c.url;
  }
}

// Wholly random bytes would rarely begin with 100, so two of the three cases force that octet. The
// second also draws the next octet from 60 to 131, four values beyond each edge of 64 to 127.
std::string random_ipv4_text() {
  uint8_t b[4];
  fill_random(b);
  switch (random_range(0, 2)) {
    case 0: b[0] = 100; break;                                 // the range's own octet
    case 1: b[0] = 100; b[1] = static_cast<uint8_t>(random_range(60, 131)); break;  // around its edges
    default: break;
  }
  return ip::address_v4(ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]}).to_string();
}

std::string random_ipv6_text() {
  ip::address_v6::bytes_type b;
  fill_random(b);
  const uint8_t prefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  switch (random_range(0, 4)) {
    case 0: std::copy(prefix, prefix + 6, b.begin()); break;
    case 1:  // one bit off the prefix
      std::copy(prefix, prefix + 6, b.begin());
      // XOR with a single set bit always changes the byte, so this address is never in the range.
      b[random_range(0, 5)] ^= static_cast<uint8_t>(1u << random_range(0, 7));
      break;
    case 2:  // an IPv4-mapped address of a tailnet IPv4 address
      std::fill(b.begin(), b.begin() + 10, 0);
      b[10] = b[11] = 0xff;
      b[12] = 100;
      b[13] = static_cast<uint8_t>(64 + random_range(0, 63));
      break;
    case 3:  // long runs of zero groups, for the compressed forms
      std::copy(prefix, prefix + 6, b.begin());
      // The run is counted in bytes, so an odd length ends in the middle of a group. At most bytes
      // 6 to 14 are cleared, and the last byte stays random.
      std::fill(b.begin() + 6, b.begin() + 6 + random_range(0, 9), 0);
      break;
    default: break;
  }
  std::string text = ip::address_v6(b).to_string();
  if (random_range(0, 1)) {  // the full, upper-case form
    // Eight groups of four digits and seven colons make 39 characters, which leaves room for the
    // terminator.
    char full[48];
    std::snprintf(full, sizeof full, "%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    text = full;
  }
  return text;
}

// Many random addresses, judged both here (through URLs) and by Python's ipaddress.
TEST(Tailnet, AgreesWithPythonIpaddress) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back(random_ipv4_text());
  for (int i = 0; i < 3000; ++i) texts.push_back(random_ipv6_text());
  // Near misses in both notations, with a few valid forms among them, which the random draws
  // cannot produce since they print only well-formed addresses.
  for (const char* odd : {"100.64.1", "100.64.1.1.1", "100.64.01.1", "256.64.1.1", "100.64.1.1 ", "1e2.0.0.1",
                          "fd7a:115c:a1e0::1::2", "fd7a:115c:a1e0:0:0:0:0:0:1", "fd7a::115c::1", "fd7a:115c:a1e0::g",
                          "fd7a:115c:a1e0::1%1", ":", "", "::", "::ffff:100.64.1.1", "fd7a:115c:a1e0::100.64.1.1"})
    texts.push_back(odd);

  const test::ScratchDir scratch("tailnet-oracle");
  const auto input = scratch.path() / "input.txt";
  std::string joined;
  // One text per line, the empty one included, so that the verdicts can be matched to the texts by
  // position alone.
  for (const auto& t : texts) joined += t + "\n";
  test::write_host_file(input, joined);
  auto r = test::run_command("/usr/bin/python3 " + (test::source_dir() / "tests/core/tailnet_oracle.py").string() +
                             " < " + input.string());
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream verdicts(r.out);
  size_t tailnet_seen = 0;
  for (const auto& t : texts) {
    // Reading past the end of the output leaves the variables untouched, so -1 shows that the
    // script gave too few verdicts.
    int valid = -1, tailnet = -1;
    verdicts >> valid >> tailnet;
    ASSERT_NE(valid, -1) << "oracle ended early at " << t;
    EXPECT_EQ(net::parse_ip_literal(t).has_value(), valid == 1) << debug_quote(t);
    // Anything with a colon goes in brackets, or its last part would be taken for a port.
    const std::string host = t.find(':') != std::string::npos ? "[" + t + "]" : t;
    EXPECT_EQ(net::is_tailnet_url("ws://" + host + ":47823/ws"), tailnet == 1) << debug_quote(t);
    EXPECT_EQ(net::is_tailnet_url("wss://" + host), tailnet == 1) << debug_quote(t);
    tailnet_seen += tailnet == 1;
  }
  // With even draws about 2300 texts are in range: some 250 and 890 from the two IPv4 cases and
  // 1200 from the IPv6 ones. The bound leaves wide room for chance.
  EXPECT_GT(tailnet_seen, 1000u) << "the draw reaches the ranges";
}

}  // namespace
}  // namespace kv
