// The relay and housekeeping actions: direct paths, the update push, the Wake-on-LAN forward
// and its proxy job (the sending part inside network namespaces the test makes, with a
// receiver in the peer namespace), and the version the host reports.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <thread>

#include "core/async/blocking_pool.hpp"
#include "core/storage/state_store.hpp"
#include "host-runtime/display_actions.hpp"
#include "host-runtime/evidence/evidence_store.hpp"
#include "host-runtime/evidence/recorder.hpp"
#include "host-runtime/housekeeping_actions.hpp"
#include "host-runtime/host_version.hpp"
#include "host-runtime/media_threads.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-runtime/fake_display_world.hpp"
#include "tests/host-runtime/session_actions_fixture.hpp"
#include "tests/support/gate_clock.hpp"
#include "tests/support/netns.hpp"

namespace kv::runtime::test {
namespace {

namespace act = session::action;

// Host facts with a fixed subnet broadcast; records the update-state mirror.
class FactsDouble final : public inventory::HostFactsSource {
 public:
  std::optional<boost::asio::ip::address_v4> broadcast;
  std::vector<std::pair<std::string, std::string>> mirrored;
  inventory::WakeReadiness collect_wake_readiness() override { return {}; }
  proto::HostInventory collect_host_inventory(std::string_view, std::string_view, uint32_t) override { return {}; }
  std::optional<std::string> format_primary_adapter_mac() override { return std::nullopt; }
  std::optional<boost::asio::ip::address_v4> compute_primary_lan_broadcast() override { return broadcast; }
  void mirror_update_state_for_service_host(std::string_view state, std::string_view version) override {
    mirrored.emplace_back(state, version);
  }
  void mirror_desktop_update_state(uint32_t) override {}
};

class HousekeepingActions : public SessionActionsTest {
 protected:
  void SetUp() override {
    SessionActionsTest::SetUp();
    services_.host_facts = facts_;
    services_.spawn_host_reporter = [this](bool force) { reporters_.push_back(force); };
  }
  std::shared_ptr<FactsDouble> facts_ = std::make_shared<FactsDouble>();
  std::vector<bool> reporters_;
};

TEST_F(HousekeepingActions, MacTextsGiveOnePacketAndMalformedOnesAreRefused) {
  auto a = inventory::build_wol_magic_packet("AA-BB-CC-DD-EE-FF");
  auto b = inventory::build_wol_magic_packet("aa:bb:cc:dd:ee:ff");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  for (int i = 0; i < 6; ++i) EXPECT_EQ((*a)[i], 0xFF);
  EXPECT_EQ((*a)[6], 0xAA);
  EXPECT_EQ((*a)[101], 0xFF);
  EXPECT_TRUE(std::equal(a->begin() + 6, a->begin() + 12, a->begin() + 96));
  EXPECT_EQ(inventory::strip_dashes_and_colons("AA-BB-CC-DD-EE-FF").substr(8), "EEFF");
  EXPECT_EQ(inventory::strip_dashes_and_colons("aa:bb:cc:dd:ee:ff").substr(8), "eeff");
  for (const char* bad : {"AABBCCDDEE", "AABBCCDDEEFF00", "AA BB CC DD EE FF", "AABBCCDDEEFG"}) {
    auto r = inventory::build_wol_magic_packet(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().one_line(), std::string("invalid MAC ") + bad + ": expected 12 hex digits");
  }

  session::SessionAction forward = act::WolForward{proto::WolForward{"den-pc", "AABBCCDDEE"}};
  apply_wol_forward(forward, context_);
  const std::string line = log_line("[KL-HOST-WOL] dropping forward with malformed MAC");
  EXPECT_NE(line.find("invalid MAC AABBCCDDEE: expected 12 hex digits"), std::string::npos) << line;
  EXPECT_EQ(wol_jobs_in_flight(), 0);
}

TEST_F(HousekeepingActions, UpdatePushVersionTable) {
  struct Case {
    const char* minimum;
    const char* running;
    std::optional<std::string> refusal;
  };
  const std::string older = "this host is older than the push's min_version_for_push";
  const std::string odd = "min_version_for_push could not be compared with this host's version";
  for (const Case& c : {Case{"0.0.103", "0.0.103", std::nullopt}, Case{"0.0.103", "0.0.102", older},
                        Case{"0.0.103+7", "0.0.103", std::nullopt}, Case{"0.1", "0.1.0", std::nullopt},
                        Case{"0.1.0", "0.1", std::nullopt}, Case{"1.x", "0.1.0", odd}, Case{"", "anything", std::nullopt},
                        Case{"0.2", "  0.10.0+abc ", std::nullopt}, Case{"1.0", "", odd}}) {
    // No updater in this process: a push that passes is handed off.
    const PushVerdict verdict = check_push_min_version(c.minimum, 0, c.running, false);
    const auto* refused = std::get_if<PushRefuse>(&verdict);
    EXPECT_EQ(refused ? std::optional<std::string>(refused->why) : std::nullopt, c.refusal)
        << c.minimum << " vs " << c.running;
    if (!refused) {
      EXPECT_EQ(verdict, PushVerdict(PushHandOff{})) << c.minimum << " vs " << c.running;
    }
  }
  EXPECT_EQ(running_version_for_push(), "0.1.0");
}

// The session action sends both reports even when nothing changed; a parked push only
// when something did.
TEST_F(HousekeepingActions, TheSessionActionForcesTheReporterAndAParkedPushDoesNot) {
  session::SessionAction spawn = act::SpawnHostReporter{};
  apply_spawn_host_reporter(spawn, context_);
  EXPECT_EQ(reporters_, std::vector<bool>{true});
}

TEST_F(HousekeepingActions, APassingPushIsParkedMirroredAndAsksTheReporterForChangesOnly) {
  proto::UpdateNotice push;
  push.version = "0.2.0";
  push.min_version_for_push = "0.1.0";
  push.countdown_s = 30;
  session::SessionAction a = act::UpdatePush{push};
  apply_update_push(a, context_);
  ASSERT_EQ(facts_->mirrored.size(), 1u);
  EXPECT_EQ(facts_->mirrored[0], std::make_pair(std::string("available"), std::string("0.2.0")));
  auto parked = lock_host_status()->pending_update_push;
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->version, "0.2.0");
  EXPECT_EQ(parked->countdown_s, 30u);
  EXPECT_EQ(parked->received_at_unix, unix_seconds(clock_.wall_now()));
  EXPECT_EQ(reporters_, std::vector<bool>{false});

