// Channels: producers on OS threads and coroutines, one receiver polled like a select loop.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/async/blocking_recv.hpp"
#include "core/async/channel.hpp"
#include "core/async/channel_await.hpp"
#include "core/async/loop_waker.hpp"
#include "core/async/task.hpp"
#include "platform/base/thread.hpp"

namespace kv::async {
namespace {

namespace asio = boost::asio;

struct Item {
  int producer;
  int seq;
};

struct CapacityCase {
  const char* name;
  std::size_t capacity;  // 0: unbounded
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

class AsyncChannel : public ::testing::TestWithParam<CapacityCase> {};

// Three OS threads push 100,000 items each with blocking_send; the receiver is a coroutine
// that polls with try_recv and waits on its LoopWaker with no deadline, exactly as a
// select loop does. A lost wake-up leaves it waiting for ever (the test then hangs into the
// ctest timeout); a lost, doubled or reordered item fails the order check.
TEST_P(AsyncChannel, ThreeProducersBlockingSendEveryItemOnceInProducerOrder) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 100'000;
  const CapacityCase c = GetParam();
  auto ch = c.capacity ? Channel<Item>::bounded(c.capacity) : Channel<Item>::unbounded();
  Sender<Item>& tx = ch.tx;
  Receiver<Item>& rx = ch.rx;

  std::array<int, kProducers> next{};
  int received = 0;
  int waits = 0;
  bool in_order = true;
  std::atomic<bool> go{false};
  auto take = [&](const Item& item) {
    if (item.producer < 0 || item.producer >= kProducers || item.seq != next[item.producer]) {
      ADD_FAILURE() << "item " << item.seq << " of producer " << item.producer << " out of order";
      return false;
    }
    ++next[item.producer];
    ++received;
    if (c.capacity) {
      EXPECT_LE(rx.size(), c.capacity);
    }
    return true;
  };
  auto consumer = [&]() -> asio::awaitable<void> {
    LoopWaker waker;
    rx.set_waker(waker.waker());
    for (;;) {
      auto r = rx.try_recv();
      if (r.is_closed()) co_return;
      if (r.has_item()) {
        if (!take(*r)) {
          in_order = false;
          co_return;
        }
        continue;
      }
      ++waits;
      go = true;  // the producers start once the receiver has nothing: it must be woken
      co_await waker.wait_until(std::nullopt);
    }
  };

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn_named_thread("kl-test-prod", [p, tx = tx, &go]() mutable {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_EQ(tx.blocking_send(Item{p, i}), SendResult::accepted);
      }
    }));
  }
  tx = Sender<Item>();  // only the producers' copies remain: the channel closes after them

  block_on(consumer());
  ASSERT_TRUE(in_order);
  for (auto& t : producers) t.join();

  EXPECT_EQ(received, kProducers * kPerProducer);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
}

INSTANTIATE_TEST_SUITE_P(Capacities, AsyncChannel,
                         ::testing::Values(CapacityCase{"slots4", 4}, CapacityCase{"slots64", 64},
                                           CapacityCase{"unbounded", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AsyncChannel, BlockedSenderWakesClosedWhenTheReceiverGoes) {
  auto ch = Channel<int>::bounded(1);
  Sender<int>& tx = ch.tx;
  Receiver<int>& rx = ch.rx;
  ASSERT_EQ(tx.try_send(1), SendResult::accepted);

  std::atomic<bool> sending{false};
  std::atomic<int> result{-1};
  std::thread producer = spawn_named_thread("kl-test-prod", [&, tx = tx]() mutable {
    sending = true;
    result = static_cast<int>(tx.blocking_send(2));
  });
  while (!sending) std::this_thread::yield();
  // Give the producer time to park in its send; nothing can complete the send but the
  // receiver, so it cannot have returned yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), -1);

  rx = Receiver<int>();
  producer.join();
  EXPECT_EQ(result.load(), static_cast<int>(SendResult::closed));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3), SendResult::closed);
  EXPECT_EQ(tx.blocking_send(3), SendResult::closed);
}

// A coroutine body with its arguments copied into its frame (a lambda coroutine would keep
// only a pointer to its temporary closure).
asio::awaitable<void> send_and_note(Sender<int>* tx, int value, std::optional<SendResult>* result) {
  *result = co_await send(*tx, value);
}

TEST(AsyncChannel, AwaitingSenderWakesClosedWhenTheReceiverGoes) {
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_EQ(tx.try_send(1), SendResult::accepted);
  asio::io_context io;
  std::optional<SendResult> result;
  spawn(io.get_executor(), "sender", send_and_note(&tx, 2, &result));
  io.poll();
  ASSERT_FALSE(result) << "the send must wait for room";
  rx = Receiver<int>();
  io.run();
  EXPECT_EQ(result, SendResult::closed);
}

