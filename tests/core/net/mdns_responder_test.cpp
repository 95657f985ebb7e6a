// The mDNS responder on a real link: a veth pair between two namespaces the test makes
// (host 192.0.2.20, viewer 192.0.2.30), queried by an independent peer that reads and
// writes DNS with python3-zeroconf's codec. Nothing here multicasts outside those
// namespaces; in the machine's own namespace the responder is refused.
#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <string>
#include <vector>

#include "core/net/mdns_responder.hpp"
#include "tests/core/net/mdns_chains.hpp"
#include "platform/base/clock.hpp"
#include "platform/net/datagram.hpp"
#include "platform/net/socket_options.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_net.hpp"
#include "tests/core/net/mdns_fixture.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/netns.hpp"

namespace {

using namespace kv::net::mdns;
using boost::asio::ip::make_address_v4;
using kv::test::IoThread;
using kv::test::line_starting;
using kv::test::NetnsPair;
using kv::test::peer_script;
using namespace std::chrono_literals;

// Most tests build a pair of namespaces, run a Responder on the host side through an IoThread, and
// compare the lines a query peer prints on the viewer side with the expected text. The responder
// is created, called and released on the io thread, while the test thread drives the peer and the
// clock. Time for the responder is a ManualClock that stands still until a test advances it, so
// announcements and the once-a-second limit are stepped exactly, while the peer's waits run in
// real time. The namespaces must exist before the io thread starts and must outlive it.
const char* kType = "_kelvara._tcp.local.";
const char* kInstance = "DESKTOP-AB12-3f2a9c1e._kelvara._tcp.local.";
// The two TXT strings joined by a comma, the form in which the expected peer output shows them.
const std::string kTxt = "d=3f2a9c1e-0b6d-4c7e-9a51-77d0e2c4b8aa,v=1";

// The result of describe_service is dereferenced unchecked, so the values here must stay a valid
// description. The instance is given as a bare label; registering it yields the full name in
// kInstance.
ServiceRecords records() {
  ServiceDescription d;
  d.service_type = kType;
  d.instance = "DESKTOP-AB12-3f2a9c1e";
  d.host_label = "DESKTOP-AB12-3f2a9c1e";
  d.address = make_address_v4("192.0.2.20");
  d.port = 50123;
  d.txt = {{"d", "3f2a9c1e-0b6d-4c7e-9a51-77d0e2c4b8aa"}, {"v", "1"}};
  return *describe_service(d);
}

// Tests that need no service, or need a listener running before it, skip start() and may leave the
// members empty, which TearDown allows for. clock_ is declared first and so destroyed last, after
// the responder that was created with it.
class MdnsResponder : public kv::test::MachineTest {
 protected:
  // Host 192.0.2.20/24, viewer 192.0.2.30/24 (and whatever else the test adds), a
  // responder on the host serving the Kelvara service.
  void start(std::vector<std::string> viewer = {"192.0.2.30/24"}) {
    auto net = NetnsPair::create({.local = {"192.0.2.20/24"}, .peer = std::move(viewer)});
    ASSERT_TRUE(net.ok()) << net.error().one_line();
    net_ = std::move(net).value();
    // The io thread is started only now, with the namespaces in place, since a thread started
    // earlier would make its sockets in the machine's own namespace.
    io_.emplace();
    // call() blocks until the lambda has finished on the io thread, so capturing this and using
    // the result directly afterwards is sound.
    auto responder = io_->call([this] { return Responder::create(io_->executor(), make_address_v4("192.0.2.20"), clock_); });
    ASSERT_TRUE(responder.ok()) << responder.error().one_line();
    responder_ = *responder;
    auto name = io_->call([this] { return responder_->register_service(records()); });
    ASSERT_TRUE(name.ok()) << name.error().one_line();
    EXPECT_EQ(*name, kInstance);
  }

