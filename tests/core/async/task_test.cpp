// Tasks that are aborted and joined, and the blocking pool.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/async/blocking_pool.hpp"
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"

namespace kv::async {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Each test starts with an empty MemorySink of its own, so a check on the number of log lines
// counts that test's output alone.
class AsyncTask : public ::testing::Test {
 protected:
  void SetUp() override {
    log::uninstall_for_tests();
    sink_ = std::make_shared<log::MemorySink>();
    ASSERT_TRUE(log::install(sink_));
  }
  void TearDown() override { log::uninstall_for_tests(); }
  std::shared_ptr<log::MemorySink> sink_;
};

// The loop has no exit of its own. With use_awaitable a failed accept is thrown, and that
// exception is what ends the coroutine. The shared_ptr parameter lives in the coroutine frame, so
// the acceptor stays alive while an accept is pending.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, int* accepted) {
  for (;;) {
    tcp::socket s = co_await acceptor->async_accept(asio::use_awaitable);
    ++*accepted;
  }
}

// The LAN accept loop's way out: abort closes the acceptor through the task's hook, the
// pending accept fails and the loop ends; join answers aborted.
TEST_F(AsyncTask, AbortClosesTheAcceptorAndJoinAnswersAborted) {
  asio::io_context io;
  auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int accepted = 0;
  int hook_runs = 0;
  // The acceptor now has three owners: the test, the coroutine frame and the hook. The use_count
  // of 1 at the end therefore shows that both the frame and the hook were destroyed.
  Task task = spawn(io.get_executor(), "lan-accept", accept_loop(acceptor, &accepted), [acceptor, &hook_runs] {
    ++hook_runs;
    acceptor->close();
  });

  tcp::socket client(io);
  // This blocking connect can share the thread with the loop because the acceptor is already
  // listening: the kernel completes the handshake before any accept has run.
  client.connect(acceptor->local_endpoint());
  while (accepted == 0) io.run_one();
  EXPECT_FALSE(task.finished());

  std::optional<TaskEnd> joined;
  // The task and the result pointer are passed as parameters, which are stored in the coroutine
  // frame. Captures would live in the temporary closure, which is gone by the time the io_context
  // resumes the coroutine.
  spawn(io.get_executor(), "joiner", [](Task t, std::optional<TaskEnd>* out) -> asio::awaitable<void> {
    *out = co_await t.join();
  }(task, &joined));
  task.abort();
  task.abort();
  io.run();
  EXPECT_EQ(joined, TaskEnd::aborted);
  EXPECT_EQ(task.end(), TaskEnd::aborted);
  EXPECT_EQ(hook_runs, 1);
  EXPECT_FALSE(acceptor->is_open());
  EXPECT_EQ(acceptor.use_count(), 1) << "the hook is released once the task has ended";
}

asio::awaitable<void> wait_for(Notify n) { co_await n.wait(); }

TEST_F(AsyncTask, AbortFromAnotherThreadCancelsAWaitOfTheToolkit) {
  asio::io_context io;
  Notify never;
  Task task = spawn(io.get_executor(), "waiter", wait_for(never));
  // Runs what is ready without blocking, so that the waiter is suspended in its wait before the
  // other thread aborts it.
  io.poll();
  std::thread other = spawn_named_thread("kl-test-abort", [task] { task.abort(); });
  io.run();  // ends once the task has ended: nothing else keeps the io_context busy
  other.join();
  EXPECT_EQ(task.end(), TaskEnd::aborted);
}

asio::awaitable<void> finish_now() { co_return; }
// The unreachable co_return is what makes this a coroutine. Without it the function would throw
// while the arguments of spawn or block_on are being evaluated, and no task would ever see the
// exception.
asio::awaitable<void> throw_now() {
  throw std::runtime_error("broken invariant");
  co_return;
}

TEST_F(AsyncTask, EndsAreCompletedOrFailedAndAFailureIsLogged) {
  asio::io_context io;
  int hook_runs = 0;
  Task done = spawn(io.get_executor(), "done", finish_now(), [&] { ++hook_runs; });
  Task failed = spawn(io.get_executor(), "relay", throw_now());
  io.run();
  EXPECT_EQ(done.end(), TaskEnd::completed);
  EXPECT_EQ(failed.end(), TaskEnd::failed);
  done.abort();
  // An io_context that has run out of work is stopped, and another run would return at once. The
  // restart lets anything the late abort might have queued really run before hook_runs is checked.
  io.restart();
  io.run();
  EXPECT_EQ(hook_runs, 0) << "abort after the end does nothing";
  EXPECT_EQ(done.end(), TaskEnd::completed);

  const auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR core::async: task ended by an exception task=\"relay\" error=\"broken invariant\""),
            std::string::npos)
      << lines[0];
}

