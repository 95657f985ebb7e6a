// Recovery renewal rounds against tests/peers/recovery_standin (Go: net/http over TLS and a
// flynn/noise IK responder) on loopback, with a test CA trusted in this process only.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/task.hpp"
#include "core/crypto/noise.hpp"
#include "core/encoding/base64.hpp"
#include "proto/msgpack.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/transport/relay_registration.hpp"
#include "host-runtime/recovery.hpp"
#include "platform/sim/winsim_crash.hpp"
#include "tests/host-core/transport/relay_fixture.hpp"
#include "tests/support/peer_support.hpp"

namespace kv::runtime {
namespace {

using namespace std::chrono_literals;
using kv::test::eventually;
using kv::test::read_lines;

std::string build_recovery_standin() {
  std::string error;
  const std::string bin = kv::test::build_go_peer("recovery_standin", "recovery-standin", &error);
  EXPECT_FALSE(bin.empty()) << error;
  return bin;
}

class Recovery : public kv::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    storage::clear_state_dir_override_for_tests();
    sink_ = std::make_shared<log::MemorySink>();
    log::uninstall_for_tests();
    log::install(sink_);
    tls_ = root_ / "tls";
    kv::test::make_test_certificates(tls_, {"recovery.klv.invalid"});
    kv::test::write_host_file(winsim::host_path(net::kHostsFilePath), "127.0.0.1 recovery.klv.invalid\n");
    set_env("SSL_CERT_FILE", (tls_ / "ca.pem").c_str());
    set_env("SSL_CERT_DIR", (tls_ / "empty-cert-dir").c_str());
    auto kp = crypto::x25519_generate();
    ASSERT_TRUE(kp.ok());
    settings_.identity.device_id = "dev-1";
    settings_.identity.host_name = "HOST";
    settings_.identity.private_key = kp->private_key;
    settings_.identity.public_key = kp->public_key;
  }
  void TearDown() override {
    standin_.stop();
    log::uninstall_for_tests();
    storage::clear_state_dir_override_for_tests();
    MachineTest::TearDown();
  }

  // Starts the stand-in; pins its endpoint and an epoch of "+41".
  void start(const std::string& mode) {
    const std::string bin = build_recovery_standin();
    log_ = root_ / ("recovery-" + mode + ".jsonl");
    standin_ = kv::test::ChildProcess("exec '" + bin + "' -cert " + (tls_ / "server.pem").string() + " -key " +
                                  (tls_ / "server.key").string() + " -log " + log_.string() + " -mode " + mode);
    const auto port = standin_.read_line();
    const auto key = standin_.read_line();
    ASSERT_TRUE(port && key) << standin_.stderr_text();
    relay_url_ = "wss://recovery.klv.invalid:" + *port + "/ws";
    settings_.endpoint = {relay_url_, *key};
    ASSERT_TRUE(storage::write_state_key(storage::keys::kRecoveryEndpoint,
                                         R"({"relay_url":")" + relay_url_ + R"(","public_key":")" + *key + "\"}")
                    .ok());
    ASSERT_TRUE(storage::write_state_key(storage::keys::kRecoveryAuthorityEpoch, "+41").ok());
  }

  Status round() { return async::block_on(run_recovery_renewal(settings_)); }

  std::vector<std::string> events(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& l : read_lines(log_))
      if (l.find("\"event\":\"" + method + "\"") != std::string::npos) out.push_back(l);
    return out;
  }
  std::string epoch() const { return storage::read_state_key(storage::keys::kRecoveryAuthorityEpoch).value_or("?"); }

  std::shared_ptr<log::MemorySink> sink_;
  std::filesystem::path tls_;
  std::filesystem::path log_;
  kv::test::ChildProcess standin_;
  std::string relay_url_;
  RecoveryRenewalSettings settings_;
};

TEST_F(Recovery, RoundEnrolsTheRosterAndStoresTheToken) {
  start("ok");
  storage::PairedClient a;
  a.user_id = "a";
  a.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  storage::PairedClient b = a;
  b.user_id = "b";
  b.blocked = true;
  storage::PairedClient c = a;
  c.user_id = "c";
  c.status = "unpaired";
  ASSERT_TRUE(storage::save_paired_clients({a, b, c}).ok());

  const Status r = round();
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  const auto gets = events("GET");
  const auto posts = events("POST");
  ASSERT_EQ(gets.size(), 1u);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(gets[0].find("\"query\":\"host_id=dev-1\""), std::string::npos) << gets[0];
  EXPECT_EQ(gets[0].find("User-Agent"), std::string::npos) << "no header of the program's own";
  EXPECT_NE(posts[0].find("\"Content-Type\":\"application/octet-stream\""), std::string::npos) << posts[0];
  const std::string grants =
      R"([{\"client_id\":\"a\",\"public_key\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"active\":true},)"
      R"({\"client_id\":\"b\",\"public_key\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"active\":false},)"
      R"({\"client_id\":\"c\",\"public_key\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"active\":false}])";
  EXPECT_NE(posts[0].find(R"(\"version\":1,\"host_id\":\"dev-1\",\"epoch\":42,\"observed_at\":)"), std::string::npos)
      << posts[0];
  EXPECT_NE(posts[0].find(R"(\"challenge\":\"challenge-1\",\"retired\":false,\"grants\":)" + grants),
            std::string::npos)
      << posts[0];
  EXPECT_NE(posts[0].find("\"initiator_static\":\"" + base64_encode(settings_.identity.public_key) + "\""),
            std::string::npos);
  EXPECT_EQ(epoch(), "42");
  EXPECT_EQ(*storage::read_state_key(storage::keys::kRecoveryAgentToken), "token-42");

  // The next registration on that relay presents the new token and the client ids.
  transport::RelayRegistrationSettings reg{"dev-1", "HOST", "Windows", "1.0"};
  const transport::Bytes frame = transport::build_relay_registration(reg, relay_url_, true);
  const auto value = proto::msgpack::read_msgpack_value(std::span(frame).subspan(8));
  ASSERT_TRUE(value.ok());
  ASSERT_EQ(value->as_array()->size(), 6u);
  EXPECT_EQ((*value->as_array())[4].as_str()->bytes, "token-42");
  EXPECT_EQ((*value->as_array())[5].as_array()->size(), 3u);
}

