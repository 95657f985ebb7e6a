// The run loop's waits on the Tailscale daemon: the tailnet verification of code-less
// direct pairing confirms (claims checked one at a time, their verdict actions in the
// claims' places), the approval wait and the operator's decision on a held confirm, with a
// scripted daemon behind the local-API seam whose answers can take time on the io_context;
// and, on the whole runtime, an operator command that arrives during a wait.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <thread>

#include "core/async/async.hpp"
#include "core/encoding/base64.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/pairing/tailnet_confirm.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "host-runtime/approval_wait.hpp"
#include "host-runtime/host_runtime.hpp"
#include "host-runtime/inbound_frames.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "platform/win/fileapi.hpp"
#include "tests/host-core/pairing/fake_tailscale.hpp"
#include "tests/host-core/transport/relay_fixture.hpp"
#include "tests/host-runtime/loop_fixture.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/netns.hpp"

namespace kv::runtime::test {
namespace {

using namespace std::chrono_literals;
using pairing::test::run_to_completion;
using session::FrameSource;
using session::test::ctl;
namespace ts = tailscale;
namespace act = session::action;

// This machine's half of the scripted facts. The node id and login match the default stored
// pairing below, and user id 42 matches the peer's in eligible(), so the two ends describe one
// owner until a case changes something.
ts::TailscaleSelfFacts self_facts() {
  ts::TailscaleSelfFacts f;
  f.tailnet_name = "example-tailnet";
  f.node_stable_id = "self-node";
  f.host_name = "desktop-host";
  f.login_name = "owner@example.com";
  f.user_id = 42;
  return f;
}

// The peer's half. Its address is the one connect() gives a connection, and its node id and login
// are the ones claim_action() states, so a claim built by the helpers agrees with this answer on
// all three.
ts::PeerEligibility eligible() {
  ts::TailscaleWhoisFacts f;
  f.node_stable_id = "peer-node";
  f.name = "peer-laptop.example-tailnet.ts.net.";
  f.login_name = "owner@example.com";
  f.addresses = {"100.101.102.103/32"};
  f.allowed_ips = {"100.101.102.103/32"};
  f.user_id = 42;
  f.online = true;
  return ts::PeerEligible{std::move(f)};
}

// A scripted daemon whose every answer may first wait on the io_context, and whose
// self-facts answer can run a step of the test (a connection that closes meanwhile).
class SlowTailscale final : public ts::TailscaleLocalApi {
 public:
  // Answers to identity lookups, used front to back. A claim that goes through approval takes two,
  // the first check and the re-check, so the number queued here decides how far a claim can get.
  std::deque<ts::LocalApiResult<ts::PeerEligibility>> lookups;
  ts::LocalApiResult<ts::TailscaleSelfFacts> self = self_facts();
  // The verification held on this end. Resetting it sends an otherwise eligible claim to the
  // operator instead of pairing it directly.
  std::optional<ts::TailnetVerifiedPairing> stored = ts::TailnetVerifiedPairing{"self-node", "owner@example.com"};
  // Zero makes wait() return without touching a timer, so the answer comes back without suspending
  // on the io_context.
  std::chrono::milliseconds delay{0};
  // Runs after the delay and just before the self facts are returned. That point lies between a
  // claim's first lookup and its re-check, which is where a connection has to vanish to test the
  // re-check.
  std::function<void()> during_self;
  // Until this holds, a waiting answer keeps waiting (bounded by 200 rounds of the delay).
  std::function<bool()> hold_until;
  // The peers asked about, in order. The port tells the connections apart, since connect() gives
  // them one shared address.
  std::vector<boost::asio::ip::tcp::endpoint> asked;
  // Atomic because the driver thread of the whole-runtime case polls it while the runtime is
  // inside a lookup.
  std::atomic<int> asking{0};

