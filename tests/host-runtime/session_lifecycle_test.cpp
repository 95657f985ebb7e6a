// A viewer's session from start to end through the executor: what the viewer gets, the host
// status, the keep-awake requests, the history and profile written to the real state
// store, and the step before every action list.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "core/net/https_client.hpp"
#include "core/storage/history.hpp"
#include "core/storage/settings.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/keep_awake.hpp"
#include "host-runtime/media_control.hpp"
#include "host-runtime/session_lifecycle.hpp"
#include "tests/host-runtime/display_world_double.hpp"
#include "tests/host-runtime/session_actions_fixture.hpp"
#include "tests/host-core/transport/relay_fixture.hpp"  // eventually, read_lines
#include "tests/support/child_process.hpp"
#include "tests/support/peer_support.hpp"
#include "platform/net/hosts_file.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::runtime::test {
namespace {

namespace act = session::action;
using boost::asio::ip::make_address;

// A topology hold that holds the virtual-only swap and records how it is given back.
class HoldDouble final : public displays::TopologyHold {
 public:
  // Starts as held, so a session end finds something to give back. The restore call clears it,
  // while the handover leaves it as it was.
  bool is_held = true;
  std::vector<std::string> calls;
  bool held() override { return is_held; }
  bool virtual_only() override { return true; }
  bool explicit_request() override { return false; }
  void set_explicit_request(bool) override {}
  displays::TopologyPlan reconcile_topology_at_start() override { return displays::TopologyPlan::Nothing; }
  // Both restore entry points end here, because restore_topology_now forwards to this one. The
  // recorded "restore" therefore doesn't tell which of the two the executor called.
  displays::RestoreOutcome restore_topology() override {
    calls.push_back("restore");
    is_held = false;
    return {displays::RestoreOutcome::Kind::Restored, {}};
  }
  displays::RestoreOutcome restore_topology_now() override { return restore_topology(); }
  std::optional<displays::RestoreOutcome> expire_topology_handover(displays::Instant) override { return std::nullopt; }
  // Answers Kept and leaves is_held true. It is recorded so that a test comparing the whole call
  // list fails if a handover happens where a plain restore is expected.
  displays::HandoverOutcome hand_over_topology(displays::Instant) override {
    calls.push_back("handover");
    return {displays::HandoverOutcome::Kind::Kept, {}};
  }
  displays::SwapOutcome make_virtual_only_topology() override { return {}; }
  // Recorded like the restore, so the order of detach and restore can be checked as one list. The
  // outcome reports success with a 1920 by 1080 size; no display is touched and is_held does not
  // change.
  displays::SwapOutcome detach_physical_displays() override {
    calls.push_back("detach");
    return {displays::SwapOutcome::Kind::Detached, {1920, 1080}, true, {}, {}};
  }
  std::string detach_result_text(const displays::SwapOutcome&) override { return {}; }
  displays::BlankScreenReply blank_screen_reply(const displays::SwapOutcome&) override { return {}; }
};

// Completes the action context of the base fixture with what a session start and end touch: media
// control, audio resend flag and retry state, rate state, keep-awake handle and peer address
// lookup. The context gets raw pointers to members of this class, so a test changes the members in
// place and the next run sees the change.
class SessionLifecycle : public SessionActionsTest {
 protected:
  void SetUp() override {
    SessionActionsTest::SetUp();
    context_.media = media_;
    context_.audio_config_resend = std::make_shared<std::atomic<bool>>(false);
    context_.audio_retry = &audio_retry_;
    context_.rate = &rate_;
    context_.keep_awake = &keep_awake_->handle;
    // Reads peer_ at the time of the call and ignores the connection number. A test must therefore
    // set peer_ before it runs SessionEstablished; an empty peer_ means the address is not known.
    services_.lan_remote_addr = [this](uint64_t) { return peer_; };
  }
  void TearDown() override {
    // The hold is reached through a free function and is not a member of the fixture, so it would
    // outlive the test. Replacing it destroys the double, after which a raw pointer a test kept to
    // it is no longer valid.
    displays::lock_topology_hold().replace(nullptr);
    SessionActionsTest::TearDown();
  }
  void run(session::SessionActions list) { apply_actions(std::move(list), context_); }
  // The keep-awake requests sent so far; ends the channel.
  std::vector<bool> keep_awake_requests() {
    // The order matters. The context first lets go of the handle, the receiver is moved out, and
    // then the reset destroys the handle, the sending side. That closes the channel, so the loop
    // reads what is still queued and ends instead of waiting for more. As keep_awake_ is empty
    // afterwards, a test can call this once, after its last run.
    context_.keep_awake = nullptr;
    auto receiver = std::move(keep_awake_->receiver);
    keep_awake_.reset();
    std::vector<bool> out;
    while (auto r = receiver.recv()) out.push_back(*r);
    return out;
  }

