// --revoke-pairings of the real executable against the relay stand-in over TLS on
// loopback; what the relay received is decoded by python3-msgpack.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/async/deadline_calls.hpp"
#include "core/storage/harden.hpp"
#include "host-service/cli_output.hpp"
#include "host-service/revoke_pairings.hpp"
#include "platform/net/hosts_file.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_reparse.hpp"
#include "proto/control.hpp"
#include "tests/host-service/exe_machine_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {
namespace revoke_pairings_test {

namespace fs = std::filesystem;

const std::string kPrefix = "kelvara-host-service: ";
const std::string kStore = "C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop";

std::string client(const std::string& id, const std::string& status, bool blocked) {
  return "{\"user_id\":\"" + id + "\",\"public_key\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"paired_at\":1,"
         "\"name\":\"" + id + "\",\"status\":\"" + status + "\",\"blocked\":" + (blocked ? "true" : "false") + "}";
}

class Revoke : public ExeMachineTest {
 protected:
  void SetUp() override {
    ExeMachineTest::SetUp();
    // One machine for every run; its folder holds the mode's clock.
    cell_ = root_ / "mode";
    fs::create_directories(cell_);
    tls_ = root_ / "tls";
    make_test_certificates(tls_, {"relay.klv.invalid"});
    write_host_file(winsim::host_path(net::kHostsFilePath), "127.0.0.1 relay.klv.invalid\n");
    set_env("SSL_CERT_FILE", (tls_ / "ca.pem").c_str());
    set_env("SSL_CERT_DIR", (tls_ / "empty-cert-dir").c_str());
    set_env("COMPUTERNAME", "DESK-7");
  }
  void TearDown() override {
    standin_.stop();
    ExeMachineTest::TearDown();
  }
  void start_relay(const std::string& mode) {
    const std::string name = "relay-" + std::to_string(++relays_);
    log_ = root_ / (name + ".jsonl");
    const fs::path commands = root_ / (name + ".commands");
    write_host_file(commands, "");
    standin_ = ChildProcess("exec /usr/bin/python3 -u " + (source_dir() / "tests/peers/relay_standin.py").string() +
                            " " + mode + " " + (tls_ / "server.pem").string() + " " + (tls_ / "server.key").string() +
                            " " + log_.string() + " " + commands.string());
    const auto port = standin_.read_line();
    ASSERT_TRUE(port.has_value()) << standin_.stderr_text();
    port_ = *port;
  }
  void lay_store(const std::string& roster) {
    const fs::path store = winsim::host_path(kStore);
    fs::create_directories(store);
    write_host_file(store / "device-id", "0f4b7a58-2c8e-4d1e-bb3c-5a7e9d0c1f22\n");
    write_host_file(store / "relay-url", "wss://relay.klv.invalid:" + port_ + "/ws");
    if (roster.empty()) fs::remove(store / "paired-clients");
    else write_host_file(store / "paired-clients", roster);
  }
  static std::string revoke_command() {
    return "env WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=1 NO_COLOR=1 timeout -k 10 120 '" +
           std::string(KV_HOST_SERVICE_BIN) + "' --revoke-pairings";
  }
  // The mode as LocalSystem in session 0 with LocalSystem's own environment: its roaming
  // folder is systemprofile's, which holds no store.
  static std::string revoke_as_system_command() {
    std::string env = "env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0 NO_COLOR=1";
    for (const auto& [name, value] : winsim::default_environment("SYSTEM"))
      if (name != "COMPUTERNAME") env += " '" + name + "=" + value + "'";
    return env + " timeout -k 10 120 '" + std::string(KV_HOST_SERVICE_BIN) + "' --revoke-pairings";
  }
  // The operator's lines of each stream; the mode's log goes to standard error beside its own
  // error lines (kept whole in `log`).
  struct RevokeResult : CommandResult {
    std::string log;
  };
  static RevokeResult run_revoke(const std::string& command = revoke_command()) { return split(run_command(command)); }
  static RevokeResult split(CommandResult ran) {
    RevokeResult r{std::move(ran), {}};
    r.out = operator_lines(r.out);
    r.log = r.err;
    r.err.clear();
    // A log line opens with its time ("2026-12-17T01:19:19.682476Z  INFO ...").
    const auto is_log = [](std::string_view line) {
      return line.size() > 20 && line[4] == '-' && line[7] == '-' && line[10] == 'T' && line.find("Z ") == 26;
    };
    size_t start = 0;
    for (size_t nl; (nl = r.log.find('\n', start)) != std::string::npos; start = nl + 1)
      if (!is_log(std::string_view(r.log).substr(start, nl - start))) r.err += r.log.substr(start, nl + 1 - start);
    return r;
  }
  // The binary messages the relay received: opcode and payload decoded to JSON.
  std::vector<std::string> received() const {
    const auto r = run_command(
        "/usr/bin/python3 -c 'import json,msgpack,sys\n"
        "for line in open(sys.argv[1]):\n"
        "    e = json.loads(line)\n"
        "    if e.get(\"event\") != \"message\" or e.get(\"type\") != \"binary\": continue\n"
        "    b = bytes.fromhex(e[\"hex\"])\n"
        "    print(b[0], json.dumps(msgpack.unpackb(b[8:], raw=False)))' '" +
        log_.string() + "'");
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(r.out.substr(start, nl - start));
    return out;
  }

