// The direct-connection server's memory of remote addresses: how often each came back
// lately, and what its unproven connections may still read. Both are bounded, and a peer
// that shows many fresh addresses must not wipe what is known of the one that matters.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "host-core/transport/lan/address_history.hpp"
#include "host-core/transport/lan/address_table.hpp"
#include "host-core/transport/lan/read_budget.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address;
using boost::asio::ip::make_address;
using kv::Clock;
namespace transport = kv::transport;

const Clock::MonoTime kStart{std::chrono::hours(1)};

// The n-th address of 10.0.0.0/8, n below 2^24.
address nth_address(std::uint32_t n) {
  return boost::asio::ip::address_v4(0x0A000000u | n);
}

TEST(LanAddressHistory, ACountHalvesEveryHalfLifeAndAProvenKeyClearsIt) {
  transport::LanAddressHistory h;
  const address a = make_address("192.0.2.7");
  for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(h.note_arrival(a, kStart).address, i + 1);
  EXPECT_NEAR(h.count(a, kStart + transport::kLanHistoryHalfLife).address, 4.0, 1e-9);
  EXPECT_NEAR(h.count(a, kStart + 2 * transport::kLanHistoryHalfLife).address, 2.0, 1e-9);
  // An arrival adds to what is left of the count, not to the count of its first arrival.
  EXPECT_NEAR(h.note_arrival(a, kStart + 2 * transport::kLanHistoryHalfLife).address, 3.0, 1e-9);
  // The same address in its IPv6-mapped form is the same address.
  EXPECT_NEAR(h.count(make_address("::ffff:192.0.2.7"), kStart + 2 * transport::kLanHistoryHalfLife).address, 3.0,
              1e-9);
  EXPECT_EQ(h.count(make_address("192.0.2.8"), kStart).address, 0.0);

  h.note_proven(make_address("::ffff:192.0.2.7"), kStart + 2 * transport::kLanHistoryHalfLife);
  EXPECT_EQ(h.count(a, kStart + 2 * transport::kLanHistoryHalfLife).address, 0.0);
  EXPECT_EQ(h.addresses(), 0u);
}

