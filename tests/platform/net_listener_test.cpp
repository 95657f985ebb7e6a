// Listeners on loopback: a restarted process rebinds its port over TIME_WAIT, never over a
// live listener; and name resolution through the machine's hosts file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/net/hosts_file.hpp"
#include "platform/net/socket_options.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/tcp_probe.hpp"
#include "tests/support/testsupport.hpp"

namespace {

namespace asio_ip = boost::asio::ip;

using kv::test::connect_loopback;
using kv::test::in_time_wait;

// The steps build on one another. Port 0 lets the kernel pick a free port, and the later binds all
// reuse that number. The first listener must be gone before the plain bind, and the second must
// still be open when the third is tried.
TEST(NetListener, RebindsItsPortOverTimeWaitButNotOverALiveListener) {
  const auto loopback = asio_ip::make_address("127.0.0.1");
  auto first = kv::net::open_tcp_listener(loopback, 0, 64);
  ASSERT_TRUE(first.ok()) << first.error().one_line();
  auto port = kv::net::local_port(*first);
  ASSERT_TRUE(port.ok());

  // One connection that the listening side closes first: its end stays in TIME_WAIT.
  const int client = connect_loopback(*port);
  ASSERT_GE(client, 0);
  // The wait is bounded at 5000 ms, so a connection that never arrives fails the test instead of
  // blocking in accept.
  pollfd p{*first, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const int served = ::accept(*first, nullptr, nullptr);
  ASSERT_GE(served, 0);
  ::close(served);
  char byte;
  // A return of 0 means the served end has already closed, so the client's close comes second.
  // TIME_WAIT belongs to the side that closes first; in the other order it would not sit on the
  // listener's port.
  ASSERT_EQ(::recv(client, &byte, 1, 0), 0);  // the server's FIN arrived
  ::close(client);
  // With the listener closed, only the connection in TIME_WAIT can still hold the port when the
  // plain bind is tried.
  kv::net::close_socket(*first);
  ASSERT_TRUE(in_time_wait(*port));

  // Without the option the port stays taken (what the option is for) ...
  const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // This has to be read before the close below, which may overwrite errno.
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(plain);

  // ... the restarted listener gets it back ...
  auto second = kv::net::open_tcp_listener(loopback, *port, 64);
  ASSERT_TRUE(second.ok()) << second.error().one_line();

  // ... and nobody binds over a live listener.
  auto third = kv::net::open_tcp_listener(loopback, *port, 64);
  ASSERT_FALSE(third.ok());
  // The error carries the Winsock number, 10048, not the host's errno value that the plain bind
  // above reported.
  EXPECT_EQ(third.error().os_code(), kv::net::WSAEADDRINUSE);
  EXPECT_EQ(third.error().one_line(),
            "Only one usage of each socket address (protocol/network address/port) is normally permitted. (os error 10048)");
  kv::net::close_socket(*second);
}

class HostsFile : public kv::test::MachineTest {
 protected:
  void write_hosts(const std::string& text) {
    kv::test::write_host_file(kv::winsim::host_path(kv::net::kHostsFilePath), text);
  }
};

TEST_F(HostsFile, NamesResolveFromTheMachinesHostsFileBeforeTheSystem) {
  // The text mixes CRLF and LF endings, tabs, leading spaces, a trailing comment, upper case, a
  // bad address and an address without a name.
  write_hosts(
      "# the machine's hosts file\r\n"
      "127.0.0.1       relay.klv.invalid   relay-alias\r\n"
      "::1 relay.klv.invalid # the same name again, IPv6\n"
      "   192.0.2.5\tRecovery.KLV.invalid\n"
      "not-an-address other.klv.invalid\n"
      "127.0.0.2\n"
      "#127.0.0.3 commented.klv.invalid\n");
  struct Case {
    const char* name;
    std::vector<std::string> expected;
  } cases[] = {
      {"relay.klv.invalid", {"127.0.0.1", "::1"}},
      {"RELAY.KLV.INVALID.", {"127.0.0.1", "::1"}},
      {"relay-alias", {"127.0.0.1"}},
      {"recovery.klv.invalid", {"192.0.2.5"}},
      {"other.klv.invalid", {}},
      {"commented.klv.invalid", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& a : kv::net::lookup_hosts_file(c.name)) got.push_back(a.to_string());
    EXPECT_EQ(got, c.expected);
  }
  // The .invalid domain is reserved and never resolves in DNS, so a result here can only come from
  // the hosts file.
  auto resolved = kv::net::resolve_host("Relay.klv.invalid");
  ASSERT_TRUE(resolved.ok());
  ASSERT_EQ(resolved->size(), 2u);
  EXPECT_EQ((*resolved)[0].to_string(), "127.0.0.1");
  auto literal = kv::net::resolve_host("198.51.100.9");
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(literal->front().to_string(), "198.51.100.9");
}

}  // namespace