  fs::path tls_;
  fs::path log_;
  std::string port_;
  int relays_ = 0;
  ChildProcess standin_;
};

TEST_F(Revoke, E2E) {
  const std::string roster =
      "[" + client("a", "active", false) + "," + client("b", "active", true) + "," + client("c", "unpair_pending", false) +
      "," + client("d", "unpaired", false) + "]";
  struct Case {
    std::string name;
    std::string roster;  // empty: none
    int known;
  } cases[] = {{"mixed", roster, 2}, {"no roster", "", 0}, {"corrupt", "{not json", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_relay("serve");
    lay_store(c.roster);
    const auto got = run_revoke();
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(got.out, kPrefix + "asked the relay to revoke every pairing (" + std::to_string(c.known) +
                           " known in the per-user store)\n")
        << got.err;
    EXPECT_EQ(got.err, "");
    const auto messages = received();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].substr(0, 2), "9 ") << messages[0];
    EXPECT_NE(messages[0].find("\"0f4b7a58-2c8e-4d1e-bb3c-5a7e9d0c1f22\", \"DESK-7\", \"windows\", \"0.1.0\""),
              std::string::npos)
        << messages[0];
    int revokes = 0;
    for (const auto& m : messages) revokes += m == "19 []" ? 1 : 0;
    EXPECT_EQ(revokes, 1);
    for (const auto& m : messages) EXPECT_TRUE(m.starts_with("9 ") || m == "19 []" || m.starts_with("0 ")) << m;
    standin_.stop();
    if (HasFailure()) return;
  }
}

// An administrator's shell runs as LocalSystem, whose own roaming folder holds no store: the
// console user's store is found through that user's token.
TEST_F(Revoke, AsLocalSystemFindsTheConsoleUsersStore) {
  start_relay("serve");
  lay_store("[" + client("a", "active", false) + "," + client("b", "unpaired", false) + "]");
  const auto got = run_revoke(revoke_as_system_command());
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(got.out, kPrefix + "asked the relay to revoke every pairing (1 known in the per-user store)\n") << got.err;
  EXPECT_EQ(got.err, "");
  int revokes = 0;
  for (const auto& m : received()) revokes += m == "19 []" ? 1 : 0;
  EXPECT_EQ(revokes, 1);
}

// The test's clock, which also says when the mode first read it: the moment it took its
// deadline.
class ClockReadOnce final : public Clock {
 public:
  explicit ClockReadOnce(ManualClock& clock) : clock_(clock) {}
  WallTime wall_now() override { return clock_.wall_now(); }
  MonoTime mono_now() override {
    const MonoTime now = clock_.mono_now();
    read_ = true;
    return now;
  }
  void sleep_for(std::chrono::nanoseconds d) override { clock_.sleep_for(d); }
  bool read() const { return read_; }

 private:
  ManualClock& clock_;
  std::atomic<bool> read_{false};
};

