// The direct-connection server on loopback with python3-websockets viewers: the permit
// cap, the bound on connections not yet authenticated from one address, what claiming a
// client id buys (with the run loop played by the real session driver where the phases of a
// session matter), connection ids, message limits, the handshake deadline, the upgrade
// reply, accept errors and rebinding the stored port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include "core/crypto/noise_session.hpp"
#include "core/encoding/base64.hpp"
#include "core/storage/roster.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-core/transport/lan/lan_server.hpp"
#include "platform/base/log.hpp"
#include "proto/frame.hpp"
#include "tests/host-core/transport/lan_harness.hpp"
#include "tests/support/accept_gate.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/tcp_probe.hpp"
#include "tests/support/testsupport.hpp"

namespace {

using namespace std::chrono_literals;
using kv::test::ChildProcess;
using kv::test::LanHarness;
using kv::test::connect_loopback;
using kv::test::in_time_wait;
using kv::test::server_end_of;
using kv::test::lan_viewer_command;
namespace transport = kv::transport;

class LanServer : public kv::test::LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(enter_namespace());
  }
  std::string url(const LanHarness& h, const std::string& path = "/ws") {
    return "ws://127.0.0.1:" + std::to_string(h.port()) + path;
  }
};

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The next event, which must be a LanFrame.
transport::LanFrame expect_frame(LanHarness& h) {
  auto ev = h.next_event();
  if (!ev) {
    ADD_FAILURE() << "no event";
    return {};
  }
  auto* f = std::get_if<transport::LanFrame>(&*ev);
  if (!f) {
    ADD_FAILURE() << "not a LanFrame: variant " << ev->index();
    return {};
  }
  return std::move(*f);
}

// The next event, which must be LanClosed; its connection id.
std::optional<std::uint64_t> expect_closed(LanHarness& h) {
  auto ev = h.next_event();
  if (!ev) return std::nullopt;
  auto* c = std::get_if<transport::LanClosed>(&*ev);
  if (!c) {
    ADD_FAILURE() << "not a LanClosed: variant " << ev->index();
    return std::nullopt;
  }
  return c->conn_id;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Loopback source addresses enough for `n` connections not yet authenticated, and one more
// address for the connections that follow them: "127.0.0.1,...".
std::string loopback_sources(std::size_t n) {
  std::string out;
  const std::size_t count = (n + transport::kLanUnauthenticatedPerAddress - 1) / transport::kLanUnauthenticatedPerAddress + 1;
  for (std::size_t i = 1; i <= count; ++i) out += (i > 1 ? ",127.0.0." : "127.0.0.") + std::to_string(i);
  return out;
}

// The cap scenario with `permits` permits: every admitted connection's id (each proves its
// key: nobody may take its permit), the refusal, then a new connection once connection 1
// has ended. The connections come from enough addresses that no address reaches its own
// bound.
void run_cap_scenario(LanServer& t, LanHarness& h, std::size_t n, const std::filesystem::path& go,
                      const std::string& url, const std::function<std::size_t()>& refusals) {
  const std::filesystem::path close_one = go.string() + "-close";
  ChildProcess viewer(lan_viewer_command("cap " + url + " " + std::to_string(n) + " " + close_one.string() + " " +
                                         go.string() + " " + loopback_sources(n)));
  ASSERT_EQ(viewer.read_line(), "opened") << viewer.stderr_text();
  for (std::size_t i = 1; i <= n; ++i) {
    const auto f = expect_frame(h);
    EXPECT_EQ(f.conn_id, i);
    EXPECT_EQ(text_of(f.bytes), "conn-" + std::to_string(i));
    transport::lan_mark_authenticated(h.registry(), f.conn_id, "viewer-" + std::to_string(i));
    transport::lan_mark_proven(h.registry(), f.conn_id);
  }
  std::ofstream(close_one.string() + "-extra") << "go";
  ASSERT_EQ(viewer.read_line(), "refused") << viewer.stderr_text();
  EXPECT_EQ(refusals(), 1u);
  // The viewer keeps connection 1 until told to close it: every permit is still held, and
  // the refused connection took none.
  EXPECT_EQ(h.permits().available(), 0u);
  std::ofstream(close_one) << "go";
  ASSERT_EQ(viewer.read_line(), "closed-one") << viewer.stderr_text();
  EXPECT_EQ(expect_closed(h), 1u);
  ASSERT_TRUE(LanHarness::eventually([&] { return h.permits().available() == 1; }));
  std::ofstream(go) << "go";
  ASSERT_EQ(viewer.read_line(), "admitted") << viewer.stderr_text();
  const auto f = expect_frame(h);
  // The refused connection took no id.
  EXPECT_EQ(f.conn_id, n + 1);
  EXPECT_EQ(text_of(f.bytes), "conn-new");
  EXPECT_EQ(refusals(), 1u);
  (void)t;
}

TEST_F(LanServer, SixteenOpenRefuseTheSeventeenthUntilOneEnds) {
  LanHarness h;
  run_cap_scenario(*this, h, 16, root_ / "go", url(h), [&] {
    // The message with the count held back since the last one.
    const char* exact =
        "WARN host_core::transport::lan: LAN accept cap reached — refusing connection suppressed_since_last=0";
    const auto lines = lines_with(exact);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), std::string(exact)));
  });
}

TEST_F(LanServer, IdsRunOnAfterARefusal) {
  LanHarness h({.permits = 2});
  run_cap_scenario(*this, h, 2, root_ / "go", url(h, "/"), [&] {
    return lines_with("LAN accept cap reached — refusing connection").size();
  });
}

TEST_F(LanServer, LargestMessageIsDeliveredOneByteMoreEndsTheConnection) {
  LanHarness h;
  ChildProcess viewer(lan_viewer_command("sizes " + url(h, "/anything")));
  ASSERT_EQ(viewer.read_line(), "sent-max") << viewer.stderr_text();
  const auto f = expect_frame(h);
  EXPECT_EQ(f.conn_id, 1u);
  ASSERT_EQ(f.bytes.size(), 262'144u);
  for (std::size_t i = 0; i < f.bytes.size(); i += 4099) ASSERT_EQ(f.bytes[i], i % 251) << i;
  EXPECT_EQ(expect_closed(h), 1u);
  EXPECT_EQ(viewer.read_line(), "closed 1009") << viewer.stderr_text();
  EXPECT_FALSE(h.registry().contains(1));
  EXPECT_TRUE(LanHarness::eventually([&] { return h.permits().available() == transport::kLanMaxConnections; }));
}

TEST_F(LanServer, TextIsIgnoredAndAnEmptyBinaryMessageIsDelivered) {
  LanHarness h;
  ChildProcess viewer(lan_viewer_command("text-empty " + url(h)));
  ASSERT_EQ(viewer.read_line(), "sent") << viewer.stderr_text();
  auto first = expect_frame(h);
  EXPECT_EQ(first.conn_id, 1u);
  EXPECT_TRUE(first.bytes.empty());
  auto second = expect_frame(h);
  EXPECT_EQ(text_of(second.bytes), "after");
  EXPECT_TRUE(h.stays_quiet(200ms));
  EXPECT_TRUE(h.registry().contains(1)) << "the text message must not end the connection";
  viewer.stop();
  EXPECT_EQ(expect_closed(h), 1u);
}

TEST_F(LanServer, SocketSettingsArePinned) {
  LanHarness h;
  // Backlog 64 on the listener (ss shows it as the listening socket's send queue).
  auto listing = kv::test::run_command("ss -ltnH 'sport = :" + std::to_string(h.port()) + "'");
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::istringstream fields(listing.out);
  std::string state, recv_q, send_q, local;
  fields >> state >> recv_q >> send_q >> local;
  EXPECT_EQ(state, "LISTEN");
  EXPECT_EQ(send_q, "64");
  EXPECT_EQ(local, "0.0.0.0:" + std::to_string(h.port()));

  ChildProcess viewer(lan_viewer_command("text-empty " + url(h)));
  ASSERT_EQ(viewer.read_line(), "sent") << viewer.stderr_text();
  (void)expect_frame(h);
  const int fd = server_end_of(h.port());
  ASSERT_GE(fd, 0);
  int nodelay = 0, sndbuf = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
  len = sizeof sndbuf;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
  EXPECT_EQ(sndbuf, 2 * transport::kLanSendBufferBytes) << "Linux reports twice the 65,536 bytes asked for";
}

TEST_F(LanServer, SilentTcpPeerLosesItsPermitAtTheHandshakeDeadline) {
  kv::ManualClock clock;
  LanHarness h({.clock = &clock});
  const int fd = connect_loopback(h.port());
  ASSERT_GE(fd, 0);
  timeval patience{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // The permit is taken once the connection is admitted; its 30 s count from then.
  ASSERT_TRUE(LanHarness::eventually([&] { return h.permits().available() == transport::kLanMaxConnections - 1; }));
  clock.advance(transport::kLanHandshakeTimeout - 1ms);
  EXPECT_TRUE(h.stays_quiet(100ms));
  EXPECT_EQ(h.permits().available(), transport::kLanMaxConnections - 1);
  clock.advance(2ms);
  EXPECT_TRUE(LanHarness::eventually([&] { return h.permits().available() == transport::kLanMaxConnections; }));
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the server closes the connection";
  ::close(fd);
  EXPECT_TRUE(h.stays_quiet(50ms)) << "a connection that never finished its handshake sends no event";
  EXPECT_EQ(h.registry().size(), 0u);
}

TEST_F(LanServer, SilentUpgradedPeersCannotLockOutAViewer) {
  kv::ManualClock clock;
  LanHarness h({.clock = &clock});
  const std::size_t n = transport::kLanMaxConnections;
  ChildProcess squatters(lan_viewer_command("silent-many " + url(h) + " " + std::to_string(n) + " " + loopback_sources(n)));
  ASSERT_EQ(squatters.read_line(), "opened") << squatters.stderr_text();
  for (std::size_t i = 1; i <= n; ++i) EXPECT_EQ(text_of(expect_frame(h).bytes), "junk");
  ASSERT_EQ(h.permits().available(), 0u);
  // Junk is no authentication: every upgraded peer is closed 30 s after its upgrade.
  clock.advance(transport::kLanAuthTimeout - 1ms);
  EXPECT_TRUE(h.stays_quiet(100ms));
  EXPECT_EQ(h.registry().size(), n);
  clock.advance(2ms);
  for (std::size_t i = 1; i <= n; ++i) EXPECT_TRUE(expect_closed(h).has_value());
  ASSERT_EQ(squatters.read_line(), "all-closed") << squatters.stderr_text();
  ASSERT_TRUE(LanHarness::eventually([&] { return h.permits().available() == n; }));

  // A paired viewer now gets in; once it proved its key, no deadline applies to it.
  ChildProcess viewer(lan_viewer_command("roundtrip " + url(h) + " 0100000000000000"));
  ASSERT_EQ(viewer.read_line(), "sent") << viewer.stderr_text();
  const auto auth = expect_frame(h);
  EXPECT_EQ(auth.conn_id, n + 1);
  transport::lan_mark_authenticated(h.registry(), auth.conn_id, "viewer-1");
  transport::lan_mark_proven(h.registry(), auth.conn_id);
  clock.advance(transport::kLanAuthTimeout + transport::kLanSessionTimeout + 1s);
  EXPECT_TRUE(h.stays_quiet(100ms));
  ASSERT_TRUE(h.registry().contains(auth.conn_id));
  const std::vector<std::uint8_t> video = {'!', 0x02, 0, 1, 0, 0, 0, 1, 0x65};
  ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), auth.conn_id, video));
  EXPECT_EQ(viewer.read_line(), "recv 2102000100000001" "65") << viewer.stderr_text();
  EXPECT_EQ(expect_closed(h), auth.conn_id);
}