  // The context shares this object, so tests see the running flag the executor sets and can add to
  // the packet and byte counters that the history is computed from.
  SharedMediaCtl media_ = new_media_ctl();
  AudioConfigRetryState audio_retry_;
  SessionRateState rate_;
  std::optional<keep_awake::KeepAwakeChannel> keep_awake_ = keep_awake::KeepAwakeChannel::make();
  std::optional<boost::asio::ip::address> peer_;
};

// Follows one direct session through both action lists. No desktop_kind hook and no display
// services are set, so the lock state is unknown and the viewer must be told state 0.
TEST_F(SessionLifecycle, StartAndEndOverLan) {
  Viewer v;
  peer_ = make_address("192.168.1.20");
  const std::string sid = lan_session(v, 4, "viewer-l");
  (void)lan_frames(4);
  auto hold = std::make_unique<HoldDouble>();
  // Ownership moves into the global hold below, and this pointer is kept to read the recorded
  // calls. It stays valid until TearDown replaces the hold.
  HoldDouble* h = hold.get();
  displays::lock_topology_hold().replace(std::move(hold));

  run({act::SessionEstablished{sid, "viewer-l"}});
  auto sent = lan_frames(4);
  bool saw_x = false, saw_z = false;
  for (const auto& f : sent) {
    // The first byte of a frame names its kind, so the loop picks out the two kinds it checks and
    // lets others pass in whatever order they were queued.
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
    // The block limits how long the status lock is held. The session end below changes the same
    // status, so the lock has to be released before that run.
    auto status = lock_host_status();
    ASSERT_TRUE(status->session);
    EXPECT_EQ(status->session->transport, "lan");
    EXPECT_EQ(status->session->client_name, "viewer viewer-l");
  }
  EXPECT_TRUE(media_->running.load());
  // SetUp stored false here, so true shows that the session start asked for the audio
  // configuration to be sent again.
  EXPECT_TRUE(context_.audio_config_resend->load());
  EXPECT_NE(log_line("direct session classified by peer address").find("class=Lan"), std::string::npos);

  run({act::SessionEnded{sid, false, false}});
  EXPECT_FALSE(lock_host_status()->session) << "idle again";
  EXPECT_FALSE(media_->running.load());
  EXPECT_FALSE(last_desktop_state_);
  // The whole list is compared: one detach from the session start and one restore from the end,
  // with no handover between them and no second restore.
  EXPECT_EQ(h->calls, (std::vector<std::string>{"detach", "restore"}));
  EXPECT_EQ(keep_awake_requests(), (std::vector<bool>{true, false, false}))
      << "released before the restore of a virtual-only hold, then again";
}

// The hook's value 3 must reach the viewer unchanged, and ending with the first flag of
// SessionEnded set must keep the takeover note and give the history its "replaced" reason. With
// the flag clear, the reason is "session ended", as the history test further down shows.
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
  // An ASSERT rather than an EXPECT, because the lines below index the first entry and would read
  // past the end of an empty history.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].end_reason, "replaced by a new session");
  EXPECT_EQ(history[0].transport, "relay");
  EXPECT_EQ(history[0].role, "host");
  EXPECT_EQ(history[0].outcome, "streamed");
  EXPECT_TRUE(history[0].e2e_enabled);
}

