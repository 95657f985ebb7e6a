// The mDNS advertiser: the instance label, and the check every 10 s on a link between two
// namespaces the test makes (host 192.0.2.20, viewer 192.0.2.30) where python3-zeroconf
// browses from the viewer's side. Ticks come from a ManualClock the test moves; the
// network changes are made with ip(8) inside the test's namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host-runtime/mdns_advertise.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_net.hpp"
#include "tests/core/net/mdns_fixture.hpp"
#include "tests/support/netns.hpp"

namespace {

using kv::runtime::MdnsAdvertiserConfig;
using kv::runtime::mdns_instance_label;
using kv::test::IoThread;
using kv::test::line_starting;
using kv::test::NetnsPair;
using kv::test::peer_script;
using namespace std::chrono_literals;

const char* kDeviceId = "3f2a9c1e-0b6d-4c7e-9a51-77d0e2c4b8aa";
const char* kInstance = "DESKTOP-AB12-3f2a9c1e._kelvara._tcp.local.";
const char* kHost = "DESKTOP-AB12-3f2a9c1e.local.";

const std::string kTarget = " host_runtime::mdns_advertise: ";
const std::string kLabelLine = " INFO" + kTarget + "[KL-HOST] mDNS instance label instance=\"DESKTOP-AB12-3f2a9c1e\"";
std::string advertised(const char* ip) {
  return " INFO" + kTarget + "[KL-HOST] mDNS _kelvara._tcp advertised ip=" + ip + " port=50123";
}
std::string readvertised(const char* from, const char* ip) {
  return " INFO" + kTarget + "[KL-HOST] mDNS re-advertised ipv4=" + ip + " from=" + from + " ipv4=" + ip + " port=50123";
}
std::string withdrawn(const char* ip) {
  return " INFO" + kTarget + "[KL-HOST] mDNS withdrawn — no LAN IPv4 (offline / tunnel-only); retrying every 10s ip=" + ip;
}
std::string failed(const char* ip) {
  return " WARN" + kTarget + "[KL-HOST] mDNS advertise failed — LAN still works via QR `l`; retrying every 10s ip=" + ip;
}

class Mdns : public kv::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    sink_ = std::make_shared<kv::log::MemorySink>();
    kv::log::uninstall_for_tests();
    kv::log::install(sink_);
  }
  void TearDown() override {
    stop_advertiser();
    io_.reset();
    net_.reset();
    kv::log::uninstall_for_tests();
    MachineTest::TearDown();
  }

  void start_net() {
    auto net = NetnsPair::create({.local = {"192.0.2.20/24"}, .peer = {"192.0.2.30/24"}});
    ASSERT_TRUE(net.ok()) << net.error().one_line();
    net_ = std::move(net).value();
  }

  kv::test::ChildProcess start_browser() {
    auto browser = net_->start_in_peer("exec " + peer_script("mdns_browse.py") + " 192.0.2.30 _kelvara._tcp.local.");
    EXPECT_EQ(browser.read_line(), "ready") << browser.stderr_text();
    return browser;
  }

  void start_advertiser(MdnsAdvertiserConfig config = {}) {
    if (config.device_id.empty()) config.device_id = kDeviceId;
    if (config.host_name.empty()) config.host_name = "DESKTOP-AB12";
    if (config.port == 0) config.port = 50123;
    config.clock = &clock_;
    io_.emplace();
    task_ = io_->call([&] { return kv::runtime::spawn_mdns_advertiser(io_->executor(), config); });
  }

  void stop_advertiser() {
    if (!io_ || !task_) return;
    task_.abort();
    EXPECT_TRUE(kv::test::eventually([&] { return task_.finished(); }));
  }

  // Runs a command in the host's namespace (this thread's).
  void host_runs(const std::string& command) {
    const auto r = kv::test::run_command(command);
    ASSERT_EQ(r.status, 0) << command << ": " << r.err;
  }

  size_t count(const std::string& text) {
    const auto lines = sink_->lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  // Waits until `text` has been logged `n` times.
  bool logged(const std::string& text, size_t n = 1) {
    return kv::test::eventually([&] { return count(text) >= n; }) && count(text) == n;
  }
  std::string all_lines() {
    std::string out;
    for (const auto& l : sink_->lines()) out += l;
    return out;
  }

  kv::ManualClock clock_;
  std::shared_ptr<kv::log::MemorySink> sink_;
  std::unique_ptr<NetnsPair> net_;
  std::optional<IoThread> io_;
  kv::async::Task task_;
};