TEST_F(AsyncTask, BlockOnAnswersTheValueAndRethrows) {
  EXPECT_EQ(block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  EXPECT_THROW(block_on(throw_now()), std::runtime_error);
  // A task left waiting when the operation ends is destroyed with the io_context.
  Notify never;
  // The operation returns right after spawning a task that nobody notifies. If block_on waited for
  // that task as well, the test would hang here.
  block_on([](Notify n) -> asio::awaitable<void> {
    spawn(co_await asio::this_coro::executor, "left", wait_for(n));
    co_return;
  }(never));
}

asio::awaitable<void> count_up(int* counter, int n) {
  for (int i = 0; i < n; ++i) {
    ++*counter;
    co_await yield_now();
  }
}

TEST_F(AsyncTask, YieldLetsTheOtherTasksOfTheThreadMove) {
  asio::io_context io;
  int a = 0;
  int b = 0;
  spawn(io.get_executor(), "a", count_up(&a, 100));
  spawn(io.get_executor(), "b", count_up(&b, 100));
  // If a yield resumed its own coroutine at once, a would reach 100 while b was still 0, and the
  // first turn would fail. Fifty turns stop before the counters are done; the run below finishes
  // them.
  for (int turn = 1; turn <= 50; ++turn) {
    io.run_one();
    io.run_one();
    ASSERT_LE(std::abs(a - b), 1) << "turn " << turn;
  }
  io.run();
  EXPECT_EQ(a, 100);
  EXPECT_EQ(b, 100);
}

std::string thread_name() {
  // Linux limits a thread name to 16 bytes with its terminator, so the pool's eleven-character
  // name comes back whole.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(AsyncBlockingPool, ResultsAndATaskThatThrew) {
  BlockingPool pool("kl-blocking", 2);
  auto value = pool.spawn([] { return thread_name(); });
  auto nothing = pool.spawn([] {});
  auto thrown = pool.spawn([]() -> int { throw std::runtime_error("no adapter"); });
  // An int has no what() to quote, so the error is the bare "task failed" without a detail after
  // it.
  auto odd = pool.spawn([]() -> int { throw 5; });

  Result<std::string> name = value.wait();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "kl-blocking");
  EXPECT_TRUE(nothing.wait().ok());
  Result<int> failed = thrown.wait();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().one_line(), "task failed: no adapter");
  Result<int> failed_odd = odd.wait();
  ASSERT_FALSE(failed_odd.ok());
  EXPECT_EQ(failed_odd.error().one_line(), "task failed");
}

TEST(AsyncBlockingPool, AwaitedFromACoroutineWithoutBlockingItsThread) {
  BlockingPool pool("kl-blocking");
  std::atomic<bool> loop_ran{false};
  const int answer = block_on([&]() -> asio::awaitable<int> {
    // The job holds its worker until a second task has run on the loop's thread. If awaiting the
    // result blocked that thread, the flag would stay false and the test would hang instead of
    // answering 7.
    auto job = pool.spawn([&] {
      // Waits until the loop thread has shown that it still runs while the job is out.
      while (!loop_ran) std::this_thread::yield();
      return 7;
    });
    spawn(co_await asio::this_coro::executor, "other", [](std::atomic<bool>* ran) -> asio::awaitable<void> {
      *ran = true;
      co_return;
    }(&loop_ran));
    Result<int> r = co_await job.result();
    co_return r.ok() ? *r : -1;
  }());
  EXPECT_EQ(answer, 7);
}

TEST(AsyncBlockingPool, DestroyingThePoolRunsTheQueuedJobs) {
  std::atomic<int> runs{0};
  {
    // One worker for twenty jobs makes it likely that many are still queued when the scope closes.
    // The results are dropped at once, which must not cancel a job, and the counter outlives the
    // pool that writes to it.
    BlockingPool pool("kl-blocking", 1);
    for (int i = 0; i < 20; ++i) pool.spawn([&] { ++runs; });
  }
  EXPECT_EQ(runs, 20);
}

}  // namespace
}  // namespace kv::async
