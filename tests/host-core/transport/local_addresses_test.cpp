// The host's direct URLs and tailnet address, computed inside network namespaces the test
// makes, so each case has exactly the interfaces and routes it names.
#include "host-core/transport/lan/local_addresses.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/sim/winsim.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/testsupport.hpp"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using kv::test::NetnsConfig;
using kv::test::NetnsPair;
namespace transport = kv::transport;

// One row of the table that drives UrlsFollowTheNamespace: the addresses to set up, whether the
// default route is then removed, and the exact results expected. An empty optional is itself an
// expectation, that no URL comes back, and does not mean the check is skipped.
struct NamespaceCase {
  const char* name;
  NetnsConfig config;
  bool drop_default_route;
  std::optional<std::string> lan_url;       // lan_ws_url(50123)
  std::optional<std::string> tailnet_url;   // advertised_tailnet_urls(50123).ipv4
};

// Compares addresses as text so that a failed expectation prints them in dotted form. An absent
// address stays nullopt and so never equals an address string.
std::optional<std::string> text_of(const std::optional<boost::asio::ip::address_v4>& a) {
  if (!a) return std::nullopt;
  return a->to_string();
}

// gtest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// NamespaceCase. Failure messages then show the case name instead of a dump of the struct.
void PrintTo(const NamespaceCase& c, std::ostream* os) { *os << c.name; }

// Each case runs in its own process (ctest runs one case per process), so one case per
// namespace set-up: the table is walked by parameter.
class LocalAddresses : public kv::test::MachineTest, public ::testing::WithParamInterface<NamespaceCase> {};

TEST_P(LocalAddresses, UrlsFollowTheNamespace) {
  const NamespaceCase& c = GetParam();
  auto net = NetnsPair::create(c.config);
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  // Has to follow the namespace set-up, which supplies the route being deleted. The command fails
  // when there is no default route, so the status check also proves there was one to remove.
  if (c.drop_default_route) {
    auto r = kv::test::run_command("ip route del default");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  EXPECT_EQ(transport::lan_ws_url(50123), c.lan_url);
  const auto mdns = transport::lan_ipv4_for_mdns(50123);
  if (c.lan_url) {
    ASSERT_TRUE(mdns.has_value());
    EXPECT_EQ("ws://" + mdns->to_string() + ":50123/ws", *c.lan_url);
  } else {
    EXPECT_FALSE(mdns.has_value());
  }

  const auto tailnet = transport::advertised_tailnet_urls(50123);
  EXPECT_EQ(tailnet.ipv4, c.tailnet_url);
  EXPECT_EQ(tailnet.ipv6, std::nullopt) << "no IPv6 direct URL is ever advertised";
  const auto lowest = transport::local_tailnet_ipv4();
  // The same agreement is required between the advertised tailnet URL and the address from
  // local_tailnet_ipv4.
  if (c.tailnet_url) {
    ASSERT_TRUE(lowest.has_value());
    EXPECT_EQ("ws://" + lowest->to_string() + ":50123/ws", *c.tailnet_url);
  } else {
    EXPECT_FALSE(lowest.has_value());
  }
}

// The final lambda turns each case name into the test name's suffix, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Namespaces, LocalAddresses,
    ::testing::Values(
        NamespaceCase{"PrivateLan",
                      {.local = {"192.168.1.20/24"}, .peer = {"192.168.1.1/24"}},
                      false,
                      "ws://192.168.1.20:50123/ws",
                      std::nullopt},
        // The default route leaves through a tailnet-range address: no LAN URL by either
        // road, but that address is the tailnet URL.
        NamespaceCase{"DefaultRouteThroughTailnetRange",
                      {.local = {"100.64.7.2/24"}, .peer = {"100.64.7.1/24"}},
                      false,
                      std::nullopt,
                      "ws://100.64.7.2:50123/ws"},
        NamespaceCase{"NoRoute", {.local = {"192.0.2.20/24"}, .peer = {"192.0.2.30/24"}}, true, std::nullopt,
                      std::nullopt},
        // Two tailnet addresses on two interfaces: the numerically lowest wins, whatever
        // the interface order.
        NamespaceCase{"LowestOfTwoTailnetAddresses",
                      {.local = {"192.0.2.20/24", "100.101.1.2/32"},
                       .peer = {"192.0.2.30/24"},
                       .local2 = {"100.64.9.9/24"},
                       .peer2 = {"100.64.9.1/24"}},
                      false,
                      "ws://192.0.2.20:50123/ws",
                      "ws://100.64.9.9:50123/ws"},
        NamespaceCase{"LinkLocalOnly",
                      {.local = {"169.254.10.1/16"}, .peer = {"169.254.10.2/16"}},
                      false,
                      std::nullopt,
                      std::nullopt},
        // A Tailscale IPv6 address is neither a LAN nor a tailnet URL.
        NamespaceCase{"TailscaleIpv6Only",
                      {.local = {"192.0.2.20/24", "fd7a:115c:a1e0::5/64"}, .peer = {"192.0.2.30/24", "fd7a:115c:a1e0::6/64"}},
                      false,
                      "ws://192.0.2.20:50123/ws",
                      std::nullopt}),
    [](const ::testing::TestParamInfo<NamespaceCase>& info) { return std::string(info.param.name); });