  boost::asio::awaitable<ts::LocalApiResult<ts::PeerEligibility>> verify_pinned_tailscale_identity(
      boost::asio::ip::tcp::endpoint peer) override {
    // Recorded before the wait, so a lookup counts as asked while its answer is still outstanding.
    // The driver thread depends on that to know that the wait has begun.
    asked.push_back(peer);
    asking.fetch_add(1);
    co_await wait();
    // An empty queue plays a daemon that is not there. Cases that want a refusal simply queue
    // nothing.
    if (lookups.empty()) co_return ts::LocalApiError::not_detected();
    auto next = lookups.front();
    lookups.pop_front();
    co_return next;
  }
  // Self-facts requests are left out of asked and asking, so the counts the cases compare are peer
  // lookups alone.
  boost::asio::awaitable<ts::LocalApiResult<ts::TailscaleSelfFacts>> fetch_self_facts() override {
    co_await wait();
    if (during_self) during_self();
    co_return self;
  }
  std::optional<ts::TailnetVerifiedPairing> load_tailnet_verified_pairing() override { return stored; }

 private:
  // Without hold_until this lasts one delay. With it, the condition is tested after each delay, up
  // to 200 times: at 10 ms that is about 2 s, after which the answer comes anyway and a stuck test
  // fails instead of hanging.
  boost::asio::awaitable<void> wait() {
    if (delay.count() == 0) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 200; ++i) {
      timer.expires_after(delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
      if (!hold_until || hold_until()) co_return;
    }
  }
};

// Builds a claim whose stated verification agrees with eligible(). It is made as a non-const
// object and then moved into the action, which is what lets some cases alter it afterwards through
// a const_pointer_cast.
session::SessionAction claim_action(FrameSource route, std::string client) {
  auto claim = std::make_shared<pairing::TailnetPairingClaim>();
  claim->route = route;
  claim->client_id = std::move(client);
  claim->name = "Tablet";
  claim->client_key.fill(0x55);
  claim->stated = ts::StatedVerification{"peer-node", "owner@example.com"};
  return act::TailnetVerifyUnresolved{std::move(claim)};
}

// Joins the run loop of LoopTest to the scripted daemon and a registry of direct connections.
// Claims go in through verify(), operator decisions through decide(), and the results are read
// from the executor, the log and the stored clients.
class ApprovalWait : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    context_.lan = &registry_;
    loop_.tailscale = &api_;
    // With this off, the resulting action lists are looked up in executor_.kept, so the cases can
    // compare order and routes.
    executor_.carry_out = false;
  }
  // A direct connection from a tailnet address.
  void connect(uint64_t id, uint16_t port) {
    // The receiving end is kept in writers_ for the life of the fixture. If it were dropped here,
    // the connection's writer would be left without a receiver.
    auto [tx, rx] = async::Channel<transport::LanOutboundFrame>::unbounded();
    writers_.push_back(std::move(rx));
    transport::LanConn conn;
    conn.peer_ip = boost::asio::ip::make_address("100.101.102.103");
    conn.peer_port = port;
    conn.created_at = clock_.mono_now();
    conn.writer_tx = std::move(tx);
    conn.cells = std::make_shared<transport::LanConnCells>();
    registry_.insert(id, std::move(conn));
  }
  // Returns once the coroutine has finished, daemon waits included, so the lines after a call can
  // check results directly.
  void verify(session::SessionActions actions) { run_to_completion(run_tailnet_verification(loop_, std::move(actions))); }
  // The reply writes into a local by reference, which holds because the coroutine is run to its
  // end before the function returns. An empty result means that no status was delivered, so
  // callers test the optional before the status in it.
  std::optional<Status> decide(bool approve) {
    std::optional<Status> answer;
    run_to_completion(settle_operator_decision(
        loop_, ui_cmd::DecideTailnetPairing{DecisionReply([&](std::optional<Status> s) { answer = std::move(s); }),
                                            approve}));
    return answer;
  }

  transport::LanConnRegistry registry_{clock_};
  std::vector<async::Receiver<transport::LanOutboundFrame>> writers_;
  SlowTailscale api_;
};