// Peers at one address that hold silent TCP connections, reopening each as soon as the host
// ends it, cannot take every permit: the address holds four connections not yet
// authenticated, every other one is closed at once (taking no permit and no id), and a viewer
// at another address gets in. A connection the run loop marked authenticated no longer
// counts against its address.
TEST_F(LanServer, OneAddressCannotHoldEveryPermit) {
  kv::ManualClock clock;  // the 30 s deadlines never come: only the cap can free a permit
  LanHarness h({.clock = &clock});
  const std::size_t n = transport::kLanMaxConnections;
  const std::size_t per_address = transport::kLanUnauthenticatedPerAddress;
  const std::string port = std::to_string(h.port());
  const std::string peer_url = "ws://192.0.2.1:" + port + "/ws";
  const std::filesystem::path stop = root_ / "stop-squatting";
  ChildProcess squatters(net_->start_in_peer(lan_viewer_command("squat " + peer_url + " 192.0.2.2 " +
                                                                std::to_string(n) + " " + stop.string())));
  ASSERT_EQ(squatters.read_line(), "opened") << squatters.stderr_text();
  const std::string refused = "WARN host_core::transport::lan: LAN connection refused — too many unauthenticated "
                              "connections from its address";
  // Connections past the address's share were refused (one line: the clock stands still),
  // and the address holds no more than its share.
  ASSERT_TRUE(LanHarness::eventually([&] { return h.permits().available() <= n - per_address; }));
  EXPECT_TRUE(LanHarness::eventually([&] { return lines_with(refused).size() == 1; }, 5s))
      << "permits left: " << h.permits().available();
  for (const auto& line : lines_with(refused))
    EXPECT_EQ(line, refused + " limit=" + std::to_string(per_address) + " suppressed_since_last=0");
  EXPECT_EQ(h.permits().available(), n - per_address);
  EXPECT_TRUE(lines_with("LAN accept cap reached").empty());

  // A viewer at another address gets in while the squatters go on; the refused connections
  // took no id.
  const std::vector<std::uint8_t> accepted = {0x02, 0, 0, 0, 0, 0, 0, 3, 0x92, 0xc3, 0xc0};
  ChildProcess viewer(lan_viewer_command("auth ws://127.0.0.1:" + port + "/ws 127.0.0.1 viewer-1 1 together hold"));
  const auto auth = expect_frame(h);
  if (auth.conn_id != 0) {
    EXPECT_EQ(auth.conn_id, per_address + 1);
    EXPECT_EQ(transport::lan_conn_remote_addr(h.registry(), auth.conn_id),
              boost::asio::ip::make_address("127.0.0.1"));
    transport::lan_mark_authenticated(h.registry(), auth.conn_id);
    EXPECT_TRUE(transport::lan_enqueue_frame(h.registry(), auth.conn_id, accepted));
  }
  ASSERT_EQ(viewer.read_line(), "accepted 1 replied 1 of 1") << viewer.stderr_text();
  EXPECT_EQ(h.permits().available(), n - per_address - 1);

  std::ofstream(stop) << "stop";
  const auto stopped = squatters.read_line();
  ASSERT_TRUE(stopped && stopped->rfind("stopped ", 0) == 0) << squatters.stderr_text();
  // Every refused connection was opened again at once, and refused again.
  EXPECT_GE(std::stoul(stopped->substr(8)), n - per_address) << *stopped;
  ASSERT_TRUE(LanHarness::eventually([&] { return h.permits().available() == n - 1; }));

  // Viewers at the squatters' address, each authenticated before the next one opens: more
  // than the address's share of connections, none of them refused.
  const std::size_t m = per_address + 2;
  ChildProcess paired(net_->start_in_peer(
      lan_viewer_command("auth " + peer_url + " 192.0.2.2 viewer- " + std::to_string(m) + " one-by-one hold")));
  for (std::size_t i = 0; i < m; ++i) {
    const auto f = expect_frame(h);
    ASSERT_NE(f.conn_id, 0u) << i;
    transport::lan_mark_authenticated(h.registry(), f.conn_id);
    ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), f.conn_id, accepted));
  }
  EXPECT_EQ(paired.read_line(), "accepted " + std::to_string(m) + " replied " + std::to_string(m) + " of " +
                                    std::to_string(m))
      << paired.stderr_text();
  EXPECT_EQ(h.permits().available(), n - 1 - m);
}

// The claimed client of a LAN authentication frame (opcode 1, [client] with a short text).
std::string claimed_client(const std::vector<std::uint8_t>& frame) {
  if (frame.size() < 10 || frame[8] != 0x91 || (frame[9] & 0xe0) != 0xa0) return {};
  const std::size_t len = frame[9] & 0x1f;
  if (frame.size() < 10 + len) return {};
  return std::string(frame.begin() + 10, frame.begin() + 10 + static_cast<std::ptrdiff_t>(len));
}

// Plays the run loop for the peers of a scenario until `peer` prints a line (returned) or
// `limit` of real time passes: every authentication is accepted for the client it claims
// (every client here is paired), and every session request on an authenticated connection
// counts as a session established there: its peer proved the key. Both are answered.
std::optional<std::string> play_run_loop(LanHarness& h, ChildProcess& peer, std::chrono::seconds limit) {
  const std::vector<std::uint8_t> accepted = {0x02, 0, 0, 0, 0, 0, 0, 3, 0x92, 0xc3, 0xc0};
  const std::vector<std::uint8_t> session_reply = {0x05, 0, 0, 0, 0, 0, 0, 1, 0x90};
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto ev = h.next_event(2ms);
    if (!ev) {
      if (auto line = peer.read_line(2ms)) return line;
      continue;
    }
    const auto* f = std::get_if<transport::LanFrame>(&*ev);
    if (!f || f->bytes.empty()) continue;
    if (f->bytes[0] == 0x01) {
      transport::lan_enqueue_frame(h.registry(), f->conn_id, accepted);
      transport::lan_mark_authenticated(h.registry(), f->conn_id, claimed_client(f->bytes));
    } else if (f->bytes[0] == 0x04 && transport::lan_conn_authenticated(h.registry(), f->conn_id)) {
      transport::lan_mark_proven(h.registry(), f->conn_id);
      transport::lan_enqueue_frame(h.registry(), f->conn_id, session_reply);
    }
  }
  return std::nullopt;
}

// Sixteen addresses each hold a silent TCP connection and reopen it as soon as the host ends
// it: together they hold every permit, and no address reaches its own bound. A paired viewer
// at another address still gets in, session after session: each newcomer takes the permit of
// a connection that has come a shorter way than the viewer's (the squatters never even send
// an upgrade).
TEST_F(LanServer, ManyAddressesCannotHoldEveryPermit) {
  kv::ManualClock clock;  // the 30 s deadlines never come: only the newcomers free permits
  LanHarness h({.clock = &clock});
  const std::size_t n = transport::kLanMaxConnections;
  std::string squat_sources;
  for (std::size_t i = 0; i < n; ++i) squat_sources += (i ? ",127.0.0." : "127.0.0.") + std::to_string(i + 2);
  const std::filesystem::path stop = root_ / "stop-squatting";
  ChildProcess squatters(
      lan_viewer_command("squat " + url(h) + " " + squat_sources + " " + std::to_string(n) + " " + stop.string()));
  ASSERT_EQ(squatters.read_line(), "opened") << squatters.stderr_text();
  ASSERT_TRUE(LanHarness::eventually([&] { return h.permits().available() == 0; }, 5s));
  EXPECT_TRUE(lines_with("too many unauthenticated connections from its address").empty());

  constexpr int kSessions = 10;
  ChildProcess viewer(lan_viewer_command("sessions " + url(h) + " 127.0.0.100 viewer-1 " +
                                         std::to_string(kSessions) + " 2"));
  EXPECT_EQ(play_run_loop(h, viewer, 40s), "in " + std::to_string(kSessions) + " of " + std::to_string(kSessions))
      << viewer.stderr_text();
  EXPECT_TRUE(LanHarness::eventually([&] { return h.permits().available() == 0; }, 5s))
      << "the squatters take the freed permits back";
  EXPECT_FALSE(lines_with("LAN accept cap reached — closing a connection that has not proven a key").empty());

  std::ofstream(stop) << "stop";
  const auto stopped = squatters.read_line();
  ASSERT_TRUE(stopped && stopped->rfind("stopped ", 0) == 0) << squatters.stderr_text();
  // Each session took a squatter's permit, and the squatter opened its connection again.
  EXPECT_GE(std::stoul(stopped->substr(8)), static_cast<unsigned long>(kSessions)) << *stopped;
}

// Peers that claim a paired client id (ids cross the network in clear) on sixteen
// connections from four addresses hold every permit, but the claim gives none of them an
// authenticated connection's standing: each counts against its address (a fifth connection
// from one of them is refused at once), and a paired viewer at another address takes the
// permit of one of them, session after session, whether they claim another client's id or
// its own. They end at the session deadline; a connection that proved its key outlives
// every deadline.
TEST_F(LanServer, AClaimedIdCannotHoldEveryPermit) {
  for (const std::string claimed : {"viewer-2", "viewer-1"}) {
    SCOPED_TRACE(claimed);
    kv::ManualClock clock;
    LanHarness h({.clock = &clock});
    const std::size_t n = transport::kLanMaxConnections;
    // Log lines of this row: the sink holds the earlier rows' too.
    const std::string cap = "LAN accept cap reached";
    const std::string taken = "LAN accept cap reached — closing a connection that has not proven a key";
    const std::string refused = "LAN connection refused — too many unauthenticated connections from its address";
    const std::size_t caps_before = lines_with(cap).size();
    const std::size_t taken_before = lines_with(taken).size();
    const std::size_t refused_before = lines_with(refused).size();
    ChildProcess claimants(lan_viewer_command("auth " + url(h) + " 127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5 " + claimed +
                                              " " + std::to_string(n) + " together hold"));
    const auto claimed_line = play_run_loop(h, claimants, 20s);
    ASSERT_EQ(claimed_line, "accepted 16 replied 16 of 16") << claimants.stderr_text();
    EXPECT_EQ(h.permits().available(), 0u);
    for (std::uint64_t id = 1; id <= n; ++id)
      EXPECT_TRUE(transport::lan_conn_claim_contested(h.registry(), id)) << id;
    EXPECT_EQ(lines_with(cap).size(), caps_before);

    ChildProcess fifth(lan_viewer_command("auth " + url(h) + " 127.0.0.3 " + claimed + " 1 together close"));
    EXPECT_EQ(play_run_loop(h, fifth, 20s), "accepted 0 replied 0 of 1") << fifth.stderr_text();
    EXPECT_GT(lines_with(refused).size(), refused_before);

    constexpr int kSessions = 5;
    ChildProcess viewer(lan_viewer_command("sessions " + url(h) + " 127.0.0.100 viewer-1 " +
                                           std::to_string(kSessions) + " 2"));
    EXPECT_EQ(play_run_loop(h, viewer, 30s), "in " + std::to_string(kSessions) + " of " + std::to_string(kSessions))
        << viewer.stderr_text();
    EXPECT_GT(lines_with(taken).size(), taken_before);

    // A viewer that proved its key stays; the claimants that never did end 30 s after they
    // authenticated.
    ChildProcess held(lan_viewer_command("roundtrip " + url(h) + " 0100000000000000"));
    ASSERT_EQ(held.read_line(), "sent") << held.stderr_text();
    std::uint64_t held_conn = 0;
    while (held_conn == 0) {
      auto ev = h.next_event();
      ASSERT_TRUE(ev.has_value());
      if (const auto* f = std::get_if<transport::LanFrame>(&*ev)) held_conn = f->conn_id;
    }
    transport::lan_mark_authenticated(h.registry(), held_conn, "viewer-1");
    transport::lan_mark_proven(h.registry(), held_conn);
    EXPECT_FALSE(transport::lan_conn_claim_contested(h.registry(), held_conn));
    const std::size_t live = h.registry().size();
    EXPECT_GE(live, n - 1) << "only the viewer's newcomers took claimants' permits";
    clock.advance(transport::kLanSessionTimeout - 1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.registry().size(), live);
    clock.advance(2ms);
    EXPECT_TRUE(LanHarness::eventually([&] { return h.registry().size() == 1; }, 5s)) << h.registry().size();
    EXPECT_TRUE(h.registry().contains(held_conn));
    clock.advance(transport::kLanSessionTimeout + transport::kLanAuthTimeout);
    EXPECT_TRUE(LanHarness::eventually([&] { return h.permits().available() == n - 1; }, 5s));
    EXPECT_TRUE(h.registry().contains(held_conn));
  }
}

// Injects nothing: the sessions here carry no input.
class NoInput final : public kv::session::InputInjector {
 public:
  kv::session::InjectStatus key_event(const kv::proto::KeyEvent&) override { return {}; }
  kv::session::InjectStatus mouse_event(const kv::proto::MouseEvent&) override { return {}; }
  kv::session::InjectStatus release_held_keys() override { return {}; }
};

// Plays the run loop's part for the LAN server with the real session driver, in the phases a
// connection goes through on the host: an authentication is judged by the driver against the
// roster and its verdict handed to the transport; a session request on an authenticated
// connection, and a handshake message that would finish a handshake, wait for a roster look
// (`look` of real time) with every later frame of their connection behind them; the
// driver's frames go out on their connections; a connection is proven only once a session
// is established on it.
class PlayedRunLoop {
 public:
  PlayedRunLoop(LanHarness& h, kv::storage::ActiveRoster roster, std::chrono::milliseconds look)
      : h_(h), roster_(std::move(roster)), look_(look) {
    auto keys = kv::crypto::generate_noise_keypair().value();
    kv::HostIdentity id;
    id.device_id = "host-device-0001";
    id.host_name = "DESKTOP-TEST";
    id.private_key = keys.private_key;
    id.public_key = keys.public_key;
    driver = kv::session::new_session_driver(std::move(id));
    driver.prove_lan_conn = [&h](std::uint64_t conn) { return transport::lan_mark_proven(h.registry(), conn); };
  }

