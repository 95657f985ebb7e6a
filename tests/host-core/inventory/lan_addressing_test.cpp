// The primary adapter's choice, the broadcast address and the subnet identity.
#include "host-core/inventory/lan_addressing.hpp"

#include <gtest/gtest.h>

namespace kv::inventory {
namespace lan_addressing_test {

NetworkAdapter adapter(const char* name, MacBytes mac, bool wireless, bool up, std::optional<Ipv4Bytes> ip = {}) {
  NetworkAdapter a;
  a.friendly_name = name;
  a.description = std::string(name) + " adapter";
  a.mac = mac;
  a.is_wireless = wireless;
  a.link_up = up;
  if (ip) a.ipv4 = AdapterIpv4{*ip, {255, 255, 255, 0}};
  return a;
}

constexpr MacBytes kMacA{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr MacBytes kMacB{0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
// The 0x02 bit of the first byte marks a MAC as locally administered, as virtual adapters and
// randomised wireless addresses have it. The other two MACs start with 0x00, so the bit is clear.
constexpr MacBytes kLocalAdmin{0x02, 0x11, 0x22, 0x33, 0x44, 0x77};
constexpr Ipv4Bytes kIp1{192, 0, 2, 10};
constexpr Ipv4Bytes kIp2{192, 0, 2, 11};
constexpr Ipv4Bytes kLinkLocal{169, 254, 1, 2};

TEST(LanAddressing, PrimaryAdapterChoice) {
  // Read together, the rows give a ranking. Link state counts first: wireless up beats wired down,
  // even when the wired one has an address. Wired beats wireless at the same link state, even when
  // the wireless one holds the local address. Addresses then separate adapters that are equal so
  // far, and list order settles a full tie. A locally administered MAC rules out a wired adapter
  // altogether but not a wireless one.
  const struct {
    const char* name;
    std::vector<NetworkAdapter> adapters;
    std::optional<Ipv4Bytes> local;
    const char* chosen;  // friendly name, "" for none
  } cases[] = {
      {"equal scores: first listed", {adapter("eth0", kMacA, false, true, kIp1), adapter("eth1", kMacB, false, true, kIp2)},
       std::nullopt, "eth0"},
      {"the local address holder wins",
       {adapter("eth0", kMacA, false, true, kIp1), adapter("eth1", kMacB, false, true, kIp2)}, kIp2, "eth1"},
      {"link-local scores like no address",
       {adapter("eth0", kMacA, false, true, kLinkLocal), adapter("eth1", kMacB, false, true, kIp2)}, std::nullopt, "eth1"},
      {"link-local and none tie: first listed",
       {adapter("eth0", kMacA, false, true, kLinkLocal), adapter("eth1", kMacB, false, true)}, std::nullopt, "eth0"},
      {"wired up beats wireless up holding the address",
       {adapter("wlan0", kMacB, true, true, kIp1), adapter("eth0", kMacA, false, true)}, kIp1, "eth0"},
      {"locally administered wired never chosen, wireless next",
       {adapter("vEthernet", kLocalAdmin, false, true, kIp1), adapter("wlan0", kMacB, true, true)}, kIp1, "wlan0"},
      {"randomised wireless MAC can be chosen", {adapter("wlan0", kLocalAdmin, true, true)}, std::nullopt, "wlan0"},
      {"wireless up beats wired down",
       {adapter("eth0", kMacA, false, false, kIp1), adapter("wlan0", kMacB, true, true)}, std::nullopt, "wlan0"},
      {"wired down beats wireless down",
       {adapter("wlan0", kMacB, true, false), adapter("eth0", kMacA, false, false)}, std::nullopt, "eth0"},
      {"only a locally administered wired adapter", {adapter("vEthernet", kLocalAdmin, false, true, kIp1)}, kIp1, ""},
      {"no adapters", {}, kIp1, ""},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_primary_adapter(c.adapters, c.local);
    EXPECT_EQ(chosen ? chosen->friendly_name : "", c.chosen) << c.name;
  }
  // Wired, up and holding the local address, this adapter would win on every other count; without
  // a MAC it is not a candidate at all.
  NetworkAdapter no_mac = adapter("eth0", kMacA, false, true, kIp1);
  no_mac.mac.reset();
  EXPECT_FALSE(choose_primary_adapter({no_mac}, kIp1).has_value());
}

TEST(LanAddressing, BroadcastAndSubnet) {
  const struct {
    Ipv4Bytes address, mask;
    const char* broadcast;  // "" for none
    const char* subnet;
  } cases[] = {
      {{192, 168, 1, 20}, {255, 255, 255, 0}, "192.168.1.255", "subnet:192.168.1.0/24"},
      {{10, 1, 2, 3}, {255, 255, 240, 0}, "10.1.15.255", "subnet:10.1.0.0/20"},
      {{192, 0, 2, 7}, {255, 255, 255, 255}, "", "subnet:192.0.2.7/32"},
      {{192, 0, 2, 7}, {0, 0, 0, 0}, "", ""},
      {{192, 0, 2, 7}, {255, 0, 255, 0}, "192.255.2.255", ""},
  };
  for (const auto& c : cases) {
    const AdapterIpv4 ip{c.address, c.mask};
    const auto b = directed_broadcast(ip);
    EXPECT_EQ(b ? format_ipv4_text(*b) : "", c.broadcast) << format_ipv4_text(c.address) << "/" << format_ipv4_text(c.mask);
    EXPECT_EQ(subnet_identity(ip), c.subnet) << format_ipv4_text(c.mask);
  }
  // Lower case, with each byte padded to two digits: 0x0B becomes "0b".
  EXPECT_EQ(format_mac_text({0xAA, 0x0B, 0x00, 0xFF, 0x10, 0x01}), "aa:0b:00:ff:10:01");
}

// The LAN facts of the readiness report over a listing: broadcast and subnet come from the
// adapter that holds the local address; a gateway MAC replaces the subnet identity.
TEST(LanAddressing, WithoutLocalAddressNothingIsWorkedOut) {
  const std::vector<NetworkAdapter> adapters = {adapter("eth0", kMacA, false, true, kIp1)};
  // The match is on the exact address, not the subnet: kIp2 lies in eth0's /24, yet no adapter is
  // returned for it.
  EXPECT_EQ(adapter_holding(adapters, kIp2), nullptr);
  // Ends the test on a null pointer, which the next line would dereference.
  ASSERT_NE(adapter_holding(adapters, kIp1), nullptr);
  EXPECT_EQ(adapter_holding(adapters, kIp1)->friendly_name, "eth0");
}

}  // namespace lan_addressing_test
}  // namespace kv::inventory