TEST_F(Mdns, InstanceLabelTable) {
  const std::string seventy(70, 'h');
  // 53 ASCII bytes, then a 2-byte character across the 54-byte cut, then more.
  const std::string accented = std::string(53, 'a') + "\xC3\xA9" + std::string(20, 'b');
  // A 3-byte character ending exactly at the cut stays whole.
  const std::string euro = std::string(51, 'c') + "\xE2\x82\xAC" + "dd";
  struct Case {
    std::string host;
    std::string id;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"DESKTOP-AB12", kDeviceId, "DESKTOP-AB12-3f2a9c1e"},
      {"office.example.local.", kDeviceId, "office-example-3f2a9c1e"},
      {"office.example.local", kDeviceId, "office-example-3f2a9c1e"},
      {"OFFICE.LOCAL", kDeviceId, "OFFICE-LOCAL-3f2a9c1e"},
      {"office.local..", kDeviceId, "office-local--3f2a9c1e"},  // only one trailing dot goes
      {seventy, kDeviceId, std::string(54, 'h') + "-3f2a9c1e"},
      {accented, kDeviceId, std::string(53, 'a') + "-3f2a9c1e"},
      {euro, kDeviceId, std::string(51, 'c') + "\xE2\x82\xAC" + "-3f2a9c1e"},
      {"DESKTOP-AB12", "0123456789abcdef", "DESKTOP-AB12-01234567"},  // no '-': first 8 characters
      {"DESKTOP-AB12", "abc", "DESKTOP-AB12-abc"},                    // shorter than 8: whole
      {"DESKTOP-AB12", "-leading", "DESKTOP-AB12"},                   // empty id part: host part alone
      {"DESKTOP-AB12", "", "DESKTOP-AB12"},
      {seventy, "", seventy},  // without an id part nothing is cut (the responder refuses it)
  };
  for (const auto& c : cases) {
    const std::string label = mdns_instance_label(c.host, c.id);
    EXPECT_EQ(label, c.label) << c.host << " / " << c.id;
    if (!c.id.empty() && c.id[0] != '-') {
      EXPECT_LE(label.size(), 63u) << c.host;
    }
  }
  EXPECT_EQ(mdns_instance_label(seventy, kDeviceId).size(), 63u);
}