  lock_host_status()->pending_update_push.reset();
  push.min_version_for_push = "9.0";
  session::SessionAction refused = act::UpdatePush{push};
  apply_update_push(refused, context_);
  EXPECT_FALSE(lock_host_status()->pending_update_push);
  EXPECT_EQ(facts_->mirrored.size(), 1u);
  EXPECT_EQ(count_log("[KL-UPDATE] ignoring the relay's update push — a human has to take this one"), 1u);
  EXPECT_NE(log_line("ignoring the relay's update push").find("running=\"0.1.0\""), std::string::npos);
}

TEST_F(HousekeepingActions, HostVersionTextWithoutRegistrationAndWithUnknownBuild) {
  EXPECT_EQ(host_version_text(), "0.1.0");
  register_host_version("0.3.1", "unknown");
  EXPECT_EQ(host_version_text(), "0.3.1");
  EXPECT_EQ(running_version_for_push(), "0.3.1");
}

TEST_F(HousekeepingActions, DirectPathsAreSealedOncePerSessionAndResentOnlyWhenChanged) {
  Viewer v;
  const std::string sid = lan_session(v, 3);
  // The viewer declares itself streaming-capable.
  (void)in(session::FrameSource::lan(3), session::test::caps_frame({.direct_paths = true}));
  (void)lan_frames(3);
  session::SessionAction a = act::SendDirectPaths{};

  apply_send_direct_paths(a, context_);  // tailscale-direct off: the empty pair, once
  auto sent = lan_frames(3);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 0x5F);
  EXPECT_EQ(v.open(sent[0]), proto::encode_direct_paths(std::nullopt, std::nullopt));
  EXPECT_NE(log_line("direct-paths sent (0x5F)").find("empty=true"), std::string::npos);
  apply_send_direct_paths(a, context_);
  EXPECT_TRUE(lan_frames(3).empty());

  ASSERT_TRUE(storage::write_state_key("tailscale-direct", "1").ok());
  services_.lan_port = 47820;
  transport::TailnetUrls urls{"ws://100.101.102.103:47820/ws", std::nullopt};
  services_.tailnet_urls = [&](uint16_t) { return urls; };
  apply_send_direct_paths(a, context_);
  apply_send_direct_paths(a, context_);
  sent = lan_frames(3);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(v.open(sent[0]), proto::encode_direct_paths("ws://100.101.102.103:47820/ws", std::nullopt));
  urls.ipv6 = "ws://[fd7a:115c:a1e0::1]:47820/ws";
  apply_send_direct_paths(a, context_);
  EXPECT_EQ(lan_frames(3).size(), 1u);
}

