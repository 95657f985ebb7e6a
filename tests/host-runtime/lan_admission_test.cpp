// Direct authentications end to end: viewers (python3-websockets) in a network namespace of
// the test's own reach the direct-connection server, whose frames go through the run loop's
// transport handler on a thread of its own with a worker pool for the roster, as the host
// runs them. What others send never shuts a paired viewer out.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <sstream>
#include <thread>

#include "core/async/blocking_pool.hpp"
#include "host-core/runtime_flags.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "host-runtime/inbound_frames.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-core/transport/lan_harness.hpp"
#include "tests/host-runtime/loop_fixture.hpp"
#include "tests/support/netns.hpp"

namespace kv::runtime::test {
namespace {

using namespace std::chrono_literals;

// The host at 192.0.2.1; strangers at 192.0.2.2, viewers at 192.0.2.3 and 192.0.2.11-20.
class LanServer : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    set_accepting(true);
    auto net = kv::test::NetnsPair::create(
        {.local = {"192.0.2.1/24"},
         .peer = {"192.0.2.2/24", "192.0.2.3/24", "192.0.2.11/24", "192.0.2.12/24", "192.0.2.13/24",
                  "192.0.2.14/24", "192.0.2.15/24", "192.0.2.16/24", "192.0.2.17/24", "192.0.2.18/24",
                  "192.0.2.19/24", "192.0.2.20/24"}});
    ASSERT_TRUE(net.ok()) << net.error().one_line();
    net_ = std::move(*net);
    // Started inside the host's namespace; its deadlines run on the test's clock.
    harness_.emplace(kv::test::LanHarness::Options{.clock = &clock_});
    context_.lan = &harness_->registry();
    context_.lan_enqueue = [r = &harness_->registry()](uint64_t conn, std::vector<uint8_t> frame) {
      return transport::lan_enqueue_frame(*r, conn, std::move(frame));
    };
    loop_.lan_auth_checks.pool = &pool_;
    loop_thread_ = std::thread([this] { io_.run(); });
    // Each transport event handled to its end on the loop's thread, one after another.
    pump_ = std::thread([this] {
      while (!stopping_) {
        auto ev = harness_->next_event(50ms);
        if (!ev) continue;
        auto done = boost::asio::co_spawn(io_, handle_transport_event(loop_, std::move(*ev)), boost::asio::use_future);
        while (done.wait_for(50ms) != std::future_status::ready && !stopping_) {
        }
      }
    });
  }
  void TearDown() override {
    stopping_ = true;
    if (pump_.joinable()) pump_.join();
    work_.reset();
    io_.stop();
    if (loop_thread_.joinable()) loop_thread_.join();
    loop_.lan_auth_checks.tasks.clear();
    loop_.lan_auth_checks.pool = nullptr;
    context_.lan = nullptr;
    context_.lan_enqueue = nullptr;
    harness_.reset();
    net_.reset();
    (void)winsim::clear_fault_rules();
    set_accepting(true);
    LoopTest::TearDown();
  }

  std::string url() const { return "ws://192.0.2.1:" + std::to_string(harness_->port()) + "/ws"; }

  // Runs the viewer scenario in the peer namespace: "auth URL SRC CLIENT N ORDER close".
  // How many connections got an accepting answer, and how many got any answer.
  struct Answers {
    int accepted = -1;
    int replied = -1;
  };
  Answers authenticate(const std::string& src, const std::string& client, int n, const std::string& order) {
    auto peer = net_->start_in_peer(kv::test::lan_viewer_command("auth " + url() + " " + src + " " + client + " " +
                                                                 std::to_string(n) + " " + order + " close"));
    const auto line = peer.read_line(60s);
    Answers out;
    std::string word, of;
    int total = 0;
    if (!line) {
      ADD_FAILURE() << "no answer from the viewer: " << peer.stderr_text();
      return out;
    }
    std::istringstream in(*line);
    in >> word >> out.accepted >> word >> out.replied >> of >> total;
    EXPECT_EQ(total, n) << *line;
    return out;
  }

  // Runs `fn` on the loop's thread and waits for it.
  template <class F>
  void on_loop(F fn) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::unique_ptr<kv::test::NetnsPair> net_;
  std::optional<kv::test::LanHarness> harness_;
  async::BlockingPool pool_{"t-lan-auth", 2};
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread loop_thread_;
  std::thread pump_;
  std::atomic<bool> stopping_{false};
};

// A stranger at one address floods authentications with client ids nobody paired, ten new
// connections a second, each answered or ended before the next; between its bursts a paired
// viewer at another address connects, ten times. Then, with no stranger, ten paired viewers
// at ten addresses connect together while each read of the roster's file takes 1.5 s.
// Every paired viewer is let in, both times; the stranger's address still gets at most its
// budget of answers a second.
TEST_F(LanServer, StrangersCannotLockOutAPairedViewer) {
  Viewer v;
  pair("viewer-1", v.key_b64());

  int sessions = 0;
  for (int second = 0; second < 10; ++second) {
    const Answers stranger = authenticate("192.0.2.2", "stranger-", 10, "one-by-one");
    EXPECT_EQ(stranger.accepted, 0);
    EXPECT_GE(stranger.replied, 1) << "second " << second;
    EXPECT_LE(stranger.replied, static_cast<int>(kLanAuthRefusalsPerSecond)) << "second " << second;
    const Answers viewer = authenticate("192.0.2.3", "viewer-1", 1, "together");
    sessions += viewer.accepted;
    clock_.advance(1s);
  }
  EXPECT_EQ(sessions, 10) << "stranger flood: paired viewer's sessions";

  // Ten more viewers paired: the roster's file changes, and every read of it is slow. The
  // disk is slow in real time, so that the viewers' attempts all come while it reads.
  Viewer w;
  std::string sources;
  for (int i = 1; i <= 10; ++i) {
    pair("paired-" + std::to_string(i), w.key_b64());
    sources += (i > 1 ? "," : "") + ("192.0.2." + std::to_string(10 + i));
  }
  winsim::FaultRule slow;
  slow.call = "ReadFile";
  slow.object = "paired-clients";
  slow.effect = "delay:1500";
  ASSERT_TRUE(winsim::add_fault_rule(slow).ok());
  set_process_clock(nullptr);
  const Answers together = authenticate(sources, "paired-", 10, "together");
  set_process_clock(&clock_);
  EXPECT_EQ(together.accepted, 10) << "slow roster: paired viewers' sessions";
  EXPECT_EQ(together.replied, 10);
  on_loop([&] {
    // The roster held in memory knows them now: no further read for them.
    ASSERT_TRUE(loop_.lan_auth_checks.roster.has_value());
    EXPECT_TRUE(loop_.lan_auth_checks.roster->active.contains("paired-10"));
    EXPECT_TRUE(loop_.lan_auth_checks.roster->active.contains("viewer-1"));
  });
}

}  // namespace
}  // namespace kv::runtime::test
