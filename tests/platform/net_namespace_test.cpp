// Real sockets inside network namespaces the test makes, and the guard that keeps
// multicast and broadcast off the machine's own network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/net/interfaces.hpp"
#include "platform/net/socket_options.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/iphlpapi.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_net.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/testsupport.hpp"

namespace {

using kv::test::NetnsConfig;
using kv::test::NetnsPair;
namespace asio_ip = boost::asio::ip;

class NetNamespace : public kv::test::MachineTest {};

// Closes its descriptor on scope exit, which also covers the early return a failed ASSERT makes. A
// negative value, as a failed socket call gives, is left alone.
struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the port in host byte order and stores it in network order. Port 0 passed to bind lets the
// kernel choose one.
sockaddr_in v4(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

std::string text_of(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

// Packets an interface of the calling thread's namespace has sent.
uint64_t tx_packets(const std::string& ifname) {
  // Network namespaces belong to threads, so the path goes through thread-self; /proc/self would
  // show the namespace of the process's main thread.
  std::ifstream in("/proc/thread-self/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    // The two heading lines of the table contain no colon and are passed over here.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // The kernel pads interface names on the left to align them, so the spaces go before the exact
    // comparison.
    name.erase(0, name.find_first_not_of(' '));
    if (name != ifname) continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t v[9] = {};
    for (auto& x : v) fields >> x;
    return v[8];  // receive: bytes packets errs drop fifo frame compressed multicast; then transmit bytes, packets
  }
  // Marks an interface that is not in the table. Callers must rule this value out first, because
  // two failed lookups would compare equal and look like an unchanged counter.
  return UINT64_MAX;
}

std::string peer_script(const char* name) { return (kv::test::source_dir() / "tests" / "peers" / name).string(); }

TEST_F(NetNamespace, DatagramCrossesTheVeth) {
  auto net = NetnsPair::create();
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  // The exec makes Python take the shell's place, so the started process is the script itself. The
  // -u switch turns off output buffering, without which the "ready" line could stay in the
  // script's buffer while the test waits for it.
  auto peer = (*net)->start_in_peer("exec /usr/bin/python3 -u " + peer_script("udp_echo.py") + " 192.0.2.2 9999");
  // Nothing may be sent before this line arrives: a datagram to a port nobody has bound yet is
  // lost, and UDP does not repeat it.
  ASSERT_EQ(peer.read_line(), "ready") << peer.stderr_text();

  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(s.fd, 0);
  ASSERT_TRUE(kv::net::prepare_datagram_socket(s.fd).ok());
  const sockaddr_in local = v4("192.0.2.1", 0);
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
  // A lost reply makes recvfrom fail after ten seconds instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in to = v4("192.0.2.2", 9999);
  const std::string payload = "across the veth";
  // The destination check is a separate call that a sender makes before sendto; this one shows
  // that a unicast address on the veth passes it.
  ASSERT_TRUE(kv::net::check_datagram_destination(asio_ip::make_address("192.0.2.2")).ok());
  ASSERT_EQ(::sendto(s.fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(payload.size()));

  char buf[256];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = ::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_GT(n, 0) << std::strerror(errno) << "\n" << peer.stderr_text();
  // recvfrom adds no terminating NUL, so the string is built from the returned length. The "echo:"
  // prefix proves that the peer handled the datagram.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "echo:" + payload);
  EXPECT_EQ(text_of(from), "192.0.2.2");
  // The peer reports the source it saw, which confirms the address bound above from the other
  // side.
  EXPECT_EQ(peer.read_line(), "from 192.0.2.1");
}

// Connecting a UDP socket only makes the kernel choose a route and a source address, and
// getsockname then reads that choice. The transmit counter is compared before and after to show
// that the link stayed silent.
TEST_F(NetNamespace, UdpConnectTowardsAPublicAddressGivesTheVethAddressWithoutSending) {
  auto net = NetnsPair::create({.local = {"192.0.2.1/24"}, .peer = {"192.0.2.2/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  const std::string ifname = (*net)->local_interface();
  const uint64_t before = tx_packets(ifname);
  // Without this check a missing interface would give the same value both times and the
  // comparisons below would pass for nothing.
  ASSERT_NE(before, UINT64_MAX);

  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(s.fd, 0);
  // Binding to the wildcard address leaves the source open, so the address read back later is the
  // one the kernel chose at connect.
  const sockaddr_in any = v4("0.0.0.0", 0);
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  const sockaddr_in public_address = v4("8.8.8.8", 80);
  ASSERT_EQ(::connect(s.fd, reinterpret_cast<const sockaddr*>(&public_address), sizeof public_address), 0)
      << std::strerror(errno);
  sockaddr_in chosen{};
  socklen_t len = sizeof chosen;
  ASSERT_EQ(::getsockname(s.fd, reinterpret_cast<sockaddr*>(&chosen), &len), 0);
  EXPECT_EQ(text_of(chosen), "192.0.2.1");
  EXPECT_EQ(tx_packets(ifname), before) << "a UDP connect must not send anything";

  // The default-route lookup agrees.
  auto iface = kv::net::default_route_interface();
  ASSERT_TRUE(iface.ok()) << iface.error().one_line();
  EXPECT_EQ(*iface, ifname);
  auto address = kv::net::default_route_interface_ipv4();
  ASSERT_TRUE(address.ok()) << address.error().one_line();
  EXPECT_EQ(address->to_string(), "192.0.2.1");
  // The second comparison extends the check to the two default-route lookups, which must not cause
  // traffic either.
  EXPECT_EQ(tx_packets(ifname), before);
}

TEST_F(NetNamespace, MulticastAndBroadcastAreRefusedInTheInitialNamespace) {
  // The refusals below are expected only in the initial namespace, so the test stops here if it
  // runs anywhere else.
  ASSERT_TRUE(kv::winsim::in_initial_net_namespace());
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(s.fd, 0);

  auto join = kv::net::join_multicast_group(s.fd, asio_ip::make_address_v4("224.0.0.251"), asio_ip::address_v4::any());
  ASSERT_FALSE(join.ok());
  EXPECT_EQ(join.error().os_code(), kv::net::WSAENETUNREACH) << join.error().one_line();
  auto broadcast = kv::net::set_broadcast(s.fd, true);
  ASSERT_FALSE(broadcast.ok());
  EXPECT_EQ(broadcast.error().os_code(), kv::net::WSAENETUNREACH);
  // Only switching broadcast on is refused; switching it off goes through even here.
  EXPECT_TRUE(kv::net::set_broadcast(s.fd, false).ok());

  // One address for each kind that must be refused: IPv4 multicast, IPv4 limited broadcast and
  // IPv6 multicast.
  for (const char* to : {"224.0.0.251", "255.255.255.255", "ff02::fb"}) {
    auto st = kv::net::check_datagram_destination(asio_ip::make_address(to));
    ASSERT_FALSE(st.ok()) << to;
    EXPECT_EQ(st.error().os_code(), kv::net::WSAENETUNREACH) << to;
  }
  EXPECT_TRUE(kv::net::check_datagram_destination(asio_ip::make_address("127.0.0.1")).ok());

  // A socket made here cannot carry multicast off the host even if a sender skips the check.
  ASSERT_TRUE(kv::net::prepare_datagram_socket(s.fd).ok());
  // Starts at -1 so that the 0 expected below must come from getsockopt. A multicast TTL of 0
  // keeps datagrams on the host, while the system default of 1 would let them onto the local
  // network.
  int ttl = -1;
  socklen_t len = sizeof ttl;
  ASSERT_EQ(::getsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
  EXPECT_EQ(ttl, 0);
}

// Runs in two stages. Inside the new namespaces joining and broadcasting are allowed; then a
// second machine is created there, which treats the same namespace as its own network and refuses
// both until its switch is turned on.
TEST_F(NetNamespace, MulticastWorksInsideTheTestsNamespacesAndTheMachineSwitchAllowsIt) {
  auto net = NetnsPair::create();
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  // Creating the pair has moved the test out of the initial namespace, and the permissions checked
  // next depend on that.
  EXPECT_FALSE(kv::winsim::in_initial_net_namespace());
  {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto group = asio_ip::make_address_v4("224.0.0.251");
    // The interface for the join is selected by its local address, and leaving the group needs the
    // same group and interface.
    const auto iface = asio_ip::make_address_v4("192.0.2.1");
    auto st = kv::net::join_multicast_group(s.fd, group, iface);
    ASSERT_TRUE(st.ok()) << st.error().one_line();
    EXPECT_TRUE(kv::net::leave_multicast_group(s.fd, group, iface).ok());
    EXPECT_TRUE(kv::net::set_broadcast(s.fd, true).ok());
    EXPECT_TRUE(kv::net::check_datagram_destination(asio_ip::make_address("192.0.2.255")).ok());
  }

  // A machine made inside this namespace takes it for its own network: refused there until
  // `winsim net multicast on`.
  const auto inner_root = root_ / "inner-machine";
  // The variable must point at the new root before init_machine runs, so that the machine is made
  // there and the calls below work against it.
  set_env("WINSIM_ROOT", inner_root.c_str());
  ASSERT_TRUE(kv::winsim::init_machine().ok());
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto group = asio_ip::make_address_v4("224.0.0.251");
  const auto iface = asio_ip::make_address_v4("192.0.2.1");
  auto refused = kv::net::join_multicast_group(s.fd, group, iface);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), kv::net::WSAENETUNREACH);
  auto on = kv::test::run_command(std::string(KV_WINSIM_BIN) + " net multicast on");
  ASSERT_EQ(on.status, 0) << on.err;
  // The same descriptor that was refused a moment ago must now join, so the switch, set by a
  // separate process, has to take effect without a new socket or a restart.
  auto allowed = kv::net::join_multicast_group(s.fd, group, iface);
  EXPECT_TRUE(allowed.ok()) << allowed.error().one_line();
  auto off = kv::test::run_command(std::string(KV_WINSIM_BIN) + " net multicast off");
  ASSERT_EQ(off.status, 0) << off.err;
  // The off state is checked through broadcast rather than a join, which shows that one switch
  // governs both.
  EXPECT_FALSE(kv::net::set_broadcast(s.fd, true).ok());
}

// Walks the linked list and compares names as UTF-8; an empty list or an unknown name gives
// nullptr. The result points into the caller's buffer, so it lasts only as long as that buffer and
// its contents.
const kv::win::IP_ADAPTER_ADDRESSES* find_adapter(const kv::win::IP_ADAPTER_ADDRESSES* list, std::string_view name) {
  for (auto* a = list; a; a = a->Next)
    if (kv::utf16_to_utf8(reinterpret_cast<const char16_t*>(a->FriendlyName)) == std::string(name)) return a;
  return nullptr;
}

std::string sockaddr_text(const kv::win::SOCKET_ADDRESS& sa) {
  // Zero-filled so that an address of any other family comes back as an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  // The family is compared with the Windows constants because the values differ between platforms:
  // AF_INET6 is 23 there and 10 on Linux. The inet_ntop calls below take the host's constants.
  if (sa.lpSockaddr->sa_family == kv::win::WS_AF_INET)
    ::inet_ntop(AF_INET, reinterpret_cast<const kv::win::SOCKADDR_IN*>(sa.lpSockaddr)->sin_addr.s_b, buf, sizeof buf);
  else if (sa.lpSockaddr->sa_family == kv::win::WS_AF_INET6)
    ::inet_ntop(AF_INET6, reinterpret_cast<const kv::win::SOCKADDR_IN6*>(sa.lpSockaddr)->sin6_addr.Byte, buf, sizeof buf);
  return buf;
}

// Sets up two veth pairs, takes down the peer end of the second, and reads both back through
// GetAdaptersAddresses. The first pair covers several addresses and a gateway, the second a link
// without carrier.
TEST_F(NetNamespace, AdapterAddressesListTheVethPairsWithGatewayAndLinkState) {
  auto net = NetnsPair::create({.local = {"192.0.2.1/24", "198.51.100.7/25", "2001:db8::1/64"},
                                .peer = {"192.0.2.2/24", "2001:db8::2/64"},
                                .local2 = {"203.0.113.1/24"},
                                .peer2 = {"203.0.113.2/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  ASSERT_EQ((*net)->run_in_peer("ip link set " + (*net)->peer_interface(1) + " down").status, 0);
  // The carrier change reaches the other end a moment later.
  for (int i = 0; i < 100; ++i) {
    if (kv::test::run_command("ip -o link show " + (*net)->local_interface(1)).out.find("NO-CARRIER") != std::string::npos)
      break;
    ::usleep(50'000);
  }

  using namespace kv::win;
  // The deliberately short 16 bytes match the two 8-byte elements of the vector. The call must
  // report the overflow and write the size it needs into this variable.
  ULONG size = 16;
  std::vector<uint64_t> small(2);
  ASSERT_EQ(GetAdaptersAddresses(WS_AF_UNSPEC, 0x8E, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(small.data()), &size),
            ERROR_BUFFER_OVERFLOW);
  ASSERT_GT(size, sizeof(IP_ADAPTER_ADDRESSES));
  // Elements of uint64_t give the records 8-byte alignment, and the extra one covers the
  // remainder: 100 needed bytes would give 13 elements, or 104 bytes.
  std::vector<uint64_t> buffer(size / 8 + 1);
  ULONG have = static_cast<ULONG>(buffer.size() * 8);
  ASSERT_EQ(GetAdaptersAddresses(WS_AF_UNSPEC, 0x8E, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &have),
            ERROR_SUCCESS);
  const auto* list = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());

  const auto* veth = find_adapter(list, (*net)->local_interface(0));
  ASSERT_NE(veth, nullptr);
  EXPECT_EQ(veth->IfType, IF_TYPE_ETHERNET_CSMACD);
  EXPECT_EQ(veth->OperStatus, IfOperStatusUp);
  ASSERT_EQ(veth->PhysicalAddressLength, 6u);
  // Six pairs of hex digits and five colons make 17 characters, plus the terminating NUL.
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", veth->PhysicalAddress[0], veth->PhysicalAddress[1],
                veth->PhysicalAddress[2], veth->PhysicalAddress[3], veth->PhysicalAddress[4], veth->PhysicalAddress[5]);
  // A sysfs mount shows the interfaces of the namespace it was mounted in, so the file may be
  // absent here. The output of ip link is appended, and the address may be found in either.
  const auto link = kv::test::run_command("cat /sys/class/net/" + (*net)->local_interface(0) + "/address 2>/dev/null; ip -o link show " +
                                          (*net)->local_interface(0));
  EXPECT_NE(link.out.find(mac), std::string::npos) << link.out;
  std::vector<std::pair<std::string, int>> unicast;
  for (auto* u = veth->FirstUnicastAddress; u; u = u->Next) unicast.emplace_back(sockaddr_text(u->Address), u->OnLinkPrefixLength);
  ASSERT_FALSE(unicast.empty());
  // Only the first configured address has a fixed place. The others are searched for anywhere,
  // since the kernel may add entries of its own, such as an IPv6 link-local address.
  EXPECT_EQ(unicast.front(), (std::pair<std::string, int>{"192.0.2.1", 24}));
  EXPECT_NE(std::find(unicast.begin(), unicast.end(), std::pair<std::string, int>{"198.51.100.7", 25}), unicast.end());
  EXPECT_NE(std::find(unicast.begin(), unicast.end(), std::pair<std::string, int>{"2001:db8::1", 64}), unicast.end());
  ASSERT_NE(veth->FirstGatewayAddress, nullptr);
  EXPECT_EQ(sockaddr_text(veth->FirstGatewayAddress->Address), "192.0.2.2");
  // Exactly one gateway is expected, the peer's IPv4 address, although the interface has three
  // addresses.
  EXPECT_EQ(veth->FirstGatewayAddress->Next, nullptr);

  const auto* second = find_adapter(list, (*net)->local_interface(1));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->OperStatus, IfOperStatusLowerLayerDown);  // its peer end is down
  EXPECT_EQ(second->FirstGatewayAddress, nullptr);
  // The address must still be listed while the link has no carrier.
  ASSERT_NE(second->FirstUnicastAddress, nullptr);
  EXPECT_EQ(sockaddr_text(second->FirstUnicastAddress->Address), "203.0.113.1");

  const auto* lo = find_adapter(list, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->IfType, IF_TYPE_SOFTWARE_LOOPBACK);

  // Only IPv4 records for AF_INET; and the platform's plain lookup agrees.
  have = static_cast<ULONG>(buffer.size() * 8);
  // This call refills the same buffer, so the adapter pointers found earlier must not be used
  // after it. The list pointer stays usable because the vector has not been resized and the first
  // record again starts at its beginning.
  ASSERT_EQ(GetAdaptersAddresses(WS_AF_INET, 0x8E, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &have),
            ERROR_SUCCESS);
  for (auto* u = find_adapter(list, (*net)->local_interface(0))->FirstUnicastAddress; u; u = u->Next)
    EXPECT_EQ(u->Address.lpSockaddr->sa_family, WS_AF_INET);
  auto plain = kv::net::list_interface_addresses();
  ASSERT_TRUE(plain.ok());
  bool found = false;
  // The name, address and prefix must match within one entry; matches spread over different
  // entries do not count.
  for (const auto& a : *plain) found = found || (a.name == (*net)->local_interface(0) && a.address.to_string() == "198.51.100.7" && a.prefix_length == 25);
  EXPECT_TRUE(found);
}

TEST(NetRoutes, DefaultRoutesComeFromTheRouteTableLowestMetricFirst) {
  // Addresses are hex words with the bytes in reverse order: 0102000A reads as 0A.00.02.01, which
  // is 10.0.2.1. Three of the five rows qualify, and they come back by metric as 100, 600, 700,
  // although the table lists 600 first.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"   // on-link network
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"  // default, metric 600
      "eth0\t00000000\t0102000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"   // default, metric 100
      "tun0\t00000000\t00000000\t0000\t0\t0\t0\t00000000\t0\t0\t0\n"     // not up
      "veth0\t00000000\t00000000\t0001\t0\t0\t700\t00000000\t0\t0\t0\n"; // straight onto the link
  const auto routes = kv::net::parse_default_routes(table);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].interface_name, "eth0");
  EXPECT_EQ(routes[0].gateway.to_string(), "10.0.2.1");
  EXPECT_EQ(routes[1].interface_name, "wlan0");
  EXPECT_EQ(routes[1].gateway.to_string(), "192.168.1.1");
  EXPECT_EQ(routes[2].gateway.to_string(), "0.0.0.0");
}

// The user-namespace way, as a process without root takes it: the same datagram test in a
// child process forced onto it. Where the kernel allows no user namespace at all, the
// child must fail with the fixture's explanation rather than skip.
TEST_F(NetNamespace, WorksWithoutRootThroughAUserNamespace) {
  // readlink writes no terminating NUL; the zero fill and the one byte held back provide it.
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string limit = kv::test::read_host_file("/proc/sys/user/max_user_namespaces");
  // A missing or unreadable limit counts as possible; only a number that is zero or less, such as
  // "0", rules user namespaces out.
  const bool possible = limit.empty() || std::atol(limit.c_str()) > 0;
  const std::string unprivileged = kv::test::read_host_file("/proc/sys/kernel/unprivileged_userns_clone");
  // The filter selects a single other test, so the child cannot start this one again and recurse.
  std::string cmd = "KV_NETNS_MODE=unshare " + std::string(self) + " --gtest_filter=NetNamespace.DatagramCrossesTheVeth";
  // As root, drop to an unprivileged account when the kernel lets such an account in.
  if (::geteuid() == 0 && (unprivileged.empty() || unprivileged[0] == '1') &&
      kv::test::run_command("command -v setpriv && id -u nobody").status == 0)
    cmd = "setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/tmp " + cmd;
  // When the prefix was added, its env command also takes in the KV_NETNS_MODE assignment that
  // follows, because setpriv would treat a leading assignment as the program to run.
  const auto r = kv::test::run_command(cmd);
  if (possible) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The exit status alone is not enough: gtest also returns 0 when the test was skipped or the
    // filter matched nothing.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  } else {
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("cannot make network namespaces for this test"), std::string::npos) << r.out;
  }
}

}  // namespace
