// A viewer's session from start to end through the executor: what the viewer gets, the host
// status, the keep-awake requests, the history and profile written to the real state
// store, and the step before every action list.
#include <gtest/gtest.h>

#include "core/storage/history.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/keep_awake.hpp"
#include "host-runtime/media_control.hpp"
#include "host-runtime/session_lifecycle.hpp"
#include "tests/host-runtime/session_actions_fixture.hpp"

namespace kv::runtime::test {
namespace {

namespace act = session::action;
using boost::asio::ip::make_address;

// A topology hold that holds the virtual-only swap and records how it is given back.
class HoldDouble final : public displays::TopologyHold {
 public:
  bool is_held = true;
  std::vector<std::string> calls;
  bool held() override { return is_held; }
  bool virtual_only() override { return true; }
  bool explicit_request() override { return false; }
  void set_explicit_request(bool) override {}
  displays::TopologyPlan reconcile_topology_at_start() override { return displays::TopologyPlan::Nothing; }
  displays::RestoreOutcome restore_topology() override {
    calls.push_back("restore");
    is_held = false;
    return {displays::RestoreOutcome::Kind::Restored, {}};
  }
  displays::RestoreOutcome restore_topology_now() override { return restore_topology(); }
  std::optional<displays::RestoreOutcome> expire_topology_handover(displays::Instant) override { return std::nullopt; }
  displays::HandoverOutcome hand_over_topology(displays::Instant) override {
    calls.push_back("handover");
    return {displays::HandoverOutcome::Kind::Kept, {}};
  }
  displays::SwapOutcome make_virtual_only_topology() override { return {}; }
  displays::SwapOutcome detach_physical_displays() override {
    calls.push_back("detach");
    return {displays::SwapOutcome::Kind::Detached, {1920, 1080}, true, {}, {}};
  }
  std::string detach_result_text(const displays::SwapOutcome&) override { return {}; }
  displays::BlankScreenReply blank_screen_reply(const displays::SwapOutcome&) override { return {}; }
};

class SessionLifecycle : public SessionActionsTest {
 protected:
  void SetUp() override {
    SessionActionsTest::SetUp();
    context_.media = media_;
    context_.audio_config_resend = std::make_shared<std::atomic<bool>>(false);
    context_.audio_retry = &audio_retry_;
    context_.rate = &rate_;
    context_.keep_awake = &keep_awake_->handle;
    services_.lan_remote_addr = [this](uint64_t) { return peer_; };
  }
  void TearDown() override {
    displays::lock_topology_hold().replace(nullptr);
    SessionActionsTest::TearDown();
  }
  void run(session::SessionActions list) { apply_actions(std::move(list), context_); }
  // The keep-awake requests sent so far; ends the channel.
  std::vector<bool> keep_awake_requests() {
    context_.keep_awake = nullptr;
    auto receiver = std::move(keep_awake_->receiver);
    keep_awake_.reset();
    std::vector<bool> out;
    while (auto r = receiver.recv()) out.push_back(*r);
    return out;
  }