  // Takes events for up to `limit` of real time; between them (at least every 5 ms) asks
  // `stop` whether to stop. False when the time ran out.
  bool run(std::chrono::milliseconds limit, const std::function<bool()>& stop) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      release_looked();
      if (auto ev = h_.next_event(2ms)) {
        if (const auto* f = std::get_if<transport::LanFrame>(&*ev)) take(f->conn_id, f->bytes);
        if (const auto* c = std::get_if<transport::LanClosed>(&*ev)) {
          held_.erase(c->conn_id);
          carry_out(kv::session::on_lan_conn_closed(driver, c->conn_id));
        }
      }
      if (between) between();
      if (stop()) return true;
    }
    return false;
  }

  kv::session::SessionDriver driver;
  // Called between events, at least every 5 ms while run() runs (a scenario's own schedule).
  std::function<void()> between;
  // The connections on which a session was established, in that order.
  std::vector<std::uint64_t> established;
  // The connections the host sent a handshake message to.
  std::set<std::uint64_t> in_handshake;

 private:
  struct Held {
    std::deque<std::vector<std::uint8_t>> frames;
    std::chrono::steady_clock::time_point look_done;
  };

  bool needs_look(std::uint64_t conn, const std::vector<std::uint8_t>& frame) const {
    const auto source = kv::session::FrameSource::lan(conn);
    if (frame.size() >= 8 && frame[0] == 4 && frame[1] == 0 && driver.lan_auth.contains(conn)) return true;
    return kv::session::finishes_a_handshake(driver, source, frame);
  }

  void take(std::uint64_t conn, std::vector<std::uint8_t> frame) {
    if (auto it = held_.find(conn); it != held_.end()) {
      it->second.frames.push_back(std::move(frame));
    } else if (needs_look(conn, frame)) {
      held_[conn] = Held{{std::move(frame)}, std::chrono::steady_clock::now() + look_};
    } else {
      judge(conn, frame);
    }
  }

  // Each connection whose look is done: its frame goes on, then those behind it, up to the
  // next one that needs a look of its own.
  void release_looked() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = held_.begin(); it != held_.end();) {
      Held& held = it->second;
      if (held.look_done > now) {
        ++it;
        continue;
      }
      const std::uint64_t conn = it->first;
      judge(conn, held.frames.front());
      held.frames.pop_front();
      while (!held.frames.empty() && !needs_look(conn, held.frames.front())) {
        judge(conn, held.frames.front());
        held.frames.pop_front();
      }
      if (held.frames.empty()) {
        it = held_.erase(it);
      } else {
        held.look_done = now + look_;
        ++it;
      }
    }
  }

  void judge(std::uint64_t conn, const std::vector<std::uint8_t>& frame) {
    driver.roster_in_memory = &roster_;
    auto actions = kv::session::handle_inbound_frame(driver, kv::session::FrameSource::lan(conn), frame, injector_,
                                                     std::chrono::steady_clock::now());
    driver.roster_in_memory = nullptr;
    carry_out(std::move(actions));
    if (frame.size() < 8 || frame[0] != 1) return;
    if (auto it = driver.lan_auth.find(conn); it != driver.lan_auth.end()) {
      transport::lan_mark_authenticated(h_.registry(), conn, it->second);
    } else {
      transport::lan_refuse_conn(h_.registry(), conn);
    }
  }

  void carry_out(kv::session::SessionActions actions) {
    for (auto& a : actions) {
      if (auto* send = std::get_if<kv::session::action::SendFrame>(&a.payload); send && send->route.is_lan()) {
        if (!send->frame.empty() && send->frame[0] == 32) in_handshake.insert(send->route.conn);
        transport::lan_enqueue_frame(h_.registry(), send->route.conn, std::move(send->frame));
      } else if (a.kind() == kv::session::SessionActionKind::SessionEstablished && driver.live) {
        transport::lan_mark_proven(h_.registry(), driver.live->route.conn);
        established.push_back(driver.live->route.conn);
      }
    }
  }

  LanHarness& h_;
  kv::storage::ActiveRoster roster_;
  std::chrono::milliseconds look_;
  NoInput injector_;
  std::map<std::uint64_t, Held> held_;
};

// The Go viewer (tests/peers/ws_viewer) with a key of its own, and a roster in which its
// client id is an active paired client with that key.
struct PairedGoViewer {
  std::string bin;  // empty when it could not be built (then `error` says why)
  std::string error;
  std::filesystem::path key_file;
  kv::storage::ActiveRoster roster;
};

PairedGoViewer pair_go_viewer(const std::filesystem::path& dir, const std::string& client) {
  PairedGoViewer out;
  out.bin = kv::test::build_go_peer("ws_viewer", "ws-viewer", &out.error);
  const auto key = kv::crypto::generate_noise_keypair().value();
  out.key_file = dir / "viewer.key";
  {
    std::ofstream f(out.key_file);
    f << kv::test::to_hex(key.private_key.view()) << "\n";
  }
  out.roster.active.insert(client);
  out.roster.first[client] = {kv::base64_encode(key.public_key), "viewer 1"};
  return out;
}

// One attempt of the Go viewer (its command line `command`) against the played run loop:
// the connection a session was established on, or else what the viewer said last when it
// was put out (the host closed its connection, or ended its session). `ended` is false when
// neither came within `limit`; `lines` is all it said.
struct ViewerAttempt {
  bool ended = false;
  std::optional<std::uint64_t> in;
  std::vector<std::string> lines;
};

ViewerAttempt attempt_session(PlayedRunLoop& loop, ChildProcess& viewer, std::chrono::milliseconds limit) {
  ViewerAttempt out;
  const std::size_t before = loop.established.size();
  auto put_out = [&] {
    return !out.lines.empty() &&
           (out.lines.back().rfind("error:", 0) == 0 || out.lines.back().rfind("session-end", 0) == 0);
  };
  out.ended = loop.run(limit, [&] {
    if (auto line = viewer.read_line(2ms)) out.lines.push_back(*line);
    return loop.established.size() > before || put_out();
  });
  if (loop.established.size() > before) out.in = loop.established.back();
  return out;
}

// Peers that know a paired viewer's client id (it crosses the network in clear) but not its
// key hold connections that claim it, from one address and from several, and claim it again
// on a new connection whenever the host ends one; some go on as far as a peer gets without
// the key: a session request and a first handshake message. With the host's real phases (a
// connection is proven only once its session is established, and a session request and a
// handshake's last message wait for a roster look), the Go viewer beside them gets in at
// every attempt: no claim and no request of theirs ends its connection, its session request
// or its handshake.
TEST_F(LanServer, ClaimingAViewersIdNeverClosesItsConnection) {
  const PairedGoViewer paired = pair_go_viewer(root_, "viewer-1");
  ASSERT_FALSE(paired.bin.empty()) << paired.error;
  const std::string& viewer_bin = paired.bin;
  const std::filesystem::path& key_file = paired.key_file;
  const kv::storage::ActiveRoster& roster = paired.roster;

  struct Row {
    const char* name;
    std::string sources;
    int per_address;
    const char* how;  // "" claims only; "handshake" asks for a session and starts a handshake too
  };
  const Row rows[] = {
      {"one address, two connections", "127.0.0.2", 2, ""},
      {"four addresses, three connections each", "127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5", 3, "handshake"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kv::ManualClock clock;  // no deadline comes: only claims could end a connection
    LanHarness h({.clock = &clock});
    PlayedRunLoop loop(h, roster, 100ms);
    const std::filesystem::path stop = root_ / "stop-claiming";
    std::filesystem::remove(stop);
    ChildProcess claimants(lan_viewer_command("claim " + url(h) + " " + row.sources + " " +
                                              std::to_string(row.per_address) + " viewer-1 " + stop.string() + " " +
                                              row.how));
    std::optional<std::string> claimed;
    ASSERT_TRUE(loop.run(20s, [&] { return (claimed = claimants.read_line(2ms)).has_value(); }))
        << claimants.stderr_text();
    ASSERT_EQ(claimed, "claimed") << claimants.stderr_text();
    const std::size_t claiming = h.registry().size();
    if (*row.how) {
      // Every one of them gets as far as a peer without the key gets: the host's handshake
      // message.
      EXPECT_TRUE(loop.run(5s, [&] { return loop.in_handshake.size() == claiming; })) << loop.in_handshake.size();
    }

    constexpr int kSessions = 3;
    for (int i = 0; i < kSessions; ++i) {
      SCOPED_TRACE(i);
      ChildProcess viewer(viewer_bin + " -url ws://127.0.0.1:" + std::to_string(h.port()) + "/ws -key " +
                          key_file.string() + " -client-id viewer-1 -until close -timeout 30");
      const ViewerAttempt a = attempt_session(loop, viewer, 30s);
      ASSERT_TRUE(a.ended) << "the viewer neither got in nor failed; it said: " << testing::PrintToString(a.lines);
      ASSERT_TRUE(a.in.has_value()) << "the viewer was put out: " << testing::PrintToString(a.lines)
                                    << viewer.stderr_text();
      const std::uint64_t conn = *a.in;
      EXPECT_EQ(transport::lan_conn_remote_addr(h.registry(), conn), boost::asio::ip::make_address("127.0.0.1"));
      EXPECT_TRUE(transport::lan_conn_proven(h.registry(), conn));
      viewer.stop();
      ASSERT_TRUE(loop.run(10s, [&] { return !h.registry().contains(conn) && !loop.driver.lan_auth.contains(conn); }));
    }
    // The claimants went on all along; every one of their connections is still open.
    EXPECT_EQ(h.registry().size(), claiming);
    std::ofstream(stop) << "stop";
    std::optional<std::string> stopped;
    ASSERT_TRUE(loop.run(20s, [&] { return (stopped = claimants.read_line(2ms)).has_value(); }));
    EXPECT_EQ(stopped, "stopped 0") << "no claimant's connection was ended";
  }
}

// Peers that know a paired viewer's client id claim it from 64 addresses, one connection
// each, and 32 more addresses hold plain connections that claim nothing; every connection the
// host ends is opened again at once, so that the permits turn over many times a second. With
// the real session driver playing the run loop (its roster look takes 100 ms), the Go viewer
// at another address asks for a session, round after round, retrying at once whenever it is
// put out: it gets in within five attempts every round. A newcomer takes the permit of a
// connection whose address keeps coming back, not the viewer's, however many addresses the
// others come from and whatever client id they claim.
TEST_F(LanServer, ManyAddressesReclaimingAViewersIdNeverKeepItOut) {
  const PairedGoViewer paired = pair_go_viewer(root_, "viewer-1");
  ASSERT_FALSE(paired.bin.empty()) << paired.error;
  LanHarness h;  // real time: the host's deadlines and its memory of addresses as they are
  PlayedRunLoop loop(h, paired.roster, 100ms);
  const std::filesystem::path stop = root_ / "stop-claiming";
  // One claimant process a sixteen addresses: 127.0.0.2 to .65 claim, .66 to .97 churn.
  auto addresses = [](int first, int count) {
    std::string out;
    for (int i = first; i < first + count; ++i) out += (out.empty() ? "127.0.0." : ",127.0.0.") + std::to_string(i);
    return out;
  };
  std::vector<std::unique_ptr<ChildProcess>> peers;
  for (int p = 0; p < 6; ++p) {
    const bool churn = p >= 4;
    peers.push_back(std::make_unique<ChildProcess>(lan_viewer_command(
        "claim " + url(h) + " " + addresses(2 + 16 * p, 16) + " 1 viewer-1 " + stop.string() + (churn ? " churn" : ""))));
  }
  const auto began = std::chrono::steady_clock::now();
  for (auto& peer : peers) {
    std::optional<std::string> line;
    ASSERT_TRUE(loop.run(30s, [&] { return (line = peer->read_line(2ms)).has_value(); })) << peer->stderr_text();
    ASSERT_EQ(line, "claimed") << peer->stderr_text();
  }

  constexpr int kRounds = 4;
  constexpr int kMostAttempts = 5;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    int attempts = 0;
    std::vector<std::string> put_out_by;
    std::optional<std::uint64_t> in;
    // A few attempts past the bound, so that a failure shows how far off it is.
    while (!in && attempts < kMostAttempts + 3) {
      ++attempts;
      ChildProcess viewer(paired.bin + " -url " + url(h) + " -key " + paired.key_file.string() +
                          " -client-id viewer-1 -until close -timeout 20");
      const ViewerAttempt a = attempt_session(loop, viewer, 20s);
      ASSERT_TRUE(a.ended) << "the viewer neither got in nor was put out: " << testing::PrintToString(a.lines);
      in = a.in;
      if (in) {
        EXPECT_EQ(transport::lan_conn_remote_addr(h.registry(), *in), boost::asio::ip::make_address("127.0.0.1"));
      } else {
        put_out_by.push_back(a.lines.back());
      }
      viewer.stop();
    }
    EXPECT_LE(attempts, kMostAttempts) << "put out by: " << testing::PrintToString(put_out_by);
    ASSERT_TRUE(in.has_value()) << "not in after " << attempts << " attempts";
    ASSERT_TRUE(loop.run(10s, [&] { return !h.registry().contains(*in); }));
  }

  // The others came back at once all along, each time the host ended or refused them.
  std::ofstream(stop) << "stop";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  unsigned long reopened = 0;
  for (auto& peer : peers) {
    std::optional<std::string> line;
    ASSERT_TRUE(loop.run(20s, [&] { return (line = peer->read_line(2ms)).has_value(); })) << peer->stderr_text();
    ASSERT_TRUE(line->rfind("stopped ", 0) == 0) << *line;
    reopened += std::stoul(line->substr(8));
  }
  EXPECT_GE(static_cast<double>(reopened) / seconds, 100.0) << reopened << " connections opened again in " << seconds
                                                             << " s";
}