// With displays set but no desktop_kind hook, the state comes from the console lock: locked gives
// 1, unlocked gives 0, and a failed query also gives 0, so an unknown lock reads as unlocked.
// Locked is tried again at the end to show that the earlier 0 does not stick.
TEST_F(SessionLifecycle, DesktopStateWithoutTheHookFollowsTheConsoleLock) {
  auto world = std::make_shared<DisplayWorldDouble>();
  services_.displays = world;
  struct Case {
    uint8_t lock_state;
    uint64_t sent;
  };
  uint64_t conn = 10;
  for (const Case& c : {Case{displays::kSessionLocked, 1}, Case{displays::kSessionUnlocked, 0},
                        Case{displays::kSessionLockQueryFailed, 0}, Case{displays::kSessionLocked, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.lock_state));
    world->lock_state = c.lock_state;
    Viewer v;
    const std::string sid = lan_session(v, conn, "viewer-x");
    (void)lan_frames(conn);
    run({act::SessionEstablished{sid, "viewer-x"}});
    size_t states = 0;
    for (const auto& f : lan_frames(conn)) {
      if (f[0] != 'X') continue;
      ++states;
      EXPECT_EQ(payload_of(f), arr({u(c.sent), str("")}));
    }
    EXPECT_EQ(states, 1u);
    EXPECT_EQ(last_desktop_state_, std::optional<uint8_t>(static_cast<uint8_t>(c.sent)));
    // Ending the session must clear the remembered state. Each new viewer has seen nothing yet and
    // needs its own 'X' frame, even when the state equals the one sent to the viewer before.
    run(session::end_session_for_operator_pause(d_));
    EXPECT_FALSE(last_desktop_state_);
    // A new connection number keeps the frames of the next session apart from those of this one,
    // as the fixture stores them by connection.
    ++conn;
  }
}

// Whole session starts: the label in the host status, the class the viewer is told ('Z'),
// the peer log of every direct session, and the transport-class test seam, which pins
// relay sessions only.
TEST_F(SessionLifecycle, EachSessionIsClassedAndItsPeerLogged) {
  struct Case {
    std::optional<const char*> peer;  // none: over the relay
    LinkKind link;
    const char* seam;
    const char* transport;
    const char* told_class;
    const char* told_reason;
    const char* logged_class;  // of the peer log; none for the relay
  };
  // In the third row the two classes differ on purpose: the viewer's cellular hint decides what it
  // is told, while the peer log classes the address alone and says DirectWan. The fourth and fifth
  // rows use the same seam value: the direct session keeps its class Lan, and the relay session is
  // pinned with the reason "rig-pin".
  const Case cases[] = {
      {"192.168.1.20", LinkKind::Unknown, nullptr, "lan", "Lan", "direct-peer-address", "Lan"},
      {"203.0.113.5", LinkKind::Unknown, nullptr, "lan", "DirectWan", "direct-peer-address", "DirectWan"},
      {"100.101.102.103", LinkKind::Cellular, nullptr, "tailscale", "CellularRelay", "viewer-reported", "DirectWan"},
      {"192.168.1.20", LinkKind::Unknown, "cellular", "lan", "Lan", "direct-peer-address", "Lan"},
      {std::nullopt, LinkKind::Unknown, "cellular", "relay", "CellularRelay", "rig-pin", nullptr},
      {std::nullopt, LinkKind::Unknown, nullptr, "relay", "CellularRelay", "fallback:unknown-link+platform", nullptr},
  };
  uint64_t conn = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer.value_or("relay")) + " seam " + (c.seam ? c.seam : "-"));
    // The variable is set before the seams are reset, so the reset makes this case's value take
    // effect rather than one left from the case before.
    set_env("KELVARA_TEST_FORCE_CLASS", c.seam);
    reset_test_seams_for_tests();
    // Log lines pile up over all cases, so the count before the start is the base: a direct
    // session must add exactly one line and a relay session none.
    const size_t peer_logs = count_log("direct session classified by peer address");
    Viewer v;
    std::string sid;
    if (c.peer) {
      peer_ = make_address(*c.peer);
      sid = lan_session(v, ++conn, "viewer-c");
      (void)lan_frames(conn);
    } else {
      // The counter also makes the relay ids unique. The four direct cases use connections 31 to
      // 34, so the first relay session is "relay-c35".
      sid = relay_session(v, "relay-c" + std::to_string(++conn), "viewer-c");
      (void)relay_.frames();
    }
    // Set between the login and SessionEstablished, because the class is chosen while that action
    // runs. A hint set later would not show in the 'Z' frame checked below.
    rate_.link_hint = c.link;
    run({act::SessionEstablished{sid, "viewer-c"}});
    size_t told = 0;
    for (const auto& f : c.peer ? lan_frames(conn) : relay_.frames()) {
      if (f[0] != 'Z') continue;
      ++told;
      EXPECT_EQ(session::test::text_at(payload_of(f), 0), c.told_class);
      EXPECT_EQ(session::test::text_at(payload_of(f), 1), c.told_reason);
    }
    EXPECT_EQ(told, 1u);
    EXPECT_EQ(lock_host_status()->session->transport, c.transport);
    if (c.logged_class) {
      ASSERT_EQ(count_log("direct session classified by peer address"), peer_logs + 1);
      std::string last;
      for (const auto& l : sink_->lines())
        if (l.find("direct session classified by peer address") != std::string::npos) last = l;
      EXPECT_NE(last.find(std::string("class=") + c.logged_class), std::string::npos) << last;
      EXPECT_NE(last.find(*c.peer), std::string::npos) << last;
    } else {
      EXPECT_EQ(count_log("direct session classified by peer address"), peer_logs);
    }
    // Ends the session through the driver as well, so the next case starts with a driver that has
    // no session.
    run(session::end_session_for_operator_pause(d_));
  }
  reset_test_seams_for_tests();
}