// Nobody listens at the relay's address: the registration is waited for 10 s on the mode's
// clock, never less, and once they have passed the mode says the pairings were not revoked
// and fails. The clock is moved by the test; the relay's work runs meanwhile in real time.
TEST_F(Revoke, UnreachableRelayFailsTheMode) {
  using namespace std::chrono_literals;
  start_relay("refuse");
  std::mutex mu;
  std::string said;  // the operator's lines, in the order they came
  service::set_cli_output_for_tests([&](const std::string& line) {
    std::lock_guard lock(mu);
    said += line;
  });
  ManualClock manual;
  ClockReadOnce clock(manual);
  std::promise<Status> ended;
  std::future<Status> outcome = ended.get_future();
  std::thread mode([&] {
    ended.set_value(service::revoke_pairings_at_relay("0f4b7a58-2c8e-4d1e-bb3c-5a7e9d0c1f22",
                                                      "wss://relay.klv.invalid:" + port_ + "/ws", 1, clock));
  });
  // The clock stays still until the mode has taken its deadline from it (on a loaded machine
  // that may come after seconds of real time: a clock moved meanwhile put the deadline past
  // every move the test made, and the mode waited for ever). Then it goes well past the 10 s
  // (a quarter second every 20 ms of real time) and stops.
  EXPECT_TRUE(eventually([&] { return clock.read(); }, 60s)) << "the mode never looked at its clock";
  std::chrono::milliseconds moved{0};
  bool early = false;
  while (moved < 20s && outcome.wait_for(20ms) != std::future_status::ready) {
    manual.advance(250ms);
    moved += 250ms;
  }
  early = outcome.wait_for(0ms) == std::future_status::ready && moved < service::kRevokeRegistrationWait;
  const bool in_time = outcome.wait_for(5s) == std::future_status::ready;
  // Past the deadline the mode ends on its own; the clock goes on moving until it has, before
  // the fixture goes.
  while (!in_time && outcome.wait_for(20ms) != std::future_status::ready) manual.advance(250ms);
  mode.join();
  service::set_cli_output_for_tests(nullptr);
  EXPECT_FALSE(early) << "the registration was given up before 10 s had passed on the clock (" << moved.count()
                      << " ms)";
  ASSERT_TRUE(in_time) << "the registration wait did not end within 5 s of its deadline on the clock";
  const Status st = outcome.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().one_line(), "the relay did not accept the registration within 10 s");
  EXPECT_EQ(said, kPrefix + "relay unreachable; pairings NOT revoked (1 known in the per-user store)\n");
}

// The whole mode, run as the operator runs it: it chooses the store, waits its 10 s on
// real time, says the pairings were not revoked and exits 1.
TEST_F(Revoke, UnreachableRelayFailsTheWholeModeWithItsExitCode) {
  start_relay("refuse");
  lay_store("[" + client("a", "active", false) + "]");
  // The wait is at least 10 s from the mode's start (taken before it runs, so a test
  // thread slow to read its lines on a loaded machine cannot shorten it), and at most 12 s
  // from the store's choice (the mode under way) to the outcome line.
  const auto spawned = std::chrono::steady_clock::now();
  // Its log (standard error) is read with its output, for the line that says it is under way.
  ChildProcess mode(revoke_command() + " 2>&1");
  std::optional<std::chrono::steady_clock::time_point> began;
  std::string outcome;
  std::string said;  // the operator's lines, in the order they came
  while (auto line = mode.read_line(std::chrono::seconds(60))) {
    if (line->find("revoke: using this process's own per-user store") != std::string::npos)
      began = std::chrono::steady_clock::now();
    if (!line->starts_with(kPrefix)) continue;
    said += *line + "\n";
    if (line->find("pairings NOT revoked") != std::string::npos) {
      outcome = *line;
      break;
    }
  }
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(began.has_value());
  EXPECT_EQ(outcome, kPrefix + "relay unreachable; pairings NOT revoked (1 known in the per-user store)");
  EXPECT_GE(ended - spawned, std::chrono::seconds(10));
  EXPECT_LE(ended - *began, std::chrono::seconds(12));
  EXPECT_EQ(mode.wait(std::chrono::seconds(30)), 1);
  while (auto line = mode.read_line(std::chrono::seconds(5)))
    if (line->starts_with(kPrefix)) said += *line + "\n";
  EXPECT_NE(said.find(kPrefix + "the relay did not accept the registration within 10 s"), std::string::npos) << said;
}