// A blocking TCP connection to 127.0.0.1:port from the loopback address `source` (the
// system's choice when empty), or -1.
int connect_from(std::uint16_t port, const std::string& source) {
  if (source.empty()) return connect_loopback(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A WebSocket upgrade by hand on a blocking loopback socket (10 s to read): the socket once
// the 101 reply is in, or -1.
int upgraded_socket(std::uint16_t port, const std::string& source = {}) {
  const int fd = connect_from(port, source);
  if (fd < 0) return -1;
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string reply;
  char c = 0;
  while (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(fd, &c, 1, 0) != 1) {
      ::close(fd);
      return -1;
    }
    reply += c;
  }
  return reply.rfind("HTTP/1.1 101", 0) == 0 ? fd : (::close(fd), -1);
}

// A plain TCP connection that sends nothing (10 s to read).
int silent_socket(std::uint16_t port, const std::string& source = {}) {
  const int fd = connect_from(port, source);
  const timeval limit{10, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Whether the host ends the connection (within the socket's 10 s).
bool ended_by_host(int fd) {
  char byte;
  const ssize_t r = ::recv(fd, &byte, 1, 0);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Sends one binary WebSocket message, masked as a client must, on a blocking socket.
bool send_ws_binary(int fd, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out{0x82};
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n < 65536) {
    out.insert(out.end(), {0x80 | 126, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  out.insert(out.end(), mask, mask + 4);
  for (std::size_t i = 0; i < n; ++i) out.push_back(payload[i] ^ mask[i % 4]);
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t r = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

// A plaintext LAN authentication (opcode 1) claiming `client`.
std::vector<std::uint8_t> lan_auth_claiming(const std::string& client) {
  std::vector<std::uint8_t> payload{0x91, static_cast<std::uint8_t>(0xA0 | client.size())};
  payload.insert(payload.end(), client.begin(), client.end());
  return kv::proto::write_frame(1, 0, 0, payload);
}

// Both ends of one established Noise session, made in process: the host seals, the viewer
// opens every sealed frame as a receiver must (a nonce below the expected one is refused as
// a replay, a forward jump is stepped over).
struct SealedSession {
  kv::crypto::NoiseSession host;
  kv::crypto::NoiseSession viewer;
  SealedSession() {
    const auto host_key = kv::crypto::generate_noise_keypair().value();
    const auto viewer_key = kv::crypto::generate_noise_keypair().value();
    host = kv::crypto::build_noise_responder(host_key.private_key.view()).value();
    kv::crypto::HandshakeConfig c;
    c.initiator = true;
    c.local_static_private = viewer_key.private_key.view();
    viewer.handshake.emplace(kv::crypto::HandshakeState::create(c).value());
    EXPECT_TRUE(host.handshake->read_message(viewer.handshake->write_message({}).value()).ok());
    EXPECT_TRUE(viewer.handshake->read_message(host.handshake->write_message({}).value()).ok());
    EXPECT_TRUE(host.handshake->read_message(viewer.handshake->write_message({}).value()).ok());
    EXPECT_TRUE(kv::crypto::finish_noise_handshake(host).ok());
    EXPECT_TRUE(kv::crypto::finish_noise_handshake(viewer).ok());
  }
  // One sealed frame (flags 0x0C) of `size` plaintext bytes whose first byte is `tag`.
  std::vector<std::uint8_t> seal(std::uint8_t opcode, std::size_t size, std::uint8_t tag) {
    std::vector<std::uint8_t> plain(size, tag);
    return kv::proto::write_frame(opcode, 0x0C, 0, kv::crypto::noise_encrypt_v2(host, plain).value());
  }
};

// The payloads of the binary messages a server sends (unmasked) on a blocking socket, until
// `done` says so for one or the socket gives up (its receive time limit, or the end).
std::vector<std::vector<std::uint8_t>> read_ws_messages(int fd,
                                                        const std::function<bool(const std::vector<std::uint8_t>&)>& done) {
  std::vector<std::vector<std::uint8_t>> out;
  auto read_exact = [&](std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  };
  for (;;) {
    std::uint8_t head[2];
    if (!read_exact(head, 2)) return out;
    std::uint64_t len = head[1] & 0x7F;
    if (len >= 126) {
      std::uint8_t ext[8];
      const std::size_t n = len == 126 ? 2 : 8;
      if (!read_exact(ext, n)) return out;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
    }
    std::vector<std::uint8_t> payload(len);
    if (!read_exact(payload.data(), payload.size())) return out;
    if ((head[0] & 0x0F) != 0x02) continue;  // only binary messages carry frames
    out.push_back(std::move(payload));
    if (done(out.back())) return out;
  }
}

// The host's queue for one viewer backs up (the viewer reads nothing while the host seals
// and queues video, audio and a clock reply for every few frames, as a viewer that pings
// often provokes), then the viewer reads it all: every sealed frame it reads carries a
// higher nonce than the one before, so it refuses none, and only clock replies may be
// missing (at most one waits; a newer one is dropped, never put in the waiting one's place
// ahead of the frames sealed in between).
TEST_F(LanServer, SealedFramesLeaveInNonceOrder) {
  kv::ManualClock clock;  // nothing ages: no video goes stale, only the reply rule may drop
  LanHarness h({.clock = &clock});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;  // the viewer's receive buffer, before the connection is made
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(h.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  char c = 0;
  while (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0) {
    ASSERT_EQ(::recv(fd, &c, 1, 0), 1) << reply;
    reply += c;
  }
  ASSERT_EQ(reply.rfind("HTTP/1.1 101", 0), 0u) << reply;
  ASSERT_TRUE(LanHarness::eventually([&] { return h.registry().contains(1); }));
  transport::lan_mark_authenticated(h.registry(), 1, "viewer-1");
  transport::lan_mark_proven(h.registry(), 1);

  SealedSession session;
  constexpr int kFrames = 300;
  constexpr std::size_t kVideoBytes = 8000;  // 300 of them stay below the 4 MiB video bound
  std::size_t others = 0;
  std::size_t replies = 0;
  for (int i = 0; i < kFrames; ++i) {
    const std::uint8_t tag = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, session.seal(i % 3 ? '!' : '"', kVideoBytes, tag)));
    ++others;
    if (i % 4 == 3) {
      // A reply to a ping: sealed in turn, like everything else on the session.
      ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, session.seal('v', 30, tag)));
      ++replies;
    }
  }
  const auto last = session.seal('Z', 4, 0xEE);
  ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, last));
  ++others;
  EXPECT_GT(transport::lan_conn_queued_bytes(h.registry(), 1), 1'000'000u) << "the queue backed up";

  std::size_t refused = 0, opened = 0, replies_read = 0, others_read = 0;
  std::string first_refusal;
  const auto messages = read_ws_messages(fd, [&](const std::vector<std::uint8_t>& m) { return m == last; });
  ::close(fd);
  for (const auto& m : messages) {
    ASSERT_GE(m.size(), 8u);
    ASSERT_EQ(m[1], 0x0C);
    auto plain = kv::crypto::noise_decrypt_v2(session.viewer, std::span<const std::uint8_t>(m).subspan(8));
    if (!plain.ok()) {
      if (first_refusal.empty()) first_refusal = plain.error().one_line();
      ++refused;
      continue;
    }
    ++opened;
    (m[0] == 'v' ? replies_read : others_read) += 1;
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), last) << "the viewer read everything up to the last frame";
  EXPECT_EQ(refused, 0u) << "sealed frames refused by the viewer; the first: " << first_refusal;
  EXPECT_EQ(others_read, others) << "only clock replies may be dropped";
  EXPECT_GE(replies_read, 1u);
  EXPECT_LE(replies_read, replies);
}

// Which connection a newcomer displaces when every permit is held: the one that has come the
// shortest way (not upgraded, then not authenticated, then not proven) and waited there
// longest; never one whose key is proven. With every key proven the newcomer is refused.
TEST_F(LanServer, ANewcomerTakesThePermitOfTheLeastAdvanced) {
  kv::ManualClock clock;
  LanHarness h({.permits = 4, .clock = &clock});
  const std::uint16_t port = h.port();
  std::vector<int> fds;
  auto connect_one = [&](bool upgrade) {
    const int fd = upgrade ? upgraded_socket(port) : silent_socket(port);
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  };
  // Connection ids count from 1 in the order opened.
  auto wait_registered = [&](std::uint64_t id) {
    return LanHarness::eventually([&] { return h.registry().contains(id); }, 10s);
  };
  const int proven = connect_one(true);  // 1
  ASSERT_TRUE(wait_registered(1));
  transport::lan_mark_authenticated(h.registry(), 1, "viewer-1");
  transport::lan_mark_proven(h.registry(), 1);
  const int authenticated = connect_one(true);  // 2
  ASSERT_TRUE(wait_registered(2));
  transport::lan_mark_authenticated(h.registry(), 2, "viewer-2");
  const int upgraded = connect_one(true);  // 3
  ASSERT_TRUE(wait_registered(3));
  clock.advance(1s);
  const int silent = connect_one(false);  // 4
  ASSERT_TRUE(LanHarness::eventually([&] { return h.permits().available() == 0; }, 10s));

  const int n5 = connect_one(false);
  EXPECT_TRUE(ended_by_host(silent)) << "a connection that never upgraded goes first";
  const int n6 = connect_one(true);
  EXPECT_TRUE(ended_by_host(n5)) << "even the newest that never upgraded goes before an upgraded one";
  clock.advance(1s);
  const int n7 = connect_one(true);
  EXPECT_TRUE(ended_by_host(upgraded)) << "the upgraded one that waited longest";
  // Now 1 proven, 2 authenticated, 6 and 7 upgraded: 6 and 7 authenticate later than 2.
  ASSERT_TRUE(wait_registered(7));
  clock.advance(1s);
  transport::lan_mark_authenticated(h.registry(), 6, "viewer-6");
  clock.advance(1s);
  transport::lan_mark_authenticated(h.registry(), 7, "viewer-7");
  const int n8 = connect_one(false);
  EXPECT_TRUE(ended_by_host(authenticated)) << "the authenticated one that waited longest";
  const int n9 = connect_one(false);
  EXPECT_TRUE(ended_by_host(n8));
  EXPECT_TRUE(h.registry().contains(1) && h.registry().contains(6) && h.registry().contains(7));

  // Every connection that stays proves its key: the next newcomer is refused at once.
  transport::lan_mark_proven(h.registry(), 6);
  transport::lan_mark_proven(h.registry(), 7);
  ::close(n9);
  ASSERT_TRUE(LanHarness::eventually([&] { return h.permits().available() == 1; }, 10s));
  EXPECT_GE(connect_one(true), 0);  // 10
  ASSERT_TRUE(wait_registered(10));
  transport::lan_mark_authenticated(h.registry(), 10, "viewer-10");
  transport::lan_mark_proven(h.registry(), 10);
  const int refused = connect_one(false);
  EXPECT_TRUE(ended_by_host(refused));
  EXPECT_TRUE(LanHarness::eventually([&] { return !lines_with("LAN accept cap reached — refusing connection").empty(); }));
  for (std::uint64_t id : {1, 6, 7, 10}) EXPECT_TRUE(h.registry().contains(id)) << id;
  (void)proven;
  (void)n6;
  (void)n7;
  for (int fd : fds) ::close(fd);
}

// How far a connection has come is seen by the server itself, from what the peer sent and
// what the host queued for it, with no word from the run loop: a connection whose peer
// claimed a client stands above one that only upgraded, and one that the host's first
// handshake message was queued for (midway through its handshake) stands above every one
// that claimed, however much older than they it is.
TEST_F(LanServer, HowFarAConnectionCameNeedsNoWordFromTheRunLoop) {
  kv::ManualClock clock;
  LanHarness h({.permits = 4, .clock = &clock});
  const std::uint16_t port = h.port();
  std::vector<int> fds;
  // Connection `id`, upgraded (and registered).
  auto open = [&](std::uint64_t id) {
    // An address of its own: no address reaches its bound of connections not authenticated.
    const int fd = upgraded_socket(port, "127.0.0." + std::to_string(10 + id));
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    EXPECT_TRUE(LanHarness::eventually([&] { return h.registry().contains(id); }, 10s)) << id;
    return fd;
  };
  // The peer claims a client; the frame reaches the ingress (its reader took it).
  auto claim = [&](int fd, std::uint64_t id) {
    ASSERT_TRUE(send_ws_binary(fd, lan_auth_claiming("viewer-" + std::to_string(id))));
    for (;;) {
      auto ev = h.next_event();
      ASSERT_TRUE(ev.has_value()) << "no frame from " << id;
      if (const auto* f = std::get_if<transport::LanFrame>(&*ev)) {
        EXPECT_EQ(f->conn_id, id);
        return;
      }
    }
  };
  const int c1 = open(1);
  claim(c1, 1);
  clock.advance(1s);
  const int c2 = open(2);
  // The host's first handshake message for a session "s" (its content is nobody's business here).
  const std::vector<std::uint8_t> handshake{0x92, 0xA1, 's', 0xC4, 0};
  ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 2, kv::proto::write_frame(32, 0, 0, handshake)));
  clock.advance(1s);
  const int c3 = open(3);
  claim(c3, 3);
  clock.advance(1s);
  const int c4 = open(4);
  ASSERT_EQ(h.permits().available(), 0u);

  const int n5 = open(5);
  EXPECT_TRUE(ended_by_host(c4)) << "one that only upgraded goes before those that claimed";
  claim(n5, 5);
  clock.advance(1s);
  const int n6 = open(6);
  EXPECT_TRUE(ended_by_host(c1)) << "the one that claimed longest ago";
  claim(n6, 6);
  (void)open(7);
  EXPECT_TRUE(ended_by_host(c3)) << "then the next";
  EXPECT_TRUE(h.registry().contains(2)) << "midway through its handshake, older than all of them";
  EXPECT_FALSE(transport::lan_conn_authenticated(h.registry(), 1)) << "the run loop judged nothing";
  (void)c2;
  for (int fd : fds) ::close(fd);
}

