// The one piece that waits on calls another account can hold: a lane's bound and the
// process's, a call left behind past its deadline, the newest call replacing the waiting
// one, the deadline text, a call that returns at its very deadline, a posted call's `after`
// told before its lane is idle, a coroutine that waits without holding its thread, and the
// mark each call runs under.
#include "core/async/deadline_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/thread.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::async {
namespace {

struct ProcessClockReset {
  ~ProcessClockReset() { kv::set_process_clock(nullptr); }
};

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Why = DeadlineMiss::Why;

// A gate the calls under test wait at until the test opens it.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  std::atomic<int> entered{0};
  std::atomic<bool> let_go_once{false};
  std::function<int()> hold(int value) {
    return [this, value] {
      ++entered;
      open.wait();
      return value;
    };
  }
  void let_go() {
    if (!let_go_once.exchange(true)) opened.set_value();
  }
};

// A manual clock that counts how often it was read: a caller takes its deadline from its
// first reading, so a test moves it only once the caller has read it.
class CountedClock final : public Clock {
 public:
  WallTime wall_now() override { return clock_.wall_now(); }
  MonoTime mono_now() override {
    ++reads;
    return clock_.mono_now();
  }
  void sleep_for(std::chrono::nanoseconds d) override { clock_.sleep_for(d); }
  void advance(std::chrono::nanoseconds d) { clock_.advance(d); }
  std::atomic<int> reads{0};

 private:
  ManualClock clock_;
};

// A lane of a fresh name for each test: lanes share the process's threads, not their bounds.
DeadlineLane::Options lane(const std::string& name, size_t threads, bool newest_replaces = false) {
  return {name, threads, newest_replaces};
}

TEST(DeadlineCalls, TheDeadlineTextSaysWholeSecondsOrMilliseconds) {
  struct Case {
    std::chrono::milliseconds deadline;
    const char* text;
  } cases[] = {{5000ms, "5 s"}, {1000ms, "1 s"}, {250ms, "250 ms"}, {1500ms, "1500 ms"}, {120000ms, "120 s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(deadline_text(c.deadline), c.text);
    EXPECT_EQ(missed_deadline("read C:\\x", c.deadline).one_line(), std::string("could not read C:\\x within ") + c.text);
  }
}

// A held call is given up at its deadline on the caller's clock, goes on on its thread,
// keeps that thread counted (so a lane of one refuses the next call at once) and frees it
// when it returns; what it returns then reaches nobody.
TEST(DeadlineCalls, ALeftBehindCallKeepsItsThreadUntilItReturnsAndItsResultIsDropped) {
  CountedClock clock;
  DeadlineLane one(lane("dl-left", 1));
  Gate gate;
  std::atomic<bool> ended{false};
  auto waited = std::async(std::launch::async, [&] {
    return one.call<int>(
        [&] {
          const int v = gate.hold(7)();
          ended = true;
          return v;
        },
        5s, "wait for the gate", clock);
  });
  // A failed assertion must not leave the call, and so the test, waiting for the gate, nor
  // the call running on past what it uses.
  struct LetGoAtEnd {
    Gate& gate;
    DeadlineLane& lane;
    ~LetGoAtEnd() {
      gate.let_go();
      SystemClock real_time;
      (void)lane.wait_idle(10s, real_time);
    }
  } let_go_at_end{gate, one};
  // The caller has taken its deadline before the clock moves.
  ASSERT_TRUE(test::eventually([&] { return gate.entered == 1 && clock.reads > 0; }));
  clock.advance(4999ms);
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout) << "given up before its deadline";
  clock.advance(1ms);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  auto late = waited.get();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().why, Why::late);
  EXPECT_EQ(late.error().error.one_line(), "could not wait for the gate within 5 s");

  // Its thread still counts: the next call fails at once, with the deadline text.
  std::atomic<bool> ran{false};
  const auto before = clock.mono_now();
  auto refused = one.call<int>([&] { ran = true; return 1; }, 5s, "read C:\\next", clock);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().why, Why::full);
  EXPECT_EQ(refused.error().error.one_line(),
            "could not read C:\\next within 5 s: every thread for it is held by earlier calls that have not ended");
  EXPECT_EQ(clock.mono_now(), before);
  EXPECT_FALSE(one.wait_idle(0ms, clock));

  gate.let_go();
  ASSERT_TRUE(one.wait_idle(10s, process_clock()));
  EXPECT_TRUE(ended);
  auto after = one.call<int>([] { return 2; }, 5s, "go on", clock);
  ASSERT_TRUE(after.ok()) << after.error().error.one_line();
  EXPECT_EQ(*after, 2);
  EXPECT_FALSE(ran) << "a refused call ran";
}