// Each claim needs several waits, yet the second must not overtake the first, and the frame queued
// between them must stay between their results.
TEST_F(ApprovalWait, TwoClaimsAroundASendFrameKeepTheirPlaces) {
  connect(1, 51001);
  connect(2, 51002);
  // Two lookups for each of the two claims. With fewer, a later one would find the queue empty and
  // be answered as an absent daemon.
  api_.lookups = {eligible(), eligible(), eligible(), eligible()};
  api_.delay = 5ms;
  const session::Bytes between = ctl(7, arr({}));
  session::SessionActions actions;
  actions.push_back(claim_action(FrameSource::lan(1), "viewer-a"));
  actions.push_back(act::SendFrame{FrameSource::relay(), between});
  actions.push_back(claim_action(FrameSource::lan(2), "viewer-b"));
  verify(std::move(actions));

  ASSERT_EQ(executor_.kept.size(), 1u);
  const auto& out = executor_.kept[0];
  // The first claim becomes two actions, the frame stays one, and the second claim becomes two: 2
  // + 1 + 2 = 5, in the places the claims had.
  ASSERT_EQ(kinds(out), (std::vector<K>{K::Paired, K::SendFrame, K::SendFrame, K::Paired, K::SendFrame}));
  EXPECT_EQ(out[0].as<act::Paired>().client_id, "viewer-a");
  EXPECT_EQ(out[1].as<act::SendFrame>().route, FrameSource::lan(1));
  EXPECT_EQ(out[2].as<act::SendFrame>().frame, between);
  EXPECT_EQ(out[3].as<act::Paired>().client_id, "viewer-b");
  EXPECT_EQ(out[4].as<act::SendFrame>().route, FrameSource::lan(2));
  // Peer, then the approval wait's re-check, for each claim in turn.
  ASSERT_EQ(api_.asked.size(), 4u);
  EXPECT_EQ(api_.asked[0].port(), 51001);
  EXPECT_EQ(api_.asked[1].port(), 51001);
  EXPECT_EQ(api_.asked[2].port(), 51002);
  EXPECT_EQ(api_.asked[3].port(), 51002);
  // Both clients are on disk although the executor carried nothing out, so storing belongs to the
  // verification and does not wait for the Paired action.
  EXPECT_EQ(storage::load_paired_clients().size(), 2u);
}

TEST_F(ApprovalWait, ARelayClaimYieldsNothingAndNoLog) {
  (void)new_lines();
  // The call above takes the lines logged during set-up, so the later check sees just what the
  // verification logs.
  session::SessionActions actions;
  actions.push_back(claim_action(FrameSource::relay(), "viewer-r"));
  verify(std::move(actions));
  // No list at all and one empty list both mean that nothing goes out to the viewer, so either is
  // accepted.
  EXPECT_TRUE(executor_.kept.empty() || executor_.kept[0].empty());
  EXPECT_TRUE(new_lines().empty());
  EXPECT_TRUE(api_.asked.empty());
}

TEST_F(ApprovalWait, DaemonRefusalsDropTheClaimWithTheirReason) {
  connect(1, 51001);
  // script prepares the daemon for one refusal, and line is the log text expected from it, level
  // included: a refusal is INFO when the daemon is absent or says no, and WARN when it fails
  // halfway.
  struct Row {
    const char* name;
    std::function<void(SlowTailscale&)> script;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"daemon absent", [](SlowTailscale&) {},
       "INFO host_runtime::host_runtime: [KL-HOST] tailnet verify declined — the pairing code is still the way in "
       "client_device_id=\"viewer-a\" reason=\"tailscale daemon not detected\""},
      {"tagged peer", [](SlowTailscale& a) { a.lookups = {ts::PeerTagged{{"tag:server"}}}; },
       "INFO host_runtime::host_runtime: [KL-HOST] tailnet verify: the daemon answered and the peer is not eligible "
       "client_device_id=\"viewer-a\""},
      {"self facts fail",
       [](SlowTailscale& a) {
         // The lookup has to succeed first, or the claim would be dropped before the self facts
         // are requested.
         a.lookups = {eligible()};
         // The detail "pipe busy" does not appear in the expected line, which gives just the
         // general transport reason.
         a.self = ts::LocalApiError::transport("pipe busy");
       },
       "WARN host_runtime::host_runtime: [KL-HOST] tailnet verify: the daemon stopped answering between the whois "
       "and the card client_device_id=\"viewer-a\" reason=\"tailscale localapi transport failure\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Undoes the previous row's script. Without this, a leftover answer or the failing self facts
    // would decide the next row.
    api_.lookups.clear();
    api_.self = self_facts();
    row.script(api_);
    executor_.kept.clear();
    session::SessionActions actions;
    actions.push_back(claim_action(FrameSource::lan(1), "viewer-a"));
    verify(std::move(actions));
    // The log is not emptied between rows. A count of one still works because the expected lines
    // differ from row to row.
    EXPECT_EQ(count_log(row.line), 1u);
    EXPECT_TRUE(executor_.kept.empty() || executor_.kept[0].empty());
  }
  // A connection that is gone before the daemon is asked.
  session::SessionActions gone;
  // Connection 9 was never registered, which to the verification looks the same as one that has
  // already closed.
  gone.push_back(claim_action(FrameSource::lan(9), "viewer-z"));
  verify(std::move(gone));
  EXPECT_EQ(count_log("WARN host_runtime::host_runtime: [KL-HOST] tailnet verify: the connection closed before the "
                      "daemon could be asked client_device_id=\"viewer-z\""),
            1u);
  EXPECT_TRUE(storage::load_paired_clients().empty());
}