// A newcomer from an address that keeps coming back takes nobody's permit: with every permit
// held, an address that opened seven connections lately is refused where the connection it
// would displace comes from an address that opened one; a newcomer from a fresh address
// takes that permit. Displacing its own address's connection stays open to it.
TEST_F(LanServer, AnAddressThatKeepsComingBackTakesNobodysPermit) {
  kv::ManualClock clock;  // nothing is forgotten meanwhile
  LanHarness h({.permits = 2, .clock = &clock});
  const std::uint16_t port = h.port();
  const std::string refusing = "LAN accept cap reached — refusing connection";
  // 127.0.0.2 comes and goes six times while there is room.
  for (int i = 0; i < 6; ++i) {
    const int fd = silent_socket(port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(LanHarness::eventually([&] { return h.permits().available() == 1; }, 10s));
    ::close(fd);
    ASSERT_TRUE(LanHarness::eventually([&] { return h.permits().available() == 2; }, 10s));
  }
  const int held = upgraded_socket(port, "127.0.0.3");
  ASSERT_GE(held, 0);
  const int viewer = silent_socket(port, "127.0.0.4");
  ASSERT_GE(viewer, 0);
  ASSERT_TRUE(LanHarness::eventually([&] { return h.permits().available() == 0; }, 10s));

  const int again = silent_socket(port, "127.0.0.2");
  ASSERT_GE(again, 0);
  EXPECT_TRUE(ended_by_host(again)) << "the seventh from 127.0.0.2 is refused";
  EXPECT_TRUE(LanHarness::eventually([&] { return lines_with(refusing).size() == 1; }));
  const int fresh = silent_socket(port, "127.0.0.5");
  ASSERT_GE(fresh, 0);
  EXPECT_TRUE(ended_by_host(viewer)) << "a fresh address takes the permit of the one that came the shortest way";
  const int own = silent_socket(port, "127.0.0.5");
  ASSERT_GE(own, 0);
  EXPECT_TRUE(ended_by_host(fresh)) << "its own address's";
  EXPECT_EQ(lines_with(refusing).size(), 1u);
  for (int fd : {held, again, fresh, own}) ::close(fd);
  ::close(viewer);
}

// A connection from `source` that claims `client`, a paired client's id the run loop accepts,
// and gets the host's first handshake message, as far as a peer gets without the client's
// key (its socket goes to `fds`): its id, or none when the host refused it.
std::optional<std::uint64_t> open_midway(LanHarness& h, const std::string& source, std::vector<int>& fds,
                                         const std::string& client = "viewer-1") {
  const int fd = upgraded_socket(h.port(), source);
  if (fd < 0) return std::nullopt;
  fds.push_back(fd);
  EXPECT_TRUE(send_ws_binary(fd, lan_auth_claiming(client)));
  for (;;) {
    auto ev = h.next_event(10s);
    if (!ev) {
      ADD_FAILURE() << "no claim from " << source;
      return std::nullopt;
    }
    const auto* f = std::get_if<transport::LanFrame>(&*ev);
    if (!f || f->bytes.empty() || f->bytes[0] != 1) continue;
    transport::lan_mark_authenticated(h.registry(), f->conn_id, client);
    const std::vector<std::uint8_t> handshake{0x92, 0xA1, 's', 0xC4, 0};
    EXPECT_TRUE(transport::lan_enqueue_frame(h.registry(), f->conn_id, kv::proto::write_frame(32, 0, 0, handshake)));
    return f->conn_id;
  }
}

// Claimants that know a viewer's client id come from many addresses in turn, two arrivals a
// second on the host's clock, each connection going as far as a peer gets without the key
// (a claim, and the host's first handshake message queued for it), so that each address
// comes back no more often than a fresh viewer's. A viewer that got midway through its
// handshake beside fifteen of them, and whose last message then waits twenty seconds for the
// host's look at the roster, stays there, and none of the newcomers displaces it, whether
// they come from its own /24, from another /24, or each from a /24 of its own. They take the
// permits of the claimants instead, each once it has stopped midway for longer than a viewer
// takes.
TEST_F(LanServer, ClaimantsRotatingAddressesNeverDisplaceAViewerMidHandshake) {
  struct Row {
    const char* name;
    int addresses;
    // The n-th claimant address.
    std::function<std::string(int)> address;
  };
  const auto in_viewers_24 = [](int n) { return "127.0.0." + std::to_string(2 + n); };
  const auto in_another_24 = [](int n) { return "127.0.5." + std::to_string(1 + n); };
  const auto each_its_own_24 = [](int n) {
    return "127." + std::to_string(1 + n / 256) + "." + std::to_string(n % 256) + ".1";
  };
  const Row rows[] = {
      {"20 addresses in the viewer's /24", 20, in_viewers_24},
      {"64 addresses in the viewer's /24", 64, in_viewers_24},
      {"254 addresses in the viewer's /24", 254, in_viewers_24},
      {"64 addresses in another /24", 64, in_another_24},
      {"20 addresses, each in a /24 of its own", 20, each_its_own_24},
      {"254 addresses, each in a /24 of its own", 254, each_its_own_24},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kv::ManualClock clock;
    LanHarness h({.clock = &clock});
    std::vector<int> fds;
    int n = 0;
    auto next_claimant = [&] {
      const std::string source = row.address(n++ % row.addresses);
      clock.advance(500ms);
      return open_midway(h, source, fds);
    };
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(next_claimant().has_value()) << i;
    clock.advance(500ms);
    const std::optional<std::uint64_t> viewer = open_midway(h, "127.0.0.1", fds);
    ASSERT_TRUE(viewer.has_value());
    ASSERT_EQ(h.permits().available(), 0u);
    // Its last handshake message waits for a look at the roster: the host holds its reading.
    transport::lan_hold_reading(h.registry(), *viewer, true);

    int admitted = 0;
    for (int i = 0; i < 40; ++i) admitted += next_claimant().has_value() ? 1 : 0;
    EXPECT_GE(admitted, 15) << "claimants that stopped midway outranked the newcomers";
    EXPECT_FALSE(LanHarness::eventually([&] { return !h.registry().contains(*viewer); }, 300ms))
        << "the viewer midway through its handshake was displaced";
    transport::lan_hold_reading(h.registry(), *viewer, false);
    EXPECT_TRUE(transport::lan_mark_proven(h.registry(), *viewer)) << "its key may still be proven";
    for (int fd : fds) ::close(fd);
  }
}

// A network that keeps coming back takes nobody's permit, whichever of its addresses the
// newcomer comes from: with every permit held, six arrivals from six addresses of one /24
// (refused, as every other connection is proven) leave that /24 too far ahead of the viewer's
// for a seventh address of it to displace the viewer midway through its handshake; an
// address of another /24 that has not come back may.
TEST_F(LanServer, ANetworkThatKeepsComingBackTakesNobodysPermit) {
  kv::ManualClock clock;
  LanHarness h({.permits = 2, .clock = &clock});
  const std::uint16_t port = h.port();
  const int proven = upgraded_socket(port, "127.0.9.1");
  ASSERT_GE(proven, 0);
  ASSERT_TRUE(LanHarness::eventually([&] { return h.registry().contains(1); }, 10s));
  ASSERT_TRUE(transport::lan_mark_proven(h.registry(), 1));
  const int first = upgraded_socket(port, "127.0.8.1");
  ASSERT_GE(first, 0);
  ASSERT_TRUE(LanHarness::eventually([&] { return h.registry().contains(2); }, 10s));
  ASSERT_TRUE(transport::lan_mark_proven(h.registry(), 2));
  for (int i = 1; i <= 6; ++i) {
    const int fd = silent_socket(port, "127.0.5." + std::to_string(i));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ended_by_host(fd)) << "every connection is proven";
    ::close(fd);
  }
  ::close(first);
  ASSERT_TRUE(LanHarness::eventually([&] { return h.permits().available() == 1; }, 10s));
  const int viewer = upgraded_socket(port, "127.0.0.1");
  ASSERT_GE(viewer, 0);
  ASSERT_TRUE(LanHarness::eventually([&] { return h.registry().contains(3); }, 10s));
  ASSERT_TRUE(send_ws_binary(viewer, lan_auth_claiming("viewer-1")));
  const std::vector<std::uint8_t> handshake{0x92, 0xA1, 's', 0xC4, 0};
  ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 3, kv::proto::write_frame(32, 0, 0, handshake)));

  const int neighbour = silent_socket(port, "127.0.5.7");
  ASSERT_GE(neighbour, 0);
  EXPECT_TRUE(ended_by_host(neighbour)) << "its /24 came back six times";
  EXPECT_TRUE(h.registry().contains(3));
  const int stranger = silent_socket(port, "127.0.6.1");
  ASSERT_GE(stranger, 0);
  EXPECT_TRUE(LanHarness::eventually([&] { return !h.registry().contains(3); }, 10s))
      << "a newcomer whose network has not come back takes the permit";
  for (int fd : {proven, neighbour, stranger}) ::close(fd);
  ::close(viewer);
}

// The Go viewer's command line for one attempt at `url`, started so that it holds none of the
// test process's descriptors: a child inherits every socket this process has not marked to
// close on exec, the server's accepted connections among them, and while it lives a
// connection the server closes stays open to its peer. The shell that runs the line must
// become the viewer (`exec`) rather than wait for it: a shell left waiting keeps every
// inherited socket open, so a claimant the viewer displaced would never see its connection
// end, and would never come back to contest the viewer's permit as a real one does. (A shell
// closes them, the descriptors it finds open: an interpreter that starts in seconds on a busy
// machine would make each attempt seconds long on the host's clock in tests that keep it
// running.)
std::string lone_viewer_command(const PairedGoViewer& paired, const std::string& url, const std::string& more = {}) {
  return "exec /bin/bash -c 'for f in /proc/self/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\" "
         "2>/dev/null; done; exec \"$0\" \"$@\"' " +
         paired.bin + " -url " + url + " -key " + paired.key_file.string() +
         " -client-id viewer-1 -until close -timeout 20" + more;
}

// As far as a peer that knows a paired viewer's client id gets without its key, on an
// upgraded connection: it claims the id, asks for a session and sends the first handshake
// message. False when the host refused or ended it on the way.
bool half_handshake(int fd, const std::string& client) {
  auto opcode_is = [](std::uint8_t op) {
    return [op](const std::vector<std::uint8_t>& m) { return !m.empty() && m[0] == op; };
  };
  if (!send_ws_binary(fd, lan_auth_claiming(client))) return false;
  const auto auth = read_ws_messages(fd, opcode_is(2));
  if (auth.empty() || auth.back().size() < 10 || auth.back()[0] != 2 || auth.back()[8] != 0x92 ||
      auth.back()[9] != 0xC3)
    return false;
  const std::vector<std::uint8_t> request{0x91, 0xA3, 'r', 'e', 'q'};
  if (!send_ws_binary(fd, kv::proto::write_frame(4, 0, 0, request))) return false;
  const auto reply = read_ws_messages(fd, opcode_is(5));
  if (reply.empty() || reply.back()[0] != 5) return false;
  // The session id: the reply's first element, a text.
  const std::vector<std::uint8_t>& r = reply.back();
  if (r.size() < 11 || (r[8] & 0xF0) != 0x90) return false;
  const bool str8 = r[9] == 0xD9;
  if (!str8 && (r[9] & 0xE0) != 0xA0) return false;
  const std::size_t at = str8 ? 11 : 10;
  const std::size_t len = str8 ? r[10] : r[9] & 0x1Fu;
  if (r.size() < at + len) return false;
  const std::string session(r.begin() + static_cast<std::ptrdiff_t>(at),
                            r.begin() + static_cast<std::ptrdiff_t>(at + len));
  std::vector<std::uint8_t> message{0x92};
  if (session.size() < 32) {
    message.push_back(static_cast<std::uint8_t>(0xA0 | session.size()));
  } else {
    message.insert(message.end(), {0xD9, static_cast<std::uint8_t>(session.size())});
  }
  message.insert(message.end(), session.begin(), session.end());
  message.insert(message.end(), {0xC4, 32});
  for (int i = 0; i < 32; ++i) message.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  return send_ws_binary(fd, kv::proto::write_frame(32, 0, 0, message));
}

// Peers that know a paired viewer's client id and go as far as one gets without its key: each
// keeps one connection from an address of its own that claims the id, asks for a session and
// sends the first handshake message, and then nothing more, and opens it again (from the
// same address) the moment the host closes it or refuses it. A thread each, blocked on its
// socket, so that it comes back at once however busy the machine.
class HalfHandshakeClaimants {
 public:
  HalfHandshakeClaimants(std::uint16_t port, const std::vector<std::string>& sources, std::string client)
      : port_(port), client_(std::move(client)) {
    for (const std::string& source : sources) threads_.emplace_back([this, source] { run(source); });
  }
  ~HalfHandshakeClaimants() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

 private:
  void run(const std::string& source) {
    while (!stopping_) {
      const int fd = upgraded_socket(port_, source);
      if (fd < 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        open_.insert(fd);
      }
      (void)half_handshake(fd, client_);
      // Nothing more: it waits until the host closes the connection, and takes the host's
      // close message for the close, as a WebSocket client does.
      wait_for_close(fd);
      {
        std::lock_guard lock(mu_);
        open_.erase(fd);
      }
      ::close(fd);
    }
  }