TEST_F(Mdns, ReadvertisesWhenTheLanAddressChangesAndZeroconfSeesTheRemoveAndTheAdd) {
  start_net();
  auto browser = start_browser();
  start_advertiser();
  ASSERT_TRUE(logged(advertised("192.0.2.20"))) << all_lines();
  EXPECT_TRUE(logged(kLabelLine)) << all_lines();
  const std::string first = std::string("added ") + kInstance +
                            " addresses=192.0.2.20 port=50123 txt=d=" + kDeviceId + ",v=1 server=" + kHost;
  EXPECT_TRUE(line_starting(browser, first)) << browser.stderr_text();

  const std::string link = net_->local_interface();
  host_runs("ip addr del 192.0.2.20/24 dev " + link + " && ip addr add 192.0.2.31/24 dev " + link +
            " && ip route add default via 192.0.2.30");
  clock_.advance(10s);
  ASSERT_TRUE(logged(readvertised("192.0.2.20", "192.0.2.31"))) << all_lines();
  EXPECT_TRUE(logged(kLabelLine, 2));

  // The old address goes (the goodbye), the service is removed and added again with the
  // new address.
  std::vector<std::string> seen;
  const std::string second = std::string("added ") + kInstance +
                             " addresses=192.0.2.31 port=50123 txt=d=" + kDeviceId + ",v=1 server=" + kHost;
  ASSERT_TRUE(line_starting(browser, second, &seen)) << browser.stderr_text();
  const auto at = [&](const std::string& line) { return std::find(seen.begin(), seen.end(), line) - seen.begin(); };
  const auto removed = at(std::string("removed ") + kInstance);
  EXPECT_LT(removed, static_cast<long>(seen.size()) - 1) << "no removal before the new add";
  EXPECT_LT(at(std::string("a-removed ") + kHost + " 192.0.2.20"), static_cast<long>(seen.size()));
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), std::string("a-added ") + kHost + " 192.0.2.31") != seen.end() ||
              line_starting(browser, std::string("a-added ") + kHost + " 192.0.2.31", nullptr, 5s));

  // The next tick with the same address changes nothing.
  clock_.advance(10s);
  clock_.advance(10s);
  EXPECT_TRUE(logged(readvertised("192.0.2.20", "192.0.2.31")));
  EXPECT_EQ(count("mDNS"), 4u) << all_lines();

  // Ending the task withdraws the advertisement with a goodbye.
  stop_advertiser();
  EXPECT_TRUE(line_starting(browser, std::string("removed ") + kInstance)) << browser.stderr_text();
}

// The host loses its LAN: first its default route goes (the link stays up, so the
// goodbye reaches the viewer), later the link itself goes down (nothing can leave; the
// task carries on). Each time the address comes back, the next tick advertises again.
TEST_F(Mdns, LinkDownWithdrawsWithAGoodbyeAndTheReturnAdvertisesAgain) {
  start_net();
  auto browser = start_browser();
  start_advertiser();
  ASSERT_TRUE(logged(advertised("192.0.2.20")));
  ASSERT_TRUE(line_starting(browser, std::string("added ") + kInstance)) << browser.stderr_text();

  host_runs("ip route del default");
  clock_.advance(10s);
  ASSERT_TRUE(logged(withdrawn("192.0.2.20"))) << all_lines();
  std::vector<std::string> seen;
  EXPECT_TRUE(line_starting(browser, std::string("removed ") + kInstance, &seen)) << browser.stderr_text();
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), std::string("a-removed ") + kHost + " 192.0.2.20") != seen.end() ||
              line_starting(browser, std::string("a-removed ") + kHost + " 192.0.2.20", nullptr, 5s));

  // Still offline: withdrawn is logged once, at the change.
  clock_.advance(10s);
  clock_.advance(10s);
  host_runs("ip route add default via 192.0.2.30");
  clock_.advance(10s);
  ASSERT_TRUE(logged(advertised("192.0.2.20"), 2)) << all_lines();
  EXPECT_EQ(count("mDNS withdrawn"), 1u);
  EXPECT_EQ(count("re-advertised"), 0u) << "a return after a withdrawal is an advertisement";
  EXPECT_TRUE(line_starting(browser, std::string("added ") + kInstance)) << browser.stderr_text();

  const std::string link = net_->local_interface();
  host_runs("ip link set " + link + " down");
  clock_.advance(10s);
  ASSERT_TRUE(logged(withdrawn("192.0.2.20"), 2)) << all_lines();
  host_runs("ip link set " + link + " up && ip route add default via 192.0.2.30");
  clock_.advance(10s);
  ASSERT_TRUE(logged(advertised("192.0.2.20"), 3)) << all_lines();
  EXPECT_EQ(count(" WARN "), 0u) << all_lines();
}