// A lane's bound, then the process's: calls past either fail at once and run nothing; the
// bound frees as held calls return.
TEST(DeadlineCalls, NewCallsFailAtOncePastTheLanesBoundAndTheProcesss) {
  Gate gate;
  std::vector<std::unique_ptr<DeadlineLane>> lanes;
  std::atomic<int> ran_after{0};
  // Two of three threads of one lane held, the third too: the fourth call is refused.
  lanes.push_back(std::make_unique<DeadlineLane>(lane("dl-bound", 3)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lanes[0]->post(gate.hold(i), 50ms, "hold").ok());
  auto lane_full = lanes[0]->post([&] { ++ran_after; }, 50ms, "read C:\\lane");
  ASSERT_FALSE(lane_full.ok());
  EXPECT_EQ(lane_full.error().why, Why::full);
  // The other thirteen of the process's sixteen, held in lanes of their own.
  for (size_t i = 3; i < kMaxDeadlineThreads; ++i) {
    lanes.push_back(std::make_unique<DeadlineLane>(lane("dl-bound-" + std::to_string(i), 1)));
    ASSERT_TRUE(lanes.back()->post(gate.hold(0), 50ms, "hold").ok()) << i;
  }
  ASSERT_TRUE(test::eventually([&] { return gate.entered == static_cast<int>(kMaxDeadlineThreads); }));
  DeadlineLane roomy(lane("dl-roomy", 4));
  auto process_full = roomy.call<int>([&] { return ++ran_after; }, 5s, "read C:\\process");
  ASSERT_FALSE(process_full.ok());
  EXPECT_EQ(process_full.error().why, Why::full);
  EXPECT_EQ(process_full.error().error.one_line(),
            "could not read C:\\process within 5 s: every thread for it is held by earlier calls that have not ended");
  gate.let_go();
  for (auto& l : lanes) ASSERT_TRUE(l->wait_idle(10s));
  auto now_free = roomy.call<int>([] { return 3; }, 5s, "read C:\\process");
  ASSERT_TRUE(now_free.ok()) << now_free.error().error.one_line();
  EXPECT_EQ(ran_after, 0);
}

// Newest replaces the waiting one: behind a busy call one call waits; a newer one takes
// its place and the older never runs; the one that waited runs once the thread is free,
// unless its own deadline passed first.
TEST(DeadlineCalls, TheNewestCallReplacesTheWaitingOne) {
  DeadlineLane writer(lane("dl-newest", 1, true));
  Gate gate;
  std::mutex mu;
  std::vector<std::string> log;
  const auto note = [&](std::string what) {
    return [&, what](DeadlineOutcome o) {
      std::lock_guard lock(mu);
      log.push_back(what + (o == DeadlineOutcome::in_time ? " in time" : o == DeadlineOutcome::late ? " late" : " not run"));
    };
  };
  ASSERT_TRUE(writer.post([&] { (void)gate.hold(0)(); }, 60s, "write 1", note("1")).ok());
  ASSERT_TRUE(test::eventually([&] { return gate.entered == 1; }));
  ASSERT_TRUE(writer.post([] {}, 60s, "write 2", note("2")).ok());
  // A caller that waits may be replaced too: it learns so at once.
  auto waiting = std::async(std::launch::async, [&] { return writer.call<int>([] { return 3; }, 60s, "write 3"); });
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return log == std::vector<std::string>{"2 not run"};
  }));
  ASSERT_TRUE(writer.post([] {}, 60s, "write 4", note("4")).ok());
  auto replaced = waiting.get();
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().why, Why::replaced);
  EXPECT_EQ(replaced.error().error.one_line(), "could not write 3: a newer call took its place");
  gate.let_go();
  ASSERT_TRUE(writer.wait_idle(10s));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(log.size(), 3u);
    std::sort(log.begin() + 1, log.end());  // 4 may be told before 1 is
    EXPECT_EQ(log, (std::vector<std::string>{"2 not run", "1 in time", "4 in time"}));
  }

  // Behind a call held past its deadline the newest still waits, and is dropped when its
  // own deadline passes before the thread is free.
  ManualClock clock;
  set_process_clock(&clock);
  ProcessClockReset reset_clock;  // a failed assertion must not leave the process on a dead clock
  Gate held;
  ASSERT_TRUE(writer.post([&] { (void)held.hold(0)(); }, 1s, "write 5", note("5")).ok());
  ASSERT_TRUE(test::eventually([&] { return held.entered == 1; }));
  clock.advance(1001ms);
  ASSERT_TRUE(writer.post([] {}, 1s, "write 6", note("6")).ok());
  ASSERT_TRUE(writer.post([] {}, 1s, "write 7", note("7")).ok());
  clock.advance(1001ms);
  held.let_go();
  ASSERT_TRUE(writer.wait_idle(10s, process_clock()));
  std::lock_guard lock(mu);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"6 not run", "5 late", "7 not run"}));
}