  void TearDown() override {
    if (io_) {
      // The responder is released on the io thread while its loop still runs. Then the thread is
      // stopped, and only after that do the namespaces go. The order matters because call() would
      // wait forever once the loop has stopped.
      io_->call([this] {
        responder_.reset();
        return 0;
      });
      io_.reset();
    }
    net_.reset();
    MachineTest::TearDown();
  }

  // Runs the query peer in the viewer's namespace and collects its output.
  std::vector<std::string> ask(const std::string& arguments) {
    // With exec the shell is replaced by Python, so the child process the fixture holds is the
    // peer itself and not a shell around it.
    auto peer = net_->start_in_peer("exec " + peer_script("mdns_query.py") + " " + arguments);
    std::vector<std::string> lines;
    // line_starting stores each line before testing it, so the closing \"done \" line is part of
    // the result. Tests rely on this when they look at lines.back().
    EXPECT_TRUE(line_starting(peer, "done ", &lines)) << peer.stderr_text();
    return lines;
  }

  ResponderStats stats() {
    // The counters are read on the io thread, so a read never overlaps a handler of the responder
    // that is changing them.
    return io_->call([this] { return responder_->stats(); });
  }

  kv::ManualClock clock_;
  std::unique_ptr<NetnsPair> net_;
  std::optional<IoThread> io_;
  std::shared_ptr<Responder> responder_;
};

TEST_F(MdnsResponder, IsRefusedOnTheMachinesOwnNetwork) {
  // The refusal is tied to the initial namespace, so the test first makes sure it is really
  // running there. It does not call start(), which would move it out.
  ASSERT_TRUE(kv::winsim::in_initial_net_namespace());
  IoThread io;
  auto responder = io.call([&] { return Responder::create(io.executor(), make_address_v4("127.0.0.1"), clock_); });
  ASSERT_FALSE(responder.ok());
  EXPECT_EQ(responder.error().os_code(), kv::net::WSAENETUNREACH) << responder.error().one_line();
}

TEST_F(MdnsResponder, AnswersLegacyResolversByUnicastForEveryRecordType) {
  start();
  // The peer sends from a port other than 5353, which marks it as a plain DNS client. Such a reply
  // repeats the id and the question (qd=1), lowers the TTL to 10 and leaves the flush bit clear,
  // unlike the multicast form with 4500 or 120.
  const std::string ptr_line = std::string("rr an ") + kType + " PTR ttl=10 flush=0 " + kInstance;
  const std::string srv_data = "0 0 50123 DESKTOP-AB12-3f2a9c1e.local.";
  struct Case {
    std::string query;
    std::string header;
    std::vector<std::string> records;
  };
  // The address query is in lower case while the answer keeps the registered spelling. An ANY
  // query for the instance brings SRV and TXT as answers, with the address the SRV target needs as
  // an additional record.
  const std::vector<Case> cases = {
      {std::string(kType) + "/PTR",
       "qd=1 an=1 ar=3",
       {ptr_line, std::string("rr ar ") + kInstance + " SRV ttl=10 flush=0 " + srv_data,
        std::string("rr ar ") + kInstance + " TXT ttl=10 flush=0 " + kTxt,
        "rr ar DESKTOP-AB12-3f2a9c1e.local. A ttl=10 flush=0 192.0.2.20"}},
      {std::string(kInstance) + "/SRV",
       "qd=1 an=1 ar=1",
       {std::string("rr an ") + kInstance + " SRV ttl=10 flush=0 " + srv_data,
        "rr ar DESKTOP-AB12-3f2a9c1e.local. A ttl=10 flush=0 192.0.2.20"}},
      {std::string(kInstance) + "/TXT", "qd=1 an=1 ar=0", {std::string("rr an ") + kInstance + " TXT ttl=10 flush=0 " + kTxt}},
      {"desktop-ab12-3f2a9c1e.local./A", "qd=1 an=1 ar=0",
       {"rr an DESKTOP-AB12-3f2a9c1e.local. A ttl=10 flush=0 192.0.2.20"}},
      {std::string(kInstance) + "/ANY",
       "qd=1 an=2 ar=1",
       {std::string("rr an ") + kInstance + " SRV ttl=10 flush=0 " + srv_data,
        std::string("rr an ") + kInstance + " TXT ttl=10 flush=0 " + kTxt,
        "rr ar DESKTOP-AB12-3f2a9c1e.local. A ttl=10 flush=0 192.0.2.20"}},
  };
  // The clock is not advanced in this test, so the five queries fall at one instant and each must
  // still be answered. ANY even repeats SRV and TXT, which were sent as answers just before: the
  // once-a-second limit does not hold back a different question.
  for (const auto& c : cases) {
    const auto lines = ask("--bind 192.0.2.30 --to 192.0.2.20 --id 4660 --expect 1 --query " + c.query);
    // 4660 has to come back as the id. The whole output is compared, so an extra, missing or
    // reordered record fails as well.
    std::vector<std::string> expected = {"sent 1", "reply from 192.0.2.20:5353 ttl=255 id=4660 flags=0x8400 " + c.header};
    expected.insert(expected.end(), c.records.begin(), c.records.end());
    expected.push_back("done replies=1");
    EXPECT_EQ(lines, expected) << c.query;
  }
  // No AAAA record: the host is advertised by its IPv4 address only.
  EXPECT_EQ(ask("--bind 192.0.2.30 --to 192.0.2.20 --query DESKTOP-AB12-3f2a9c1e.local./AAAA --listen 1"),
            (std::vector<std::string>{"sent 1", "done replies=0"}));
}

TEST_F(MdnsResponder, AnswersMulticastQueriesByMulticastWithTtl255AndCacheFlush) {
  start();
  clock_.advance(2s);  // past the announcements' once-a-second window
  // Advancing the clock only makes the second announcement due; the io thread still has to send
  // it, hence the wait.
  ASSERT_TRUE(kv::test::eventually([&] { return stats().announcements == 2; }));
  // The second announcement went out at the new time and opened another one-second window for the
  // same records. Without this step the multicast answer would be held back.
  clock_.advance(2s);
  // Sending from port 5353 makes the peer a full mDNS querier, so the reply goes to the group with
  // id 0 and without the question.
  const auto lines = ask("--bind 192.0.2.30 --port 5353 --query " + std::string(kType) + "/PTR --listen 2");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "reply from 192.0.2.20:5353 ttl=255 id=0 flags=0x8400 qd=0 an=1 ar=3");
  // The PTR record is shared by all instances of the type, so it carries no flush bit; SRV and A
  // belong to this host alone and do.
  EXPECT_EQ(lines[2], std::string("rr an ") + kType + " PTR ttl=4500 flush=0 " + kInstance);
  EXPECT_EQ(lines[3], std::string("rr ar ") + kInstance + " SRV ttl=4500 flush=1 0 0 50123 DESKTOP-AB12-3f2a9c1e.local.");
  EXPECT_EQ(lines[5], "rr ar DESKTOP-AB12-3f2a9c1e.local. A ttl=120 flush=1 192.0.2.20");
  EXPECT_EQ(lines.back(), "done replies=1");
}