TEST_F(ApprovalWait, ConnectionClosedDuringTheApprovalWaitRefusesAsATransportFailure) {
  connect(1, 51001);
  // The second answer would let the re-check succeed. It is queued so that a re-check which
  // ignored the closed connection would pair the client and fail the checks below.
  api_.lookups = {eligible(), eligible()};
  api_.delay = 5ms;
  // The viewer goes away while the daemon is asked about this machine.
  api_.during_self = [this] { (void)registry_.remove(1); };
  session::SessionActions actions;
  actions.push_back(claim_action(FrameSource::lan(1), "viewer-a"));
  verify(std::move(actions));
  EXPECT_EQ(count_log("tailnet auto-pair refused at the persist-time re-check — nothing persisted why=\"tailscale "
                      "localapi transport failure\""),
            1u);
  EXPECT_EQ(api_.asked.size(), 1u);  // the re-check never reached the daemon
  EXPECT_TRUE(storage::load_paired_clients().empty());
  EXPECT_TRUE(executor_.kept.empty() || executor_.kept[0].empty());

  // The operator's approval of a held Tailscale confirm whose connection closed: the
  // settle refuses it the same way and answers success.
  connect(5, 51005);
  // The assignment also discards the unused second answer from the first half, leaving one lookup
  // for the hold.
  api_.lookups = {eligible()};
  api_.during_self = nullptr;
  session::SessionActions held;
  api_.stored.reset();  // not verified on this end: the operator decides
  held.push_back(claim_action(FrameSource::lan(5), "viewer-h"));
  verify(std::move(held));
  ASSERT_TRUE(d_.pairing.held.has_value());
  (void)registry_.remove(5);
  // A prompt is put on the host status by hand, so that its absence after the decision shows that
  // the settle cleared it.
  lock_host_status()->pending_pairing = PendingPairingStatus{};
  auto answer = decide(true);
  // Success here means that the decision was accepted and handled. It does not say that the client
  // was stored, which the log line and the empty client list show it was not.
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(count_log("approved pairing confirm failed to persist why=\"tailscale localapi transport failure\""), 1u);
  EXPECT_FALSE(d_.pairing.held.has_value());
  EXPECT_FALSE(lock_host_status()->pending_pairing.has_value());
  EXPECT_TRUE(storage::load_paired_clients().empty());
}

