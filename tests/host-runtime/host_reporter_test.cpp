// The host reporter against the relay stand-in over TLS on loopback: the relay task runs on
// its own io_context thread, the reporter on the same thread, the host facts come from a
// scripted source on the blocking pool, and the stand-in's messages are decoded by
// python3-msgpack.
#include "host-runtime/host_reporter.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/async/task.hpp"
#include "host-runtime/host_status.hpp"
#include "proto/control.hpp"
#include "host-runtime/host_version.hpp"
#include "platform/base/thread.hpp"
#include "tests/host-core/transport/relay_fixture.hpp"

namespace kv::runtime {
namespace {

using namespace std::chrono_literals;
using kv::test::eventually;

// Host facts as a script: a readiness with two checks, an inventory that echoes what it was
// handed, an optional failure and an optional gate that holds the inventory collection.
class ScriptedFacts final : public inventory::HostFactsSource {
 public:
  inventory::WakeReadiness readiness;
  bool fail_readiness = false;
  std::string model = "Contoso Box 7";

  ScriptedFacts() {
    readiness.mac = "aa:bb:cc:dd:ee:01";
    readiness.broadcast = "192.168.1.255";
    readiness.lan_identity = "subnet:192.168.1.0/24";
    readiness.wake_capable = true;
    readiness.checklist = {{"nic_wake_armed", 1, inventory::CheckState::Ok, "armed", ""},
                           {"fast_startup", 2, inventory::CheckState::Fix, "Fast Startup is on", "disable_fast_startup"}};
  }

  inventory::WakeReadiness collect_wake_readiness() override {
    std::lock_guard lock(mu_);
    threads.push_back(current_thread_name());
    if (fail_readiness) throw std::runtime_error("powercfg vanished");
    return readiness;
  }
  proto::HostInventory collect_host_inventory(std::string_view app_version, std::string_view sha,
                                              uint32_t checks) override {
    std::unique_lock lock(mu_);
    threads.push_back(current_thread_name());
    inventory_started = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold; });
    return {"Windows", "Windows 11 Pro 23H2 22631", model, "Contoso CPU", std::string(app_version),
            sha == "unknown" ? std::string() : std::string(sha), "windows-service", "C:\\Kelvara\\host.exe",
            "", "", checks};
  }
  std::optional<std::string> format_primary_adapter_mac() override { return readiness.mac; }
  std::optional<boost::asio::ip::address_v4> compute_primary_lan_broadcast() override { return std::nullopt; }
  void mirror_update_state_for_service_host(std::string_view, std::string_view) override {}
  void mirror_desktop_update_state(uint32_t) override {}

  void set_hold(bool on) {
    std::lock_guard lock(mu_);
    hold = on;
    cv_.notify_all();
  }
  bool wait_inventory_started() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return inventory_started; });
  }
  std::vector<std::string> thread_names() {
    std::lock_guard lock(mu_);
    return threads;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> threads;
  bool hold = false;
  bool inventory_started = false;
};