// A posted call is in time when it returns at its very deadline, late one tick after.
TEST(DeadlineCalls, ACallThatReturnsAtItsDeadlineIsInTime) {
  ManualClock clock;
  set_process_clock(&clock);
  ProcessClockReset reset_clock;  // a failed assertion must not leave the process on a dead clock
  DeadlineLane l(lane("dl-edge", 1));
  struct Case {
    std::chrono::nanoseconds takes;
    DeadlineOutcome outcome;
  } cases[] = {{5s, DeadlineOutcome::in_time}, {5s + 1ns, DeadlineOutcome::late}, {0s, DeadlineOutcome::in_time}};
  for (const auto& c : cases) {
    std::promise<DeadlineOutcome> told;
    ASSERT_TRUE(l.post([&] { clock.advance(c.takes); }, 5s, "write", [&](DeadlineOutcome o) { told.set_value(o); }).ok());
    EXPECT_EQ(told.get_future().get(), c.outcome) << c.takes.count();
    ASSERT_TRUE(l.wait_idle(10s, clock));
  }
}

// A posted call keeps its lane busy until its `after` has been told, however it ended: an
// `after` held at a gate makes the lane not idle, even at a wait of no time at all, and the
// lane is idle once it returns, with what it did done. A call dropped before it ran is told
// the same way.
TEST(DeadlineCalls, APostedCallKeepsItsLaneBusyUntilItsAfterIsTold) {
  ManualClock clock;
  SystemClock real_time;
  set_process_clock(&clock);
  ProcessClockReset reset_clock;  // a failed assertion must not leave the process on a dead clock
  struct Case {
    const char* name;
    DeadlineOutcome outcome;
  } cases[] = {{"in time", DeadlineOutcome::in_time},
               {"late", DeadlineOutcome::late},
               {"dropped before it ran", DeadlineOutcome::not_run}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlineLane l(lane(std::string("dl-told-") + c.name, 1, true));
    // Shared with the calls, which may outlive a case that failed.
    struct Told {
      Gate gate;  // the `after` under test waits here
      std::atomic<int> outcome{-1};
      std::atomic<bool> returned{false};
    };
    auto told = std::make_shared<Told>();
    auto after = [told](DeadlineOutcome o) {
      told->outcome = static_cast<int>(o);
      (void)told->gate.hold(0)();
      told->returned = true;
    };
    auto first = std::make_shared<Gate>();  // holds the lane's thread, for the call dropped before it ran
    switch (c.outcome) {
      case DeadlineOutcome::in_time: ASSERT_TRUE(l.post([] {}, 5s, "write", after).ok()); break;
      case DeadlineOutcome::late:
        ASSERT_TRUE(l.post([&clock] { clock.advance(5s + 1ms); }, 5s, "write", after).ok());
        break;
      case DeadlineOutcome::not_run:
        // Waiting behind a held call, past its own deadline when the thread frees.
        ASSERT_TRUE(l.post([first] { (void)first->hold(0)(); }, 60s, "write 1").ok());
        ASSERT_TRUE(test::eventually([&] { return first->entered == 1; }));
        ASSERT_TRUE(l.post([] {}, 1s, "write 2", after).ok());
        clock.advance(1001ms);
        first->let_go();
        break;
    }
    ASSERT_TRUE(test::eventually([&] { return told->gate.entered == 1; }, 10s));
    EXPECT_EQ(told->outcome, static_cast<int>(c.outcome));
    EXPECT_FALSE(l.wait_idle(0ms, clock)) << "idle while its after was being told";
    told->gate.let_go();
    ASSERT_TRUE(l.wait_idle(10s, real_time));
    EXPECT_TRUE(told->returned) << "idle before its after returned";
    // The next case begins with this one's call over, told or not.
    ASSERT_TRUE(test::eventually([&] { return told->returned.load(); }, 10s));
    if (HasFailure()) return;
  }
}