// Checks the choice as a plain function. For "lan" the address decides and both hints and the
// forced class are ignored; a missing address counts as Lan. Elsewhere link 1 and link 2 decide by
// themselves, giving CellularRelay and WifiRelay, while link 3 leaves it to the platform: 4 gives
// CellularRelay and 2 gives WifiRelay. A forced class beats the hints for "relay".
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
  // The capacity equals the number of packets sent, so the channel is full and one call has to
  // drain all four, not just the first.
  auto [tx, rx] = async::Channel<proto::EncodedVideoPacket>::bounded(4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(tx.try_send(proto::EncodedVideoPacket{}), async::SendResult::accepted);
  std::optional<pairing::PairingCode> round = pairing::PairingCode{"123456", clock_.mono_now()};
  PreApplyContext pre{&round, &rx};
  pre_apply_actions({act::SessionEstablished{"s", "c"}}, pre);
  EXPECT_NE(log_line("dropped stale pre-establish media packets").find("drained=4"), std::string::npos);
  EXPECT_TRUE(round) << "no pairing in the list";
  // The same list again, now with an empty channel. The log count must stay at 1, which shows that
  // the line is written for dropped packets and not for each session start.
  pre_apply_actions({act::SessionEstablished{"s", "c"}}, pre);
  EXPECT_EQ(count_log("dropped stale pre-establish media packets"), 1u) << "nothing waited: no log";
  // A single stale packet is dropped and logged too.
  ASSERT_EQ(tx.try_send(proto::EncodedVideoPacket{}), async::SendResult::accepted);
  pre_apply_actions({act::SessionEstablished{"s", "c"}}, pre);
  EXPECT_FALSE(rx.try_recv().has_item());
  EXPECT_EQ(count_log("dropped stale pre-establish media packets"), 2u);
  EXPECT_NE(sink_->lines().back().find("drained=1"), std::string::npos) << sink_->lines().back();

  Viewer v;
  pair("viewer-1", v.key_b64());
  lock_host_status()->last_error = LastError{0, "boom", std::nullopt, 1};
  // Two pairings in one list must still leave one roster entry. The pairing round is used up and
  // the last error cleared, both of which the lists without a pairing left alone.
  pre_apply_actions({act::Paired{"viewer-1", false, false, 1}, act::Paired{"viewer-1", false, false, 1}}, pre);
  EXPECT_FALSE(round);
  auto status = lock_host_status();
  EXPECT_FALSE(status->last_error);
  ASSERT_EQ(status->paired_clients.size(), 1u);
  EXPECT_EQ(status->paired_clients[0].device_id, "viewer-1");
}

