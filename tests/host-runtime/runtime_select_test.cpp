#include "host-runtime/runtime_select.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/async/async.hpp"

namespace kv::runtime {
namespace {

using namespace std::chrono_literals;

struct IntTypes {
  using Frame = int;
  using Ingress = int;
  using Command = int;
  using Video = int;
  using Audio = int;
};
using Select = RuntimeSelect<IntTypes>;
using Event = Select::Event;
constexpr int kPending = -1;

constexpr uint16_t kTimerBits = 0xFF90;  // 4 and 7..15

// Every source of the loop on a ManualClock, with the ten timers as the loop makes them.
struct SelectRig {
  ManualClock clock;
  async::Sender<int> ext_tx, appr_tx, ing_tx, cmd_tx, vid_tx, aud_tx;
  async::Receiver<int> ext_rx, appr_rx, ing_rx, cmd_rx, vid_rx, aud_rx;
  RuntimeTimers timers{clock};
  Select select;

  explicit SelectRig(uint64_t seed = 7) : select(seed) {
    { auto c = async::Channel<int>::bounded(8); ext_tx = std::move(c.tx); ext_rx = std::move(c.rx); }
    { auto c = async::Channel<int>::bounded(1); appr_tx = std::move(c.tx); appr_rx = std::move(c.rx); }
    { auto c = async::Channel<int>::bounded(1024); ing_tx = std::move(c.tx); ing_rx = std::move(c.rx); }
    { auto c = async::Channel<int>::unbounded(); cmd_tx = std::move(c.tx); cmd_rx = std::move(c.rx); }
    { auto c = async::Channel<int>::bounded(4); vid_tx = std::move(c.tx); vid_rx = std::move(c.rx); }
    { auto c = async::Channel<int>::bounded(64); aud_tx = std::move(c.tx); aud_rx = std::move(c.rx); }
  }
  Select::Slots slots() {
    Select::Slots s;
    s.external_control = &ext_rx;
    s.approved = &appr_rx;
    s.ingress = &ing_rx;
    s.command = &cmd_rx;
    s.video = &vid_rx;
    s.audio = &aud_rx;
    timers.fill(s.timers);
    return s;
  }
  void arm(uint16_t mask) { select.arm(slots(), mask); }
  // Takes every tick due now (the ones due at creation), so that no timer is ready.
  void drain_timers() {
    for (const auto& p : RuntimeTimers::kPlan) {
      while (timers.at(p.source).poll()) {
      }
    }
  }
  async::Sender<int>& sender(size_t k) {
    switch (k) {
      case 0: return ext_tx;
      case 1: return appr_tx;
      case 2: return ing_tx;
      case 3: return cmd_tx;
      case 5: return vid_tx;
      default: return aud_tx;
    }
  }
};

int index_of(const std::optional<Event>& ev) { return ev ? static_cast<int>(ev->index()) : kPending; }

// One turn as the loop takes it: arm, poll, and after the budget's yield pass (which
// answers pending without polling anything) poll once more.
int take_turn(SelectRig& rig, uint16_t mask) {
  rig.arm(mask);
  auto ev = rig.select.poll();
  if (!ev && rig.select.yield_requested()) {
    rig.arm(mask);
    ev = rig.select.poll();
  }
  return index_of(ev);
}

// The item a channel event carries: its value, -2 for "closed", -3 for a timer.
int item_of(const Event& ev) {
  return std::visit(
      [](const auto& e) -> int {
        if constexpr (requires { e.item; }) {
          return e.item ? *e.item : -2;
        } else {
          return -3;
        }
      },
      ev);
}

bool is_channel(size_t k) { return k <= 3 || k == 5 || k == 6; }

TEST(RuntimeSelect, ScriptedTable) {
  struct Row {
    const char* name;
    uint16_t mask;
    std::function<void(SelectRig&)> setup;
    int want_index;
    int want_item;  // -2 closed, -3 timer, anything else the value
  };
  const std::vector<Row> rows = {
      {"ingress item", 0, [](SelectRig& r) { r.ing_tx.try_send(41); }, 2, 41},
      {"command item", 0, [](SelectRig& r) { r.cmd_tx.try_send(9); }, 3, 9},
      {"video item", 0, [](SelectRig& r) { r.vid_tx.try_send(5); }, 5, 5},
      {"audio item", 0, [](SelectRig& r) { r.aud_tx.try_send(6); }, 6, 6},
      {"external control item", 0, [](SelectRig& r) { r.ext_tx.try_send(1); }, 0, 1},
      {"approved frame item", 0, [](SelectRig& r) { r.appr_tx.try_send(2); }, 1, 2},
      {"video ready but held back", source_bit(RuntimeSource::Video), [](SelectRig& r) { r.vid_tx.try_send(5); },
       kPending, 0},
      {"audio ready but switched off", source_bit(RuntimeSource::Audio), [](SelectRig& r) { r.aud_tx.try_send(5); },
       kPending, 0},
      {"absent external source", source_bit(RuntimeSource::ExternalControl),
       [](SelectRig& r) { r.ext_tx.try_send(3); }, kPending, 0},
      {"nothing ready", 0, [](SelectRig&) {}, kPending, 0},
      {"closed command channel", 0, [](SelectRig& r) { r.cmd_tx = {}; }, 3, -2},
      {"closed video channel", 0, [](SelectRig& r) { r.vid_tx = {}; }, 5, -2},
      {"closed audio channel", 0, [](SelectRig& r) { r.aud_tx = {}; }, 6, -2},
      {"closed ingress", 0, [](SelectRig& r) { r.ing_tx = {}; }, 2, -2},
      {"closed but an item left: the item first", 0,
       [](SelectRig& r) {
         r.cmd_tx.try_send(4);
         r.cmd_tx = {};
       },
       3, 4},
      {"transfer pump due after 10 ms", 0, [](SelectRig& r) { r.clock.advance(10ms); }, 13, -3},
      {"9 ms: no timer due", 0, [](SelectRig& r) { r.clock.advance(9ms); }, kPending, 0},
      {"every source disabled", 0xFFFF, [](SelectRig& r) { r.ing_tx.try_send(1); }, 16, -3},
      {"only the timers disabled and nothing sent", kTimerBits, [](SelectRig&) {}, kPending, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (uint64_t seed = 1; seed <= 16; ++seed) {  // the answer must not depend on the start
      SelectRig rig(seed);
      rig.drain_timers();
      row.setup(rig);
      rig.arm(row.mask);
      auto ev = rig.select.poll();
      ASSERT_EQ(index_of(ev), row.want_index) << "seed " << seed;
      if (ev && row.want_index != 16) {
        EXPECT_EQ(item_of(*ev), row.want_item);
        // The source that answered is not polled again in the same turn.
        EXPECT_NE(rig.select.mask() & (1u << row.want_index), 0u);
        EXPECT_EQ(index_of(rig.select.poll()), kPending);
      }
    }
  }
}

TEST(RuntimeSelect, EveryTimerFiresAtCreationOncePerTurn) {
  SelectRig rig;
  rig.arm(0);
  std::multiset<int> got;
  for (int i = 0; i < 10; ++i) got.insert(index_of(rig.select.poll()));
  EXPECT_EQ(index_of(rig.select.poll()), kPending);  // one tick each in the turn
  EXPECT_EQ(got, (std::multiset<int>{4, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  // A new turn: nothing left over from creation.
  rig.arm(0);
  EXPECT_EQ(index_of(rig.select.poll()), kPending);
}

// For each seed: a random mask, random ready and idle sources; the select must serve
// exactly the enabled ready sources, each once, the first at or after the drawn start.
TEST(RuntimeSelect, PropertyOverFiveHundredSeeds) {
  for (uint64_t seed = 1; seed <= 500; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 gen(seed * 7919);
    SelectRig rig(seed);
    rig.drain_timers();
    uint16_t mask = 0;
    std::set<int> ready;
    for (size_t k = 0; k < kRuntimeSources; ++k) {
      const auto roll = gen() % 3;  // 0 disabled, 1 idle, 2 ready
      if (roll == 0) mask = static_cast<uint16_t>(mask | (1u << k));
      if (roll == 2) {
        if (is_channel(k)) {
          ASSERT_EQ(rig.sender(k).try_send(static_cast<int>(k) * 100), async::SendResult::accepted);
        } else {
          // Make exactly this timer due: push its grid back by one period.
          auto& t = *rig.slots().timers[k];
          t = async::IntervalTimer(t.period(), rig.clock.mono_now(), rig.clock);
        }
        if (roll == 2 && !(mask & (1u << k))) ready.insert(static_cast<int>(k));
      }
    }
    rig.arm(mask);
    Select twin(seed);
    const uint32_t start = twin.draw_start();
    auto first = rig.select.poll();
    if (mask == 0xFFFF) {
      EXPECT_EQ(index_of(first), 16);
      continue;
    }
    if (ready.empty()) {
      EXPECT_EQ(index_of(first), kPending);
      continue;
    }
    int want_first = -1;
    for (uint32_t i = 0; i < kRuntimeSources && want_first < 0; ++i) {
      const int k = static_cast<int>((start + i) % kRuntimeSources);
      if (ready.count(k)) want_first = k;
    }
    ASSERT_EQ(index_of(first), want_first);
    std::set<int> served{want_first};
    if (is_channel(want_first)) {
      EXPECT_EQ(item_of(*first), want_first * 100);
    }
    for (size_t n = 1; n < ready.size(); ++n) {
      const int k = index_of(rig.select.poll());
      ASSERT_TRUE(ready.count(k)) << k;
      ASSERT_TRUE(served.insert(k).second) << "served twice: " << k;
    }
    EXPECT_EQ(index_of(rig.select.poll()), kPending);
    EXPECT_EQ(served, ready);
  }
}

// Keeps every channel full and every timer due, takes one event per turn as the loop
// does, and counts who was served.
std::array<int, kRuntimeSources> shares(uint16_t mask, int turns, std::vector<int>* order = nullptr) {
  SelectRig rig(42);
  rig.clock.advance(24h);  // every timer owes more ticks than the turns (the 5 s one 17,280)
  std::array<int, kRuntimeSources> count{};
  for (int t = 0; t < turns; ++t) {
    for (size_t k : {0, 1, 2, 3, 5, 6}) rig.sender(k).try_send(1);
    const int k = take_turn(rig, mask);
    if (k < 0 || k >= 16) {
      ADD_FAILURE() << "turn " << t << " answered " << k;
      break;
    }
    ++count[static_cast<size_t>(k)];
    if (order) order->push_back(k);
  }
  return count;
}

TEST(RuntimeSelect, FairnessShares) {
  // Sixteen always-ready sources: each gets a sixteenth.
  const int turns = 32000;
  auto all = shares(0, turns);
  for (size_t k = 0; k < kRuntimeSources; ++k) {
    EXPECT_NEAR(all[k], turns / 16, turns / 16 * 0.12) << runtime_source_name(k);
  }
  // The ingress under load beside the 10 ms pump after a stall: the start index decides,
  // so the ingress wins from starts 14, 15, 0, 1, 2 (5 of 16) and the pump from 3..13.
  const uint16_t only_2_and_13 = static_cast<uint16_t>(~((1u << 2) | (1u << 13)));
  std::vector<int> order;
  auto two = shares(only_2_and_13, turns, &order);
  EXPECT_EQ(two[2] + two[13], turns);
  EXPECT_NEAR(two[2], turns * 5 / 16, turns * 0.02);
  EXPECT_NEAR(two[13], turns * 11 / 16, turns * 0.02);
  // Neither starves for long: the order changes from turn to turn.
  int longest = 0, run = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    run = (i > 0 && order[i] == order[i - 1]) ? run + 1 : 1;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 60);
}

TEST(RuntimeSelect, BurstCatchUpDeliversEveryMissedTick) {
  SelectRig rig;
  auto turn = [&]() { return take_turn(rig, 0); };
  while (turn() != kPending) {
  }
  rig.clock.advance(1s);  // one handler stalled the loop for a second
  std::array<int, 17> ticks{};
  int turns = 0;
  for (int k; (k = turn()) != kPending; ++turns) ++ticks[static_cast<size_t>(k)];
  EXPECT_EQ(ticks[13], 100);  // the transfer pump: one per missed 10 ms, none merged
  EXPECT_EQ(ticks[4], 40);
  EXPECT_EQ(ticks[11], 40);
  EXPECT_EQ(ticks[14], 10);
  EXPECT_EQ(ticks[15], 4);
  EXPECT_EQ(ticks[8], 2);
  EXPECT_EQ(ticks[12], 1);
  EXPECT_EQ(ticks[9], 1);
  EXPECT_EQ(ticks[10], 1);
  EXPECT_EQ(ticks[7], 0);
  EXPECT_EQ(turns, 199);  // one event per turn
  // Back on the grid of the first deadline: the next pump tick 10 ms later, not sooner.
  rig.clock.advance(9ms);
  EXPECT_EQ(turn(), kPending);
  rig.clock.advance(1ms);
  EXPECT_EQ(turn(), 13);
  EXPECT_EQ(turn(), kPending);
}

TEST(RuntimeSelect, BudgetYieldsOnceThenGoesOn) {
  SelectRig rig;
  rig.drain_timers();
  for (int i = 0; i < 300; ++i) rig.cmd_tx.try_send(i);
  int served = 0;
  for (int i = 0; i < static_cast<int>(kSelectBudget); ++i) {
    rig.arm(kTimerBits);
    ASSERT_EQ(index_of(rig.select.poll()), 3);
    ++served;
  }
  rig.arm(kTimerBits);
  EXPECT_EQ(index_of(rig.select.poll()), kPending);
  EXPECT_TRUE(rig.select.yield_requested());
  rig.arm(kTimerBits);
  auto ev = rig.select.poll();
  ASSERT_EQ(index_of(ev), 3);
  EXPECT_EQ(item_of(*ev), served);  // nothing was taken by the yielding pass
  EXPECT_FALSE(rig.select.yield_requested());
}

// Producers on OS threads feed the ingress, command, video and audio channels while the
// select runs on its io_context with the real waker. The timers sit on a ManualClock that
// never moves, so nothing but a send can wake the loop: a lost wake-up hangs the test.
TEST(RuntimeChannel, EveryAcceptedItemIsServedOnceUnderLoad) {
  ManualClock clock;
  auto [ing_tx, ing_rx] = async::Channel<int>::bounded(1024);
  auto [cmd_tx, cmd_rx] = async::Channel<int>::unbounded();
  auto [vid_tx, vid_rx] = async::Channel<int>::bounded(4);
  auto [aud_tx, aud_rx] = async::Channel<int>::bounded(64);
  async::Receiver<int> none_rx;  // sources 0 and 1 absent
  RuntimeTimers timers(clock);

  constexpr int kIngressProducers = 3, kIngressEach = 20000, kVideo = 3000, kAudio = 6000, kCommands = 2000;
  // Item = producer * 1'000'000 + sequence.
  std::atomic<int> ingress_accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kIngressProducers; ++p) {
    producers.emplace_back([p, tx = ing_tx, &ingress_accepted]() mutable {
      for (int i = 0; i < kIngressEach; ++i) {
        // Offered without waiting, as the transports do; a full ingress drops the item.
        if (tx.try_send(p * 1'000'000 + i) == async::SendResult::accepted) ingress_accepted.fetch_add(1);
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  producers.emplace_back([tx = std::move(vid_tx)]() mutable {
    for (int i = 0; i < kVideo; ++i) ASSERT_EQ(tx.blocking_send(10'000'000 + i), async::SendResult::accepted);
  });
  producers.emplace_back([tx = std::move(aud_tx)]() mutable {
    for (int i = 0; i < kAudio; ++i) ASSERT_EQ(tx.blocking_send(20'000'000 + i), async::SendResult::accepted);
  });
  producers.emplace_back([tx = std::move(cmd_tx)]() mutable {
    for (int i = 0; i < kCommands; ++i) ASSERT_EQ(tx.try_send(30'000'000 + i), async::SendResult::accepted);
  });
  ing_tx = {};

  std::vector<int> next_seq(40, 0);  // per producer id
  std::array<int, kRuntimeSources> served{};
  int duplicates_or_gaps = 0;  // a duplicate, a reorder, or a lost item of a lossless channel
  async::block_on([&]() -> boost::asio::awaitable<void> {
    async::LoopWaker waker(clock, async::LoopWaker::Idle::wait);
    for (auto* rx : {&ing_rx, &cmd_rx, &vid_rx, &aud_rx}) rx->set_waker(waker.waker());
    Select select;
    Select::Slots slots;
    slots.external_control = &none_rx;
    slots.approved = &none_rx;
    slots.ingress = &ing_rx;
    slots.command = &cmd_rx;
    slots.video = &vid_rx;
    slots.audio = &aud_rx;
    timers.fill(slots.timers);
    uint16_t closed = 0b11;
    constexpr uint16_t kAllChannels = 0b1101111;
    while ((closed & kAllChannels) != kAllChannels) {
      select.arm(slots, closed);
      auto ev = co_await select.next(waker);
      const size_t k = ev.index();
      if (k >= 16) {
        ADD_FAILURE() << "every source disabled";
        co_return;
      }
      const int item = item_of(ev);
      if (item == -3) continue;  // a timer's tick at creation
      if (item == -2) {
        closed = static_cast<uint16_t>(closed | (1u << k));
        continue;
      }
      ++served[k];
      const int producer = item / 1'000'000, seq = item % 1'000'000;
      // The ingress may have dropped items when full (a gap), never served one twice or
      // out of order; every other channel is lossless.
      const int want = next_seq[static_cast<size_t>(producer)];
      if (producer < kIngressProducers ? seq < want : seq != want) ++duplicates_or_gaps;
      next_seq[static_cast<size_t>(producer)] = seq + 1;
    }
  }());
  for (auto& t : producers) t.join();
  // Ingress items may be dropped when full, but never twice or out of order per producer.
  EXPECT_EQ(served[2], ingress_accepted.load());
  EXPECT_EQ(served[3], kCommands);
  EXPECT_EQ(served[5], kVideo);
  EXPECT_EQ(served[6], kAudio);
  EXPECT_EQ(next_seq[10], kVideo);
  EXPECT_EQ(next_seq[20], kAudio);
  EXPECT_EQ(next_seq[30], kCommands);
  EXPECT_EQ(duplicates_or_gaps, 0);
}

}  // namespace
}  // namespace kv::runtime