// A coroutine waits for its call without holding its thread: a timer on the same thread
// keeps firing while the call is held, and the coroutine gives up at its deadline.
TEST(DeadlineCalls, ACoroutineWaitsWithoutHoldingItsThread) {
  DeadlineLane l(lane("dl-coro", 1));
  Gate gate;
  asio::io_context io;
  std::atomic<int> ticks{0};
  std::optional<Result<int, DeadlineMiss>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    got.emplace(co_await l.co_call<int>(gate.hold(5), 300ms, "wait for the gate"));
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!got) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
      ++ticks;
    }
  }, asio::detached);
  io.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().why, Why::late);
  EXPECT_EQ(got->error().error.one_line(), "could not wait for the gate within 300 ms");
  EXPECT_GE(ticks, 5) << "the thread was held";
  gate.let_go();
  ASSERT_TRUE(l.wait_idle(10s));

  // And one that ends in time gives its value; one that throws says so.
  io.restart();
  got.reset();
  std::optional<Result<int, DeadlineMiss>> threw;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    got.emplace(co_await l.co_call<int>([] { return 4; }, 5s, "answer"));
    threw.emplace(co_await l.co_call<int>([]() -> int { throw std::runtime_error("no"); }, 5s, "throw"));
  }, asio::detached);
  io.run();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(**got, 4);
  ASSERT_TRUE(threw && !threw->ok());
  EXPECT_EQ(threw->error().why, Why::threw);
}

// Every call a lane runs, waited for, awaited or posted, runs marked as bounded (what it does
// may be held), and only that call: not its caller, nor what its `after` is told on its thread.
TEST(DeadlineCalls, EachCallRunsMarkedAsBoundedAndNothingElseIs) {
  DeadlineLane l({"marked", 1, false});
  EXPECT_FALSE(in_bounded_call());
  auto blocking = l.call<bool>([] { return in_bounded_call(); }, 5s, "look");
  ASSERT_TRUE(blocking.ok());
  EXPECT_TRUE(*blocking) << "a blocking call";

  asio::io_context io;
  std::optional<Result<bool, DeadlineMiss>> awaited;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    awaited.emplace(co_await l.co_call<bool>([] { return in_bounded_call(); }, 5s, "look"));
  }, asio::detached);
  io.run();
  ASSERT_TRUE(awaited && awaited->ok());
  EXPECT_TRUE(**awaited) << "an awaited call";

  std::promise<std::pair<bool, bool>> posted;
  std::atomic<bool> in_work{false};
  ASSERT_TRUE(l.post([&] { in_work = in_bounded_call(); }, 5s, "look",
                     [&](DeadlineOutcome) { posted.set_value({in_work.load(), in_bounded_call()}); }).ok());
  const auto [work_marked, after_marked] = posted.get_future().get();
  EXPECT_TRUE(work_marked) << "a posted call";
  EXPECT_FALSE(after_marked) << "what the posted call's caller is told";
  ASSERT_TRUE(l.wait_idle(10s));
  EXPECT_FALSE(in_bounded_call());
}

// Calls of a sequence: once one is left behind, no later one runs; the one left behind may
// end after its sequence is gone.
TEST(DeadlineCalls, ASequenceRunsNothingAfterACallLeftBehind) {
  Gate gate;
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    DeadlineSequence sequence;
    auto first = sequence.call<int>([] { return Result<int>(7); }, 5s, "answer");
    ASSERT_TRUE(first.ok()) << first.error().one_line();
    EXPECT_EQ(*first, 7);
    auto refused = sequence.call<int>([]() -> Result<int> { return Error("refused"); }, 5s, "be refused");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().one_line(), "refused");
    EXPECT_FALSE(sequence.gave_up());

    auto held = sequence.call<std::string>(
        [&gate, ran]() -> Result<std::string> {
          (void)gate.hold(0)();
          ++*ran;
          return std::string(1 << 16, 'x');
        },
        200ms, "wait for the test");
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().one_line(), "could not wait for the test within 200 ms");
    EXPECT_TRUE(sequence.gave_up());
    auto after = sequence.call<int>(
        [ran]() -> Result<int> {
          *ran += 10;
          return 1;
        },
        5s, "go on");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().one_line(),
              "could not wait for the test earlier, so nothing more was tried: could not go on");
  }
  gate.let_go();
  EXPECT_TRUE(test::eventually([&] { return ran->load() != 0; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ran->load(), 1) << "a call after the one given up ran";
}

}  // namespace
}  // namespace kv::async
