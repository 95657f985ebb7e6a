// A viewer in its own network namespace reaches the host's direct URL: its message arrives
// on the ingress, the host's frame arrives as one message, and the end of the connection
// leaves nothing behind in the registry.
#include <gtest/gtest.h>

#include <variant>

#include "host-core/transport/lan/lan_registry.hpp"
#include "host-core/transport/lan/local_addresses.hpp"
#include "tests/host-core/transport/lan_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/testsupport.hpp"

namespace {

using kv::test::LanHarness;
using kv::test::lan_viewer_command;
using kv::test::NetnsPair;
namespace transport = kv::transport;

class LanE2E : public kv::test::MachineTest {};

TEST_F(LanE2E, ViewerMessageAndHostFrameCrossTheLink) {
  auto net = NetnsPair::create({.local = {"192.0.2.20/24"}, .peer = {"192.0.2.30/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  LanHarness h;  // its io thread starts inside the host's namespace
  ASSERT_EQ(transport::lan_ws_url(h.port()), "ws://192.0.2.20:" + std::to_string(h.port()) + "/ws");

  const std::vector<std::uint8_t> hello{0x01, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0xde, 0xad, 0x00};
  auto viewer = (*net)->start_in_peer(
      lan_viewer_command("roundtrip ws://192.0.2.20:" + std::to_string(h.port()) + "/anything " + kv::test::to_hex(hello)));
  ASSERT_EQ(viewer.read_line(), "sent") << viewer.stderr_text();

  auto ev = h.next_event();
  ASSERT_TRUE(ev.has_value());
  auto* f = std::get_if<transport::LanFrame>(&*ev);
  ASSERT_NE(f, nullptr) << ev->index();
  EXPECT_EQ(f->conn_id, 1u);
  EXPECT_EQ(f->bytes, hello);
  const auto peer = transport::lan_conn_peer_addr(h.registry(), 1);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->ip.to_string(), "192.0.2.30");
  EXPECT_NE(peer->port, 0);
  EXPECT_EQ(transport::lan_conn_remote_addr(h.registry(), 1), peer->ip);

  // A frame larger than one TCP segment still arrives as one message.
  std::vector<std::uint8_t> reply(70'000);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, reply));
  EXPECT_EQ(viewer.read_line(), "recv " + kv::test::to_hex(reply));
  EXPECT_EQ(viewer.read_line(), "closed");

  ev = h.next_event();
  ASSERT_TRUE(ev.has_value());
  auto* closed = std::get_if<transport::LanClosed>(&*ev);
  ASSERT_NE(closed, nullptr) << ev->index();
  EXPECT_EQ(closed->conn_id, 1u);

  // Nothing of the connection is left: every accessor answers its neutral value.
  EXPECT_FALSE(transport::lan_enqueue_frame(h.registry(), 1, reply));
  EXPECT_EQ(transport::lan_conn_queued_bytes(h.registry(), 1), 0u);
  EXPECT_EQ(transport::lan_conn_peer_addr(h.registry(), 1), std::nullopt);
  EXPECT_EQ(transport::lan_conn_remote_addr(h.registry(), 1), std::nullopt);
  EXPECT_EQ(transport::lan_conn_queue_stats(h.registry(), 1), transport::LanQueueStats{});
  EXPECT_EQ(transport::take_lan_drop_counters(h.registry(), 1), transport::LanDropCounters{});
  EXPECT_EQ(transport::lan_conn_queue_delay_ms(h.registry(), 1), 0.0);
  EXPECT_EQ(transport::take_lan_wire_accounting(h.registry(), 1), kv::proto::WireFrameStats{});
  EXPECT_FALSE(transport::take_lan_keyframe_request(h.registry(), 1));
  EXPECT_EQ(h.registry().size(), 0u);
  EXPECT_TRUE(LanHarness::eventually([&] { return h.permits().available() == transport::kLanMaxConnections; }));
}

}  // namespace
