// Who gets a permit of the direct-connection server, judged on the host's clock with no
// socket: connections are admitted, come a step further (an upgrade, a claim, the host's
// first handshake message), wait on the host (its verdict on a claim, a look at the roster)
// and end as the server's reader and queue would see them.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/channel.hpp"
#include "core/async/sync.hpp"
#include "host-core/transport/lan/lan_admission.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "platform/base/clock.hpp"
#include "proto/frame.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
namespace transport = kv::transport;
using Outcome = transport::LanAdmission::Outcome;

std::int64_t ns_of(kv::Clock::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The server without sockets: what its reader, queue and run loop do to a connection is
// done here by hand, on a manual clock. A connection whose permit a newcomer took ends at
// once, as the server ends it.
class Bench {
 public:
  explicit Bench(std::size_t permits = transport::kLanMaxConnections, bool end_displaced = true)
      : end_displaced_(end_displaced), permits_(permits), admission_(clock, permits_) {}

  kv::ManualClock clock;
  transport::LanConnRegistry registry{clock};

  // A TCP connection from `address`: its id, or none when refused (`outcome` says how).
  std::optional<std::uint64_t> open(const std::string& address, Outcome* outcome = nullptr) {
    auto d = admission_.admit(make_address(address));
    if (outcome) *outcome = d.outcome;
    if (end_displaced_) end_closed();
    if (!d.ticket) return std::nullopt;
    const std::uint64_t id = d.ticket->id();
    Conn& c = conns_[id];
    c.closed = std::make_shared<bool>(false);
    d.ticket->set_closer([flag = c.closed] { *flag = true; });
    c.ticket.emplace(std::move(*d.ticket));
    return id;
  }
  // The WebSocket handshake is done: the connection enters the registry.
  void upgrade(std::uint64_t id) {
    Conn& c = conns_.at(id);
    c.ticket->upgraded();
    auto [tx, rx] = kv::async::Channel<transport::LanOutboundFrame>::unbounded();
    c.rx.emplace(std::move(rx));
    transport::LanConn entry;
    entry.peer_ip = make_address("127.0.0.1");
    entry.created_at = clock.mono_now();
    entry.writer_tx = std::move(tx);
    entry.cells = c.ticket->cells();
    registry.insert(id, std::move(entry));
  }
  // The reader took a client claim from the peer.
  void claim(std::uint64_t id) {
    std::int64_t unset = 0;
    cells(id).claimed_ns.compare_exchange_strong(unset, ns_of(clock.mono_now()));
  }
  // The host's first handshake message was queued: the peer is midway through its handshake.
  void midway(std::uint64_t id) {
    const std::vector<std::uint8_t> payload{0x92, 0xA1, 's', 0xC4, 0};
    EXPECT_TRUE(transport::lan_enqueue_frame(registry, id, kv::proto::write_frame(32, 0, 0, payload)));
  }
  // Upgraded, claimed, accepted by the run loop and midway, all now.
  void half_handshake(std::uint64_t id, const std::string& client = "viewer-1") {
    upgrade(id);
    claim(id);
    transport::lan_mark_authenticated(registry, id, client);
    midway(id);
  }
  transport::LanConnCells& cells(std::uint64_t id) { return *conns_.at(id).ticket->cells(); }
  bool open_now(std::uint64_t id) const { return conns_.contains(id); }
  // Whether a newcomer took the connection's permit (it is being closed).
  bool displaced(std::uint64_t id) const { return conns_.contains(id) && *conns_.at(id).closed; }
  // The connection ends (its peer went away).
  void end(std::uint64_t id) {
    registry.remove(id);
    conns_.erase(id);
  }
  std::size_t holders() const { return admission_.holders(); }
  const transport::LanAddressHistory& history() const { return admission_.history(); }
  kv::async::Semaphore& permits() { return permits_; }

 private:
  struct Conn {
    std::optional<transport::LanAdmission::Ticket> ticket;
    std::optional<kv::async::Receiver<transport::LanOutboundFrame>> rx;
    std::shared_ptr<bool> closed;
  };
  void end_closed() {
    std::vector<std::uint64_t> closed;
    for (auto& [id, c] : conns_)
      if (*c.closed) closed.push_back(id);
    for (std::uint64_t id : closed) end(id);
  }

  bool end_displaced_;
  kv::async::Semaphore permits_;
  transport::LanAdmission admission_;
  std::map<std::uint64_t, Conn> conns_;
};

// Which of two connections a newcomer from a fresh address displaces, with every other
// permit held by a proven connection: whoever's authentication the run loop refused, then
// whoever is overdue (more than five seconds of its own time without a proven key), then,
// within a viewer's time, the one that has come the shortest way, and of those midway through
// their handshake or guarding the permit they took, the one whose peer has been on turn
// longest.
TEST(LanAdmission, ANewcomerTakesThePermitOfTheOneThatCanBestLoseIt) {
  struct Row {
    const char* name;
    // Makes connections "a" and "b" (from 10.0.1.1 and 10.0.2.1) and leaves the clock at
    // the newcomer's arrival.
    std::function<void(Bench&, std::uint64_t& a, std::uint64_t& b)> make;
    char displaced;  // 'a' or 'b'
  };
  auto open = [](Bench& t, const char* address) { return t.open(address).value_or(0); };
  const Row rows[] = {
      {"refused before one that never upgraded",
       [&](Bench& t, std::uint64_t& a, std::uint64_t& b) {
         a = open(t, "10.0.1.1");
         b = open(t, "10.0.2.1");
         t.upgrade(b);
         t.claim(b);
         EXPECT_TRUE(transport::lan_refuse_conn(t.registry, b));
       },
       'b'},
      {"overdue midway before one that just connected",
       [&](Bench& t, std::uint64_t& a, std::uint64_t& b) {
         a = open(t, "10.0.1.1");
         t.half_handshake(a);
         t.clock.advance(transport::kLanOverdueAfter + 1ms);
         b = open(t, "10.0.2.1");
       },
       'a'},
      {"within a viewer's time, one that never upgraded before one midway",
       [&](Bench& t, std::uint64_t& a, std::uint64_t& b) {
         a = open(t, "10.0.1.1");
         t.half_handshake(a);
         t.clock.advance(4s);
         b = open(t, "10.0.2.1");
       },
       'b'},
      {"one that only upgraded before one midway whose address keeps coming back",
       [&](Bench& t, std::uint64_t& a, std::uint64_t& b) {
         for (int i = 0; i < 6; ++i) t.end(open(t, "10.0.1.1"));
         a = open(t, "10.0.1.1");
         t.half_handshake(a);
         b = open(t, "10.0.2.1");
         t.upgrade(b);
       },
       'b'},
      {"one that only upgraded before one that claimed earlier",
       [&](Bench& t, std::uint64_t& a, std::uint64_t& b) {
         a = open(t, "10.0.1.1");
         t.upgrade(a);
         t.claim(a);
         t.clock.advance(1s);
         b = open(t, "10.0.2.1");
         t.upgrade(b);
       },
       'b'},
      {"of two midway, the one on turn longer",
       [&](Bench& t, std::uint64_t& a, std::uint64_t& b) {
         a = open(t, "10.0.1.1");
         b = open(t, "10.0.2.1");
         t.half_handshake(b);
         t.clock.advance(1s);
         t.half_handshake(a);
         t.clock.advance(1s);
       },
       'b'},
      {"of two midway, not the one whose last message waits for the host's look",
       [&](Bench& t, std::uint64_t& a, std::uint64_t& b) {
         a = open(t, "10.0.1.1");
         b = open(t, "10.0.2.1");
         t.half_handshake(a);
         t.clock.advance(100ms);
         transport::lan_hold_reading(t.registry, a, true);
         t.clock.advance(1s);
         t.half_handshake(b);
         t.clock.advance(100ms);
       },
       'b'},
      {"a claim whose verdict took six seconds is not overdue",
       [&](Bench& t, std::uint64_t& a, std::uint64_t& b) {
         a = open(t, "10.0.1.1");
         t.upgrade(a);
         t.claim(a);
         t.clock.advance(6s);
         b = open(t, "10.0.2.1");
       },
       'b'},
      {"a claim the host never judges stops its clock for five seconds at most",
       [&](Bench& t, std::uint64_t& a, std::uint64_t& b) {
         a = open(t, "10.0.1.1");
         t.upgrade(a);
         t.claim(a);
         t.clock.advance(transport::kLanOverdueAfter * 2 + 1ms);
         b = open(t, "10.0.2.1");
       },
       'a'},
      {"a viewer whose looks at the roster took ten seconds is not overdue",
       [&](Bench& t, std::uint64_t& a, std::uint64_t& b) {
         a = open(t, "10.0.1.1");
         t.upgrade(a);
         t.claim(a);
         t.clock.advance(4s);  // the verdict on its claim took four seconds
         transport::lan_mark_authenticated(t.registry, a, "viewer-1");
         transport::lan_hold_reading(t.registry, a, true);  // its session request
         t.clock.advance(3s);
         transport::lan_hold_reading(t.registry, a, false);
         t.midway(a);
         transport::lan_hold_reading(t.registry, a, true);  // its last handshake message
         t.clock.advance(3s);
         b = open(t, "10.0.2.1");
         t.upgrade(b);
       },
       'b'},
      {"a peer that takes each step just before five seconds is overdue five seconds after it connected",
       [&](Bench& t, std::uint64_t& a, std::uint64_t& b) {
         a = open(t, "10.0.1.1");
         t.clock.advance(1900ms);
         t.upgrade(a);
         t.clock.advance(1900ms);
         t.claim(a);
         transport::lan_mark_authenticated(t.registry, a, "viewer-1");
         t.clock.advance(1300ms);
         t.midway(a);
         b = open(t, "10.0.2.1");
       },
       'a'},
      {"a connection that took a permit and upgraded guards it like one midway",
       [&](Bench& t, std::uint64_t& a, std::uint64_t& b) {
         b = open(t, "10.0.2.1");
         t.half_handshake(b);
         t.clock.advance(1s);
         // "a" takes the permit of a silent connection.
         const std::uint64_t silent = open(t, "10.0.3.1");
         t.clock.advance(100ms);
         a = open(t, "10.0.1.1");
         EXPECT_FALSE(t.open_now(silent));
         t.upgrade(a);
         t.clock.advance(100ms);
       },
       'b'},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bench t(3);
    const std::uint64_t proven = t.open("10.0.9.1").value_or(0);
    t.upgrade(proven);
    ASSERT_TRUE(transport::lan_mark_proven(t.registry, proven));
    std::uint64_t a = 0, b = 0;
    row.make(t, a, b);
    ASSERT_TRUE(a && b && t.open_now(a) && t.open_now(b));
    ASSERT_EQ(t.holders(), 3u);
    Outcome outcome{};
    ASSERT_TRUE(t.open("10.0.4.1", &outcome).has_value());
    EXPECT_EQ(outcome, Outcome::took_permit);
    EXPECT_EQ(t.open_now(a), row.displaced != 'a');
    EXPECT_EQ(t.open_now(b), row.displaced != 'b');
    EXPECT_TRUE(t.open_now(proven));
  }
}

// Sixteen peers that know a viewer's client id hold every permit midway through their
// handshake and never finish. The viewer takes one of their permits at once (within the
// close-call budget) and keeps it for its handshake, whatever comes next: the peer it
// displaced coming back at once, or newcomers from fresh addresses and networks, each of
// which takes a claimant's permit (budget allowing) and never the viewer's. Then the viewer
// proves its key.
TEST(LanAdmission, AViewerThatTookAPermitKeepsItForItsHandshake) {
  struct Row {
    const char* name;
    std::function<std::string(int)> newcomer;  // the address of the n-th newcomer
  };
  const Row rows[] = {
      {"the displaced peer comes back at once", [](int) { return std::string("10.0.0.1"); }},
      {"fresh addresses of one /24", [](int n) { return "10.0.5." + std::to_string(1 + n); }},
      {"fresh /24s", [](int n) { return "10.1." + std::to_string(n) + ".1"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bench t;
    std::vector<std::uint64_t> claimants;
    for (int i = 1; i <= 16; ++i) {
      claimants.push_back(t.open("10.0.0." + std::to_string(i)).value_or(0));
      t.half_handshake(claimants.back());
    }
    t.clock.advance(1s);
    Outcome outcome{};
    const std::optional<std::uint64_t> viewer = t.open("192.0.2.7", &outcome);
    ASSERT_TRUE(viewer.has_value()) << "the viewer was refused";
    EXPECT_EQ(outcome, Outcome::took_permit);
    EXPECT_FALSE(t.open_now(claimants[0])) << "the claimant on turn longest goes first";
    t.upgrade(*viewer);
    int admitted = 0;
    for (int n = 0; n < 40; ++n) {
      // Each newcomer goes as far as the claimants: midway through its handshake.
      if (auto id = t.open(row.newcomer(n))) {
        t.half_handshake(*id);
        ++admitted;
      }
      ASSERT_TRUE(t.open_now(*viewer)) << "displaced by newcomer " << n;
    }
    EXPECT_LE(admitted, 8) << "the claimants' permits too are taken only within the budget";
    t.claim(*viewer);
    transport::lan_mark_authenticated(t.registry, *viewer, "viewer-1");
    t.midway(*viewer);
    transport::lan_hold_reading(t.registry, *viewer, true);
    for (int n = 40; n < 60; ++n) {
      if (auto id = t.open(row.newcomer(n))) t.half_handshake(*id);
    }
    ASSERT_TRUE(t.open_now(*viewer));
    EXPECT_TRUE(transport::lan_mark_proven(t.registry, *viewer));
  }
}

// Of a newcomer that takes a connection's permit and the run loop proving that connection's
// key, exactly one wins, whichever comes first: a connection whose permit was taken is never
// proven (its address's history is not cleared when it ends), and one proven is never taken
// (the newcomer is refused).
TEST(LanAdmission, AProofAndADisplacementSettleOnce) {
  {
    SCOPED_TRACE("displaced first");
    Bench t(1, /*end_displaced=*/false);
    const std::uint64_t a = t.open("10.0.1.1").value_or(0);
    t.half_handshake(a);
    ASSERT_TRUE(t.open("10.0.2.1").has_value());
    ASSERT_TRUE(t.displaced(a));
    EXPECT_FALSE(transport::lan_mark_proven(t.registry, a));
    EXPECT_FALSE(transport::lan_conn_proven(t.registry, a));
    EXPECT_FALSE(t.cells(a).proven());
    EXPECT_FALSE(t.cells(a).prove());
    t.end(a);
    EXPECT_EQ(t.history().count(make_address("10.0.1.1"), t.clock.mono_now()).address, 1.0)
        << "only a proven key clears its address's history";
  }
  {
    SCOPED_TRACE("proven first");
    Bench t(1, /*end_displaced=*/false);
    const std::uint64_t a = t.open("10.0.1.1").value_or(0);
    t.half_handshake(a);
    ASSERT_TRUE(transport::lan_mark_proven(t.registry, a));
    Outcome outcome{};
    EXPECT_FALSE(t.open("10.0.2.1", &outcome).has_value());
    EXPECT_EQ(outcome, Outcome::refused_cap);
    EXPECT_FALSE(t.displaced(a));
    EXPECT_FALSE(t.cells(a).displace());
    EXPECT_TRUE(transport::lan_conn_proven(t.registry, a));
    t.end(a);
    EXPECT_EQ(t.history().count(make_address("10.0.1.1"), t.clock.mono_now()).address, 0.0);
  }
}

// What holds against strangers still holds: an address, or a network, that keeps coming back
// takes no permit of a connection within a viewer's time (it takes only those of connections
// that are overdue or refused); an address holds four connections not yet authenticated; and
// newcomers from as many networks as they like displace connections midway through their
// handshake only within the close-call budget.
TEST(LanAdmission, WhatHoldsAgainstStrangersStillHolds) {
  {
    SCOPED_TRACE("an address that keeps coming back");
    Bench t(2);
    for (int i = 0; i < 6; ++i) {
      const auto fd = t.open("10.0.7.1");
      ASSERT_TRUE(fd.has_value());
      t.end(*fd);
    }
    const std::uint64_t first_steps = t.open("10.0.1.1").value_or(0);
    const std::uint64_t midway = t.open("10.0.2.1").value_or(0);
    t.half_handshake(midway);
    Outcome outcome{};
    EXPECT_FALSE(t.open("10.0.7.1", &outcome).has_value());
    EXPECT_EQ(outcome, Outcome::refused_cap);
    EXPECT_TRUE(t.open_now(first_steps) && t.open_now(midway));
    t.clock.advance(transport::kLanOverdueAfter + 1s);
    EXPECT_TRUE(t.open("10.0.7.1").has_value()) << "an overdue connection's permit goes to anyone";
    EXPECT_FALSE(t.open_now(first_steps));
  }
  {
    SCOPED_TRACE("a network that keeps coming back");
    Bench t(2);
    const std::uint64_t proven = t.open("10.0.9.1").value_or(0);
    t.upgrade(proven);
    ASSERT_TRUE(transport::lan_mark_proven(t.registry, proven));
    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(t.open("10.0.7." + std::to_string(i)).has_value());
    const std::uint64_t last = t.open("10.0.8.1").value_or(0);
    ASSERT_TRUE(t.open_now(last));
    EXPECT_FALSE(t.open("10.0.7.7").has_value()) << "its /24 came back six times";
    EXPECT_TRUE(t.open_now(last));
    EXPECT_TRUE(t.open("10.0.6.1").has_value());
    EXPECT_FALSE(t.open_now(last));
  }
  {
    SCOPED_TRACE("four connections not yet authenticated from an address");
    Bench t;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(t.open("10.0.7.1").has_value()) << i;
    Outcome outcome{};
    EXPECT_FALSE(t.open("10.0.7.1", &outcome).has_value());
    EXPECT_EQ(outcome, Outcome::refused_address);
  }
  {
    SCOPED_TRACE("newcomers from many networks against connections midway");
    Bench t;
    for (int i = 1; i <= 16; ++i) t.half_handshake(t.open("10.0.0." + std::to_string(i)).value_or(0));
    // Each newcomer goes as far as the others: midway through its handshake.
    int admitted = 0;
    auto arrive = [&](int n) {
      if (auto id = t.open("10.2." + std::to_string(n) + ".1")) {
        t.half_handshake(*id);
        ++admitted;
      }
    };
    for (int n = 0; n < 64; ++n) arrive(n);
    EXPECT_EQ(admitted, static_cast<int>(transport::kLanCloseCalls));
    t.clock.advance(4s);  // every one still within a viewer's time; the budget back by less than one
    for (int n = 64; n < 128; ++n) arrive(n);
    EXPECT_EQ(admitted, static_cast<int>(transport::kLanCloseCalls));
  }
}

// An address from which a connection proved a key lately outranks one that never did, for
// connections still within a viewer's time, whatever the histories say: the viewer at 10.9.0.7
// first has a whole session (its connection proves its key and, unless the row keeps it, ends),
// then comes back unproven `comebacks` times (failed attempts, counted by its address's
// history), then the holders take the permits and the newcomer arrives.
TEST(LanAdmission, AnAddressThatProvedAKeyOutranksThoseThatNeverDid) {
  const std::string viewer = "10.9.0.7";
  struct Holder {
    std::string address;
    bool midway = true;  // else it only upgraded
  };
  struct Row {
    const char* name;
    bool proven = true;           // the viewer's first session proved its key
    bool proof_lives = false;     // ... and its connection is still open (one of the permits)
    std::chrono::seconds since_proof{0};
    int comebacks = 10;
    std::vector<Holder> holders;  // they hold every other permit
    std::chrono::seconds then{0};  // the clock moves on after the holders came
    std::string newcomer;
    Outcome expected;
    int taken = -1;  // the holder whose permit the newcomer took
    std::string also_proven = {};  // another address whose connection proved a key first
  };
  std::vector<Holder> claimants;
  for (int i = 1; i <= 16; ++i) claimants.push_back({"10.1." + std::to_string(i) + ".1"});
  const Row rows[] = {
      {.name = "the proven viewer takes a young claimant's permit, however often it came back",
       .holders = claimants, .newcomer = viewer, .expected = Outcome::took_permit, .taken = 0},
      {.name = "a never-proven address: its comebacks keep it out, as before",
       .proven = false, .holders = claimants, .newcomer = viewer, .expected = Outcome::refused_cap},
      {.name = "a proof older than a day counts for nothing",
       .since_proof = std::chrono::duration_cast<std::chrono::seconds>(transport::kLanProvenFor) + 1s,
       .holders = claimants, .newcomer = viewer, .expected = Outcome::refused_cap},
      {.name = "the proof of a connection still open counts",
       .proof_lives = true, .holders = {claimants.begin(), claimants.begin() + 15}, .newcomer = viewer,
       .expected = Outcome::took_permit, .taken = 0},
      {.name = "a claimant from the viewer's /24 is no viewer",
       .holders = {{"10.9.0.8"}}, .newcomer = viewer, .expected = Outcome::took_permit, .taken = 0},
      {.name = "a fresh claimant never takes the proven viewer's young connection",
       .holders = {{viewer}}, .newcomer = "10.1.1.1", .expected = Outcome::refused_cap},
      {.name = "nor does one from the viewer's /24",
       .holders = {{viewer, false}}, .newcomer = "10.9.0.8", .expected = Outcome::refused_cap},
      {.name = "a never-proven viewer's young connection is taken as before",
       .proven = false, .holders = {{viewer}}, .newcomer = "10.1.1.1", .expected = Outcome::took_permit,
       .taken = 0},
      {.name = "an overdue connection of the proven address is taken as any overdue one",
       .holders = {{viewer}}, .then = 6s, .newcomer = "10.1.1.1", .expected = Outcome::took_permit, .taken = 0},
      {.name = "the viewer's retry while its own earlier connection is midway takes a claimant's permit",
       .holders = {{viewer}, {"10.1.1.1"}}, .newcomer = viewer, .expected = Outcome::took_permit, .taken = 1},
      {.name = "a proven viewer passes over another proven address's young connection for a claimant's",
       .holders = {{"10.8.0.5"}, {"10.1.1.1"}}, .newcomer = viewer, .expected = Outcome::took_permit,
       .taken = 1, .also_proven = "10.8.0.5"},
      {.name = "between two proven addresses the histories judge, as before",
       .holders = {{"10.8.0.5"}}, .newcomer = viewer, .expected = Outcome::refused_cap,
       .also_proven = "10.8.0.5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bench t(row.holders.size() + (row.proof_lives ? 1 : 0));
    auto whole_session = [&](const std::string& address, bool prove, bool leave) {
      const std::optional<std::uint64_t> id = t.open(address);
      ASSERT_TRUE(id.has_value());
      t.half_handshake(*id);
      if (prove) {
        ASSERT_TRUE(transport::lan_mark_proven(t.registry, *id));
      }
      if (leave) t.end(*id);
    };
    if (!row.also_proven.empty()) whole_session(row.also_proven, true, true);
    whole_session(viewer, row.proven, !row.proof_lives);
    t.clock.advance(row.since_proof);
    for (int n = 0; n < row.comebacks; ++n) {
      const std::optional<std::uint64_t> id = t.open(viewer);
      ASSERT_TRUE(id.has_value());
      t.end(*id);
    }
    std::vector<std::uint64_t> held;
    for (const Holder& h : row.holders) {
      const std::optional<std::uint64_t> id = t.open(h.address);
      ASSERT_TRUE(id.has_value()) << h.address;
      if (h.midway) {
        t.half_handshake(*id, "viewer-" + std::to_string(held.size() + 2));
      } else {
        t.upgrade(*id);
      }
      held.push_back(*id);
    }
    ASSERT_EQ(t.permits().available(), 0u);
    t.clock.advance(row.then + 1s);
    Outcome outcome{};
    const std::optional<std::uint64_t> in = t.open(row.newcomer, &outcome);
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(row.expected))
        << "0 free, 1 took, 2 refused_address, 3 refused_cap";
    EXPECT_EQ(in.has_value(), row.expected == Outcome::took_permit);
    for (std::size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(t.open_now(held[i]), static_cast<int>(i) != row.taken) << "holder " << i;
    }
  }
}

// The addresses that proved a key: an entry for 24 hours of the clock, refreshed by a new
// proof; at most 256, the oldest proof forgotten first when a new address proves.
TEST(LanAdmission, ProvenAddressesAreKeptADayAndBounded) {
  kv::ManualClock clock;
  transport::LanProvenAddresses proven;
  auto nth = [](std::size_t n) {
    return make_address("10.7." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250));
  };
  proven.note(nth(0), clock.mono_now());
  clock.advance(transport::kLanProvenFor - 1s);
  EXPECT_TRUE(proven.contains(nth(0), clock.mono_now()));
  EXPECT_FALSE(proven.contains(make_address("10.7.0.2"), clock.mono_now())) << "its neighbour proved nothing";
  EXPECT_TRUE(proven.contains(make_address("::ffff:10.7.0.1"), clock.mono_now())) << "one address in both forms";
  proven.note(nth(0), clock.mono_now());  // proved again: a day from now
  clock.advance(2s);
  EXPECT_TRUE(proven.contains(nth(0), clock.mono_now()));
  clock.advance(transport::kLanProvenFor);
  EXPECT_FALSE(proven.contains(nth(0), clock.mono_now()));

  // Full: a new address forgets the oldest quarter of the proofs, and a refreshed one is no
  // longer among the oldest.
  transport::LanProvenAddresses full;
  for (std::size_t n = 0; n < transport::kLanProvenAddresses; ++n) {
    full.note(nth(n), clock.mono_now());
    clock.advance(1s);
  }
  EXPECT_EQ(full.size(), transport::kLanProvenAddresses);
  full.note(nth(0), clock.mono_now());
  full.note(nth(transport::kLanProvenAddresses), clock.mono_now());
  constexpr std::size_t kQuarter = transport::kLanProvenAddresses / 4;
  EXPECT_EQ(full.size(), transport::kLanProvenAddresses - kQuarter + 1);
  EXPECT_TRUE(full.contains(nth(0), clock.mono_now()));
  EXPECT_FALSE(full.contains(nth(1), clock.mono_now())) << "the oldest proof goes first";
  EXPECT_FALSE(full.contains(nth(kQuarter), clock.mono_now())) << "the oldest quarter goes";
  EXPECT_TRUE(full.contains(nth(kQuarter + 1), clock.mono_now()));
  EXPECT_TRUE(full.contains(nth(transport::kLanProvenAddresses), clock.mono_now()));
}

}  // namespace