// Arrivals count for their network too: an IPv4 address's /24 (in either form), an IPv6
// address's /64, never another's. A proven key takes only its own address's arrivals out
// of its network's count; those of its neighbours stay.
TEST(LanAddressHistory, ANetworkCountsEveryAddressInItAndAProofTakesOutOnlyItsOwn) {
  transport::LanAddressHistory h;
  struct Case {
    const char* address;
    double network;  // the network's count once it arrived
  };
  const Case cases[] = {
      {"198.51.100.1", 1},         {"198.51.100.254", 2},       {"::ffff:198.51.100.9", 3},
      {"198.51.101.1", 1},         {"2001:db8:0:1::1", 1},      {"2001:db8:0:1:ffff:ffff:ffff:ffff", 2},
      {"2001:db8:0:2::1", 1},      {"::ffff:c633:6400", 4},  // 198.51.100.0
      {"::c633:6401", 1},  // a v4-compatible IPv6 address is IPv6: its /64 is ::/64
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(h.note_arrival(make_address(c.address), kStart).network, c.network) << c.address;
  EXPECT_EQ(h.networks(), 5u);
  EXPECT_EQ(h.addresses(), 9u);

  const address viewer = make_address("198.51.100.1");
  for (int i = 0; i < 3; ++i) h.note_arrival(viewer, kStart);  // 4 from it, 7 in its /24
  EXPECT_DOUBLE_EQ(h.count(viewer, kStart).network, 7);
  h.note_proven(viewer, kStart + transport::kLanHistoryHalfLife);
  const auto left = h.count(make_address("198.51.100.2"), kStart + transport::kLanHistoryHalfLife);
  EXPECT_EQ(left.address, 0.0);
  EXPECT_NEAR(left.network, 1.5, 1e-9) << "half of the three neighbours' arrivals";
  EXPECT_EQ(h.count(viewer, kStart + transport::kLanHistoryHalfLife).address, 0.0);
  // A proof from an address never counted (or forgotten) changes nothing.
  h.note_proven(make_address("198.51.100.77"), kStart + transport::kLanHistoryHalfLife);
  EXPECT_NEAR(h.count(viewer, kStart + transport::kLanHistoryHalfLife).network, 1.5, 1e-9);
}

// A peer that shows more fresh addresses (and networks) than are remembered, each once,
// keeps both tables within their bound and forgets the ones seen least, never the address
// or network that keeps coming back: spraying addresses cannot buy that address or its
// network a clean slate.
TEST(LanAddressHistory, FreshAddressesBeyondTheBoundForgetTheLeastSeenFirst) {
  transport::LanAddressHistory h;
  const address comeback = make_address("192.0.2.9");
  for (int i = 0; i < 50; ++i) h.note_arrival(comeback, kStart);
  Clock::MonoTime now = kStart;
  for (std::uint32_t n = 1; n <= 3 * transport::kLanHistoryAddresses; ++n) {
    now += 100us;
    h.note_arrival(nth_address(n << 8), now);  // a /24 of its own each
    ASSERT_LE(h.addresses(), transport::kLanHistoryAddresses) << n;
    ASSERT_LE(h.networks(), transport::kLanHistoryAddresses) << n;
  }
  const auto left = h.count(comeback, now);
  EXPECT_GT(left.address, 40.0) << "the address that kept coming back was forgotten";
  EXPECT_GT(left.network, 40.0) << "the network that kept coming back was forgotten";
  // The latest fresh address is still known.
  EXPECT_GT(h.count(nth_address((3 * transport::kLanHistoryAddresses) << 8), now).network, 0.9);
}

// A displaced connection's address is remembered as such for a pause, whatever its count
// and however many fresh addresses arrive meanwhile; a proven key from it ends the pause.
TEST(LanAddressHistory, ADisplacedAddressIsRememberedForAPause) {
  transport::LanAddressHistory h;
  const address a = make_address("192.0.2.7");
  EXPECT_FALSE(h.displaced_lately(a, kStart));
  h.note_displaced(a, kStart);
  EXPECT_TRUE(h.displaced_lately(make_address("::ffff:192.0.2.7"), kStart + transport::kLanDisplacedPause - 1ns));
  EXPECT_FALSE(h.displaced_lately(a, kStart + transport::kLanDisplacedPause));
  EXPECT_FALSE(h.displaced_lately(make_address("192.0.2.8"), kStart));
  EXPECT_EQ(h.count(a, kStart).address, 0.0) << "a displacement is no arrival";
  h.note_arrival(a, kStart + 1s);
  h.note_displaced(a, kStart + 2s);
  h.note_proven(a, kStart + 3s);
  EXPECT_FALSE(h.displaced_lately(a, kStart + 3s));

  // Twice as many fresh addresses as the table holds, within the pause, each seen more
  // often than the displaced one: it is still remembered, and forgotten once the pause is
  // over and the table full again.
  const address b = make_address("198.51.100.7");
  h.note_arrival(b, kStart + 4s);
  h.note_displaced(b, kStart + 4s);
  Clock::MonoTime now = kStart + 4s;
  for (std::uint32_t n = 1; n <= 2 * transport::kLanHistoryAddresses; ++n) {
    now += 500us;
    h.note_arrival(nth_address(n << 8), now);
    h.note_arrival(nth_address(n << 8), now);
    ASSERT_LE(h.addresses(), transport::kLanHistoryAddresses) << n;
  }
  ASSERT_LT(now, kStart + 4s + transport::kLanDisplacedPause);
  EXPECT_TRUE(h.displaced_lately(b, now)) << "a flood of fresh addresses made the host forget it";
  now = kStart + 4s + transport::kLanDisplacedPause;
  for (std::uint32_t n = 1; n <= transport::kLanHistoryAddresses; ++n) {
    h.note_arrival(nth_address((3 * transport::kLanHistoryAddresses + n) << 8), now);
    h.note_arrival(nth_address((3 * transport::kLanHistoryAddresses + n) << 8), now);
  }
  EXPECT_EQ(h.count(b, now).address, 0.0) << "once its pause is over it is forgotten like any other";
}

// The close-call budget: kLanCloseCalls displacements at once, then one each time the count
// has halved far enough; fewer than twice as many in any one half-life however they are
// spread.

TEST(LanCloseCallBudget, AllowsABurstThenAboutOneEverySixSeconds) {
  transport::LanCloseCallBudget b;
  int spent = 0;
  while (b.allows(kStart)) {
    b.spend(kStart);
    ++spent;
  }
  EXPECT_EQ(spent, static_cast<int>(transport::kLanCloseCalls));
  EXPECT_FALSE(b.allows(kStart + 5s));
  EXPECT_TRUE(b.allows(kStart + 6s));
  // Spent whenever allowed, checked every 100 ms: per half-life, fewer than twice the burst.
  transport::LanCloseCallBudget greedy;
  std::vector<Clock::MonoTime> at;
  for (Clock::MonoTime t = kStart; t < kStart + 10 * transport::kLanHistoryHalfLife; t += 100ms) {
    if (greedy.allows(t)) {
      greedy.spend(t);
      at.push_back(t);
    }
  }
  for (std::size_t i = 0; i < at.size(); ++i) {
    const auto end = std::lower_bound(at.begin() + static_cast<std::ptrdiff_t>(i), at.end(),
                                      at[i] + transport::kLanHistoryHalfLife);
    EXPECT_LT(end - (at.begin() + static_cast<std::ptrdiff_t>(i)), 2 * transport::kLanCloseCalls) << i;
  }
}

TEST(LanReadBudget, ABurstThenTheRateAndAnotherAddressIsUntouched) {
  transport::LanReadBudget b;
  const address a = make_address("192.0.2.7");
  const address other = make_address("192.0.2.8");
  EXPECT_FALSE(b.next_read(a, kStart)) << "an address never seen has its whole budget";
  b.charge(a, transport::kLanUnprovenReadBurst, kStart);
  EXPECT_FALSE(b.next_read(other, kStart));
  // Spent to exactly nothing: the next read waits for the first byte to grow back.
  const auto at = b.next_read(a, kStart);
  ASSERT_TRUE(at);
  EXPECT_GT(*at, kStart);
  EXPECT_LT(*at, kStart + 1ms);
  // A message past the budget puts it in debt, repaid at the rate.
  b.charge(a, 2 * transport::kLanUnprovenReadRate, *at);
  const auto later = b.next_read(a, *at);
  ASSERT_TRUE(later);
  EXPECT_NEAR(std::chrono::duration<double>(*later - *at).count(), 2.0, 0.01);
  EXPECT_FALSE(b.next_read(a, *later));
  // Small messages cost at least the least charge each.
  transport::LanReadBudget small;
  for (std::uint64_t i = 0; i < transport::kLanUnprovenReadBurst / transport::kLanUnprovenReadMinCharge; ++i)
    small.charge(a, 1, kStart);
  EXPECT_TRUE(small.next_read(a, kStart)) << "one-byte messages read for free";
}

// Forgetting an address gives it back its whole budget: so the bound forgets those closest
// to whole, and an address in debt stays in debt however many other addresses read.
TEST(LanReadBudget, ManyAddressesReadingNeverRepayAnotherOnesDebt) {
  transport::LanReadBudget b;
  const address debtor = make_address("192.0.2.9");
  b.charge(debtor, 4 * transport::kLanUnprovenReadBurst, kStart);
  const auto due = b.next_read(debtor, kStart);
  ASSERT_TRUE(due);
  Clock::MonoTime now = kStart;
  for (std::uint32_t n = 1; n <= 3 * transport::kLanBudgetAddresses; ++n) {
    now += 10us;
    b.charge(nth_address(n), transport::kLanUnprovenReadMinCharge, now);
    ASSERT_LE(b.size(), transport::kLanBudgetAddresses) << n;
  }
  ASSERT_LT(now, *due);
  EXPECT_EQ(b.next_read(debtor, now), due);
}

// The one forgetting rule every per-address table keeps: a new address that finds the table
// full first sweeps out what weighs nothing; only when the table is still more than three
// quarters full does the lightest quarter go, and an entry that weighs infinity goes only when
// nothing else is left.
TEST(LanAddressTable, AFullTableForgetsWhatWeighsNothingThenTheLightestQuarter) {
  struct Entry {
    double weight = 0;
  };
  auto key = [](std::uint32_t n) { return transport::lan_address_key(nth_address(n)); };
  auto weight = [](const Entry& e) { return e.weight; };
  auto nothing = [](const Entry& e) { return e.weight <= 0; };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<double> weights;  // the table's 8 entries, keyed 1..8
    std::vector<std::uint32_t> kept;
  };
  const Case cases[] = {
      // Three weigh nothing: they go, and the table, 5 of 8, has room.
      {"nothing first", {0, 5, 0, 7, 0, 2, 9, 4}, {2, 4, 6, 7, 8}},
      // Nothing weighs nothing: the lightest quarter (2 of 8) goes.
      {"the lightest quarter", {3, 5, 1, 7, 8, 2, 9, 4}, {1, 2, 4, 5, 7, 8}},
      // One weighs nothing, still 7 of 8: the lightest quarter of the rest goes as well.
      {"nothing, then a quarter", {3, 5, 0, 7, 8, 2, 9, 4}, {2, 4, 5, 7, 8}},
      // Those that weigh infinity stay while anything else can go.
      {"infinity last", {kInf, kInf, kInf, kInf, kInf, kInf, 1, 2}, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    transport::LanAddressTable<Entry> t(8);
    for (std::uint32_t n = 1; n <= 8; ++n) t.find_or_add(key(n), Entry{c.weights[n - 1]}, weight, nothing);
    ASSERT_EQ(t.size(), 8u);
    // A known address never makes room.
    t.find_or_add(key(1), Entry{}, weight, nothing);
    ASSERT_EQ(t.size(), 8u);
    t.find_or_add(key(100), Entry{1000}, weight, nothing);
    std::vector<std::uint32_t> kept;
    for (std::uint32_t n = 1; n <= 8; ++n)
      if (t.find(key(n))) kept.push_back(n);
    EXPECT_EQ(kept, c.kept);
    ASSERT_NE(t.find(key(100)), nullptr) << "the newcomer was not added";
    EXPECT_EQ(t.size(), c.kept.size() + 1);
  }
  // Of equals at the quarter's edge, only as many go as make up the quarter.
  transport::LanAddressTable<Entry> t(8);
  for (std::uint32_t n = 1; n <= 8; ++n) t.find_or_add(key(n), Entry{n <= 5 ? 1.0 : 9.0}, weight, nothing);
  t.find_or_add(key(100), Entry{1000}, weight, nothing);
  EXPECT_EQ(t.size(), 7u);
  for (std::uint32_t n = 6; n <= 8; ++n) EXPECT_NE(t.find(key(n)), nullptr) << n;
}

}  // namespace