class HostReporter : public kv::test::RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    reset_host_version_for_tests();
    forget_host_reports_for_tests();
    lock_host_status()->wake_readiness.reset();
    start_standin("serve");
    spawn(url());
    ASSERT_TRUE(eventually([&] { return registrations().size() == 1; }));
  }
  void TearDown() override {
    facts_->set_hold(false);
    RelayFixture::TearDown();
    // What the reports put in the status record and the registered version are not the next
    // test's.
    *lock_host_status() = HostStatusSnapshot{};
    reset_host_version_for_tests();
    log::set_lowest_level_for_tests(log::Level::Info);
  }

  // One reporter run on the relay's io thread; waits until it has ended.
  void report(bool only_if_changed) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(*io_, [&, done] {
      (void)async::spawn(io_->get_executor(), "reporter-test",
                         [](transport::RelayHandle relay, HostReporterDeps deps, bool only,
                            std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
                           co_await run_host_reporter(std::move(relay), std::move(deps), only);
                           done->store(true);
                         }(handle_, deps(), only_if_changed, done));
    });
    ASSERT_TRUE(eventually([&] { return done->load(); }));
  }
  HostReporterDeps deps() { return {facts_, pool_}; }

  // Sends a keep-alive behind whatever the reporter queued and waits until the stand-in has
  // it, so that every frame queued before it has arrived too.
  void flush_relay() {
    const size_t before = received_hex().size();
    on_io([&] { return transport::relay_send_frame(handle_, proto::encode_control_message(7, proto::msgpack::Value::array({}))); });
    ASSERT_TRUE(eventually([&] {
      auto hex = received_hex();
      return hex.size() > before && hex.back().rfind("07", 0) == 0;
    }));
  }

  // The messages with this opcode, each decoded by python3-msgpack as "<count> <json>".
  std::vector<std::string> decoded(uint8_t op) {
    char prefix[3];
    std::snprintf(prefix, sizeof prefix, "%02x", op);
    std::vector<std::string> out;
    for (const auto& hex : received_hex()) {
      if (hex.rfind(prefix, 0) != 0) continue;
      const auto r = kv::test::run_command(
          "/usr/bin/python3 -c 'import json,msgpack,sys; v = msgpack.unpackb(bytes.fromhex(sys.argv[1])[8:]); "
          "print(len(v), json.dumps(v))' " + hex);
      out.push_back(r.out.substr(0, r.out.find('\n')));
    }
    return out;
  }

  std::shared_ptr<ScriptedFacts> facts_ = std::make_shared<ScriptedFacts>();
  std::shared_ptr<async::BlockingPool> pool_ = std::make_shared<async::BlockingPool>("kl-blocking", 2);
};

constexpr std::string_view kWakeInfoJson =
    "6 [\"aa:bb:cc:dd:ee:01\", \"192.168.1.255\", \"subnet:192.168.1.0/24\", true, 1, "
    "[[\"nic_wake_armed\", 1, \"ok\", \"armed\", \"\"], "
    "[\"fast_startup\", 2, \"fix\", \"Fast Startup is on\", \"disable_fast_startup\"]]]";

TEST_F(HostReporter, WakeInfoHasSixElementsAndTheInventoryEleven) {
  report(true);
  flush_relay();
  const auto wake = decoded(14);
  const auto inv = decoded(23);
  ASSERT_EQ(wake.size(), 1u);
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(wake[0], kWakeInfoJson);
  EXPECT_EQ(inv[0],
            "11 [\"Windows\", \"Windows 11 Pro 23H2 22631\", \"Contoso Box 7\", \"Contoso CPU\", \"0.1.0\", \"\", "
            "\"windows-service\", \"C:\\\\Kelvara\\\\host.exe\", \"\", \"\", 2]");
  // The readiness went into the host status.
  EXPECT_EQ(lock_host_status()->wake_readiness, std::optional<inventory::WakeReadiness>(facts_->readiness));
  const auto wol = log_lines_with("[KL-HOST-WOL] sending wake info");
  ASSERT_EQ(wol.size(), 1u);
  EXPECT_NE(wol[0].find("mac_present=true broadcast=\"192.168.1.255\" site_id_present=true wake_capable=true"),
            std::string::npos)
      << wol[0];
  const auto sent = log_lines_with("[KL-HOST-INV] sending host inventory");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("app_version=\"0.1.0\" sha=\"\""), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("checks=2 bytes="), std::string::npos) << sent[0];
}

TEST_F(HostReporter, ASecondRequestWithNothingChangedSendsNeitherAndSaysSo) {
  log::set_lowest_level_for_tests(log::Level::Debug);
  report(true);
  report(true);
  flush_relay();
  EXPECT_EQ(decoded(14).size(), 1u);
  EXPECT_EQ(decoded(23).size(), 1u);
  EXPECT_EQ(log_lines_with("[KL-HOST-WOL] readiness unchanged since the last report — not re-sending").size(), 1u);
  EXPECT_EQ(log_lines_with("[KL-HOST-INV] inventory unchanged since the last report — not re-sending").size(), 1u);
  // The wake-info line comes before the decision, so it is written by both runs.
  EXPECT_EQ(log_lines_with("[KL-HOST-WOL] sending wake info").size(), 2u);

  // Only what changed goes out.
  facts_->model = "Contoso Box 8";
  report(true);
  flush_relay();
  EXPECT_EQ(decoded(14).size(), 1u);
  ASSERT_EQ(decoded(23).size(), 2u);
  EXPECT_NE(decoded(23)[1].find("Contoso Box 8"), std::string::npos);
}