  void wait_for_close(int fd) {
    auto read_exact = [&](std::uint8_t* p, std::size_t n) {
      while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stopping_) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
      }
      return true;
    };
    for (;;) {
      std::uint8_t head[2];
      if (!read_exact(head, 2) || (head[0] & 0x0F) == 0x08) return;
      std::uint64_t len = head[1] & 0x7F;
      if (len >= 126) {
        std::uint8_t ext[8];
        const std::size_t n = len == 126 ? 2 : 8;
        if (!read_exact(ext, n)) return;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
      }
      if (len > (1u << 20)) return;
      std::vector<std::uint8_t> payload(len);
      if (!read_exact(payload.data(), payload.size())) return;
    }
  }

  const std::uint16_t port_;
  const std::string client_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
};

// Peers that know a paired viewer's client id (it crosses the network in clear) hold every
// permit: sixteen, or sixty-four, connections from as many addresses claim it, ask for a
// session, send the first handshake message and then nothing more, and each is opened again
// at once whenever the host closes it. With the real session driver playing the run loop,
// the Go viewer at another address gets in within five attempts in each of four rounds,
// whether it tries again at once, every second or every five seconds on the host's clock:
// it takes a claimant's permit (one that stalled there longer than a viewer takes, or one
// whose address keeps coming back, or one within the close-call budget), and the claimant
// that comes back does not take it back.
TEST_F(LanServer, HalfHandshakeClaimantsKeepNoViewerOut) {
  const PairedGoViewer paired = pair_go_viewer(root_, "viewer-1");
  ASSERT_FALSE(paired.bin.empty()) << paired.error;
  struct Row {
    int claimants;
    std::chrono::seconds retry;  // between one failed attempt and the next, and between rounds
  };
  const Row rows[] = {{16, 0s}, {16, 1s}, {16, 5s}, {64, 0s}, {64, 1s}, {64, 5s}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.claimants) + " claimants, retry after " + std::to_string(row.retry.count()) +
                 " s");
    kv::ManualClock clock;
    LanHarness h({.clock = &clock});
    PlayedRunLoop loop(h, paired.roster, 100ms);
    std::vector<std::string> sources;
    for (int i = 0; i < row.claimants; ++i) sources.push_back("127.0.0." + std::to_string(2 + i));
    HalfHandshakeClaimants claimants(h.port(), sources, "viewer-1");
    // Every permit is held by a claimant midway through its handshake.
    auto all_midway = [&] {
      std::size_t midway = 0;
      for (std::uint64_t id : loop.in_handshake) midway += h.registry().contains(id) ? 1 : 0;
      return h.permits().available() == 0 && midway == transport::kLanMaxConnections;
    };
    ASSERT_TRUE(loop.run(20s, all_midway)) << "the claimants never all stopped midway";
    // They were there first: they have held every permit for ten seconds of the host's time
    // when the viewer first tries. (A viewer that comes within five seconds of a burst of
    // claimants that spent the close-call budget among themselves waits until they are five
    // seconds old, whatever it does.)
    clock.advance(2 * transport::kLanOverdueAfter);

    constexpr int kRounds = 4;
    constexpr int kMostAttempts = 5;
    std::string figures;
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const auto began = clock.mono_now();
      int attempts = 0;
      std::vector<std::string> put_out_by;
      std::optional<std::uint64_t> in;
      // A few attempts past the bound, so that a failure shows how far off it is.
      while (!in && attempts < kMostAttempts + 3) {
        ++attempts;
        ChildProcess viewer(lone_viewer_command(paired, url(h)));
        const ViewerAttempt a = attempt_session(loop, viewer, 20s);
        ASSERT_TRUE(a.ended) << "the viewer neither got in nor was put out: " << testing::PrintToString(a.lines);
        in = a.in;
        if (in) {
          EXPECT_EQ(transport::lan_conn_remote_addr(h.registry(), *in), boost::asio::ip::make_address("127.0.0.1"));
        } else {
          put_out_by.push_back(a.lines.empty() ? "" : a.lines.back());
        }
        viewer.stop();
        if (!in) clock.advance(row.retry);
      }
      figures += " round " + std::to_string(round) + ": " + std::to_string(attempts) + " attempts, " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - began).count()) +
                 " ms;";
      EXPECT_LE(attempts, kMostAttempts) << "put out by: " << testing::PrintToString(put_out_by);
      ASSERT_TRUE(in.has_value()) << "not in after " << attempts << " attempts";
      // The viewer leaves; a claimant takes its permit back before the next round.
      ASSERT_TRUE(loop.run(10s, [&] { return !h.registry().contains(*in); }));
      ASSERT_TRUE(loop.run(10s, [&] { return h.permits().available() == 0; }));
      clock.advance(row.retry);
    }
    std::cerr << row.claimants << " claimants, retry after " << row.retry.count() << " s:" << figures << "\n";
  }
}

// A viewer that failed fifty times in a row (every permit held by viewers that proved their
// key: each attempt refused at once, a tenth of a second apart on the host's clock) has come
// back far more often than anyone lately. That stands against it only beside connections
// still within a viewer's time, which may be viewers on their way: while peers that stopped
// midway through their handshake hold the permits, it is refused, and once they have stopped
// there longer than a viewer takes, its next attempt gets in, its session established.
TEST_F(LanServer, AViewersOwnRetriesNeverLockItOut) {
  const PairedGoViewer paired = pair_go_viewer(root_, "viewer-1");
  ASSERT_FALSE(paired.bin.empty()) << paired.error;
  kv::ManualClock clock;
  LanHarness h({.clock = &clock});
  std::vector<int> proven;
  for (std::uint64_t id = 1; id <= transport::kLanMaxConnections; ++id) {
    proven.push_back(upgraded_socket(h.port(), "127.0.1." + std::to_string(id)));
    ASSERT_GE(proven.back(), 0);
    ASSERT_TRUE(LanHarness::eventually([&] { return h.registry().contains(id); }, 10s));
    ASSERT_TRUE(transport::lan_mark_proven(h.registry(), id));
  }
  constexpr int kFailures = 50;
  for (int i = 0; i < kFailures; ++i) {
    const int fd = silent_socket(h.port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ended_by_host(fd)) << "attempt " << i;
    ::close(fd);
    clock.advance(100ms);
  }
  for (int fd : proven) ::close(fd);
  ASSERT_TRUE(LanHarness::eventually([&] { return h.permits().available() == transport::kLanMaxConnections; }));
  while (h.next_event(100ms)) {
  }
  std::vector<int> claimants;
  for (std::size_t i = 1; i <= transport::kLanMaxConnections; ++i)
    ASSERT_TRUE(open_midway(h, "127.0.2." + std::to_string(i), claimants).has_value()) << i;
  ASSERT_EQ(h.permits().available(), 0u);

  const int early = silent_socket(h.port(), "127.0.0.1");
  ASSERT_GE(early, 0);
  EXPECT_TRUE(ended_by_host(early)) << "connections within a viewer's time stand in its way";
  ::close(early);

  clock.advance(transport::kLanOverdueAfter + 1s);
  PlayedRunLoop loop(h, paired.roster, 20ms);
  ChildProcess viewer(lone_viewer_command(paired, url(h)));
  const ViewerAttempt a = attempt_session(loop, viewer, 20s);
  ASSERT_TRUE(a.ended) << "the viewer neither got in nor was put out: " << testing::PrintToString(a.lines);
  EXPECT_TRUE(a.in.has_value()) << "put out: " << testing::PrintToString(a.lines);
  viewer.stop();
  for (int fd : claimants) ::close(fd);
}

// Peers that know a paired viewer's client id, in `slots` slots, each holding one connection
// that goes as far as a peer gets without the key (half_handshake), from a fresh address of a
// fresh /24 each time: the n-th connection comes from the (n mod 254)-th of 254 /24s, ten
// addresses each. The scenario's schedule ticks: at each tick one slot leaves, closing its
// connection itself and opening another at once; a slot whose connection the host ended opens
// another at once too, and one the host refused tries again at its next turn. Slot k first
// comes at tick k + 1. A thread each, so
// that each comes back at once however busy the machine.
class SelfClosingClaimants {
 public:
  SelfClosingClaimants(std::uint16_t port, int slots, std::string client)
      : port_(port), client_(std::move(client)), acted_(static_cast<std::size_t>(slots)) {
    for (int slot = 0; slot < slots; ++slot) threads_.emplace_back([this, slot] { run(slot); });
  }
  // Ends every connection a slot is making, so that none waits out its socket's 10 s for an
  // answer no run loop gives any more.
  ~SelfClosingClaimants() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : opening_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }
  // The next tick of the schedule: slot `leaving` leaves.
  void tick(int leaving) {
    leaving_ = leaving;
    ++tick_;
  }
  // Whether a slot is on its way in (connecting, or midway through its half handshake).
  bool busy() const { return busy_.load() > 0; }
  // Connections that got as far as sending their first handshake message.
  std::size_t midway() const { return midway_.load(); }
  // Whether every slot that came has done what the last tick asked of it, and what the host
  // did to them since: none is on its way in, and the connections they hold open are
  // `host_holds`, the number the host holds.
  bool settled(std::size_t host_holds) const {
    const std::uint64_t t = tick_.load();
    for (std::size_t slot = 0; slot < acted_.size() && slot < t; ++slot)
      if (acted_[slot].load() != t) return false;
    return busy_.load() == 0 && static_cast<std::size_t>(open_.load()) == host_holds;
  }

 private:
  std::string next_address() {
    const std::uint64_t n = next_++;
    return "127." + std::to_string(20 + n / 2540 % 200) + "." + std::to_string(1 + n % 254) + "." +
           std::to_string(1 + n / 254 % 10);
  }

  // A new connection midway, or -1 when the host refused it or ended it on the way.
  int open_one() {
    ++busy_;
    int fd = upgraded_socket(port_, next_address());
    if (fd >= 0) {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        fd = -1;
      } else {
        opening_.insert(fd);
      }
    }
    if (fd >= 0) {
      const bool midway = half_handshake(fd, client_);
      {
        std::lock_guard lock(mu_);
        opening_.erase(fd);
      }
      if (!midway) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ++midway_;
    --busy_;
    return fd;
  }

  void run(int slot) {
    int fd = -1;
    std::uint64_t seen = 0;
    bool reopen_now = false;
    bool came = false;
    bool owed = false;  // one count of busy_ for the reopening after the host ended the connection
    while (!stopping_) {
      const std::uint64_t t = tick_.load();
      const bool ticked = t != seen && t > static_cast<std::uint64_t>(slot);
      const bool its_turn = ticked && leaving_.load() == slot;
      if (ticked) {
        seen = t;
        if (its_turn && fd >= 0) {
          ::close(fd);
          fd = -1;
          --open_;
          reopen_now = true;
        }
      }
      // Refused, it tries again at its next turn.
      if (fd < 0 && (reopen_now || (ticked && !came) || its_turn)) {
        reopen_now = false;
        came = true;
        fd = open_one();
        if (fd >= 0) ++open_;
        // Owed from the end the host gave the connection it had (below).
        if (owed) {
          owed = false;
          --busy_;
        }
        acted_[static_cast<std::size_t>(slot)] = seen;
        continue;
      }
      acted_[static_cast<std::size_t>(slot)] = seen;
      if (fd < 0) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      // Reads and drops what the host sends; the end of the connection is the host's doing.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2) <= 0) continue;
      char buf[4096];
      const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // On its way in again from here: it is busy before its connection stops counting.
        ++busy_;
        owed = true;
        ::close(fd);
        fd = -1;
        --open_;
        reopen_now = true;
      }
    }
    if (fd >= 0) ::close(fd);
    if (owed) --busy_;
  }

  const std::uint16_t port_;
  const std::string client_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> tick_{0};
  std::atomic<int> leaving_{-1};
  std::atomic<int> busy_{0};
  std::atomic<int> open_{0};
  std::atomic<std::size_t> midway_{0};
  std::atomic<std::uint64_t> next_{0};
  std::vector<std::atomic<std::uint64_t>> acted_;  // each slot's last tick done
  std::mutex mu_;
  std::set<int> opening_;  // connections on their way in
  std::vector<std::thread> threads_;
};