// The TEST_F cases share the parameterised fixture but run without a parameter, so they must not
// call GetParam().
TEST_F(LocalAddresses, UsableLanAddressBoundaries) {
  struct Row {
    const char* address;
    bool usable;
    bool tailnet;
  };
  const Row rows[] = {
      {"192.168.1.20", true, false},  {"192.0.2.20", true, false},     {"10.0.0.1", true, false},
      {"0.0.0.0", false, false},      {"127.0.0.1", false, false},     {"127.255.255.254", false, false},
      {"169.254.10.1", false, false}, {"169.253.255.255", true, false}, {"169.255.0.0", true, false},
      {"100.63.255.255", true, false}, {"100.64.0.0", false, true},    {"100.127.255.255", false, true},
      {"100.128.0.0", true, false},
  };
  for (const Row& r : rows) {
    const auto a = make_address_v4(r.address);
    EXPECT_EQ(transport::is_usable_lan_ipv4(a), r.usable) << r.address;
    // With a single entry in the list, the pick returns a value exactly when that address counts
    // as tailnet, which makes it a range test.
    const std::vector<kv::net::InterfaceAddress> list{{"eth0", a, 24}};
    EXPECT_EQ(transport::pick_lowest_tailnet_ipv4(list).has_value(), r.tailnet) << r.address;
  }
  EXPECT_EQ(transport::direct_ws_url(make_address_v4("192.168.1.20"), 50123), "ws://192.168.1.20:50123/ws");
}

TEST_F(LocalAddresses, LowestTailnetAddressIsNumericNotTextual) {
  const std::vector<kv::net::InterfaceAddress> list{
      {"eth0", make_address("192.0.2.20"), 24},
      {"ts0", make_address("100.101.1.2"), 32},
      {"ts0", make_address("fd7a:115c:a1e0::1"), 48},
      {"ts1", make_address("100.64.9.9"), 32},   // "100.64.9.9" > "100.101.1.2" as text
      {"ts2", make_address("100.100.0.1"), 32},
  };
  EXPECT_EQ(text_of(transport::pick_lowest_tailnet_ipv4(list)), "100.64.9.9");
  EXPECT_EQ(transport::pick_lowest_tailnet_ipv4({}), std::nullopt);
}

TEST_F(LocalAddresses, FailedInterfaceListGivesNoTailnetAddress) {
  auto net = NetnsPair::create({.local = {"192.0.2.20/24", "100.64.9.9/32"}, .peer = {"192.0.2.30/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  // Checked before the fault is added, so the nullopt that follows can only come from the failing
  // interface list and not from a missing address.
  ASSERT_EQ(text_of(transport::local_tailnet_ipv4()), "100.64.9.9");
  ASSERT_TRUE(kv::winsim::add_fault_rule({.call = "GetAdaptersAddresses", .code = 8}).ok());
  EXPECT_EQ(transport::local_tailnet_ipv4(), std::nullopt);
  EXPECT_EQ(transport::advertised_tailnet_urls(50123), transport::TailnetUrls{});
  // The LAN URL needs no interface list while the route lookup answers.
  EXPECT_EQ(transport::lan_ws_url(50123), "ws://192.0.2.20:50123/ws");
}

}  // namespace