TEST_F(HostReporter, AnUnconditionalRunSendsBothEvenWhenUnchanged) {
  report(true);
  // The session action's spawner with `force`.
  on_io([&] {
    host_reporter_spawner(io_->get_executor(), deps(), handle_)(true);
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return decoded(23).size() == 2; }));
  EXPECT_EQ(decoded(14).size(), 2u);
  EXPECT_EQ(decoded(14)[1], kWakeInfoJson);
  // And it refreshed the memories: a conditional run after it sends nothing.
  report(true);
  flush_relay();
  EXPECT_EQ(decoded(14).size(), 2u);
  EXPECT_EQ(decoded(23).size(), 2u);
}

TEST_F(HostReporter, ARegisteredVersionAndBuildIdAreReported) {
  register_host_version("1.4.2", "9f3e2c1");
  report(false);
  flush_relay();
  ASSERT_EQ(decoded(23).size(), 1u);
  EXPECT_NE(decoded(23)[0].find("\"1.4.2\", \"9f3e2c1\""), std::string::npos) << decoded(23)[0];
}

TEST_F(HostReporter, AFailedReadinessCollectionSendsNothingAndKeepsTheStatus) {
  inventory::WakeReadiness before;
  before.mac = "11:22:33:44:55:66";
  lock_host_status()->wake_readiness = before;
  facts_->fail_readiness = true;
  report(false);
  flush_relay();
  EXPECT_TRUE(decoded(14).empty());
  EXPECT_TRUE(decoded(23).empty());
  EXPECT_EQ(lock_host_status()->wake_readiness, std::optional<inventory::WakeReadiness>(before));
  const auto warn = log_lines_with("[KL-HOST-WOL] wake-info collection task failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("powercfg vanished"), std::string::npos) << warn[0];
  EXPECT_TRUE(log_lines_with("sending wake info").empty());
  EXPECT_EQ(facts_->thread_names().size(), 1u) << "the inventory is not collected either";
}

TEST_F(HostReporter, BothCollectionsRunOnTheBlockingPoolAndTheLoopMovesMeanwhile) {
  facts_->set_hold(true);
  auto done = std::make_shared<std::atomic<bool>>(false);
  boost::asio::post(*io_, [&, done] {
    (void)async::spawn(io_->get_executor(), "reporter-test",
                       [](transport::RelayHandle relay, HostReporterDeps deps,
                          std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
                         co_await run_host_reporter(std::move(relay), std::move(deps), true);
                         done->store(true);
                       }(handle_, deps(), done));
  });
  ASSERT_TRUE(facts_->wait_inventory_started());
  // The inventory's child programs are still running; the loop's thread is not theirs.
  EXPECT_EQ(on_io([] { return 42; }), 42);
  flush_relay();  // the relay task moves too, and the wake info is already out
  EXPECT_EQ(decoded(14).size(), 1u);
  EXPECT_TRUE(decoded(23).empty());
  EXPECT_FALSE(done->load());
  facts_->set_hold(false);
  ASSERT_TRUE(eventually([&] { return done->load(); }));
  flush_relay();
  EXPECT_EQ(decoded(23).size(), 1u);
  for (const auto& name : facts_->thread_names()) EXPECT_EQ(name, "kl-blocking");
}

TEST_F(HostReporter, OverlappingIdenticalRunsSendAtMostOne) {
  const std::vector<uint8_t> frame = {14, 0, 0, 0, 0, 0, 0, 1, 0x90};
  std::atomic<int> sends{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < 8; ++i) runs.emplace_back([&] { sends += should_send_wake_info(frame, true) ? 1 : 0; });
  for (auto& t : runs) t.join();
  EXPECT_EQ(sends.load(), 1);
  EXPECT_TRUE(should_send_wake_info(frame, false));
  const std::vector<uint8_t> other = {14, 0, 0, 0, 0, 0, 0, 1, 0x91};
  EXPECT_TRUE(should_send_wake_info(other, true));
  EXPECT_TRUE(should_send_inventory(frame, true));  // a memory of its own
  EXPECT_FALSE(should_send_inventory(frame, true));
}

}  // namespace
}  // namespace kv::runtime