TEST_F(HousekeepingActions, WolForwardsBeyondFourInFlightAreDroppedWithOneSummary) {
  // No blocking pool thread ever gets to run these jobs: a pool of one thread kept busy.
  async::BlockingPool pool("kl-wol-test", 1);
  std::atomic<bool> release{false};
  auto blocker = pool.spawn([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  });
  services_.blocking = &pool;
  facts_->broadcast = std::nullopt;
  for (int i = 0; i < 7; ++i) {
    session::SessionAction a = act::WolForward{proto::WolForward{"pc", "AA-BB-CC-DD-EE-FF"}};
    apply_wol_forward(a, context_);
  }
  EXPECT_EQ(wol_jobs_in_flight(), kMaxWolJobsInFlight);
  EXPECT_EQ(count_log("too many Wake-on-LAN jobs in flight"), 1u);
  release = true;
  (void)blocker.wait();
}

// What a peer can ask again and again at no cost is bounded: a viewer asking for the secure
// attention sequence and for virtual monitors a hundred times a second for 10 s, the relay
// asking for a hundred host sections at once, and twenty sessions ending while the store's
// disk thread is busy.
class SessionActions : public HousekeepingActions {};

TEST_F(SessionActions, RepeatableRequestsAreBounded) {
  constexpr std::chrono::seconds kSpan{10};
  constexpr int kPerSecond = 100;
  const auto step = std::chrono::milliseconds(1000 / kPerSecond);
  const auto drive = [&](const std::function<void()>& request) {
    for (int i = 0; i < kSpan.count() * kPerSecond; ++i) {
      clock_.advance(step);
      request();
    }
  };

  // The secure attention sequence: once in 3 s at most.
  int sas_calls = 0;
  context_.sas_request = [&] { ++sas_calls; };
  drive([&] {
    session::SessionAction a = act::RequestSas{};
    apply_request_sas(a, context_);
  });
  std::printf("[ bounded  ] secure attention: %d requests in %lld s, %d sent\n", int(kSpan.count()) * kPerSecond,
              static_cast<long long>(kSpan.count()), sas_calls);
  EXPECT_GE(sas_calls, 1);
  EXPECT_LE(sas_calls, static_cast<int>(kSpan / kSecureAttentionEvery) + 1);
  context_.sas_request = nullptr;

  // Virtual monitors: each request carried out looks at the outputs; one in 2 s at most.
  auto world = std::make_shared<StubDisplayWorld>();
  services_.displays = world;
  drive([&] {
    session::SessionAction a = act::AddViewerVirtualMonitor{2560, 1440, 60};
    apply_add_viewer_virtual_monitor(a, context_);
  });
  std::printf("[ bounded  ] virtual monitors: %d requests in %lld s, %d carried out\n",
              int(kSpan.count()) * kPerSecond, static_cast<long long>(kSpan.count()), world->select_calls);
  EXPECT_GE(world->select_calls, 1);
  EXPECT_LE(world->select_calls, static_cast<int>(kSpan / kViewerMonitorRequestEvery) + 1);

  // The relay's evidence requests: one host section under way and one waiting; the rest
  // dropped, each named in a (limited) line. The runtime's executor never runs here, so
  // nothing that was let through has ended.
  {
    boost::asio::io_context io;
    services_.executor = io.get_executor();
    auto recorder = std::make_shared<evidence::EvidenceRecorder>(std::nullopt);
    context_.evidence = recorder;
    for (int i = 0; i < 100; ++i) {
      session::SessionAction a = act::EvidenceRequest{proto::EvidenceRequestRecord{"rep-" + std::to_string(i), "", 0, 0, "tok"}};
      apply_evidence_request(a, context_);
    }
    std::printf("[ bounded  ] evidence requests: 100 at once, %d under way\n", recorder->host_sections_in_flight());
    EXPECT_EQ(recorder->host_sections_in_flight(), evidence::kMaxHostSections);
    EXPECT_GE(count_log("[KL-EVIDENCE] evidence request dropped"), 1u);
    context_.evidence = nullptr;
    services_.executor = {};
  }

  // Session ends while the store's disk thread is held at its first write: their records
  // are all written, and the store is read once to prune them, not once per session end.
  {
    const std::string dir = "C:\\ProgramData\\Kelvara\\agent\\evidence\\host";
    kv::test::GateClock gate;
    struct Restore {
      Clock* clock;
      ~Restore() {
        set_process_clock(clock);
        (void)winsim::clear_fault_rules();
      }
    } restore{&clock_};
    set_process_clock(&gate);
    auto recorder = std::make_shared<evidence::EvidenceRecorder>(dir);
    ASSERT_TRUE(winsim::add_fault_rule({"WriteFile", "session-", 0, 1, 0, "delay:1"}).ok());
    std::thread watchdog([&] { gate.open_after(std::chrono::seconds(10)); });
    constexpr int kEnds = 20;
    for (int i = 0; i < kEnds; ++i) {
      const std::string sid = "ended-" + std::to_string(i);
      recorder->begin_session_record(sid, std::string_view("viewer"), "relay");
      recorder->record_session_end_and_flush(sid, false);
      if (i == 0) {
        EXPECT_TRUE(gate.wait_for_held(std::chrono::seconds(10))) << "the disk thread is held";
      }
    }
    gate.open();
    watchdog.join();
    recorder->wait_for_store_work();
    std::printf("[ bounded  ] session ends: %d while the disk was held, the store read %llu times\n", kEnds,
                static_cast<unsigned long long>(recorder->store_prunes_for_tests()));
    EXPECT_GE(recorder->store_prunes_for_tests(), 1u);
    EXPECT_LE(recorder->store_prunes_for_tests(), 2u);
    size_t stored = 0;
    for (const auto& r : evidence::read_stored_session_records(dir)) stored += r.session_id.starts_with("ended-");
    EXPECT_EQ(stored, static_cast<size_t>(kEnds)) << "every record written";
  }
}