TEST_F(ApprovalWait, OperatorApprovalOfATailscaleHoldIsStoredAfterTheRecheck) {
  // The viewer stated no verification of its own: verified ends, but held for the operator.
  connect(5, 51005);
  api_.lookups = {eligible()};
  session::SessionActions held;
  held.push_back(claim_action(FrameSource::lan(5), "viewer-h"));
  // Writing through the cast is defined because claim_action() created the claim as a non-const
  // object.
  std::const_pointer_cast<pairing::TailnetPairingClaim>(held[0].as<act::TailnetVerifyUnresolved>().claim)
      ->stated.reset();
  verify(std::move(held));
  EXPECT_EQ(count_log("the operator decides client_device_id=\"viewer-h\" why=\"the viewer did not state a Tailscale "
                      "verification\""),
            1u);
  ASSERT_TRUE(d_.pairing.held.has_value());
  // Emptied so that the single list checked below can come only from the operator's decision.
  executor_.kept.clear();

  // The first lookup was used up when the claim was held. This one answers the re-check made on
  // approval.
  api_.lookups = {eligible()};
  auto answer = decide(true);
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(api_.asked.size(), 2u);  // the claim's lookup, then the approval wait's
  ASSERT_EQ(executor_.kept.size(), 1u);
  ASSERT_EQ(kinds(executor_.kept[0]), (std::vector<K>{K::Paired, K::SendFrame}));
  EXPECT_EQ(executor_.kept[0][1].as<act::SendFrame>().route, FrameSource::lan(5));
  ASSERT_EQ(storage::load_paired_clients().size(), 1u);
  EXPECT_EQ(storage::load_paired_clients()[0].user_id, "viewer-h");

  // A peer that is now another node is refused, and nothing more is stored.
  connect(6, 51006);
  api_.lookups = {eligible()};
  // The list was moved into verify(), so it is cleared before reuse instead of relying on what the
  // move left in it.
  held.clear();
  held.push_back(claim_action(FrameSource::lan(6), "viewer-k"));
  std::const_pointer_cast<pairing::TailnetPairingClaim>(held[0].as<act::TailnetVerifyUnresolved>().claim)
      ->stated.reset();
  verify(std::move(held));
  // Copies the eligible facts and changes the node id alone. Address, login and user id still
  // match, so the refusal rests on the node id.
  ts::TailscaleWhoisFacts moved = std::get<ts::PeerEligible>(eligible()).facts;
  moved.node_stable_id = "another-node";
  api_.lookups = {ts::PeerEligible{moved}};
  answer = decide(true);
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(count_log("approved pairing confirm failed to persist why=\"tailnet approve: peer changed since the "
                      "prompt\""),
            1u);
  EXPECT_EQ(storage::load_paired_clients().size(), 1u);
}

TEST_F(ApprovalWait, DecisionsThatNeedNoDaemonSettleAtOnce) {
  // An approval of a relay-forwarded hold is stored without asking the daemon.
  executor_.carry_out = true;
  // This confirm enters through the inbound frame handler with a relay route, so its hold has no
  // direct connection behind it that a daemon could be asked about.
  const auto key = crypto::generate_noise_keypair().value().public_key;
  (void)handle_inbound_frame(d_, FrameSource::relay(),
                             ctl(17, arr({str(d_.identity.device_id), Value::bin(key), str("viewer-q"), Value(),
                                          str("Phone"), Value(), str("qr")})),
                             injector_, clock_.mono_now());
  ASSERT_TRUE(d_.pairing.held.has_value());
  auto answer = decide(true);
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_TRUE(api_.asked.empty());
  ASSERT_EQ(storage::load_paired_clients().size(), 1u);
  EXPECT_EQ(executor_.take().front(), K::Paired);

  // Declining a Tailscale hold asks nothing and stores nothing.
  executor_.carry_out = false;
  connect(5, 51005);
  // Keeps the claim from pairing by itself. It stays reset for the expired hold further down as
  // well.
  api_.stored.reset();
  api_.lookups = {eligible()};
  session::SessionActions held;
  held.push_back(claim_action(FrameSource::lan(5), "viewer-h"));
  verify(std::move(held));
  ASSERT_TRUE(d_.pairing.held.has_value());
  // Taken after the claim's own lookup, so the comparison covers just what the decision adds.
  const size_t asked = api_.asked.size();
  answer = decide(false);
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(api_.asked.size(), asked);
  EXPECT_EQ(count_log("operator DECLINED a held pairing confirm — nothing persisted client_device_id=\"viewer-h\""), 1u);
  // The one stored client is the relay viewer approved above.
  EXPECT_EQ(storage::load_paired_clients().size(), 1u);

  // A hold older than 300 s: nothing to decide.
  api_.lookups = {eligible()};
  session::SessionActions late;
  late.push_back(claim_action(FrameSource::lan(5), "viewer-l"));
  verify(std::move(late));
  ASSERT_TRUE(d_.pairing.held.has_value());
  // The hold was made at the current reading of the test clock, so one step of 301 s puts it just
  // past the limit without real waiting.
  clock_.advance(301s);
  answer = decide(false);
  // The operator still gets a reply, but with an error: an expired hold is treated like no hold at
  // all.
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error().one_line(), "there is no pairing request waiting for a decision on this machine");
}