// An evidence recorder that keeps only the open record's session id and transport, builds
// a summary for relay sessions, and uploads it as the relay's web API expects: the summary
// JSON POSTed to https://{relay authority}/api/v1/sessions/{id}/summary with the agent
// token as Bearer. Records which relay URLs it was asked to post to.
class SummaryEvidence final : public evidence::EvidenceSink {
 public:
  struct Record {
    std::string session_id;
    std::string transport;
  };
  std::optional<Record> open;
  std::vector<std::string> post_urls;  // one per upload the session end spawned
  // Atomic because the upload finishes on the thread that runs the io context, while the test
  // thread polls both counters.
  std::atomic<int> posted{0};
  std::atomic<int> failed{0};

  void begin_session_record(std::string_view sid, std::optional<std::string_view>, std::string_view transport) override {
    open = Record{std::string(sid), std::string(transport)};
  }
  void record_link_class_event(std::string_view, std::string_view, std::string_view, std::string_view,
                               std::string_view, double, double, std::optional<double>) override {}
  void record_host_busy_event(bool, uint8_t, uint32_t, std::optional<uint32_t>, std::optional<uint32_t>) override {}
  evidence::HostLoadSample take_host_load_sample() override { return {}; }
  void accumulate_window_accounting(const evidence::AccountingWindow&) override {}
  void record_encoder_facts(const evidence::WindowMeasurements&, uint8_t) override {}
  void record_input_counters(const evidence::InputCounters&, const evidence::InputSessionFacts&) override {}
  void record_input_release_facts(const session::ReleaseEdgeCounts&) override {}
  // Hands out a copy, so a snapshot stays usable after the open record is closed. The returned
  // pointer shares ownership of the copy but carries the interface's type; it must not be read
  // through that type, only cast back to Record as the methods below do.
  std::shared_ptr<const evidence::SessionRecord> snapshot_open_session_record() override {
    if (!open) return nullptr;
    auto copy = std::make_shared<Record>(*open);
    return {copy, reinterpret_cast<const evidence::SessionRecord*>(copy.get())};
  }
  bool record_belongs_to(const evidence::SessionRecord& record, std::string_view sid) override {
    return reinterpret_cast<const Record&>(record).session_id == sid;
  }
  void record_session_end_and_flush(std::string_view sid, bool) override {
    // An end for another session id leaves the open record in place.
    if (open && open->session_id == sid) open.reset();
  }
  std::shared_ptr<const evidence::ConnectionSummary> build_relay_connection_summary(
      bool share, const evidence::SessionRecord& record) override {
    const Record& r = reinterpret_cast<const Record&>(record);
    // A null result means there is nothing to upload. It is returned when sharing is off, the
    // session id is empty or the session did not go over the relay.
    if (!share || r.session_id.empty() || r.transport != "relay") return nullptr;
    auto json = std::make_shared<std::string>("{\"session_id\":\"" + r.session_id + "\",\"transport\":\"relay-ws\"}");
    return {json, reinterpret_cast<const evidence::ConnectionSummary*>(json.get())};
  }
  // Not a coroutine itself: it notes the URL and returns the awaitable of upload. The URL is thus
  // recorded at the call, whereas the body of a coroutine would not run before it is awaited.
  boost::asio::awaitable<void> post_connection_summary(std::string relay_url, std::string sid,
                                                       std::shared_ptr<const evidence::ConnectionSummary> summary) override {
    post_urls.push_back(relay_url);
    return upload(std::move(relay_url), std::move(sid), std::move(summary));
  }
  boost::asio::awaitable<void> post_host_section(proto::EvidenceRequestRecord, bool) override { co_return; }

