// The direct-connection server's memory of remote addresses: how often each came back
// lately, and what its unproven connections may still read. Both are bounded, and a peer
// that shows many fresh addresses must not wipe what is known of the one that matters.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "host-core/transport/lan/address_history.hpp"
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
  for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(h.note_arrival(a, kStart), i + 1);
  EXPECT_NEAR(h.count(a, kStart + transport::kLanHistoryHalfLife), 4.0, 1e-9);
  EXPECT_NEAR(h.count(a, kStart + 2 * transport::kLanHistoryHalfLife), 2.0, 1e-9);
  // An arrival adds to what is left of the count, not to the count of its first arrival.
  EXPECT_NEAR(h.note_arrival(a, kStart + 2 * transport::kLanHistoryHalfLife), 3.0, 1e-9);
  // The same address in its IPv6-mapped form is the same address.
  EXPECT_NEAR(h.count(make_address("::ffff:192.0.2.7"), kStart + 2 * transport::kLanHistoryHalfLife), 3.0, 1e-9);
  EXPECT_EQ(h.count(make_address("192.0.2.8"), kStart), 0.0);

  h.note_proven(make_address("::ffff:192.0.2.7"));
  EXPECT_EQ(h.count(a, kStart + 2 * transport::kLanHistoryHalfLife), 0.0);
  EXPECT_EQ(h.size(), 0u);
}

// A peer that shows more fresh addresses than are remembered, each once, keeps the table
// within its bound and forgets the ones seen least, never the address that keeps coming
// back: spraying addresses cannot buy that address a clean slate.
TEST(LanAddressHistory, FreshAddressesBeyondTheBoundForgetTheLeastSeenFirst) {
  transport::LanAddressHistory h;
  const address comeback = make_address("192.0.2.9");
  for (int i = 0; i < 50; ++i) h.note_arrival(comeback, kStart);
  Clock::MonoTime now = kStart;
  for (std::uint32_t n = 1; n <= 3 * transport::kLanHistoryAddresses; ++n) {
    now += 100us;
    h.note_arrival(nth_address(n), now);
    ASSERT_LE(h.size(), transport::kLanHistoryAddresses) << n;
  }
  const double left = h.count(comeback, now);
  EXPECT_GT(left, 40.0) << "the address that kept coming back was forgotten";
  // The latest fresh address is still known.
  EXPECT_GT(h.count(nth_address(3 * transport::kLanHistoryAddresses), now), 0.9);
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

}  // namespace
