// A viewer on the LAN finds the host by mDNS: python3-zeroconf browsing from the viewer's
// namespace resolves the advertised service to the host's address, its listening port and
// TXT d and v=1, and connects to it.
#include <gtest/gtest.h>

#include "host-runtime/mdns_advertise.hpp"
#include "platform/net/socket_options.hpp"
#include "tests/core/net/mdns_fixture.hpp"
#include "tests/support/netns.hpp"

namespace {

using kv::test::IoThread;
using kv::test::line_starting;
using kv::test::NetnsPair;
using kv::test::peer_script;

class LanE2E : public kv::test::MachineTest {};

TEST_F(LanE2E, ZeroconfFindsTheAdvertisedHost) {
  auto net = NetnsPair::create({.local = {"192.0.2.20/24"}, .peer = {"192.0.2.30/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  auto browser = (*net)->start_in_peer("exec " + peer_script("mdns_browse.py") +
                                       " 192.0.2.30 _kelvara._tcp.local. --connect");
  ASSERT_EQ(browser.read_line(), "ready") << browser.stderr_text();

  // The port the viewer should reach: a real listener on all addresses.
  auto listener = kv::net::open_tcp_listener(boost::asio::ip::make_address("0.0.0.0"), 0, 64);
  ASSERT_TRUE(listener.ok()) << listener.error().one_line();
  const uint16_t port = *kv::net::local_port(*listener);

  const std::string device_id = "5b0e7d2a-41c3-4f8e-b6a9-0d1c2e3f4a5b";
  IoThread io;
  auto task = io.call([&] {
    return kv::runtime::spawn_mdns_advertiser(io.executor(), {.device_id = device_id, .host_name = "Office-PC", .port = port});
  });

  const std::string name = "Office-PC-5b0e7d2a._kelvara._tcp.local.";
  auto added = line_starting(browser, "added ");
  ASSERT_TRUE(added) << browser.stderr_text();
  EXPECT_EQ(*added, "added " + name + " addresses=192.0.2.20 port=" + std::to_string(port) + " txt=d=" + device_id +
                        ",v=1 server=Office-PC-5b0e7d2a.local.");
  EXPECT_EQ(line_starting(browser, "connect"), "connected 192.0.2.20:" + std::to_string(port)) << browser.stderr_text();

  task.abort();
  EXPECT_TRUE(kv::test::eventually([&] { return task.finished(); }));
  EXPECT_EQ(line_starting(browser, "removed "), "removed " + name) << browser.stderr_text();
  kv::net::close_socket(*listener);
}

}  // namespace