 private:
  boost::asio::awaitable<void> upload(std::string relay_url, std::string sid,
                                      std::shared_ptr<const evidence::ConnectionSummary> summary) {
    const std::string body = *reinterpret_cast<const std::string*>(summary.get());
    // The early returns here and at the token check change neither counter, so a test waiting for
    // posted plus failed to reach 1 would time out rather than see a failure.
    if (!relay_url.starts_with("wss://")) co_return;
    std::string authority = relay_url.substr(6);
    authority = authority.substr(0, authority.find('/'));
    auto token = storage::load_agent_token();
    if (!token.ok() || trim_white_space(*token).empty()) co_return;
    net::HttpsRequest request;
    request.method = "POST";
    request.url = "https://" + authority + "/api/v1/sessions/" + sid + "/summary";
    request.headers = {{"Authorization", "Bearer " + std::string(trim_white_space(*token))},
                       {"Content-Type", "application/json"}};
    request.body = body;
    auto answer = co_await net::https_request(std::move(request), net::HttpsLimits{std::chrono::seconds(20), 60'000},
                                              real_clock_);
    (answer.ok() ? posted : failed).fetch_add(1);
  }
  // The request goes over a real socket, so its time limit needs a clock that runs by itself. The
  // fixture's clock_ moves when a test advances it.
  SystemClock real_clock_;
};

class SessionEnd : public SessionLifecycle {
 protected:
  // Writes the active session straight into the host status instead of running SessionEstablished,
  // so the start time is the clock's current time and the duration is exactly what the clock is
  // advanced by. Packets are added to a counter that runs on across sessions, while the byte count
  // is overwritten.
  void start_and_end(const std::string& sid, std::chrono::seconds duration, uint64_t packets, uint64_t bytes) {
    lock_host_status()->session = ActiveSessionStatus{"Phone", "viewer-e", "relay", unix_seconds(clock_.wall_now())};
    clock_.advance(duration);
    media_->produced_packets.fetch_add(packets);
    media_->routed_video_bytes.store(bytes);
    run({act::SessionEnded{sid, false, false}});
  }
};

// After the second session the packet counter stands at 30 + 250 = 280, yet its history must say
// 250, so the packets before it are taken off. Over 10 seconds that is 25 frames per second, and
// 1,250,000 bytes times 8 over 10 seconds is 1000 kbps. The first session lasts 0 seconds and must
// give averages of 0 rather than divide by zero. The newest entry comes first.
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
  // Reads the stored text itself and lets jq parse it, so the JSON in the state store is checked
  // apart from the loader that was used above.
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
  // Seven and eight sit on both sides of the limit. The rate state is filled anew in each round
  // because the session end resets it, as the last two checks confirm.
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

// Checks the scheme rule by itself: wss passes, while ws and http do not. The test below covers
// the same rule together with the sharing setting.
TEST_F(SessionEnd, SummaryOnlyWithShareSettingTrueAndAWssRelay) {
  EXPECT_TRUE(relay_url_allows_token("wss://relay.example/ws"));
  EXPECT_FALSE(relay_url_allows_token("ws://relay.example/ws"));
  EXPECT_FALSE(relay_url_allows_token("http://relay.example/"));
}

// The summary of an ended relay session reaches the relay's web API over TLS (a test CA
// trusted in this process only) with the agent token, and only when sharing is exactly
// "true", the session went over the relay and the relay URL is wss://.
TEST_F(SessionEnd, SummaryReachesTheRelayOverTlsOnlyWhenSharedForRelaySessions) {
  const auto tls = root_ / "tls";
  kv::test::make_test_certificates(tls, {"relay.klv.invalid"});
  // The simulated hosts file maps the name to loopback, so the connection stays on this machine
  // while TLS still checks the name the certificate was made for.
  kv::test::write_host_file(winsim::host_path(net::kHostsFilePath), "127.0.0.1 relay.klv.invalid\n");
  set_env("SSL_CERT_FILE", (tls / "ca.pem").c_str());
  set_env("SSL_CERT_DIR", (tls / "empty-cert-dir").c_str());
  const auto api_log = root_ / "relay-api.jsonl";
  const auto commands = root_ / "relay-api.commands";
  kv::test::write_host_file(commands, "");
  kv::test::ChildProcess relay("exec /usr/bin/python3 -u " +
                               (kv::test::source_dir() / "tests/peers/relay_standin.py").string() + " api " +
                               (tls / "server.pem").string() + " " + (tls / "server.key").string() + " " +
                               api_log.string() + " " + commands.string());
  const auto port = relay.read_line();
  ASSERT_TRUE(port) << relay.stderr_text();
  const std::string authority = "relay.klv.invalid:" + *port;

  boost::asio::io_context io;
  // Keeps io.run() from returning while no upload is queued. Without it the thread could end
  // before the last case starts its request.
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  services_.executor = io.get_executor();
  auto evidence = std::make_shared<SummaryEvidence>();
  // The sink has to stay in rate_ through every session end, though the end resets other rate
  // fields: the last case still reaches this same object after four sessions.
  rate_.evidence = evidence;
  ASSERT_TRUE(storage::store_agent_token("agent-tok-7").ok());

  struct Case {
    const char* what;
    std::optional<const char*> share;
    std::string relay_url;
    bool over_relay;
    bool posts;
  };
  // Each of the first four rows breaks one condition and keeps the others, so each shows that its
  // condition alone stops the upload. The last row stores " true\n", which shows that white space
  // around the setting is ignored.
  const Case cases[] = {
      {"sharing empty", std::nullopt, "wss://" + authority + "/ws", true, false},
      {"sharing not exactly true", "yes", "wss://" + authority + "/ws", true, false},
      {"a direct session", "true", "wss://" + authority + "/ws", false, false},
      {"a cleartext relay", "true", "ws://" + authority + "/ws", true, false},
      {"shared relay session", " true\n", "wss://" + authority + "/ws", true, true},
  };
  int n = 0;
  std::string posted_sid;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.share) {
      ASSERT_TRUE(storage::write_state_key("share-connection-stats", *c.share).ok());
    } else {
      (void)storage::write_state_key("share-connection-stats", "");
    }
    ASSERT_TRUE(storage::write_state_key("relay-url", c.relay_url).ok());
    Viewer v;
    // Both branches raise n, so ids do not repeat: the direct session is the third case and gets
    // connection 23, and the relay sessions around it are "relay-s2" and "relay-s4".
    const std::string sid = c.over_relay ? relay_session(v, "relay-s" + std::to_string(++n), "viewer-s")
                                         : lan_session(v, 20 + static_cast<uint64_t>(++n), "viewer-s");
    run({act::SessionEstablished{sid, "viewer-s"}});
    const size_t before = evidence->post_urls.size();
    run(session::end_session_for_operator_pause(d_));
    EXPECT_EQ(evidence->post_urls.size(), before + (c.posts ? 1 : 0));
    if (c.posts) {
      EXPECT_EQ(evidence->post_urls.back(), c.relay_url);
      posted_sid = sid;
    }
  }
  // One line for five sessions: the cleartext case writes it, while the unshared and the direct
  // sessions end without mentioning the URL.
  EXPECT_EQ(count_log("connection summary not posted: the relay URL is not wss://"), 1u);

  // Waits for either result, so a failed upload ends the wait at once and the next check reports
  // it.
  ASSERT_TRUE(kv::test::eventually([&] { return evidence->posted.load() + evidence->failed.load() == 1; }))
      << relay.stderr_text();
  EXPECT_EQ(evidence->posted.load(), 1);
  std::vector<std::string> requests;
  for (const auto& line : kv::test::read_lines(api_log))
    if (line.find("\"event\": \"http\"") != std::string::npos) requests.push_back(line);
  ASSERT_EQ(requests.size(), 1u);
  const auto file = root_ / "request.json";
  kv::test::write_host_file(file, requests[0]);
  // The logged body is JSON text inside a JSON string, hence fromjson before the session id can be
  // read. The same id must appear in the path and in the body.
  auto jq = kv::test::run_command(
      "jq -r '.method, .path, .headers.authorization, .headers[\"content-type\"], (.body | fromjson | .session_id)' '" +
      file.string() + "'");
  EXPECT_EQ(jq.out, "POST\n/api/v1/sessions/" + posted_sid + "/summary\nBearer agent-tok-7\napplication/json\n" +
                        posted_sid + "\n")
      << jq.err;

  // The thread must be joined before io and the objects its handlers use go out of scope, and
  // destroying a std::thread that was not joined ends the process. Dropping the guard and stopping
  // the context lets run() return, so the join does not hang.
  work.reset();
  io.stop();
  io_thread.join();
}

}  // namespace
}  // namespace kv::runtime::test