  SharedMediaCtl media_ = new_media_ctl();
  AudioConfigRetryState audio_retry_;
  SessionRateState rate_;
  std::optional<keep_awake::KeepAwakeChannel> keep_awake_ = keep_awake::KeepAwakeChannel::make();
  std::optional<boost::asio::ip::address> peer_;
};

TEST_F(SessionLifecycle, StartAndEndOverLan) {
  Viewer v;
  peer_ = make_address("192.168.1.20");
  const std::string sid = lan_session(v, 4, "viewer-l");
  (void)lan_frames(4);
  auto hold = std::make_unique<HoldDouble>();
  HoldDouble* h = hold.get();
  displays::lock_topology_hold().replace(std::move(hold));

  run({act::SessionEstablished{sid, "viewer-l"}});
  auto sent = lan_frames(4);
  bool saw_x = false, saw_z = false;
  for (const auto& f : sent) {
    if (f[0] == 'X') {
      saw_x = true;
      EXPECT_EQ(payload_of(f), arr({u(0), str("")})) << "lock state unknown reads as unlocked";
    }
    if (f[0] == 'Z') {
      saw_z = true;
      EXPECT_EQ(session::test::text_at(payload_of(f), 0), "Lan");
      EXPECT_EQ(session::test::text_at(payload_of(f), 1), "direct-peer-address");
    }
  }
  EXPECT_TRUE(saw_x);
  EXPECT_TRUE(saw_z);
  EXPECT_EQ(last_desktop_state_, std::optional<uint8_t>(0));
  {
    auto status = lock_host_status();
    ASSERT_TRUE(status->session);
    EXPECT_EQ(status->session->transport, "lan");
    EXPECT_EQ(status->session->client_name, "viewer viewer-l");
  }
  EXPECT_TRUE(media_->running.load());
  EXPECT_TRUE(context_.audio_config_resend->load());
  EXPECT_NE(log_line("direct session classified by peer address").find("class=Lan"), std::string::npos);

  run({act::SessionEnded{sid, false, false}});
  EXPECT_FALSE(lock_host_status()->session) << "idle again";
  EXPECT_FALSE(media_->running.load());
  EXPECT_FALSE(last_desktop_state_);
  EXPECT_EQ(h->calls, (std::vector<std::string>{"detach", "restore"}));
  EXPECT_EQ(keep_awake_requests(), (std::vector<bool>{true, false, false}))
      << "released before the restore of a virtual-only hold, then again";
}

TEST_F(SessionLifecycle, DesktopStateFromTheHookAndASupersededEndOverRelay) {
  Viewer v;
  const std::string sid = relay_session(v);
  (void)relay_.frames();
  context_.desktop_kind = [] { return uint8_t{3}; };
  displays::lock_topology_hold().replace(std::make_unique<HoldDouble>());
  lock_host_status()->desktop_takeover = DesktopTakeover{true, "held", 1};

  run({act::SessionEstablished{sid, "viewer-r"}});
  bool saw_x = false;
  for (const auto& f : relay_.frames()) {
    if (f[0] == 'X') {
      saw_x = true;
      EXPECT_EQ(payload_of(f), arr({u(3), str("")}));
    }
  }
  EXPECT_TRUE(saw_x);
  EXPECT_EQ(lock_host_status()->session->transport, "relay");

  run({act::SessionEnded{sid, true, false}});
  EXPECT_TRUE(lock_host_status()->desktop_takeover) << "kept for the replacing session";
  auto history = storage::load_session_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].end_reason, "replaced by a new session");
  EXPECT_EQ(history[0].transport, "relay");
  EXPECT_EQ(history[0].role, "host");
  EXPECT_EQ(history[0].outcome, "streamed");
  EXPECT_TRUE(history[0].e2e_enabled);
}

TEST(SessionClass, ByTransportPeerHintsAndTheSeam) {
  struct Case {
    const char* transport;
    std::optional<const char*> peer;
    uint8_t link, platform;
    std::optional<RateClass> forced;
    RateClass expected;
    ClassReason reason;
  };
  using R = RateClass;
  using W = ClassReason;
  for (const Case& c : {Case{"lan", "192.168.1.20", 3, 4, std::nullopt, R::Lan, W::DirectPeerAddress},
                        Case{"lan", "203.0.113.5", 3, 4, std::nullopt, R::DirectWan, W::DirectPeerAddress},
                        Case{"lan", std::nullopt, 3, 4, std::nullopt, R::Lan, W::DirectPeerAddress},
                        Case{"lan", "fe80::1", 1, 0, R::CellularRelay, R::Lan, W::DirectPeerAddress},
                        Case{"tailscale", "100.101.102.103", 1, 4, std::nullopt, R::CellularRelay, W::ViewerReported},
                        Case{"relay", std::nullopt, 3, 4, std::nullopt, R::CellularRelay, W::FallbackUnknownLinkPlatform},
                        Case{"relay", std::nullopt, 3, 2, std::nullopt, R::WifiRelay, W::FallbackUnknownLinkPlatform},
                        Case{"relay", std::nullopt, 2, 4, std::nullopt, R::WifiRelay, W::ViewerReported},
                        Case{"relay", std::nullopt, 0, 4, R::CellularRelay, R::CellularRelay, W::RigPin}}) {
    std::optional<boost::asio::ip::address> peer;
    if (c.peer) peer = make_address(*c.peer);
    const ClassChoice got = choose_session_class(c.transport, peer, c.link, c.platform, c.forced);
    EXPECT_EQ(got.rate_class, c.expected) << c.transport << " " << c.peer.value_or("-");
    EXPECT_EQ(got.reason, c.reason) << c.transport << " " << c.peer.value_or("-");
  }
  for (const char* a : {"10.1.2.3", "127.0.0.1", "169.254.9.9", "172.31.0.1", "192.168.0.1", "::1", "fd00::5"}) {
    EXPECT_TRUE(is_private_peer_address(make_address(a))) << a;
  }
  for (const char* a : {"172.32.0.1", "100.101.102.103", "203.0.113.5", "2001:db8::1"}) {
    EXPECT_FALSE(is_private_peer_address(make_address(a))) << a;
  }
}