// The relay takes the registration and closes the connection at once, and takes no other:
// the revocation is queued but never written, and the mode says so and fails.
TEST_F(Revoke, ARegisteredButUnwrittenRevocationFails) {
  start_relay("close-at-upgrade");
  lay_store("[" + client("a", "active", false) + "]");
  const auto got = run_revoke();
  EXPECT_EQ(got.status, 1) << got.out << got.err;
  EXPECT_EQ(got.out, kPrefix + "relay unreachable; pairings NOT revoked (1 known in the per-user store)\n") << got.err;
  EXPECT_TRUE(got.err.starts_with(kPrefix + "the unpair-all request was not written to the relay")) << got.err;
  const auto messages = received();
  ASSERT_FALSE(messages.empty()) << "the registration was not written";
  EXPECT_EQ(messages[0].substr(0, 2), "9 ") << messages[0];
  for (const auto& m : messages) EXPECT_NE(m, "19 []");
}

TEST_F(Revoke, StoreOutcomes) {
  // No per-user identity anywhere: nothing to do, and no failure.
  auto got = run_revoke();
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, kPrefix + "no per-user identity found; nothing to revoke\n");
  // An empty device id is never replaced by a new one here, and the mode fails.
  const fs::path store = winsim::host_path(kStore);
  fs::create_directories(store);
  write_host_file(store / "device-id", "");
  got = run_revoke();
  EXPECT_EQ(got.status, 1) << got.out;
  EXPECT_EQ(got.out, kPrefix + "could not read device id (the device-id file is empty); nothing revoked\n");
  EXPECT_TRUE(got.err.starts_with(kPrefix + "could not read device id")) << got.err;
  EXPECT_EQ(read_host_file(store / "device-id"), "");
}

// Alice keeps one file of her store from answering (an open she holds, standing for an
// oplock she never breaks). Each read the mode makes of her store ends within 5 s, and the
// exchange with the relay, which reads her agent token, within 17 s, on the mode's clock
// (moved by the test): the mode fails, saying which read it was, and revokes nothing.
TEST_F(Revoke, AHeldFileOfTheStoreIsSaidAndNothingIsRevoked) {
  set_env("NO_COLOR", "1");
  struct Row {
    std::string held;
    std::chrono::milliseconds deadline;  // the mode's deadline for the held read
    std::string out;
    std::string err_start;
  };
  const std::vector<Row> rows = {
      {"device-id", async::kUserFileDeadline,
       kPrefix + "could not read device id (could not read " + kStore + "\\device-id within 5 s); nothing revoked\n",
       kPrefix + "could not read device id\n\nCaused by:\n    could not read " + kStore + "\\device-id within 5 s\n"},
      {"paired-clients", async::kUserFileDeadline,
       kPrefix + "could not read the roster (could not read " + kStore +
           "\\paired-clients within 5 s); nothing revoked\n",
       kPrefix + "could not read the roster"},
      {"agent-token", service::kRevokeExchangeDeadline,
       kPrefix + "relay exchange did not end; pairings NOT known to be revoked (1 known in the per-user store)\n",
       kPrefix + "could not end the exchange with the relay within 17 s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.held);
    start_relay("serve");
    lay_store("[" + client("a", "active", false) + "]");
    ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateFileW", .object = "app.kelvara.desktop\\" + row.held,
                                        .effect = "hold:60000"})
                    .ok());
    // The mode's clock moves past the held read's deadline as soon as she holds it.
    const auto began = std::chrono::steady_clock::now();
    const auto got = split(run_exe_past_held_calls("--revoke-pairings", row.deadline, "alice", KV_HOST_SERVICE_BIN));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    EXPECT_LT(took, std::chrono::seconds(45)) << "the mode waited for her";
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    EXPECT_EQ(got.out, row.out) << got.err;
    EXPECT_EQ(got.err.substr(0, row.err_start.size()), row.err_start) << got.err;
    for (const auto& m : received()) EXPECT_NE(m, "19 []") << "a revocation was sent";
    standin_.stop();
    if (HasFailure()) return;
  }
}

