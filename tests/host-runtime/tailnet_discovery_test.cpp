// The tailnet discovery responder end to end: the host in one network namespace with the
// tailnet address 100.64.9.9, the viewer (Python probes) in another with 100.100.1.2, the
// Tailscale daemon stand-in on the simulated named pipe, and the process clock manual so
// that 1.5 s, 6 s and 15 s pass when the test says.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "platform/win/fileapi.hpp"
#include "host-core/runtime_flags.hpp"
#include "host-core/tailscale/discovery.hpp"
#include "host-core/tailscale/verification.hpp"
#include "host-runtime/tailnet_discovery_task.hpp"
#include "tests/host-core/tailscale/daemon_standin.hpp"
#include "tests/host-core/tailscale/tailscale_test_support.hpp"
#include "tests/support/accept_gate.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/netns.hpp"

namespace kv::tailscale::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDeviceId = "3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f";
constexpr uint16_t kLanPort = 50123;
const std::string kReply = std::string(R"({"v":1,"d":")") + kDeviceId + R"(","port":50123,"p":"Windows"})" + "\n";
const std::string kRequest = "KELVARA-DISCOVER/1\n";
constexpr const char* kRecord = R"({"node_stable_id":"nSelf","login_name":"owner@example.com"})";
constexpr const char* kListening =
    " INFO host_runtime::tailnet_discovery_task: [KL-HOST] tailnet discovery listening (verified, same-login callers "
    "only) port=47823\n";
constexpr const char* kStopped =
    " INFO host_runtime::tailnet_discovery_task: [KL-HOST] tailnet discovery stopped (not verified, or no tailnet "
    "address)\n";

json scenario_with_whois(const json& whois) {
  return {{"routes", {{"/localapi/v0/status", json_answer(200, status_body("nSelf", 42, "owner@example.com"))}}},
          {"whois", {{"100.100.1.2", whois}}}};
}

json good_scenario() { return scenario_with_whois(json_answer(200, whois_body("nPeer", 42, "owner@example.com"))); }

struct ProbeResult {
  std::string got;
  std::string end;
};

// Waits (real time) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class TailnetDiscovery : public TailscaleTest {
 protected:
  void SetUp() override {
    TailscaleTest::SetUp();
    auto net = kv::test::NetnsPair::create({.local = {"100.64.9.9/10"}, .peer = {"100.100.1.2/10"}});
    ASSERT_TRUE(net.ok()) << net.error().one_line();
    net_ = std::move(*net);
    use_manual_clock();
    store_record();
    daemon_ = DaemonStandin::start(good_scenario());
    ASSERT_TRUE(daemon_->serving()) << daemon_->failure_text();
    io_thread_ = std::thread([this] { io_.run(); });  // in the host's namespace
  }

  void TearDown() override {
    if (task_) {
      task_.abort();
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!task_.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
      EXPECT_TRUE(task_.finished());
    }
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    runtime::set_accepting(true);
    TailscaleTest::TearDown();
  }

  void store_record() { ASSERT_TRUE(storage::write_state_key(kTailnetVerifiedPairingKey, kRecord).ok()); }
  void remove_record() {
    auto dir = storage::state_dir();
    ASSERT_TRUE(dir.ok());
    (void)win::delete_file(storage::winpath::join(*dir, kTailnetVerifiedPairingKey));
    ASSERT_FALSE(load_tailnet_verified_pairing());
  }

  // Starts the task and waits for its first "listening" line.
  void start_listening() {
    start_task();
    ASSERT_TRUE(wait_for_line(kListening));
  }
  void start_task() {
    task_ = runtime::spawn_tailnet_discovery_task(io_.get_executor(), kDeviceId, "Windows", kLanPort);
  }

  std::string probe_command(std::string_view payload, const std::string& host, const std::string& extra) {
    return "/usr/bin/python3 -u " + (kv::test::source_dir() / "tests/peers/tailnet_probe.py").string() + " probe " +
           host + " 47823 " + kv::test::to_hex(payload) + (payload.empty() ? "''" : "") + extra;
  }
  kv::test::ChildProcess start_probe(std::string_view payload, const std::string& host = "100.64.9.9",
                                     const std::string& extra = "") {
    return net_->start_in_peer(probe_command(payload, host, extra));
  }
  // The probe's result line, skipping its "sent" lines.
  static ProbeResult result_of(kv::test::ChildProcess& probe, std::chrono::milliseconds timeout = 20s) {
    for (;;) {
      auto line = probe.read_line(timeout);
      if (!line) return {"", "no result: " + probe.stderr_text()};
      if (line->rfind("sent ", 0) == 0) continue;
      auto j = json::parse(*line);
      return {j["got"].get<std::string>(), j["end"].get<std::string>()};
    }
  }
  ProbeResult probe(std::string_view payload, const std::string& host = "100.64.9.9") {
    auto p = start_probe(payload, host);
    return result_of(p);
  }

  // Waits until the host has taken every pending connection from the listener's queue
  // (for a listening socket /proc's rx_queue is that queue's length), and a little more
  // for the connection task's first run, where its time limits start.
  static void wait_until_accepted() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream table("/proc/thread-self/net/tcp");
      std::string line;
      std::getline(table, line);  // the heading
      bool queued = false;
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        // 100.64.9.9:47823 in the kernel's notation, listening (0A), with connections queued.
        if (local == "09094064:BACF" && state == "0A" && queues.substr(queues.find(':') + 1) != "00000000") queued = true;
      }
      if (!queued) break;
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(100ms);
  }

  // Returns once the io thread has finished what it was doing when this was called, and
  // what that queued: an accept attempt the gate has counted has then ended in the accept
  // loop's next wait (its rest on the clock, or the next accept), so the clock may be
  // moved. The handler re-posts itself a few times: a completion the io thread queues
  // behind an earlier round still runs before the last.
  void settle_io() {
    std::promise<void> done;
    std::function<void(int)> round = [&](int left) {
      if (left == 0) return done.set_value();
      boost::asio::post(io_, [&round, left] { round(left - 1); });
    };
    round(4);
    done.get_future().wait();
  }
  // Waits for the gate's `n`th accept attempt and for the accept loop to have handled it.
  ::testing::AssertionResult attempt_handled(const kv::test::AcceptGate& gate, int n) {
    if (!eventually([&] { return gate.attempts() >= n; }))
      return ::testing::AssertionFailure() << "accept attempt " << n << " not seen; " << gate.attempts() << " so far";
    settle_io();
    return ::testing::AssertionSuccess();
  }

  fs::path gate(const std::string& name) { return root_ / name; }
  static void touch(const fs::path& path) { std::ofstream(path).close(); }

  std::vector<std::string> not_answered() { return lines_with("tailnet discovery: caller not answered"); }

  std::unique_ptr<kv::test::NetnsPair> net_;
  std::unique_ptr<DaemonStandin> daemon_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread io_thread_;
  async::Task task_;
};