TEST_F(Mdns, ABindFaultGivesOneWarnPerTickAndALaterSuccessIsAnAdvertisement) {
  start_net();
  ASSERT_TRUE(kv::winsim::add_fault_rule({.call = "bind", .object = "0.0.0.0:5353", .code = 10048}).ok());
  start_advertiser();
  ASSERT_TRUE(logged(failed("192.0.2.20"), 1)) << all_lines();
  clock_.advance(10s);
  ASSERT_TRUE(logged(failed("192.0.2.20"), 2)) << all_lines();
  clock_.advance(10s);
  ASSERT_TRUE(logged(failed("192.0.2.20"), 3)) << all_lines();
  EXPECT_EQ(count(" WARN "), 3u);

  ASSERT_TRUE(kv::winsim::clear_fault_rules().ok());
  auto browser = start_browser();
  clock_.advance(10s);
  ASSERT_TRUE(logged(advertised("192.0.2.20"))) << all_lines();
  EXPECT_EQ(count("re-advertised"), 0u);
  EXPECT_EQ(count(" WARN "), 3u);
  EXPECT_TRUE(line_starting(browser, std::string("added ") + kInstance)) << browser.stderr_text();
}

// `make run` and any test outside a namespace of its own: the machine's network refuses
// the responder, so the advertiser warns on every tick and never multicasts.
TEST_F(Mdns, TheMachinesOwnNetworkRefusesTheResponderAndTheAdvertiserRetries) {
  ASSERT_TRUE(kv::winsim::in_initial_net_namespace());
  MdnsAdvertiserConfig config;
  config.lan_address = [] { return boost::asio::ip::make_address_v4("192.0.2.20"); };
  start_advertiser(config);
  ASSERT_TRUE(logged(failed("192.0.2.20"), 1)) << all_lines();
  clock_.advance(10s);
  ASSERT_TRUE(logged(failed("192.0.2.20"), 2)) << all_lines();
  EXPECT_EQ(count("instance label"), 0u);
  EXPECT_EQ(count(" INFO "), 0u);
  // Each failure line names its cause after the address.
  EXPECT_EQ(count(failed("192.0.2.20") + " error=\""), 2u) << all_lines();
  EXPECT_EQ(count(" error=\"\""), 0u) << all_lines();
}

// A failure that goes on (the machine's own network, for hours) is logged at each of the
// first six checks in a row, then once every ten minutes with the count left out; any
// other outcome starts the count again.
TEST(MdnsFailureLog, RepeatedFailuresAreLoggedSparingly) {
  using kv::runtime::MdnsOutcome;
  namespace o = kv::runtime::mdns_outcome;
  const auto ip = boost::asio::ip::make_address_v4("192.0.2.20");
  const MdnsOutcome failed_check = o::Failed{ip, kv::Error("bind refused")};
  kv::runtime::MdnsFailureLogGate gate;
  kv::Clock::MonoTime now{};
  std::vector<std::pair<int, uint64_t>> logged;  // check number, failures not logged before it
  int check = 0;
  auto run = [&](const MdnsOutcome& outcome, int checks) {
    for (int i = 0; i < checks; ++i, ++check, now += 10s) {
      uint64_t unlogged = 99;
      if (gate.admit(outcome, now, &unlogged)) logged.emplace_back(check, unlogged);
      else EXPECT_EQ(unlogged, 0u);
    }
  };
  run(failed_check, 6 + 60 + 60);  // a minute of warnings, then twenty minutes of failures
  const std::vector<std::pair<int, uint64_t>> want = {{0, 0}, {1, 0}, {2, 0},  {3, 0},
                                                      {4, 0}, {5, 0}, {65, 59}, {125, 59}};
  EXPECT_EQ(logged, want);
  logged.clear();
  run(o::Advertised{ip}, 1);
  run(failed_check, 7);
  EXPECT_EQ(logged.size(), 7u) << "an advertisement starts the count again";
  EXPECT_EQ(logged.back().first, check - 2);
}

TEST_F(Mdns, NoLanAddressMeansNothingIsAdvertisedOrLogged) {
  MdnsAdvertiserConfig config;
  config.lan_address = [] { return std::optional<boost::asio::ip::address_v4>(); };
  start_advertiser(config);
  clock_.advance(10s);
  clock_.advance(10s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink_->lines().size(), 0u) << all_lines();
}

}  // namespace