TEST(AsyncChannel, TrySendAndTryRecvAnswers) {
  auto [tx, rx] = Channel<int>::bounded(2);
  EXPECT_EQ(tx.try_send(1), SendResult::accepted);
  EXPECT_EQ(tx.try_send(2), SendResult::accepted);
  EXPECT_EQ(tx.try_send(3), SendResult::full);
  EXPECT_EQ(rx.size(), 2u);

  auto r = rx.try_recv();
  ASSERT_TRUE(r.has_item());
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(tx.try_send(3), SendResult::accepted);

  // Closed only once every sender is gone AND the queue is empty.
  Sender<int> second = tx;
  tx = Sender<int>();
  EXPECT_FALSE(second.is_closed());
  second = Sender<int>();
  r = rx.try_recv();
  ASSERT_TRUE(r.has_item());
  EXPECT_EQ(*r, 2);
  r = rx.try_recv();
  ASSERT_TRUE(r.has_item());
  EXPECT_EQ(*r, 3);
  EXPECT_TRUE(rx.try_recv().is_closed());
  EXPECT_TRUE(rx.try_recv().is_closed());

  auto [tx2, rx2] = Channel<int>::unbounded();
  EXPECT_TRUE(rx2.try_recv().is_empty());
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(tx2.try_send(i), SendResult::accepted);
  EXPECT_EQ(rx2.size(), 10'000u);

  // Ends of no channel answer closed.
  EXPECT_EQ(Sender<int>().try_send(1), SendResult::closed);
  EXPECT_TRUE(Receiver<int>().try_recv().is_closed());
  EXPECT_THROW(Channel<int>::bounded(0), std::invalid_argument);
}

TEST(AsyncChannel, ReceiverGoingDropsQueuedItemsAtOnce) {
  auto item = std::make_shared<int>(7);
  auto [tx, rx] = Channel<std::shared_ptr<int>>::unbounded();
  ASSERT_EQ(tx.try_send(item), SendResult::accepted);
  EXPECT_EQ(item.use_count(), 2);
  rx = Receiver<std::shared_ptr<int>>();
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_EQ(tx.try_send(item), SendResult::closed);
  EXPECT_EQ(item.use_count(), 1);
}

class CountingWaker : public Waker {
 public:
  void notify() override { ++count; }
  std::atomic<int> count{0};
};

// Sending with drop-oldest, over a channel of capacity 2: each step sends one value and the
// table gives what the sender hears, what the receiver then holds and the drop count.
struct DropOldestCase {
  const char* name;
  std::vector<int> sends;                    // values sent in turn
  std::vector<DropOldestResult> heard;       // what each send answered
  std::vector<int> left;                     // what the receiver takes afterwards, in order
  uint64_t dropped;
};

TEST(AsyncChannel, SendDroppingOldestKeepsTheNewestAndNeverWaits) {
  using R = DropOldestResult;
  const DropOldestCase cases[] = {
      {"room for all", {1, 2}, {R::accepted, R::accepted}, {1, 2}, 0},
      {"one over: the first goes", {1, 2, 3}, {R::accepted, R::accepted, R::dropped_oldest}, {2, 3}, 1},
      {"many over: the last two stay",
       {1, 2, 3, 4, 5},
       {R::accepted, R::accepted, R::dropped_oldest, R::dropped_oldest, R::dropped_oldest},
       {4, 5},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = Channel<int>::bounded(2);
    auto waker = std::make_shared<CountingWaker>();
    rx.set_waker(waker);
    for (size_t i = 0; i < c.sends.size(); ++i) EXPECT_EQ(tx.send_dropping_oldest(c.sends[i]), c.heard[i]) << i;
    EXPECT_EQ(waker->count, static_cast<int>(c.sends.size())) << "every send is news for the receiver";
    EXPECT_EQ(rx.dropped_oldest(), c.dropped);
    std::vector<int> got;
    while (auto r = rx.try_recv()) got.push_back(*r);
    EXPECT_EQ(got, c.left);
  }
}

TEST(AsyncChannel, SendDroppingOldestFreesTheDroppedItemAndAnswersClosedWithoutAReceiver) {
  auto first = std::make_shared<int>(1);
  auto [tx, rx] = Channel<std::shared_ptr<int>>::bounded(1);
  ASSERT_EQ(tx.send_dropping_oldest(first), DropOldestResult::accepted);
  EXPECT_EQ(first.use_count(), 2);
  ASSERT_EQ(tx.send_dropping_oldest(std::make_shared<int>(2)), DropOldestResult::dropped_oldest);
  EXPECT_EQ(first.use_count(), 1) << "the dropped item is released, not kept";

  rx = Receiver<std::shared_ptr<int>>();
  EXPECT_EQ(tx.send_dropping_oldest(first), DropOldestResult::closed);
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(Sender<int>().send_dropping_oldest(1), DropOldestResult::closed);
  EXPECT_EQ(Receiver<int>().dropped_oldest(), 0u);
}

// senders_gone() against try_recv's closed: the receiver learns that every sender went while
// items are still queued, and try_recv still hands every one of them over.
TEST(AsyncChannel, SendersGoneIsSeenWhileItemsAreQueued) {
  struct Case {
    const char* name;
    int queued;
    int senders;  // copies of the sender made, all dropped but `kept`
    int kept;
  };
  const Case cases[] = {
      {"nothing queued, every sender gone", 0, 2, 0},
      {"items queued, every sender gone", 3, 2, 0},
      {"items queued, one sender left", 3, 2, 1},
      {"nothing queued, one sender left", 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = Channel<int>::unbounded();
    for (int i = 0; i < c.queued; ++i) ASSERT_EQ(tx.try_send(i), SendResult::accepted);
    std::vector<Sender<int>> senders(static_cast<size_t>(c.senders), tx);
    tx = Sender<int>();
    senders.resize(static_cast<size_t>(c.kept));
    const bool gone = c.kept == 0;
    EXPECT_EQ(rx.senders_gone(), gone);
    for (int i = 0; i < c.queued; ++i) {
      auto r = rx.try_recv();
      ASSERT_TRUE(r.has_item()) << "queued items outlive their senders";
      EXPECT_EQ(*r, i);
      EXPECT_EQ(rx.senders_gone(), gone);
    }
    EXPECT_EQ(rx.try_recv().status(), gone ? RecvStatus::closed : RecvStatus::empty);
  }
  EXPECT_TRUE(Receiver<int>().senders_gone());
}

TEST(AsyncChannel, TheWakerHearsEveryAcceptedSendAndTheLastSenderGoing) {
  auto [tx, rx] = Channel<int>::bounded(1);
  auto waker = std::make_shared<CountingWaker>();
  rx.set_waker(waker);
  EXPECT_EQ(waker->count, 0) << "nothing to take yet";

  EXPECT_EQ(tx.try_send(1), SendResult::accepted);
  EXPECT_EQ(waker->count, 1);
  EXPECT_EQ(tx.try_send(2), SendResult::full);
  EXPECT_EQ(waker->count, 1);

  Sender<int> copy = tx;
  copy = Sender<int>();
  EXPECT_EQ(waker->count, 1) << "another sender is still there";

  // A waker registered while something waits is told at once.
  auto late = std::make_shared<CountingWaker>();
  rx.set_waker(late);
  EXPECT_EQ(late->count, 1);

  tx = Sender<int>();
  EXPECT_EQ(late->count, 2) << "the last sender going is news for the receiver";
  EXPECT_EQ(waker->count, 1) << "the replaced waker hears nothing more";
}

// Senders that wait for room are served in the order they came, whether they block on an
// OS thread or await; a cancelled waiting send leaves the queue without its item and
// without disturbing the others.
TEST(AsyncChannel, WaitingSendersAreServedInOrderAndACancelledOneLeavesNoTrace) {
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_EQ(tx.try_send(0), SendResult::accepted);
  asio::io_context io;
  std::vector<Task> senders;
  std::vector<std::optional<SendResult>> results(4);
  for (int i = 1; i <= 4; ++i) {
    senders.push_back(spawn(io.get_executor(), "sender", send_and_note(&tx, i, &results[i - 1])));
    io.poll();  // each send starts waiting before the next one is made
  }
  EXPECT_EQ(tx.try_send(99), SendResult::full) << "no jumping the queue of waiting senders";

  senders[1].abort();
  io.poll();
  EXPECT_EQ(senders[1].end(), TaskEnd::aborted);

  std::vector<int> got;
  for (;;) {
    auto r = rx.try_recv();
    if (!r.has_item()) break;
    got.push_back(*r);
    io.poll();
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(results[0], SendResult::accepted);
  EXPECT_FALSE(results[1]);
  EXPECT_EQ(results[2], SendResult::accepted);
  EXPECT_EQ(results[3], SendResult::accepted);
}

TEST(AsyncChannel, RecvAwaitsItemsFromAnOsThreadAndAnswersNulloptWhenClosed) {
  auto ch = Channel<int>::bounded(4);
  Receiver<int>& rx = ch.rx;
  std::thread producer = spawn_named_thread("kl-test-prod", [tx = std::move(ch.tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(tx.blocking_send(i), SendResult::accepted);
  });
  std::vector<int> got = block_on([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await recv(rx)) out.push_back(*v);
    co_return out;
  }());
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
}

// A receive with no limit on an OS thread: it waits for an item sent later, takes what is
// queued before the closure, and answers closed once the last sender has gone.
TEST(AsyncChannel, ABlockingReceiveWaitsForTheNextItemAndThenTheClosure) {
  auto [tx, rx] = Channel<int>::unbounded();
  std::vector<int> got;
  bool closed = false;
  std::thread consumer = spawn_named_thread("kl-test-cons", [&] {
    for (;;) {
      auto r = recv_blocking(rx);
      if (r.is_closed()) {
        closed = true;
        return;
      }
      got.push_back(*r);
    }
  });
  // The consumer is parked (or about to park) with nothing queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(tx.try_send(1), SendResult::accepted);
  ASSERT_EQ(tx.try_send(2), SendResult::accepted);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(tx.try_send(3), SendResult::accepted);
  tx = Sender<int>();  // the last sender goes with an item still queued, perhaps
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace kv::async