TEST_F(TailnetDiscovery, ASameLoginPeerGetsOneReplyLine) {
  start_listening();
  const auto r = probe(kRequest);
  EXPECT_EQ(r.got, kReply);
  EXPECT_EQ(r.end, "eof");
  // Status and whois in the peer lookup, then this machine's status again.
  const auto asked = daemon_->requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], expected_request("/localapi/v0/status"));
  EXPECT_EQ(asked[1].rfind("GET /localapi/v0/whois?addr=100.100.1.2%3A", 0), 0u) << asked[1];
  EXPECT_EQ(asked[2], expected_request("/localapi/v0/status"));
  EXPECT_TRUE(not_answered().empty());
  EXPECT_EQ(lines_with("tailnet discovery listening").size(), 1u);
}

TEST_F(TailnetDiscovery, CallersThatGetNothing) {
  start_listening();
  auto other_user = whois_body("nPeer", 43, "owner@example.com");
  auto other_login = whois_body("nPeer", 42, "other@example.com");
  auto tagged = whois_body("nPeer", 42, "owner@example.com");
  tagged["Node"]["Tags"] = {"tag:server"};
  auto routing = whois_body("nPeer", 42, "owner@example.com");
  routing["Node"]["PrimaryRoutes"] = {"192.168.7.0/24"};
  routing["Node"]["AllowedIPs"] = {"100.100.1.2/32", "192.168.7.0/24"};
  struct Case {
    const char* what;
    std::string payload;
    json scenario;
    bool accepting = true;
    bool answered_with_debug = false;  // a DEBUG "caller not answered" line
  } cases[] = {
      {"a probe ended by CR LF", "KELVARA-DISCOVER/1\r\n", good_scenario()},
      {"lower case", "kelvara-discover/1\n", good_scenario()},
      {"a leading space", " KELVARA-DISCOVER/1\n", good_scenario()},
      {"18 bytes, then the end", "KELVARA-DISCOVER/1", good_scenario()},
      {"a tagged peer", kRequest, scenario_with_whois(json_answer(200, tagged))},
      {"a peer routing a subnet", kRequest, scenario_with_whois(json_answer(200, routing))},
      {"a peer the daemon does not know", kRequest, scenario_with_whois(text_answer(404, "no match"))},
      {"a paused host", kRequest, good_scenario(), false},
      {"another user", kRequest, scenario_with_whois(json_answer(200, other_user)), true, true},
      {"another login", kRequest, scenario_with_whois(json_answer(200, other_login)), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_->set_scenario(c.scenario);
    runtime::set_accepting(c.accepting);
    const size_t debug_before = not_answered().size();
    const auto r = probe(c.payload);
    EXPECT_EQ(r.got, "");
    EXPECT_TRUE(r.end == "eof" || r.end == "reset") << r.end;
    ASSERT_EQ(not_answered().size(), debug_before + (c.answered_with_debug ? 1 : 0));
    if (c.answered_with_debug) {
      EXPECT_NE(not_answered().back().find(" DEBUG host_core::tailnet_discovery: [KL-HOST] tailnet discovery: caller "
                                           "not answered why=\"tailnet peer is not signed in to the same Tailscale "
                                           "login\"\n"),
                std::string::npos)
          << not_answered().back();
    }
  }
  runtime::set_accepting(true);
  // Nothing but the verdict leaves a trace.
  for (const auto& line : sink_->lines()) {
    if (line.find("tailnet discovery listening") != std::string::npos) continue;
    EXPECT_NE(line.find("caller not answered"), std::string::npos) << line;
  }
  // Bytes after the 19th are never read; the caller is answered all the same.
  daemon_->set_scenario(good_scenario());
  const auto r = probe(kRequest + "more bytes that nobody reads");
  EXPECT_EQ(r.got, kReply);
}

TEST_F(TailnetDiscovery, ASplitProbeIsAnsweredWithinTheReadLimit) {
  start_listening();
  {
    auto p = start_probe(kRequest, "100.64.9.9", " --split 8,14 --gate " + gate("in-time").string());
    ASSERT_EQ(p.read_line(), "sent 1");
    wait_until_accepted();
    clock_.advance(1000ms);
    touch(gate("in-time.2"));
    ASSERT_EQ(p.read_line(), "sent 2");
    clock_.advance(499ms);
    touch(gate("in-time.3"));
    const auto r = result_of(p);
    EXPECT_EQ(r.got, kReply);
  }
  {
    // The rest comes after 1.5 s: closed, no answer.
    auto p = start_probe(kRequest, "100.64.9.9", " --split 8 --gate " + gate("late").string());
    ASSERT_EQ(p.read_line(), "sent 1");
    wait_until_accepted();
    clock_.advance(1500ms);
    std::this_thread::sleep_for(300ms);
    touch(gate("late.2"));
    const auto r = result_of(p);
    EXPECT_EQ(r.got, "");
  }
}

// Silent callers cannot hold the four permits: a newcomer takes the permit of the oldest
// connection whose caller has not asked yet (closed unanswered), so a caller that asks is
// answered while four silent ones are connected. The silent ones end at the read limit.
TEST_F(TailnetDiscovery, SilentClientsCannotKeepACallerOut) {
  start_listening();
  auto p = net_->start_in_peer("/usr/bin/python3 -u " +
                               (kv::test::source_dir() / "tests/peers/tailnet_probe.py").string() +
                               " silent 100.64.9.9 47823 5");
  ASSERT_EQ(p.read_line(), "connected 5") << p.stderr_text();
  EXPECT_EQ(p.read_line(10s), "closed 0") << "the fifth takes the permit of the first";
  wait_until_accepted();
  EXPECT_EQ(probe(kRequest).got, kReply) << "four silent callers hold every permit";
  EXPECT_EQ(p.read_line(10s), "closed 1") << "the caller that asked took the oldest silent one's permit";
  clock_.advance(1499ms);
  EXPECT_EQ(p.read_line(300ms), std::nullopt);
  clock_.advance(1ms);
  std::set<std::string> closed;
  for (int i = 0; i < 3; ++i) {
    auto line = p.read_line(10s);
    ASSERT_TRUE(line);
    closed.insert(*line);
  }
  EXPECT_EQ(closed, (std::set<std::string>{"closed 2", "closed 3", "closed 4"}));
  // Their permits are back: the next caller is answered.
  EXPECT_EQ(probe(kRequest).got, kReply);
}

TEST_F(TailnetDiscovery, TheWholeExchangeEndsAtSixSeconds) {
  start_listening();
  // Each answer of the daemon comes within its own 3 s, but together they pass 6 s.
  json slow = good_scenario();
  slow["routes"]["/localapi/v0/status"]["delay_ms"] = 300;
  slow["whois"]["100.100.1.2"]["delay_ms"] = 300;
  daemon_->set_scenario(slow);
  auto p = start_probe(kRequest);
  ASSERT_EQ(p.read_line(), "sent 1");
  ASSERT_TRUE(daemon_->wait_for_requests(1));
  clock_.advance(2500ms);  // while the status answer is on its way
  ASSERT_TRUE(daemon_->wait_for_requests(2));
  json hang = slow;
  hang["routes"]["/localapi/v0/status"] = hang_answer();
  daemon_->set_scenario(hang);
  clock_.advance(2500ms);  // while the whois answer is on its way
  ASSERT_TRUE(daemon_->wait_for_requests(3));
  clock_.advance(999ms);
  EXPECT_EQ(p.read_line(300ms), std::nullopt);
  clock_.advance(1ms);
  const auto r = result_of(p, 10s);
  EXPECT_EQ(r.got, "");
  EXPECT_EQ(r.end, "eof");
}

TEST_F(TailnetDiscovery, DeletingTheRecordStopsWithinOneTick) {
  start_listening();
  remove_record();
  clock_.advance(14999ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(lines_with("tailnet discovery stopped").empty());
  clock_.advance(1ms);
  ASSERT_TRUE(wait_for_line(kStopped));
  EXPECT_EQ(probe(kRequest).end, "refused");
  // A new record binds it again at the next tick.
  store_record();
  clock_.advance(15s);
  ASSERT_TRUE(wait_for_line(kListening, 2));
  EXPECT_EQ(probe(kRequest).got, kReply);
  EXPECT_EQ(lines_with("tailnet discovery stopped").size(), 1u);
}

TEST_F(TailnetDiscovery, ANewTailnetAddressMovesTheListener) {
  start_listening();
  const auto added = kv::test::run_command("ip addr add 100.64.1.1/10 dev " + net_->local_interface());
  ASSERT_EQ(added.status, 0) << added.err;
  clock_.advance(15s);
  ASSERT_TRUE(wait_for_line(kListening, 2));
  EXPECT_TRUE(lines_with("tailnet discovery stopped").empty());
  EXPECT_EQ(probe(kRequest, "100.64.1.1").got, kReply);
  EXPECT_EQ(probe(kRequest, "100.64.9.9").end, "refused");
}

TEST_F(TailnetDiscovery, APortHeldElsewhereWarnsAtEveryTick) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(47823);
  ::inet_pton(AF_INET, "100.64.9.9", &a.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  start_task();
  const std::string warning =
      " WARN host_runtime::tailnet_discovery_task: [KL-HOST] tailnet discovery could not bind — Tailscale peers will "
      "not find this host; code pairing is unaffected port=47823 error=";
  ASSERT_TRUE(wait_for_line(warning));
  clock_.advance(15s);
  ASSERT_TRUE(wait_for_line(warning, 2));
  EXPECT_NE(lines_with(warning)[0].find("10048"), std::string::npos) << lines_with(warning)[0];
  ::close(holder);
  clock_.advance(15s);
  ASSERT_TRUE(wait_for_line(kListening));
  EXPECT_EQ(lines_with(warning).size(), 2u);
  EXPECT_EQ(probe(kRequest).got, kReply);
}

// The discovery listener's descriptor: a listening socket bound to 100.64.9.9:47823.
int find_listener() {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ilen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ilen) != 0 || !listening) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    if (std::string(text) == "100.64.9.9" && ntohs(a.sin_port) == 47823) return fd;
  }
  return -1;
}