TEST_F(Recovery, FailedRoundsTable) {
  struct Case {
    const char* mode;
    const char* error;     // part of the error text
    const char* epoch;     // the epoch on disk afterwards
    std::size_t posts;
  } cases[] = {
      {"503", "status 503", "+41", 0},           // the epoch is taken only after the challenge
      {"redirect", "status 302", "+41", 0},      // never followed
      {"empty-token", "invalid receipt", "42", 1},
      {"wrong-epoch", "invalid receipt", "42", 1},
      {"big", "response too large", "42", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    start(c.mode);
    const Status r = round();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().one_line().find(c.error), std::string::npos) << r.error().one_line();
    EXPECT_EQ(epoch(), c.epoch);
    EXPECT_EQ(events("GET").size(), 1u);
    EXPECT_EQ(events("POST").size(), c.posts);
    EXPECT_FALSE(storage::read_state_key(storage::keys::kRecoveryAgentToken).ok()) << "the token is untouched";
    standin_.stop();
  }
}

TEST_F(Recovery, StalledServiceTimesOutAfterFiveSeconds) {
  start("stall");
  ManualClock clock;
  boost::asio::io_context io;
  std::optional<Status> result;
  boost::asio::co_spawn(
      io,
      [](RecoveryRenewalSettings s, Clock* clock, std::optional<Status>* out) -> boost::asio::awaitable<void> {
        *out = co_await run_recovery_renewal(s, *clock);
      }(settings_, &clock, &result),
      boost::asio::detached);
  std::thread runner([&] { io.run_for(20s); });
  ASSERT_TRUE(eventually([&] { return events("GET").size() == 1; }));
  clock.advance(4999ms);
  std::this_thread::sleep_for(100ms);
  clock.advance(1ms);
  runner.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_NE(result->error().one_line().find("timed out after 5000 ms"), std::string::npos)
      << result->error().one_line();
  EXPECT_EQ(epoch(), "+41");
}

// The task: a round 10 s after the start; success asks the relay to register again,
// failure logs the warning and goes on. The test thread runs the io_context itself, so
// whenever it looks, the task has either finished its round and armed its next 10 s wait
// or not yet reached it; no advance of the clock can land before a wait is armed.
TEST_F(Recovery, RenewalTaskRoundsEveryTenSeconds) {
  start("ok");
  ManualClock clock;
  auto ch = async::Channel<transport::RelayCommand>::unbounded();
  transport::RelayHandle relay(std::make_shared<transport::RelayShared>(clock), ch.tx);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  // Runs the io_context until the condition holds (a bounded wait on real time).
  const auto run_until = [&](const std::function<bool()>& cond) {
    return eventually([&] {
      io.poll();
      return cond();
    });
  };
  const auto warned = [&] {
    size_t n = 0;
    for (const auto& l : sink_->lines())
      if (l.find("WARN kelvara_host_runtime::recovery: recovery authority renewal failed; new sessions fail closed "
                 "on lease expiry") != std::string::npos)
        ++n;
    return n;
  };
  async::Task task = spawn_recovery_renewal(io.get_executor(), settings_, relay, clock);
  io.poll();  // the task starts and arms its first wait

  clock.advance(9s);
  // 9 s is not yet 10 s: give the wait time to look at the clock, and nothing happens.
  const auto until = std::chrono::steady_clock::now() + 100ms;
  while (std::chrono::steady_clock::now() < until) {
    io.poll();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(events("GET").empty());
  clock.advance(1s);
  ASSERT_TRUE(run_until([&] { return ch.rx.size() == 1; }));
  auto cmd = ch.rx.try_recv();
  EXPECT_TRUE(std::holds_alternative<transport::RelayReregister>(*cmd));
  EXPECT_EQ(*storage::read_state_key(storage::keys::kRecoveryAgentToken), "token-42");

  // The next round fails (the epoch key holds no number): WARN, and the task goes on.
  ASSERT_TRUE(storage::write_state_key(storage::keys::kRecoveryAuthorityEpoch, "x").ok());
  clock.advance(10s);
  ASSERT_TRUE(run_until([&] { return warned() == 1; }));
  EXPECT_EQ(events("GET").size(), 2u);
  EXPECT_EQ(ch.rx.size(), 0u);
  clock.advance(10s);
  ASSERT_TRUE(run_until([&] { return events("GET").size() == 3 && warned() == 2; }));
  task.abort();
  work.reset();
  io.run_for(20s);
}

}  // namespace
}  // namespace kv::runtime