// Twenty slots of peers that know a paired viewer's client id (it crosses the network in
// clear) hold every permit: each connection claims the id, asks for a session and sends the
// first handshake message, and 4.5 s after it came (on the host's clock) closes itself, before
// it is overdue, and comes back at once from a fresh address of a fresh /24, one slot every
// 225 ms; a slot the host put out comes back at once too, one it refused at its next turn.
// The viewer had one whole session from its address before (that is how the claimants learn
// its id). With the real session driver playing the run loop, the Go viewer gets in within
// 5 s of the host's clock in each of three rounds, whether it tries again at once, every
// second or every five seconds: its address proved a key, so it takes the permit of any
// claimant still within a viewer's time, its own failed attempts do not stand against it, and
// once in no claimant takes its permit during its handshake.
TEST_F(LanServer, ClaimantsThatLeaveOnTheirOwnFromManyNetworksKeepNoViewerOut) {
  const PairedGoViewer paired = pair_go_viewer(root_, "viewer-1");
  ASSERT_FALSE(paired.bin.empty()) << paired.error;
  constexpr int kSlots = 20;
  constexpr auto kStagger = 225ms;  // so each slot leaves 4.5 s after it came
  constexpr auto kWithin = 5s;
  constexpr int kRounds = 3;
  for (const std::chrono::seconds retry : {0s, 1s, 5s}) {
    SCOPED_TRACE("retry after " + std::to_string(retry.count()) + " s");
    kv::ManualClock clock;
    LanHarness h({.clock = &clock});
    PlayedRunLoop loop(h, paired.roster, 20ms);
    // One whole session of the viewer first (it connects, proves its key, leaves): that is how
    // the claimants learn its id.
    {
      ChildProcess viewer(lone_viewer_command(paired, url(h)));
      const ViewerAttempt a = attempt_session(loop, viewer, 20s);
      ASSERT_TRUE(a.in.has_value()) << "the viewer's first session: " << testing::PrintToString(a.lines);
      viewer.stop();
      ASSERT_TRUE(loop.run(20s, [&] { return !h.registry().contains(*a.in); }));
    }
    SelfClosingClaimants claimants(h.port(), kSlots, "viewer-1");
    // The schedule: a tick once the slot that came last is midway (or refused). While the
    // viewer is on its way in, ticks are at least 100 ms of real time apart, so that the
    // host's clock runs about twice as fast as real time and a step of the viewer's takes far
    // less than a second of it. Without the viewer nothing but the claimants moves, and a tick
    // comes as soon as the host has seen all that the last one set off: each slot did what it
    // asked, none is on its way in, the host holds the connections they hold, every one of
    // them midway, and no event waits for the run loop. The host's clock sees the same
    // schedule either way.
    int ticks = 0;
    int ticks_unsettled = 0;  // ticks that came after 500 ms without waiting for all that
    bool viewer_on = false;
    auto host_saw_all = [&] {
      if (h.queued_events() != 0) return false;
      const std::size_t holds = h.registry().size();
      if (!claimants.settled(holds)) return false;
      std::size_t midway = 0;
      for (std::uint64_t id : loop.in_handshake) midway += h.registry().contains(id) ? 1 : 0;
      return midway == holds;
    };
    auto last = std::chrono::steady_clock::now();
    loop.between = [&] {
      const auto now = std::chrono::steady_clock::now();
      if (viewer_on) {
        if (now - last < 100ms || (claimants.busy() && now - last < 500ms)) return;
      } else if (now - last < 500ms) {
        if (!host_saw_all()) return;
      } else {
        ++ticks_unsettled;
      }
      clock.advance(kStagger);
      claimants.tick(ticks++ % kSlots);
      last = now;
    };
    // Two whole turns first: every slot came, and each left on its own once.
    ASSERT_TRUE(loop.run(120s, [&] { return ticks >= 2 * kSlots; }));
    EXPECT_EQ(h.permits().available(), 0u) << "the claimants hold every permit";

    std::string figures;
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const auto began = clock.mono_now();
      const auto began_real = std::chrono::steady_clock::now();
      int attempts = 0;
      std::vector<std::string> put_out_by;
      std::optional<std::uint64_t> in;
      // Past the bound a while, so that a failure shows how far off it is.
      while (!in && clock.mono_now() - began < 2 * kWithin && attempts < 40) {
        ++attempts;
        // One connection each: the test makes every retry itself.
        viewer_on = true;
        ChildProcess viewer(lone_viewer_command(paired, url(h), " -dial-tries 1"));
        const ViewerAttempt a = attempt_session(loop, viewer, 20s);
        ASSERT_TRUE(a.ended) << "the viewer neither got in nor was put out: " << testing::PrintToString(a.lines);
        in = a.in;
        if (in) {
          EXPECT_EQ(transport::lan_conn_remote_addr(h.registry(), *in), boost::asio::ip::make_address("127.0.0.1"));
          viewer.stop();
          break;
        }
        viewer.stop();
        viewer_on = false;
        put_out_by.push_back(a.lines.empty() ? "" : a.lines.back());
        const auto next = clock.mono_now() + retry;
        ASSERT_TRUE(loop.run(60s, [&] { return clock.mono_now() >= next; }));
      }
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - began);
      figures += " round " + std::to_string(round) + ": " + (in ? "in" : "out") + " after " +
                 std::to_string(took.count()) + " ms (" +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - began_real)
                                    .count()) +
                 " ms of real time), " + std::to_string(attempts) + " attempts;";
      ASSERT_TRUE(in.has_value()) << "not in after " << attempts << " attempts, " << took.count()
                                  << " ms of the host's clock; put out by: " << testing::PrintToString(put_out_by);
      EXPECT_LE(took, kWithin) << attempts << " attempts; put out by: " << testing::PrintToString(put_out_by);
      // The viewer leaves; the claimants take its permit back before the next round.
      ASSERT_TRUE(loop.run(20s, [&] { return !h.registry().contains(*in); }));
      viewer_on = false;
      ASSERT_TRUE(loop.run(20s, [&] { return h.permits().available() == 0; }));
    }
    std::cerr << "retry after " << retry.count() << " s:" << figures << " claimant connections midway "
              << claimants.midway() << ", " << ticks << " ticks (" << ticks_unsettled
              << " of them after 500 ms without the viewer)\n";
  }
}

// Until its peer proved a key, a connection reads within its address's budget: two of the
// largest messages at once, then 32 KiB a second. Past that its next message waits in the
// peer's socket, unread and not dropped, the connection open; another address reads
// meanwhile, and so does the same connection once it proved a key.
TEST_F(LanServer, AStrangersReadingWaitsForItsAddressesBudget) {
  kv::ManualClock clock;
  LanHarness h({.clock = &clock});
  const int fd = upgraded_socket(h.port(), "127.0.0.2");
  ASSERT_GE(fd, 0);
  const std::vector<std::uint8_t> big(200'000, 0x41);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send_ws_binary(fd, big));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(expect_frame(h).bytes.size(), big.size()) << i;
  // 3 x 200,000 bytes read: the budget is 75,712 bytes short, 2.31 s at 32 KiB a second.
  EXPECT_TRUE(h.stays_quiet(300ms));
  const int other = upgraded_socket(h.port(), "127.0.0.3");
  ASSERT_GE(other, 0);
  ASSERT_TRUE(send_ws_binary(other, {1, 2, 3}));
  EXPECT_EQ(expect_frame(h).conn_id, 2u) << "another address reads meanwhile";
  clock.advance(2300ms);
  EXPECT_TRUE(h.stays_quiet(300ms));
  clock.advance(20ms);
  EXPECT_EQ(expect_frame(h).bytes.size(), big.size()) << "the waiting message, read at last";
  EXPECT_TRUE(h.registry().contains(1));

  transport::lan_mark_authenticated(h.registry(), 1, "viewer-1");
  transport::lan_mark_proven(h.registry(), 1);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send_ws_binary(fd, big));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(expect_frame(h).bytes.size(), big.size()) << "proven: " << i;
  ::close(fd);
  ::close(other);
}

// A full ingress holds a connection's reader, never its frames: with every event taken the
// peer's messages wait (in the reader, then in the socket), nothing is counted as dropped,
// the connection stays open, and once the run loop takes events every message arrives, in
// the order sent, before the connection's end.
TEST_F(LanServer, FullIngressHoldsTheReaderAndLosesNoFrame) {
  LanHarness h({.ingress_capacity = 4});
  const int fd = upgraded_socket(h.port(), "127.0.0.2");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(LanHarness::eventually([&] { return h.registry().contains(1); }));
  transport::lan_mark_authenticated(h.registry(), 1, "viewer-1");
  transport::lan_mark_proven(h.registry(), 1);
  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(send_ws_binary(fd, {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x5A}));
  }
  ASSERT_TRUE(LanHarness::eventually([&] { return h.queued_events() == 4; }));
  // A reader that dropped what found no room would say so at its first drop.
  EXPECT_FALSE(LanHarness::eventually([&] { return !lines_with("control plane full").empty(); }, 300ms));
  EXPECT_TRUE(h.registry().contains(1));
  for (int i = 0; i < kMessages; ++i) {
    const auto f = expect_frame(h);
    ASSERT_EQ(f.bytes.size(), 3u) << i;
    ASSERT_EQ(f.bytes[0] << 8 | f.bytes[1], i) << "a message lost or out of order";
  }
  EXPECT_TRUE(lines_with("control plane full").empty());
  ::close(fd);
  EXPECT_EQ(expect_closed(h), 1u);
}