TEST_F(TailnetDiscovery, ABrokenListenerIsBoundAgainAtTheNextTick) {
  start_listening();
  const int fd = find_listener();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);  // accept now fails for good (EINVAL)
  ASSERT_TRUE(wait_for_line(
      " WARN host_core::tailnet_discovery: [KL-HOST] tailnet discovery listener failed — it is bound again at the next "
      "check error="));
  clock_.advance(15s);
  ASSERT_TRUE(wait_for_line(kListening, 2));
  EXPECT_TRUE(lines_with("tailnet discovery stopped").empty());
  EXPECT_EQ(probe(kRequest).got, kReply);
}

TEST_F(TailnetDiscovery, TransientAcceptErrorsLeaveTheListenerServing) {
  start_listening();
  kv::test::AcceptGate gate([this](std::function<void()> f) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  });
  ASSERT_TRUE(gate.ok()) << std::strerror(gate.setup_errno());
  gate.fail_next(1000, EMFILE);
  auto p = start_probe(kRequest);
  ASSERT_EQ(p.read_line(), "sent 1");

  const std::string transient =
      " WARN host_core::tailnet_discovery: [KL-HOST] tailnet discovery accept failed — still listening error=";
  // Each failed attempt is handled (logged, the rest begun) before the clock moves: a rest
  // begun after a move would start from the moved time.
  ASSERT_TRUE(attempt_handled(gate, 1));
  EXPECT_EQ(gate.attempts(), 1);
  ASSERT_EQ(lines_with(transient).size(), 1u);
  EXPECT_NE(lines_with(transient)[0].find(transient + "\"Too many open files\" suppressed_since_last=0\n"),
            std::string::npos)
      << lines_with(transient)[0];

  // Out of descriptors, the loop rests 100 ms on its clock before it tries again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate.attempts(), 1);
  clock_.advance(99ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.attempts(), 1);
  clock_.advance(1ms);
  ASSERT_TRUE(attempt_handled(gate, 2));

  // It goes on trying every 100 ms; within a second the failures are counted, not logged.
  int steps = 1;  // steps of 100 ms since the first warning
  while (lines_with(transient).size() < 2 && steps < 30) {
    const int before = gate.attempts();
    clock_.advance(100ms);
    ++steps;
    ASSERT_TRUE(attempt_handled(gate, before + 1));
  }
  ASSERT_EQ(lines_with(transient).size(), 2u);
  EXPECT_GE(steps, 10) << "at most one warning a second";
  EXPECT_NE(lines_with(transient)[1].find("suppressed_since_last=" + std::to_string(gate.attempts() - 2) + "\n"),
            std::string::npos)
      << lines_with(transient)[1];

  // A network error reported early by accept costs no rest: the next accept follows at
  // once and takes the waiting caller, who is answered.
  const int before = gate.attempts();
  gate.fail_next(1, ENETUNREACH);
  clock_.advance(100ms);
  const auto r = result_of(p);
  EXPECT_EQ(r.got, kReply);
  EXPECT_GE(gate.attempts(), before + 2);
  EXPECT_EQ(lines_with("tailnet discovery listening").size(), 1u);
  EXPECT_TRUE(lines_with("listener failed").empty());

  // The accept loop stops while the gate still answers for the io thread.
  task_.abort();
  EXPECT_TRUE(eventually([&] { return task_.finished(); }));
}

TEST(TailnetDiscoveryReply, CompactJsonInKeyOrder) {
  EXPECT_EQ(write_tailnet_discovery_reply({1, "id-1", 50123, "Windows"}), R"({"v":1,"d":"id-1","port":50123,"p":"Windows"})");
  EXPECT_EQ(write_tailnet_discovery_reply({1, "a\"b\\c\n", 0, "Windows"}), R"({"v":1,"d":"a\"b\\c\n","port":0,"p":"Windows"})");
  EXPECT_EQ(write_tailnet_discovery_reply({1, "x", 65535, "Windows"}), R"({"v":1,"d":"x","port":65535,"p":"Windows"})");
  auto source = make_tailnet_discovery_reply("dev", "Windows", 7);
  ASSERT_TRUE(runtime::accepting());
  EXPECT_EQ((*source)(), (TailnetDiscoveryReply{1, "dev", 7, "Windows"}));
  EXPECT_TRUE(runtime::set_accepting(false));
  EXPECT_EQ((*source)(), std::nullopt);
  EXPECT_FALSE(runtime::set_accepting(true));
  EXPECT_TRUE((*source)().has_value());
}

}  // namespace
}  // namespace kv::tailscale::test