TEST_F(MdnsResponder, AnnouncesTwiceOneSecondApartAndSaysGoodbyeWithTtlZero) {
  auto net = NetnsPair::create({.local = {"192.0.2.20/24"}, .peer = {"192.0.2.30/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  net_ = std::move(net).value();
  auto listener = net_->start_in_peer("exec " + peer_script("mdns_query.py") + " --bind 192.0.2.30 --port 5353 --listen 30");
  // The peer has no query to send, and \"sent 0\" shows that it is up. Registering before this
  // line could let the first announcement pass unheard, which is why this test does not use
  // start().
  ASSERT_EQ(listener.read_line(), "sent 0") << listener.stderr_text();

  io_.emplace();
  auto responder = io_->call([this] { return Responder::create(io_->executor(), make_address_v4("192.0.2.20"), clock_); });
  ASSERT_TRUE(responder.ok()) << responder.error().one_line();
  responder_ = *responder;
  ASSERT_TRUE(io_->call([this] { return responder_->register_service(records()); }).ok());

  auto announcement = [&](const char* ttl_ptr, const char* ttl_a) {
    std::vector<std::string> lines;
    auto header = line_starting(listener, "reply ", &lines);
    ASSERT_TRUE(header) << listener.stderr_text();
    // The five records are the PTR, SRV, TXT and A of the service and the PTR that lists its type
    // under _services._dns-sd._udp. All stand in the answer section, as nothing was asked.
    EXPECT_EQ(*header, "reply from 192.0.2.20:5353 ttl=255 id=0 flags=0x8400 qd=0 an=5 ar=0");
    std::vector<std::string> rr;
    for (int i = 0; i < 5; ++i) rr.push_back(listener.read_line().value_or("<none>"));
    EXPECT_EQ(rr[0], std::string("rr an ") + kType + " PTR ttl=" + ttl_ptr + " flush=0 " + kInstance);
    EXPECT_EQ(rr[3], std::string("rr an DESKTOP-AB12-3f2a9c1e.local. A ttl=") + ttl_a + " flush=1 192.0.2.20");
    EXPECT_EQ(rr[4], std::string("rr an _services._dns-sd._udp.local. PTR ttl=") + ttl_ptr + " flush=0 " + kType);
  };
  announcement("4500", "120");
  // 999 ms must not trigger the second announcement and one more must, which pins the interval to
  // exactly 1000 ms. The 300 ms below are real time, given to a packet sent too early to show up.
  clock_.advance(999ms);
  EXPECT_EQ(listener.read_line(300ms), std::nullopt) << "the second announcement waits a full second";
  clock_.advance(1ms);
  announcement("4500", "120");
  EXPECT_EQ(stats().announcements, 2u);

  io_->call([this] {
    // Unregistering takes the full instance name, as register_service returned it.
    responder_->unregister_service(kInstance);
    return 0;
  });
  // A goodbye is the same set of records with TTL 0, which tells caches to drop them.
  announcement("0", "0");
  EXPECT_EQ(stats().goodbyes, 1u);
}

TEST_F(MdnsResponder, SurvivesHostilePacketsAndStillAnswers) {
  start();
  std::vector<std::string> raws = {
      "0000000000010000000000" "00c00c000c0001",    // a name that points at itself
      "000000000001000000000000" "0161c00c000c0001",  // a name that points back into itself
      "0000000000010000",                           // a cut-off header
      "00000000000100000000000040610000010001",     // an unknown label type
      std::string(2 * 9001, '0'),                   // 9001 bytes
      std::string(2 * 20000, 'f'),                  // 20000 bytes
  };
  // A name of 256 bytes reached through a pointer: three 63-byte labels, then a 62-byte
  // label followed by a pointer to them.
  std::string long_name = "000000000002000000000000";
  // Each round adds the length byte 3f (63) and 63 bytes of 0x66, 64 bytes in all. This name
  // starts at offset 12 and with its root byte is 193 bytes long, which is valid by itself.
  for (int i = 0; i < 3; ++i) long_name += "3f" + std::string(126, '6');
  long_name += "00" "000c0001";
  // The length byte 3e is 62, and c00c leads to offset 12. The second name is then 63 + 3 * 64 + 1
  // = 256 bytes, one over the limit.
  long_name += "3e" + std::string(124, '6') + "c00c" "000c0001";
  raws.push_back(long_name);
  std::string arguments = "--bind 192.0.2.30 --to 192.0.2.20 --id 7";
  for (const auto& r : raws) arguments += " --raw " + r;
  const auto lines = ask(arguments + " --query " + std::string(kType) + "/PTR");
  ASSERT_GE(lines.size(), 2u);
  // There are 7 raw packets and one proper query, so 8 are sent, and the single reply with id 7
  // belongs to the query.
  EXPECT_EQ(lines[0], "sent " + std::to_string(raws.size() + 1));
  EXPECT_EQ(lines[1], "reply from 192.0.2.20:5353 ttl=255 id=7 flags=0x8400 qd=1 an=1 ar=3");
  EXPECT_EQ(lines.back(), "done replies=1");
  const auto s = stats();
  EXPECT_GE(s.received, raws.size() + 1);  // and its own announcement, looped back
  EXPECT_EQ(s.oversize, 2u);
  // The two packets above 9000 bytes count as oversize and not as malformed, which leaves 5 of the
  // 7.
  EXPECT_EQ(s.malformed, raws.size() - 2);
  EXPECT_EQ(s.replies, 1u);
}

TEST_F(MdnsResponder, AnswersAFloodOfQueriesOncePerRecordPerSecond) {
  start();
  // One second makes the second announcement due, and the other second below moves past the window
  // it opens.
  clock_.advance(1s);
  ASSERT_TRUE(kv::test::eventually([&] { return stats().announcements == 2; }));
  clock_.advance(1s);
  // 50 multicast queries and 50 legacy queries within one (frozen) second.
  auto multicast = ask("--bind 192.0.2.30 --port 5353 --count 50 --query " + std::string(kType) + "/PTR --listen 2");
  EXPECT_EQ(multicast.back(), "done replies=1");
  auto legacy = ask("--bind 192.0.2.30 --to 192.0.2.20 --count 50 --query " + std::string(kType) + "/PTR --listen 2");
  // The clock has not moved since the multicast reply, so this answer shows that unicast replies
  // are limited apart from multicast ones.
  EXPECT_EQ(legacy.back(), "done replies=1");
  EXPECT_EQ(stats().replies, 2u);
  // Of the 100 queries 2 were answered, which leaves 98 counted as ignored.
  EXPECT_GE(stats().ignored, 98u);
  // A second later each is answered once more.
  clock_.advance(1s);
  multicast = ask("--bind 192.0.2.30 --port 5353 --count 5 --query " + std::string(kType) + "/PTR --listen 1");
  EXPECT_EQ(multicast.back(), "done replies=1");
}

TEST_F(MdnsResponder, GivesNothingToQueriersOffTheLink) {
  start({"192.0.2.30/24", "203.0.113.5/24"});
  EXPECT_EQ(ask("--bind 203.0.113.5 --to 192.0.2.20 --query " + std::string(kType) + "/PTR --listen 1"),
            (std::vector<std::string>{"sent 1", "done replies=0"}));
  EXPECT_EQ(ask("--bind 192.0.2.30 --to 192.0.2.20 --expect 1 --query " + std::string(kType) + "/PTR").back(),
            "done replies=1");
}

// What a packet costs the responder is counted in name steps (labels read and pointers
// followed). Pointer chains that fill a packet cost no more than the largest plain query,
// and a packet from off the link is not parsed at all.
TEST_F(MdnsResponder, PointerChainsCostNoMoreThanAPlainQuery) {
  namespace chains = kv::net::mdns::chains;
  start({"192.0.2.30/24", "203.0.113.5/24"});
  // The responder's own start-up announcements come back to it as well: let them be read
  // (the count stays still for half a second) before any packet is measured.
  for (int quiet = 0, i = 0; quiet < 50 && i < 1000; ++i) {
    // quiet counts rounds in a row without a new packet and falls back to 0 when one arrives; 50
    // rounds of 10 ms make the half second. The limit of 1000 rounds keeps the loop from running
    // forever.
    const uint64_t seen = stats().received;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    quiet = stats().received == seen ? quiet + 1 : 0;
  }
  // The steps one raw packet from `bind` cost, once the responder has read it.
  auto steps_of = [&](const std::string& bind, const chains::Bytes& packet) -> uint64_t {
    // The cost is the difference between two readings of a running total. The wait below expects
    // exactly one more received packet, so a stray one would fail the check instead of being
    // charged to this packet.
    const ResponderStats before = stats();
    const auto lines = ask("--bind " + bind + " --to 192.0.2.20 --listen 0 --raw " + kv::test::to_hex(packet));
    EXPECT_EQ(lines.front(), "sent 1");
    EXPECT_TRUE(kv::test::eventually([&] { return stats().received == before.received + 1; }));
    return stats().name_steps - before.name_steps;
  };
  const uint64_t plain = steps_of("192.0.2.30", chains::plain_query());
  EXPECT_EQ(plain, 2u * ((kMaxPacketBytes - 1 - kHeaderBytes) / 7));
  // Taken after the plain query, so the malformed count below rises by exactly the two chains.
  const ResponderStats before = stats();
  const uint64_t quadratic = steps_of("192.0.2.30", chains::quadratic_chain());
  const uint64_t longest = steps_of("192.0.2.30", chains::long_chain(chains::longest_chain_links()));
  EXPECT_LE(quadratic, plain);
  EXPECT_LE(longest, plain);
  // The walk ends at the jump cap: with 127 jumps allowed, at most 130 steps are spent however
  // long the chain in the packet is.
  EXPECT_LE(longest, kMaxNamePointerJumps + 3);
  EXPECT_EQ(stats().malformed, before.malformed + 2);
  // Off the link: dropped before any parsing.
  EXPECT_EQ(steps_of("203.0.113.5", chains::quadratic_chain()), 0u);
  EXPECT_EQ(stats().ignored, before.ignored + 1);
  // The responder still answers.
  EXPECT_EQ(ask("--bind 192.0.2.30 --to 192.0.2.20 --expect 1 --query " + std::string(kType) + "/PTR").back(),
            "done replies=1");
}

TEST_F(MdnsResponder, AFailedStartLeavesNoSocketBehind) {
  auto net = NetnsPair::create({.local = {"192.0.2.20/24"}, .peer = {"192.0.2.30/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  struct Case {
    const char* call;
    const char* object;
    uint32_t code;
  };
  // The rules make a chosen socket call fail with the given code. The bind fails before the socket
  // holds the port, the group join after it, so the second case has a bound socket to clean up.
  for (const Case& c : {Case{"bind", "0.0.0.0:5353", kv::net::WSAEADDRINUSE},
                        Case{"setsockopt(IP_ADD_MEMBERSHIP)", "224.0.0.251", kv::net::WSAEADDRNOTAVAIL}}) {
    ASSERT_TRUE(kv::winsim::clear_fault_rules().ok());
    ASSERT_TRUE(kv::winsim::add_fault_rule({.call = c.call, .object = c.object, .code = c.code}).ok());
    IoThread io;
    auto responder = io.call([&] { return Responder::create(io.executor(), make_address_v4("192.0.2.20"), clock_); });
    ASSERT_FALSE(responder.ok()) << c.call;
    EXPECT_EQ(responder.error().os_code(), c.code) << responder.error().one_line();
    ASSERT_TRUE(kv::winsim::clear_fault_rules().ok());
    // Port 5353 is free again: an exclusive bind succeeds.
    auto probe = kv::net::open_udp_socket(make_address_v4("0.0.0.0"), kMdnsPort, kv::net::PortSharing::exclusive);
    ASSERT_TRUE(probe.ok()) << c.call << ": " << probe.error().one_line();
    // The probe holds the port exclusively, so it has to be closed before the next round tries to
    // bind.
    kv::net::close_socket(*probe);
  }
  IoThread io;
  auto responder = io.call([&] { return Responder::create(io.executor(), make_address_v4("192.0.2.77"), clock_); });
  ASSERT_FALSE(responder.ok());
  EXPECT_NE(responder.error().one_line().find("no interface holds 192.0.2.77"), std::string::npos);
}

}  // namespace
