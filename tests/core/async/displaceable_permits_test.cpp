// The table of displaceable permits: a newcomer takes the permit of the holder that goes
// first, closes it, and never takes one that became untakeable after the choice looked at it
// (its claim settles that at once, against a holder proving itself on another thread).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/async/displaceable_permits.hpp"
#include "core/async/sync.hpp"

namespace {

using kv::async::Permit;
using kv::async::Semaphore;

// A holder: open until it proves itself or loses its permit, whichever comes first.
struct Holder {
  enum Standing : int { open, proven, displaced };
  int rank = 0;  // the lowest goes first
  std::atomic<int> standing{open};
  // What a proof on another thread does between the choice's look and its claim.
  std::function<void()> before_claim;
  bool prove() {
    int seen = open;
    return standing.compare_exchange_strong(seen, proven) || seen == proven;
  }
};
using State = std::shared_ptr<Holder>;

struct Choice {
  static bool may_take(const State& s) { return s->standing.load() != Holder::proven; }
  static bool goes_before(const State& a, const State& b) { return a->rank < b->rank; }
  static bool claim(const State& s) {
    if (s->before_claim) s->before_claim();
    int seen = Holder::open;
    return s->standing.compare_exchange_strong(seen, Holder::displaced);
  }
};
using Table = kv::async::DisplaceablePermits<State, Choice>;

struct Fixture {
  Semaphore sem{3};
  std::shared_ptr<Table> table = std::make_shared<Table>();
  std::vector<State> holders;
  std::vector<Table::Hold> holds;
  std::vector<int> closed;  // ranks, in the order closed

  void add(int rank) {
    auto h = std::make_shared<Holder>();
    h->rank = rank;
    holders.push_back(h);
    holds.emplace_back(table, table->add(h, sem.try_acquire()));
    table->set_closer(holds.back().slot(), [this, rank] { closed.push_back(rank); });
  }
  Permit take() {
    return table->take(8);
  }
};

TEST(DisplaceablePermits, TheHolderThatGoesFirstLosesItsPermitAndCanNoLongerProveItself) {
  Fixture f;
  for (int rank : {2, 1, 3}) f.add(rank);
  ASSERT_EQ(f.sem.available(), 0u);
  Permit p = f.take();
  ASSERT_TRUE(p);
  EXPECT_EQ(f.closed, std::vector<int>{1});
  EXPECT_FALSE(f.holders[1]->prove()) << "taken: it may no longer prove itself";
  EXPECT_TRUE(f.holders[0]->prove());
  // A proven holder is never taken: the next newcomer takes rank 3's.
  Permit q = f.take();
  ASSERT_TRUE(q);
  EXPECT_EQ(f.closed, (std::vector<int>{1, 3}));
  EXPECT_TRUE(f.holders[2]->standing.load() == Holder::displaced);
  // Only the proven one is left: nobody loses a permit.
  EXPECT_FALSE(f.take());
  EXPECT_EQ(f.closed.size(), 2u);
}

// The holder chosen proves itself after the choice looked at it and before it is claimed:
// the proof wins, it keeps its permit and is not closed, and the newcomer takes the next
// one's; with no next one, nobody's.
TEST(DisplaceablePermits, AHolderThatProvedItselfWhileChosenKeepsItsPermit) {
  Fixture f;
  for (int rank : {1, 2, 3}) f.add(rank);
  f.holders[0]->before_claim = [h = f.holders[0].get()] { EXPECT_TRUE(h->prove()); };
  Permit p = f.take();
  ASSERT_TRUE(p);
  EXPECT_EQ(f.closed, std::vector<int>{2});
  EXPECT_TRUE(f.holders[0]->standing.load() == Holder::proven);

  f.holders[2]->before_claim = [h = f.holders[2].get()] { EXPECT_TRUE(h->prove()); };
  EXPECT_FALSE(f.take());
  EXPECT_EQ(f.closed, std::vector<int>{2});
  EXPECT_TRUE(f.holders[2]->standing.load() == Holder::proven);
}

// Proofs and newcomers on two threads at once: every holder ends either proven and open, or
// displaced and closed, never both, and every permit a newcomer got was a displaced one's.
TEST(DisplaceablePermits, ProofsAndNewcomersRacingNeverCloseAProvenHolder) {
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    Fixture f;
    std::vector<std::atomic<int>> closes(3);
    for (int rank : {0, 1, 2}) {
      auto h = std::make_shared<Holder>();
      h->rank = rank;
      f.holders.push_back(h);
      f.holds.emplace_back(f.table, f.table->add(h, f.sem.try_acquire()));
      f.table->set_closer(f.holds.back().slot(), [&closes, rank] { ++closes[rank]; });
    }
    std::atomic<bool> go{false};
    std::vector<bool> proven(3);
    std::thread prover([&] {
      while (!go.load()) {
      }
      for (int i = 2; i >= 0; --i) proven[i] = f.holders[i]->prove();
    });
    go = true;
    int taken = 0;
    for (int i = 0; i < 3; ++i) taken += f.take() ? 1 : 0;
    prover.join();
    int displaced = 0;
    for (int i = 0; i < 3; ++i) {
      const int standing = f.holders[i]->standing.load();
      EXPECT_NE(standing, Holder::open) << round << " " << i;
      EXPECT_EQ(proven[i], standing == Holder::proven) << round << " " << i;
      EXPECT_EQ(closes[i].load(), standing == Holder::displaced ? 1 : 0) << round << " " << i;
      displaced += standing == Holder::displaced ? 1 : 0;
    }
    EXPECT_EQ(taken, displaced) << round;
  }
}

}  // namespace

// A newcomer that may not take the holder that goes first passes it over for the next one it
// may take, in the order given; with none it may take, nobody loses a permit.
TEST(DisplaceablePermits, ANewcomerPassesOverTheHoldersItMayNotTake) {
  Fixture f;
  for (int rank : {2, 1, 3}) f.add(rank);
  auto by_rank = [](const State& a, const State& b) { return a->rank < b->rank; };
  Permit p = f.table->take_first(8, by_rank, [](const State& s) { return s->rank != 1; });
  EXPECT_TRUE(p);
  EXPECT_EQ(f.closed, std::vector<int>{2});
  EXPECT_FALSE(f.table->take_first(8, by_rank, [](const State& s) { return s->rank == 2; }));
  EXPECT_EQ(f.closed, std::vector<int>{2});
  // Its own order, not the table's: the highest first.
  EXPECT_TRUE(f.table->take_first(8, [](const State& a, const State& b) { return a->rank > b->rank; },
                                  [](const State&) { return true; }));
  EXPECT_EQ(f.closed, (std::vector<int>{2, 3}));
}