TEST_F(SessionLifecycle, PreApplyDrainsStaleVideoAndRefreshesTheRosterOnce) {
  auto [tx, rx] = async::Channel<proto::EncodedVideoPacket>::bounded(4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(tx.try_send(proto::EncodedVideoPacket{}), async::SendResult::accepted);
  std::optional<pairing::PairingCode> round = pairing::PairingCode{"123456", clock_.mono_now()};
  PreApplyContext pre{&round, &rx};
  pre_apply_actions({act::SessionEstablished{"s", "c"}}, pre);
  EXPECT_NE(log_line("dropped stale pre-establish media packets").find("drained=4"), std::string::npos);
  EXPECT_TRUE(round) << "no pairing in the list";
  pre_apply_actions({act::SessionEstablished{"s", "c"}}, pre);
  EXPECT_EQ(count_log("dropped stale pre-establish media packets"), 1u) << "nothing waited: no log";

  Viewer v;
  pair("viewer-1", v.key_b64());
  lock_host_status()->last_error = LastError{0, "boom", std::nullopt, 1};
  pre_apply_actions({act::Paired{"viewer-1", false, false, 1}, act::Paired{"viewer-1", false, false, 1}}, pre);
  EXPECT_FALSE(round);
  auto status = lock_host_status();
  EXPECT_FALSE(status->last_error);
  ASSERT_EQ(status->paired_clients.size(), 1u);
  EXPECT_EQ(status->paired_clients[0].device_id, "viewer-1");
}

class SessionEnd : public SessionLifecycle {
 protected:
  void start_and_end(const std::string& sid, std::chrono::seconds duration, uint64_t packets, uint64_t bytes) {
    lock_host_status()->session = ActiveSessionStatus{"Phone", "viewer-e", "relay", unix_seconds(clock_.wall_now())};
    clock_.advance(duration);
    media_->produced_packets.fetch_add(packets);
    media_->routed_video_bytes.store(bytes);
    run({act::SessionEnded{sid, false, false}});
  }
};

TEST_F(SessionEnd, HistoryCountsEachSessionsOwnPackets) {
  start_and_end("first", std::chrono::seconds(0), 30, 100'000);
  start_and_end("second", std::chrono::seconds(10), 250, 1'250'000);
  auto history = storage::load_session_history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].id, "first");
  EXPECT_EQ(history[1].avg_fps, 0.0f);
  EXPECT_EQ(history[1].avg_kbps, 0u);
  EXPECT_EQ(history[0].id, "second");
  EXPECT_EQ(history[0].frames, 250u);
  EXPECT_EQ(history[0].avg_fps, 25.0f);
  EXPECT_EQ(history[0].avg_kbps, 1000u);
  EXPECT_EQ(history[0].end_reason, "session ended");
  auto stored = storage::read_state_key("session-history");
  ASSERT_TRUE(stored.ok());
  const auto file = std::filesystem::path(::testing::TempDir()) / "session-history.json";
  kv::test::write_host_file(file, *stored);
  auto jq = kv::test::run_command("jq -r '.[0].avg_fps, .[0].role, .[1].frames' '" + file.string() + "'");
  EXPECT_EQ(jq.out, "25\nhost\n30\n") << jq.err;
}

TEST_F(SessionEnd, NoActiveSessionWritesNoHistoryAndStaysIdle) {
  run({act::SessionEnded{"ghost", false, false}});
  EXPECT_TRUE(storage::load_session_history().empty());
  EXPECT_FALSE(lock_host_status()->session);
}

TEST_F(SessionEnd, EightStallWindowsMarkTheProfileStalled) {
  for (uint32_t stalls : {7u, 8u}) {
    rate_.client_device_id = "viewer-e";
    rate_.rate_session.emplace(RateSession{media::new_rate_controller(RateClass::WifiRelay, std::nullopt, 0)});
    rate_.r_hat_samples.assign(20, 4'000'000);
    rate_.stall_windows = stalls;
    start_and_end("s" + std::to_string(stalls), std::chrono::seconds(30), 1, 1);
  }
  const auto recorded = sink_->lines();
  std::vector<std::string> lines;
  for (const auto& l : recorded)
    if (l.find("[KL-HOST-PROFILE] session-recorded") != std::string::npos) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("stalled=false"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("stalled=true"), std::string::npos) << lines[1];
  EXPECT_TRUE(rate_.client_device_id.empty()) << "reset for the next session";
  EXPECT_FALSE(rate_.rate_session);
}

TEST_F(SessionEnd, SummaryOnlyWithShareSettingTrueAndAWssRelay) {
  EXPECT_TRUE(relay_url_allows_token("wss://relay.example/ws"));
  EXPECT_FALSE(relay_url_allows_token("ws://relay.example/ws"));
  EXPECT_FALSE(relay_url_allows_token("http://relay.example/"));
}

}  // namespace
}  // namespace kv::runtime::test