// Run by an administrator's elevated prompt with no identity in her own store: the log says
// where it looked and why the console user's store was not, in an operator's terms (not a
// privilege diagnostic meant for the service).
TEST_F(Revoke, AnElevatedUserIsToldWhereItLooked) {
  std::string command = revoke_command();
  command.replace(command.find("WINSIM_PROCESS_SESSION=1"), 24, "WINSIM_PROCESS_SESSION=1 WINSIM_PROCESS_ELEVATED=1");
  const auto got = run_revoke(command);
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(got.out, kPrefix + "no per-user identity found; nothing to revoke\n");
  EXPECT_NE(got.log.find("revoke: only this account's own per-user store was looked at; the console user's store is "
                         "looked up only when run as LocalSystem"),
            std::string::npos)
      << got.log;
  EXPECT_EQ(got.log.find("SeTcbPrivilege"), std::string::npos) << got.log;
}

// Alice turns her store into a junction to the machine-wide store (an empty folder of hers
// made a mount point, as Windows lets a standard user) and points the machine's relay URL
// at her relay, which refuses every registration's token. Run as LocalSystem, the mode
// must not take the machine's identity for hers: no registration carrying the machine's
// device id, agent token or roster reaches her relay, and the machine's agent-token is
// not rewritten; the mode fails, naming the junction.
TEST_F(Revoke, AJunctionInTheUsersStoreIsNotFollowed) {
  start_relay("serve");
  const fs::path relay_commands = root_ / ("relay-" + std::to_string(relays_) + ".commands");
  const auto refusal = proto::encode_control_message(
      proto::ControlOpcode::kRelayAgentStatus,
      proto::msgpack::Value::array({proto::msgpack::Value::boolean(false), proto::msgpack::Value::str("Auth failed")}));
  std::ofstream(relay_commands, std::ios::app) << "on-register " << test::to_hex(refusal) << "\n";

  const std::string machine = "C:\\ProgramData\\Kelvara\\agent";
  const fs::path agent = winsim::host_path(machine);
  fs::create_directories(agent);
  write_host_file(agent / "device-id", "11111111-2222-4333-8444-555555555555");
  write_host_file(agent / "agent-token", "MACHINE-AGENT-TOKEN-s3cr3t");
  write_host_file(agent / "relay-url", "wss://relay.klv.invalid:" + port_ + "/ws");
  write_host_file(agent / "paired-clients", "[" + client("viewer-of-the-machine", "active", false) + "]");
  ASSERT_TRUE(storage::harden_state_dir(machine).ok());
  auto made = winsim::make_mount_point_as("alice", kStore, machine);
  ASSERT_TRUE(made.ok()) << made.error().one_line();
  ASSERT_TRUE(fs::is_symlink(winsim::host_path(kStore)));

  const auto got = run_revoke(revoke_as_system_command());
  EXPECT_EQ(got.status, 1) << got.out << got.err;
  EXPECT_TRUE(got.out.starts_with(kPrefix + "could not look at the per-user store (")) << got.out << got.err;
  EXPECT_NE(got.out.find(kStore + " is a link or junction"), std::string::npos) << got.out;
  EXPECT_TRUE(got.out.ends_with("); nothing revoked\n")) << got.out;
  for (const auto& m : received()) {
    EXPECT_EQ(m.find("MACHINE-AGENT-TOKEN"), std::string::npos) << m;
    EXPECT_EQ(m.find("11111111-2222-4333-8444-555555555555"), std::string::npos) << m;
    EXPECT_EQ(m.find("viewer-of-the-machine"), std::string::npos) << m;
  }
  EXPECT_EQ(read_host_file(agent / "agent-token"), "MACHINE-AGENT-TOKEN-s3cr3t");
}

}  // namespace revoke_pairings_test
}  // namespace kv::test