// The sending part, inside namespaces this test makes: a receiver in the peer namespace
// sees three rounds, each to the subnet broadcast and to 255.255.255.255, port 9.
class WakeOnLanNetns : public HousekeepingActions {};

TEST_F(WakeOnLanNetns, ThreeRoundsToTheSubnetAndLimitedBroadcast) {
  auto net = kv::test::NetnsPair::create({.local = {"192.0.2.1/24"}, .peer = {"192.0.2.2/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  const auto script = kv::test::source_dir() / "tests/host-runtime/wol_receiver.py";
  auto rx = (*net)->start_in_peer("exec /usr/bin/python3 -u " + script.string());
  ASSERT_EQ(rx.read_line(), std::optional<std::string>("ready")) << rx.stderr_text();

  auto packet = inventory::build_wol_magic_packet("AA-BB-CC-DD-EE-FF").value();
  facts_->broadcast = boost::asio::ip::make_address_v4("192.0.2.255");
  run_wol_proxy_job(packet, "den-pc", "EEFF", *facts_, clock_);
  std::vector<std::string> lines;
  for (int i = 0; i < 6; ++i) {
    auto l = rx.read_line(std::chrono::seconds(10));
    ASSERT_TRUE(l) << "packet " << i;
    lines.push_back(l->substr(0, l->rfind(' ')));
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(lines[2 * round], "192.0.2.255 102 aabbccddeeff");
    EXPECT_EQ(lines[2 * round + 1], "255.255.255.255 102 aabbccddeeff");
  }
  auto sleeps = clock_.take_sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  for (const auto& s : sleeps) EXPECT_EQ(s.duration, std::chrono::milliseconds(100));
  const std::string done = log_line("[KL-HOST-WOL] proxied magic packets (3x subnet + limited broadcast)");
  EXPECT_NE(done.find("mac_suffix=\"EEFF\""), std::string::npos) << done;
  EXPECT_NE(done.find("192.0.2.255"), std::string::npos) << done;

  // A failing limited-broadcast send in the second round ends the job with its error.
  winsim::reset_fault_counters();
  ASSERT_TRUE(winsim::add_fault_rule({"sendto", "255.255.255.255:9", 10065, 2, 1}).ok());
  run_wol_proxy_job(packet, "den-pc", "EEFF", *facts_, clock_);
  const std::string failed = log_line("[KL-HOST-WOL] magic-packet broadcast failed");
  EXPECT_NE(failed.find("send: "), std::string::npos) << failed;
  EXPECT_EQ(clock_.take_sleeps().size(), 1u);
}

}  // namespace
}  // namespace kv::runtime::test