// The peer of connection 1 (upgraded on `fd`) sends `count` messages of `size` bytes, each
// numbered in its first two bytes, while the run loop takes nothing (an ingress of 4 holds
// the connection's reader), and waits until the host's socket holds every byte of them. It
// then leaves as a viewer that is shut down does, with a frame of the host's unread, so its
// end is a reset; the host's next write then fails, and that ends the writer alone (frames
// are refused from then on).
void leave_with_messages_unread(LanHarness& h, int fd, std::size_t size, int count) {
  ASSERT_TRUE(LanHarness::eventually([&] { return h.registry().contains(1); }));
  transport::lan_mark_authenticated(h.registry(), 1, "viewer-1");
  transport::lan_mark_proven(h.registry(), 1);
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::vector<std::uint8_t> payload(size, 0x5A);
  for (int i = 0; i < count; ++i) {
    payload[0] = static_cast<std::uint8_t>(i >> 8);
    payload[1] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(send_ws_binary(fd, payload)) << "message " << i;
  }
  ASSERT_TRUE(LanHarness::eventually([&] { return h.queued_events() == 4; }));
  // Nothing the peer sent is still on its side: a reset would throw that away.
  ASSERT_TRUE(LanHarness::eventually([&] {
    int unacknowledged = -1;
    return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
  }));
  const std::vector<std::uint8_t> empty_array{0x90};
  const std::vector<std::uint8_t> keep_alive = kv::proto::write_frame(7, 0, 0, empty_array);
  ASSERT_TRUE(transport::lan_enqueue_frame(h.registry(), 1, keep_alive));
  pollfd in{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&in, 1, 10'000), 1) << "the host's frame never came";
  ::close(fd);
  ASSERT_TRUE(LanHarness::eventually([&] { return !transport::lan_enqueue_frame(h.registry(), 1, keep_alive); }))
      << "the host's writes to a peer that left never failed";
}

// Takes the messages of leave_with_messages_unread as the run loop hands them on, up to the
// connection's end: each must be whole and in the order sent. Answers how many came.
int messages_until_closed(LanHarness& h, std::size_t size) {
  for (int i = 0;; ++i) {
    auto ev = h.next_event();
    if (!ev) {
      ADD_FAILURE() << "no event after " << i << " messages";
      return i;
    }
    if (auto* c = std::get_if<transport::LanClosed>(&*ev)) {
      EXPECT_EQ(c->conn_id, 1u);
      return i;
    }
    auto* f = std::get_if<transport::LanFrame>(&*ev);
    if (!f) {
      ADD_FAILURE() << "not a LanFrame: variant " << ev->index();
      return i;
    }
    if (f->bytes.size() != size || (f->bytes[0] << 8 | f->bytes[1]) != i) {
      ADD_FAILURE() << "message " << i << " lost or out of order";
      return i;
    }
  }
}

// A peer that leaves while its messages still wait for the run loop loses none of them: the
// reader reads on to the end of the stream, and every message the peer sent reaches the
// ingress, in the order sent, before the connection's end. Either way: many messages that
// the stream reads from the socket a few at a time, or larger ones, most of them still in
// the socket when the write fails (the host shuts down its sending side alone: Windows
// refuses every read once the receiving side is shut down).
TEST_F(LanServer, APeerThatLeavesLosesNoMessageItSent) {
  struct Row {
    std::size_t size;
    int count;
  };
  for (const Row row : {Row{3, 300}, Row{4000, 12}}) {
    SCOPED_TRACE(std::to_string(row.count) + " messages of " + std::to_string(row.size) + " bytes");
    LanHarness h({.ingress_capacity = 4});
    const int fd = upgraded_socket(h.port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    ASSERT_NO_FATAL_FAILURE(leave_with_messages_unread(h, fd, row.size, row.count));
    EXPECT_EQ(messages_until_closed(h, row.size), row.count);
  }
}

// After its write failed, a connection reads on for kLanDrainTimeout at most: the peer's
// messages that the run loop has not taken by then are given up with the connection (here
// the run loop takes nothing meanwhile). A moment earlier, every one still comes.
TEST_F(LanServer, AfterAFailedWriteTheConnectionReadsOnForTheDrainTimeAtMost) {
  constexpr int kMessages = 12;
  constexpr std::size_t kSize = 4000;
  for (const auto wait : {transport::kLanDrainTimeout - 1ms, std::chrono::milliseconds(transport::kLanDrainTimeout)}) {
    SCOPED_TRACE(std::to_string(wait.count()) + " ms");
    kv::ManualClock clock;
    LanHarness h({.clock = &clock, .ingress_capacity = 4});
    const int fd = upgraded_socket(h.port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    // The host's end of the connection, known by its socket's inode.
    ASSERT_TRUE(LanHarness::eventually([&] { return server_end_of(h.port()) >= 0; }));
    const int host_fd = server_end_of(h.port());
    const std::filesystem::path host_end = "/proc/self/fd/" + std::to_string(host_fd);
    const auto socket_inode = std::filesystem::read_symlink(host_end);
    auto host_end_open = [&] {
      std::error_code ec;
      return std::filesystem::read_symlink(host_end, ec) == socket_inode;
    };
    ASSERT_NO_FATAL_FAILURE(leave_with_messages_unread(h, fd, kSize, kMessages));
    clock.advance(wait);
    if (wait < transport::kLanDrainTimeout) {
      EXPECT_FALSE(LanHarness::eventually([&] { return !host_end_open(); }, 300ms)) << "closed early";
      EXPECT_EQ(messages_until_closed(h, kSize), kMessages);
      continue;
    }
    ASSERT_TRUE(LanHarness::eventually([&] { return !host_end_open(); })) << "never closed";
    // The reader had taken five (four wait in the ingress, one for room there).
    EXPECT_EQ(messages_until_closed(h, kSize), 5);
  }
}

// After its write failed, a connection reads no more once it has read kLanDrainBytes of
// messages since: a peer whose stream holds more loses the rest with the connection. (The
// host's socket is given a receive buffer large enough to hold it all.)
TEST_F(LanServer, AfterAFailedWriteTheConnectionReadsOnForTheDrainBytesAtMost) {
  constexpr std::size_t kSize = 65'536;
  constexpr int kMessages = 16;  // 1 MiB
  static_assert(kSize * (kMessages - 5) > transport::kLanDrainBytes);
  LanHarness h({.ingress_capacity = 4});
  const int receive_buffer = 8 * 1024 * 1024;
  ASSERT_EQ(::setsockopt(h.listener_fd(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer), 0)
      << std::strerror(errno);
  const int fd = upgraded_socket(h.port(), "127.0.0.2");
  ASSERT_GE(fd, 0);
  ASSERT_NO_FATAL_FAILURE(leave_with_messages_unread(h, fd, kSize, kMessages));
  // Five messages were read before the write failed (four wait in the ingress, one for room
  // there); after it, as many as make kLanDrainBytes.
  EXPECT_EQ(messages_until_closed(h, kSize), 5 + static_cast<int>(transport::kLanDrainBytes / kSize));
}

// A claim closes no connection. While more than two connections claim one client without
// having proven its key, every one of them is contested (it stands as not authenticated);
// proving the key, ending, being refused or claiming another client takes a connection out
// of the count, and a connection that proved the key is never contested.
TEST_F(LanServer, AClaimBeyondItsShareGivesNoneOfItsConnectionsStanding) {
  kv::ManualClock clock;
  transport::LanConnRegistry registry(clock);
  std::vector<int> closes(9, 0);
  for (std::uint64_t id = 1; id <= 8; ++id) {
    transport::LanConn c;
    c.peer_ip = boost::asio::ip::make_address("192.0.2.30");
    c.created_at = clock.mono_now();
    c.cells = std::make_shared<transport::LanConnCells>();
    c.close_connection = [&closes, id] { ++closes[id]; };
    registry.insert(id, std::move(c));
  }
  auto claim = [&](std::uint64_t id, const char* client) {
    clock.advance(1s);
    transport::lan_mark_authenticated(registry, id, client);
  };
  // Connections 1 to 8, '1' for a contested one.
  auto contested = [&] {
    std::string out;
    for (std::uint64_t id = 1; id <= 8; ++id) out += transport::lan_conn_claim_contested(registry, id) ? '1' : '0';
    return out;
  };
  claim(1, "x");
  claim(2, "x");
  claim(3, "y");
  EXPECT_EQ(contested(), "00000000") << "two for x, one for y";
  claim(4, "x");
  EXPECT_EQ(contested(), "11010000") << "three claim x: none of them stands";
  claim(1, "x");  // claiming again changes nothing
  claim(5, "x");
  EXPECT_EQ(contested(), "11011000");
  transport::lan_mark_proven(registry, 2);
  EXPECT_EQ(contested(), "10011000") << "a proven connection leaves the count, three still claim x";
  registry.remove(5);
  EXPECT_EQ(contested(), "00000000") << "an ended one leaves it: two are within the share";
  claim(6, "x");
  EXPECT_EQ(contested(), "10010100");
  transport::lan_refuse_conn(registry, 4);
  EXPECT_EQ(contested(), "00000000") << "a refused one leaves it";
  claim(7, "x");
  claim(8, "x");
  EXPECT_EQ(contested(), "10000111");
  claim(7, "y");
  EXPECT_EQ(contested(), "10000101") << "7 now claims y, with 3: x still has three";
  claim(2, "x");
  EXPECT_EQ(contested(), "10000101") << "never the proven one";
  EXPECT_TRUE(transport::lan_conn_authenticated(registry, 8)) << "a contested connection is still authenticated";
  EXPECT_EQ(closes, (std::vector<int>{0, 0, 0, 0, 1, 0, 0, 0, 0})) << "only the refusal closed a connection";
  EXPECT_EQ(lines_with("direct connections claim one client beyond its share without proving its key").size(), 5u)
      << "a line when connections turn contested (one a second at most; the clock moved a second between)";
}

TEST_F(LanServer, RefusedAuthenticationClosesRightBehindTheReply) {
  kv::ManualClock clock;
  LanHarness h({.clock = &clock});
  ChildProcess viewer(lan_viewer_command("roundtrip " + url(h) + " 0100000000000000"));
  ASSERT_EQ(viewer.read_line(), "sent") << viewer.stderr_text();
  const auto auth = expect_frame(h);
  const std::vector<std::uint8_t> refusal = {0x02, 0, 0, 0, 0, 0, 0, 1, 0xc2};
  // The reply and the refusal as the run loop gives them, one right after the other: on the
  // server's own thread, so that the writer cannot send the reply (and the viewer, which
  // closes after one message, end the connection) in between.
  bool queued = false, refused = false, marked = false, queued_after = true;
  h.run_on_io([&] {
    queued = transport::lan_enqueue_frame(h.registry(), auth.conn_id, refusal);
    refused = transport::lan_refuse_conn(h.registry(), auth.conn_id);
    marked = transport::lan_conn_refused(h.registry(), auth.conn_id);
    queued_after = transport::lan_enqueue_frame(h.registry(), auth.conn_id, refusal);
  });
  ASSERT_TRUE(queued);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(marked);
  EXPECT_FALSE(queued_after) << "nothing queues behind the close";
  // The reply reaches the viewer, then the connection ends, without any clock advance.
  EXPECT_EQ(viewer.read_line(), "recv 02000000000000" "01c2") << viewer.stderr_text();
  EXPECT_EQ(expect_closed(h), auth.conn_id);
  EXPECT_TRUE(LanHarness::eventually([&] { return h.permits().available() == transport::kLanMaxConnections; }));
  EXPECT_FALSE(transport::lan_refuse_conn(h.registry(), auth.conn_id)) << "an ended connection is unknown";
}

TEST_F(LanServer, UpgradeReplyNamesOnlyTheProduct) {
  LanHarness h;
  ChildProcess viewer(
      lan_viewer_command("upgrade 127.0.0.1 " + std::to_string(h.port()) + " '/any/path?x=1'"));
  std::vector<std::string> lines;
  while (auto line = viewer.read_line()) {
    if (*line == "end") break;
    lines.push_back(*line);
  }
  ASSERT_FALSE(lines.empty()) << viewer.stderr_text();
  EXPECT_EQ(lines[0], "HTTP/1.1 101 Switching Protocols");
  std::size_t server_headers = 0;
  for (const auto& l : lines) {
    if (l.rfind("Server:", 0) == 0) {
      ++server_headers;
      EXPECT_EQ(l, "Server: kelvara-host-service");
    }
    EXPECT_EQ(l.find("Beast"), std::string::npos) << l;
  }
  EXPECT_EQ(server_headers, 1u);
  // The RFC 6455 sample key gives the RFC's sample accept value.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), lines.end());
}

// Gates the accept calls of the server's io thread (see tests/support/accept_gate.hpp).
std::unique_ptr<kv::test::AcceptGate> gate_accepts(LanHarness& h) {
  return std::make_unique<kv::test::AcceptGate>([&h](const std::function<void()>& f) { h.run_on_io(f); });
}

TEST_F(LanServer, TransientAcceptErrorsAreLoggedAndTheLoopGoesOn) {
  kv::ManualClock clock;
  std::optional<LanHarness> h(std::in_place, LanHarness::Options{.clock = &clock});
  auto gate_ptr = gate_accepts(*h);
  auto& gate = *gate_ptr;
  ASSERT_TRUE(gate.ok());
  gate.fail_next(1000, EMFILE);
  const int fd = connect_loopback(h->port());
  ASSERT_GE(fd, 0);

  const std::string warn = "WARN host_core::transport::lan: [KL-HOST] LAN accept failed — continuing";
  ASSERT_TRUE(LanHarness::eventually([&] { return gate.attempts() == 1; }));
  ASSERT_TRUE(LanHarness::eventually([&] { return lines_with(warn).size() == 1; }));
  EXPECT_EQ(lines_with(warn)[0], warn + " error=\"Too many open files\" suppressed_since_last=0");

  // After EMFILE the loop rests 100 ms on its clock: no retry while the clock stands still
  // or has moved less.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate.attempts(), 1);
  clock.advance(99ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.attempts(), 1);
  clock.advance(1ms);
  ASSERT_TRUE(LanHarness::eventually([&] { return gate.attempts() == 2; }));

  // Retries go on every 100 ms; within a second they are counted, not logged. The clock
  // time moved since the first WARN is summed: a slow loop may need more than one step of
  // 100 ms for an attempt.
  std::chrono::milliseconds moved = 100ms;
  auto next_attempt = [&] {
    const int before = gate.attempts();
    for (int i = 0; i < 5; ++i) {
      clock.advance(100ms);
      moved += 100ms;
      if (LanHarness::eventually([&] { return gate.attempts() > before; }, 300ms)) return true;
    }
    return false;
  };
  while (lines_with(warn).size() < 2 && moved < 3s) {
    ASSERT_TRUE(next_attempt());
    LanHarness::eventually([&] { return lines_with(warn).size() >= 2; }, 20ms);
  }
  ASSERT_EQ(lines_with(warn).size(), 2u);
  EXPECT_GE(moved, 1000ms) << "at most one WARN a second";
  const int attempts = gate.attempts();
  EXPECT_EQ(lines_with(warn)[1],
            warn + " error=\"Too many open files\" suppressed_since_last=" + std::to_string(attempts - 2));
  EXPECT_EQ(h->permits().available(), transport::kLanMaxConnections);
  EXPECT_FALSE(h->accept_task().finished());

  // Once accept succeeds again the waiting connection is admitted.
  gate.fail_next(0, 0);
  ASSERT_TRUE(next_attempt());
  EXPECT_TRUE(LanHarness::eventually([&] { return h->permits().available() == transport::kLanMaxConnections - 1; }));
  EXPECT_TRUE(lines_with("ERROR").empty());
  ::close(fd);
  h.reset();
}

TEST_F(LanServer, BrokenListenerEndsTheLoopWithAnError) {
  LanHarness h;
  ASSERT_EQ(::shutdown(h.listener_fd(), SHUT_RDWR), 0);
  ASSERT_TRUE(LanHarness::eventually([&] { return h.accept_task().finished(); }));
  EXPECT_EQ(h.accept_task().end(), kv::async::TaskEnd::completed);
  EXPECT_EQ(lines_with("ERROR host_core::transport::lan: [KL-HOST] LAN listener failed — no further direct connections").size(),
            1u);
}

TEST_F(LanServer, RebindsItsStoredPortOverTimeWait) {
  std::uint16_t port = 0;
  {
    LanHarness first;
    port = first.port();
    ASSERT_NE(port, 0);
    ChildProcess viewer(lan_viewer_command("roundtrip " + url(first) + " 0102"));
    ASSERT_EQ(viewer.read_line(), "sent") << viewer.stderr_text();
    EXPECT_EQ(expect_frame(first).conn_id, 1u);
    ASSERT_TRUE(transport::lan_enqueue_frame(first.registry(), 1, {9, 9}));
    EXPECT_EQ(viewer.read_line(), "recv 0909");
    EXPECT_EQ(viewer.read_line(), "closed");
    EXPECT_EQ(expect_closed(first), 1u);
  }
  // The server ended the TCP connection first, so its end sits in TIME_WAIT on the port.
  ASSERT_TRUE(LanHarness::eventually([&] { return in_time_wait(port); }, 5s));

  LanHarness second({.port = port});
  ASSERT_EQ(second.port(), port);
  ChildProcess viewer(lan_viewer_command("roundtrip " + url(second) + " 03"));
  ASSERT_EQ(viewer.read_line(), "sent") << viewer.stderr_text();
  EXPECT_EQ(expect_frame(second).conn_id, 1u) << "a new accept loop numbers from 1 again";
}

TEST_F(LanServer, HeldPortGivesTheErrorAndLeavesNoSocket) {
  auto holder = kv::net::open_tcp_listener(boost::asio::ip::make_address("0.0.0.0"), 0, 4);
  ASSERT_TRUE(holder.ok()) << holder.error().one_line();
  auto port = kv::net::local_port(*holder);
  ASSERT_TRUE(port.ok());
  const std::size_t before = open_descriptors();
  auto taken = transport::bind_lan_listener(*port);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().os_code(), kv::net::WSAEADDRINUSE) << taken.error().one_line();
  EXPECT_EQ(open_descriptors(), before);
  kv::net::close_socket(*holder);

  auto ephemeral = transport::bind_lan_listener(0);
  ASSERT_TRUE(ephemeral.ok()) << ephemeral.error().one_line();
  EXPECT_NE(ephemeral->port(), 0);
}

}  // namespace