TEST_F(ApprovalWait, CommandQueuedDuringAWaitIsHandledAfterIt) {
  // The whole runtime in a network namespace of its own; a direct viewer (python3-
  // websockets) sends a code-less pairing confirm, the daemon takes its time, and an
  // operator command sent meanwhile waits its turn.
  set_process_clock(nullptr);  // the runtime's timers run on real time
  auto net = kv::test::NetnsPair::create({.local = {"192.0.2.1/24"}, .peer = {"192.0.2.2/24"}});
  ASSERT_TRUE(net.ok()) << net.error().one_line();
  constexpr const char* kStateDir = "C:\\ProgramData\\Kelvara";
  ASSERT_TRUE(win::create_directory_all(kStateDir).ok());
  // Set before the state key is written and the runtime started, so the test and the runtime use
  // the same directory, including for the port read later.
  storage::set_state_dir_override(kStateDir);
  ASSERT_TRUE(storage::write_state_key("relay-url", "ws://127.0.0.1:9/ws").ok());

  auto api = std::make_shared<SlowTailscale>();
  // Written by the driver thread and read by the scripted daemon while the runtime runs, hence
  // atomic.
  std::atomic<bool> command_sent{false};
  api->delay = 10ms;
  api->hold_until = [&] { return command_sent.load(); };
  // Declared, like the viewer process, outside the hook that fills it. Both are used by reference
  // from the driver thread and must last until it is joined.
  std::thread driver;
  kv::test::ChildProcess viewer;

  HelperHooks hooks;
  hooks.state_dir = kStateDir;
  // The factory serves as a start-up hook: the runtime calls it, the test opens the pairing door
  // and starts the driver, and the injector is handed back unchanged.
  hooks.input_guard_factory = [&](InputInjectorBox injector) {
    EXPECT_TRUE(send_ui_cmd(ui_cmd::SetTailnetPairingDoor{true}).ok());
    const std::string port = storage::read_state_key("lan-port").value_or("0");
    // The port is captured by value because it is a local of the factory, which returns while the
    // driver is still running.
    driver = std::thread([&, port] {
      const auto key = crypto::generate_noise_keypair().value().public_key;
      const session::Bytes confirm = ctl(17, arr({str("viewer-t"), Value::bin(key)}));
      viewer = kv::test::ChildProcess("exec /usr/bin/python3 -u " +
                                      (kv::test::source_dir() / "tests/peers/lan_viewer.py").string() +
                                      " roundtrip ws://127.0.0.1:" + port + "/ws " + kv::test::to_hex(confirm));
      // Holds the command back until the lookup has begun. Sent earlier, it could be handled
      // before the wait and prove nothing.
      EXPECT_TRUE(kv::test::eventually([&] { return api->asking.load() > 0; })) << viewer.stderr_text();
      EXPECT_TRUE(send_ui_cmd(ui_cmd::StartHost{}).ok());
      // Set after the command has been sent. In the other order the daemon could answer first, and
      // the command would no longer arrive during the wait.
      command_sent = true;
      // Teardown goes out only once the resume has been logged, or the check has timed out, so the
      // runtime does not end before it handles the first command.
      EXPECT_TRUE(kv::test::eventually([&] { return count_log("host resumed — accepting connections") > 0; }));
      EXPECT_TRUE(send_ui_cmd(ui_cmd::Teardown{Reply<std::monostate>()}).ok());
    });
    return injector;
  };
  RuntimeOptions options;
  options.tailscale = api;
  // Stands in for audio capture and returns once its channel is closed, so the audio thread can
  // end with the runtime.
  options.audio_body = [](AudioThreadArgs args) {
    while (!args.audio.is_closed()) std::this_thread::sleep_for(5ms);
  };
  options.relay_connect_timeout = 2s;
  Status end = async::block_on(run_host_runtime_loop(std::move(hooks), std::move(options)));
  // The join comes before the assertion because a failed ASSERT returns at once, and destroying a
  // joinable std::thread ends the process. The thread is not joinable if start-up failed before
  // the factory ran.
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(end.ok()) << end.error().one_line();
  const auto lines = sink_->lines();
  auto index = [&](std::string_view text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  const int declined = index("[KL-HOST] tailnet verify declined — the pairing code is still the way in");
  const int resumed = index("host resumed — accepting connections");
  // Both lines must exist before they are compared: a missing one has index -1, which would pass
  // the less-than check.
  ASSERT_GE(declined, 0);
  ASSERT_GE(resumed, 0);
  EXPECT_LT(declined, resumed);  // the command waited for the daemon's answer
}

}  // namespace
}  // namespace kv::runtime::test
