// The pairing command pipe, served in this process on an io_context thread of its own. Clients
// are this process's pipe client (open_pipe_client, as the account the test acts as) and the
// operator tool scripts/pairing-pipe.py, a separate process whose session the server reads
// from its process. The runtime side is a command channel in the test: the test takes the
// commands the pipe queued and publishes the panel as the runtime would. Time runs on the
// fixture's ManualClock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "core/async/channel.hpp"
#include "core/crypto/keypair_store.hpp"
#include "core/identity/identity.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-service/pairing_pipe.hpp"
#include "host-service/self_refresh.hpp"
#include "host-service/spawn.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/jobapi.hpp"
#include "platform/win/process.hpp"
#include "platform/win/processthreads.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/win/namedpipe.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/host-service/helper_fixture.hpp"
#include "tests/support/build_keys.hpp"
#include "tests/support/child_process.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using runtime::UiCmd;
using runtime::UiCmdKind;

const std::string kClientKey(64, '1');
const std::string kAlice1 = "WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=1";
const std::string kNotTheUser =
    R"({"ok":false,"error":"pairing requests are accepted only from the user signed in to the session the host serves"})";

std::string pipe_path() { return std::string(service::kPairingPipeName); }

// One exchange as a client: connect, write `request`, read until the server closes.
struct Exchange {
  std::string reply;
  bool opened = false;
  win::DWORD open_error = 0;
};

// Opens the pipe as a client. Between two clients (and just after it starts) the server
// makes its next instance: a client arriving then finds the pipe busy and tries again, as
// the operator tool does.
auto open_client() {
  auto h = win::open_pipe_client(pipe_path(), win::GENERIC_READ | win::GENERIC_WRITE, 0);
  for (int i = 0; i < 500 && !h && (h.error().os_code() == win::ERROR_PIPE_BUSY ||
                                    h.error().os_code() == win::ERROR_FILE_NOT_FOUND);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    h = win::open_pipe_client(pipe_path(), win::GENERIC_READ | win::GENERIC_WRITE, 0);
  }
  return h;
}

Exchange exchange(const std::string& request) {
  Exchange ex;
  auto h = open_client();
  if (!h) {
    ex.open_error = h.error().os_code().value_or(0);
    return ex;
  }
  ex.opened = true;
  if (!request.empty()) {
    EXPECT_TRUE(h->write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size())));
  }
  uint8_t buf[4096];
  for (int i = 0; i < 64; ++i) {
    auto n = h->read(buf);
    if (!n || *n == 0) break;
    ex.reply.append(reinterpret_cast<const char*>(buf), *n);
  }
  return ex;
}

class PairingPipe : public test::HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    as("SYSTEM", "1");
    // LocalSystem's SeTcbPrivilege, which the helper enables at its start: the console
    // user's token is handed out only while it is enabled.
    ASSERT_TRUE(service::enable_tcb_privilege().ok());
    auto id = storage::load_or_create_device_id();
    ASSERT_TRUE(id.ok());
    device_id_ = *id;
    ASSERT_TRUE(crypto::load_or_create_noise_keypair().ok());
    // The operator's decisions are taken from the session the test process runs in.
    win::DWORD own = 0;
    ASSERT_TRUE(win::ProcessIdToSessionId(static_cast<win::DWORD>(::getpid()), &own));
    own_session_ = own;
    service::set_pairing_decision_session(own_session_);
    // The machine's table knows this process as the helper it stands for (LocalSystem in
    // the console session), which the operator tool checks before it talks to the pipe.
    winsim::ProcessRow row;
    row.pid = static_cast<uint32_t>(::getpid());
    row.image = "C:\\Program Files\\Kelvara\\kelvara-host-service.exe";
    row.name = "kelvara-host-service.exe";
    row.user = "SYSTEM";
    row.session = 1;
    row.start_time = winsim::linux_process_start_time(row.pid).value_or(0);
    ASSERT_TRUE(winsim::write_process_row(row).ok());
  }
  void TearDown() override {
    stop_server();
    runtime::clear_ui_cmd_sender();
    // The machine ends every process of its table when the test ends: not this one.
    std::error_code ec;
    std::filesystem::remove(winsim::process_row_file(static_cast<uint32_t>(::getpid())), ec);
    HelperTest::TearDown();
  }

  void spawn_server(uint32_t session = 1) {
    service::PairingPipeOptions options;
    options.session = session;
    options.refresh_service_binary = refresh_;
    options.clock = &clock_;
    boost::asio::co_spawn(io_, service::run_pairing_pipe_task(options), boost::asio::detached);
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void start_server(uint32_t session = 1) {
    spawn_server(session);
    // The pipe exists once a client can open it.
    for (int i = 0; i < 500 && !std::filesystem::exists(host(pipe_path())); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(host(pipe_path())));
  }
  void stop_server() {
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
  }
  // The runtime: a command channel whose receiving end the test holds.
  void start_runtime() {
    auto [tx, rx] = async::Channel<UiCmd>::unbounded();
    runtime::install_ui_cmd_sender(std::move(tx));
    commands_.emplace(std::move(rx));
  }
  std::vector<UiCmd> queued() {
    std::vector<UiCmd> out;
    for (auto r = commands_->try_recv(); r.has_item(); r = commands_->try_recv()) out.push_back(r.take());
    return out;
  }
  // Moves the clock on in small steps until `done` holds (bounded).
  template <class F>
  bool advance_until(F done, std::chrono::milliseconds step, int limit) {
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      clock_.advance(step);
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }
  // `wait_s`: how long the tool waits for the pipe and its reply.
  std::string operator_tool(const std::string& env, const std::string& verb, int* status = nullptr, int wait_s = 10) {
    const auto r = test::run_command(env + " /usr/bin/python3 '" + (test::source_dir() / "scripts/pairing-pipe.py").string() +
                                     "' --json --timeout " + std::to_string(wait_s) + " --qr '" +
                                     (root_ / "qr.svg").string() + "' " + verb);
    if (status) *status = r.status;
    // The raw reply is the first line (a panel's summary for people follows it).
    std::string out = r.out.empty() ? r.err : r.out.substr(0, r.out.find('\n'));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void hold_a_confirm(const std::string& client) {
    const auto frame = test::from_hex(peer("frame " + device_id_ + " " + kClientKey + " " + client + " Bob code 17"));
    ASSERT_TRUE(service::hold_pairing_confirm(session::FrameSource::relay(), frame, service::DesktopKind::ActiveDesktop,
                                              true));
    ASSERT_TRUE(service::held_pairing_confirm());
  }

  boost::asio::io_context io_;
  std::thread io_thread_;
  std::optional<async::Receiver<UiCmd>> commands_;
  std::function<Result<std::string>()> refresh_;
  std::string device_id_;
  uint32_t own_session_ = 0;
};

// Every verb that answers at once, with the runtime running, and what it queued.
TEST_F(PairingPipe, VerbTableAnswersWithTheExactJsonAndQueuesItsCommand) {
  refresh_ = [] { return Result<std::string>(Error("signature of the staged binary does not verify")); };
  start_runtime();
  start_server();
  struct Case {
    std::string request;
    std::string reply;
    std::optional<UiCmdKind> queued;
    std::optional<bool> enabled;
  };
  const Case cases[] = {
      {"clipboard_sync_on", R"({"ok":true})", UiCmdKind::SetClipboardAutoSync, true},
      {"clipboard_sync_off", R"({"ok":true})", UiCmdKind::SetClipboardAutoSync, false},
      {"allow_file_transfer_on", R"({"ok":true})", UiCmdKind::SetAllowFileTransfer, true},
      {"allow_file_transfer_off", R"({"ok":true})", UiCmdKind::SetAllowFileTransfer, false},
      {"allow_controller_delete_on", R"({"ok":true})", UiCmdKind::SetAllowControllerDelete, true},
      {"allow_controller_delete_off", R"({"ok":true})", UiCmdKind::SetAllowControllerDelete, false},
      {"toggle_virtual_display", R"({"ok":true})", UiCmdKind::ToggleVirtualDisplay, std::nullopt},
      {"ack_update_push", R"({"ok":true})", std::nullopt, std::nullopt},
      // The console's user decides; LocalSystem in the session is not that user.
      {"pairing_decline", kNotTheUser, std::nullopt, std::nullopt},
      {"pairing_approve", kNotTheUser, std::nullopt, std::nullopt},
      {"arm_pairing", kNotTheUser, std::nullopt, std::nullopt},
      {"refresh_service_binary", R"({"ok":false,"error":"signature of the staged binary does not verify"})",
       std::nullopt, std::nullopt},
      {"  toggle_virtual_display\r\n", R"({"ok":true})", UiCmdKind::ToggleVirtualDisplay, std::nullopt},
      {"ARM_PAIRING", R"({"ok":false,"error":"unknown command"})", std::nullopt, std::nullopt},
      {" \t\r\n", R"({"ok":false,"error":"unknown command"})", std::nullopt, std::nullopt},
      {"clipboard_sync_on\xff", R"({"ok":false,"error":"unknown command"})", std::nullopt, std::nullopt},
      {"clipboard_sync_on extra", R"({"ok":false,"error":"unknown command"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto ex = exchange(c.request);
    ASSERT_TRUE(ex.opened) << ex.open_error;
    EXPECT_EQ(ex.reply, c.reply);
    auto cmds = queued();
    if (!c.queued) {
      EXPECT_TRUE(cmds.empty());
      continue;
    }
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind(), *c.queued);
    if (c.enabled) {
      bool enabled = false;
      if (cmds[0].is<runtime::ui_cmd::SetClipboardAutoSync>()) enabled = cmds[0].as<runtime::ui_cmd::SetClipboardAutoSync>().enabled;
      if (cmds[0].is<runtime::ui_cmd::SetAllowFileTransfer>()) enabled = cmds[0].as<runtime::ui_cmd::SetAllowFileTransfer>().enabled;
      if (cmds[0].is<runtime::ui_cmd::SetAllowControllerDelete>())
        enabled = cmds[0].as<runtime::ui_cmd::SetAllowControllerDelete>().enabled;
      EXPECT_EQ(enabled, *c.enabled);
    }
  }
  // The unknown verbs log their trimmed length only, never the text.
  const auto unknown = lines_with("pairing pipe: unknown verb rejected");
  ASSERT_EQ(unknown.size(), 4u);
  EXPECT_NE(unknown[0].find("len=11"), std::string::npos) << unknown[0];
  EXPECT_NE(unknown[1].find("len=0"), std::string::npos) << unknown[1];
  EXPECT_EQ(unknown[0].find("ARM_PAIRING"), std::string::npos);
  EXPECT_EQ(lines_with("pairing pipe: allow-file-transfer set").size(), 2u);
  EXPECT_EQ(lines_with("pairing pipe: refresh_service_binary refused").size(), 1u);
}

TEST_F(PairingPipe, ForwardingVerbsWithoutARuntimeAnswerWhyTheyFailed) {
  start_server();
  // Before any runtime started.
  EXPECT_EQ(operator_tool(kAlice1, "arm_pairing"),
            R"({"ok":false,"error":"the host runtime is not running in the service"})");
  EXPECT_EQ(exchange("clipboard_sync_on").reply,
            R"({"ok":false,"error":"the host runtime stopped accepting commands"})");
  // After it ended (its receiving end is gone).
  start_runtime();
  commands_.reset();
  EXPECT_EQ(operator_tool(kAlice1, "arm_pairing"),
            R"({"ok":false,"error":"the host runtime stopped accepting commands"})");
  EXPECT_EQ(exchange("allow_controller_delete_on").reply,
            R"({"ok":false,"error":"the host runtime stopped accepting commands"})");
  const auto set = lines_with("pairing pipe: allow-controller-delete set");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_NE(set[0].find("ok=false"), std::string::npos) << set[0];
  EXPECT_TRUE(lines_with("pairing pipe: clipboard sync set").empty());
}

TEST_F(PairingPipe, ArmPairingWaitsForANewPanelAndAnswersWithIt) {
  start_runtime();
  {
    auto status = runtime::lock_host_status();
    status->pairing = runtime::PairingPanel{"<svg>old</svg>", "111111", std::nullopt, 5, std::nullopt};
  }
  start_server();
  auto reply = std::async(std::launch::async, [this] { return operator_tool(kAlice1, "arm_pairing"); });
  // The command arrives; the same code published again is not a new round.
  std::vector<UiCmd> cmds;
  for (int i = 0; i < 500 && cmds.empty(); ++i, std::this_thread::sleep_for(10ms)) cmds = queued();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].kind(), UiCmdKind::ArmPairing);
  advance_until([] { return false; }, 25ms, 20);
  EXPECT_EQ(reply.wait_for(0ms), std::future_status::timeout);
  {
    auto status = runtime::lock_host_status();
    status->pairing = runtime::PairingPanel{"<svg a=\"1\">\n</svg>", "424242", "ws://192.0.2.7:40123", 1700000300,
                                            R"({"d":"x"})"};
  }
  ASSERT_TRUE(advance_until([&] { return reply.wait_for(0ms) == std::future_status::ready; }, 25ms, 400));
  EXPECT_EQ(reply.get(),
            R"({"ok":true,"panel":{"qr_svg":"<svg a=\"1\">\n</svg>","code":"424242","lan_url":"ws://192.0.2.7:40123",)"
            R"("expires_at_unix":1700000300,"payload_json":"{\"d\":\"x\"}"}})");
  const auto armed = lines_with("pairing pipe: round armed");
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_NE(armed[0].find("elapsed_ms="), std::string::npos);
}

TEST_F(PairingPipe, ArmPairingGivesUpAfterThirtySecondsWithoutANewPanel) {
  start_runtime();
  start_server();
  auto reply = std::async(std::launch::async, [this] { return operator_tool(kAlice1, "arm_pairing"); });
  std::vector<UiCmd> cmds;
  for (int i = 0; i < 500 && cmds.empty(); ++i, std::this_thread::sleep_for(10ms)) cmds = queued();
  ASSERT_EQ(cmds.size(), 1u);
  clock_.advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reply.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(advance_until([&] { return reply.wait_for(0ms) == std::future_status::ready; }, 100ms, 400));
  EXPECT_EQ(reply.get(), R"({"ok":false,"error":"timed out waiting for the host runtime to arm a pairing round"})");
  const auto warn = lines_with("pairing pipe: timed out waiting for the runtime to arm");
  ASSERT_EQ(warn.size(), 1u);
  // A panel without LAN address or payload: both keys stay, as null.
  EXPECT_EQ(service::serialize_pairing_pipe_reply(
                {true, runtime::PairingPanel{"s", "123456", std::nullopt, 9, std::nullopt}, std::nullopt}),
            R"({"ok":true,"panel":{"qr_svg":"s","code":"123456","lan_url":null,"expires_at_unix":9,"payload_json":null}})");
}

// The operator tool approves from the console session; the same user's process in another
// session, or an administrator's there, is refused and the confirm stays held.
TEST_F(PairingPipe, OnlyAClientInTheHelpersSessionCanApproveOrDecline) {
  start_runtime();
  auto [approved_tx, approved_rx] = async::Channel<runtime::FrameBytes>::bounded(1);
  service::install_approved_frame_sender(std::move(approved_tx));
  service::set_pairing_decision_session(1);
  ASSERT_TRUE(winsim::set_administrator("bob", true));
  start_server(1);
  hold_a_confirm("viewer-7");

  int status = 0;
  const std::string refused =
      R"({"ok":false,"error":"pairing decisions are accepted only from the session the host serves"})";
  EXPECT_EQ(operator_tool("WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=2", "pairing_approve", &status), refused);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(operator_tool("WINSIM_PROCESS_USER=bob WINSIM_PROCESS_SESSION=2", "pairing_decline", &status), refused);
  EXPECT_EQ(operator_tool("WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0", "pairing_approve", &status), refused);
  ASSERT_TRUE(service::held_pairing_confirm());
  EXPECT_FALSE(approved_rx.try_recv().has_item());
  EXPECT_TRUE(runtime::lock_host_status()->pending_pairing.has_value());

  EXPECT_EQ(operator_tool("WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=1", "pairing_approve", &status),
            R"({"ok":true})");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(service::held_pairing_confirm());
  EXPECT_TRUE(approved_rx.try_recv().has_item());
  EXPECT_EQ(lines_with("pairing pipe: operator approved a held confirm").size(), 1u);
  EXPECT_EQ(lines_with("pairing pipe: approve refused").size(), 2u);
}

// Who may open the pipe at all: LocalSystem, administrators and the console user, not
// another user of the machine (interactive or not).
TEST_F(PairingPipe, OnlySystemAdministratorsAndTheConsoleUserCanOpenIt) {
  ASSERT_TRUE(winsim::set_administrator("carol", true));
  start_server(1);  // alice is logged on to session 1
  // The server asks for the session's user as this process, LocalSystem, while it starts;
  // one exchange as the helper itself first, so that no identity this process takes below
  // is the one the server asks with.
  ASSERT_TRUE(exchange("ack_update_push").opened);
  struct Case {
    const char* user;
    const char* session;
    bool opens;
  };
  for (const Case c : {Case{"alice", "1", true}, Case{"SYSTEM", "0", true}, Case{"carol", "2", true},
                       Case{"bob", "2", false}, Case{"bob", "1", false}}) {
    SCOPED_TRACE(c.user);
    as(c.user, c.session);
    const auto ex = exchange("ack_update_push");
    EXPECT_EQ(ex.opened, c.opens) << "the open failed with " << ex.open_error;
    if (c.opens) {
      EXPECT_EQ(ex.reply, R"({"ok":true})");
    } else {
      EXPECT_EQ(ex.open_error, win::ERROR_ACCESS_DENIED);
    }
  }
}

// The name stays ours: no other process can create an instance while a client is being
// served, nor in the moment between two clients.
TEST_F(PairingPipe, NoOtherProcessCanCreateTheNameWhileOrBetweenServingClients) {
  start_server();
  const std::string squat = std::string(KV_PIPE_SERVER_LAUNCH_BIN) + " '" + pipe_path() + "' 4 - /bin/true";
  auto silent = open_client();
  ASSERT_TRUE(silent.ok());
  auto during = test::run_command(squat);
  EXPECT_EQ(during.status, 3);
  EXPECT_NE(during.out.find("refused 5"), std::string::npos) << during.out;
  // Serve it (it says nothing; the 5 s pass) and try again at once.
  uint8_t b[16];
  auto eof = std::async(std::launch::async, [&] {
    auto n = silent->read(b);
    return n.ok() ? static_cast<int>(*n) : -1;
  });
  ASSERT_TRUE(advance_until([&] { return eof.wait_for(0ms) == std::future_status::ready; }, 500ms, 200));
  EXPECT_EQ(eof.get(), 0);
  auto between = test::run_command(squat);
  EXPECT_EQ(between.status, 3);
  EXPECT_NE(between.out.find("refused 5"), std::string::npos) << between.out;
  // The pipe still serves.
  EXPECT_EQ(exchange("ack_update_push").reply, R"({"ok":true})");
}

TEST_F(PairingPipe, ASilentClientIsDroppedAfterFiveSecondsWithoutAReply) {
  start_server();
  // Just under the bound, a late request is still answered.
  auto late = open_client();
  ASSERT_TRUE(late.ok());
  std::this_thread::sleep_for(50ms);
  clock_.advance(4900ms);
  std::this_thread::sleep_for(50ms);
  const std::string verb = "ack_update_push";
  ASSERT_TRUE(late->write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(verb.data()), verb.size())));
  uint8_t buf[256];
  auto n = late->read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), R"({"ok":true})");
  late->close();

  auto silent = open_client();
  ASSERT_TRUE(silent.ok());
  auto eof = std::async(std::launch::async, [&] {
    auto r = silent->read(buf);
    return r.ok() ? static_cast<int>(*r) : -1;
  });
  ASSERT_TRUE(advance_until([&] { return eof.wait_for(0ms) == std::future_status::ready; }, 500ms, 200));
  EXPECT_EQ(eof.get(), 0);  // closed without a reply
  const auto warn = lines_with("pairing pipe: client connected but sent no request in time - dropping it");
  ASSERT_EQ(warn.size(), 1u) << testing::PrintToString(sink_->lines());
  EXPECT_NE(warn[0].find("timeout_ms=5000"), std::string::npos) << warn[0];
  // The next client is served.
  EXPECT_EQ(exchange("ack_update_push").reply, R"({"ok":true})");
}

// Only one read of at most 256 bytes is judged.
TEST_F(PairingPipe, OnlyTheFirst256BytesOfALongRequestAreJudged) {
  start_server();
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"ack_update_push" + std::string(285, ' '), R"({"ok":true})"},
      {std::string(250, ' ') + "ack_update_push" + std::string(35, ' '), R"({"ok":false,"error":"unknown command"})"},
      {std::string(241, ' ') + "ack_update_push" + std::string(44, 'x'), R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.request.size(), 300u);
    EXPECT_EQ(exchange(c.request).reply, c.reply);
  }
  const auto unknown = lines_with("pairing pipe: unknown verb rejected");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_NE(unknown[0].find("len=6"), std::string::npos) << unknown[0];
}

// The access list and the verbs follow whoever is signed in to the helper's session: after
// alice logs off and bob logs on, alice (from another session, or a process left in this
// one) can neither arm a round nor decide, and within a second the pipe lets bob in and
// keeps her out.
TEST_F(PairingPipe, FollowsTheSessionsUser) {
  start_runtime();
  ASSERT_TRUE(winsim::add_session(3, std::string("alice")).ok());
  start_server(1);
  EXPECT_EQ(operator_tool(kAlice1, "pairing_decline"), R"({"ok":true})");

  ASSERT_TRUE(winsim::logoff_session(1).ok());
  ASSERT_TRUE(winsim::logon_session(1, "bob").ok());
  // The verbs check the caller at once.
  EXPECT_EQ(operator_tool("WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=3", "arm_pairing"), kNotTheUser);
  EXPECT_EQ(operator_tool(kAlice1, "arm_pairing"), kNotTheUser);
  EXPECT_EQ(operator_tool(kAlice1, "pairing_approve"), kNotTheUser);
  EXPECT_EQ(operator_tool(kAlice1, "pairing_decline"), kNotTheUser);
  EXPECT_NE(operator_tool("WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=3", "pairing_decline"), R"({"ok":true})");
  EXPECT_TRUE(queued().empty());

  // The access list follows within a second.
  as("SYSTEM", "1");
  ASSERT_TRUE(advance_until([&] { return !lines_with("pairing pipe: access follows the session's user").empty(); },
                            250ms, 40));
  as("alice", "3");
  const auto alice = exchange("clipboard_sync_on");
  EXPECT_FALSE(alice.opened);
  EXPECT_EQ(alice.open_error, win::ERROR_ACCESS_DENIED);
  as("bob", "1");
  EXPECT_EQ(exchange("clipboard_sync_off").reply, R"({"ok":true})");
  as("SYSTEM", "1");
  auto cmds = queued();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].kind(), UiCmdKind::SetClipboardAutoSync);

  // bob arms a round and gets its code.
  auto reply = std::async(std::launch::async,
                          [this] { return operator_tool("WINSIM_PROCESS_USER=bob WINSIM_PROCESS_SESSION=1", "arm_pairing"); });
  for (int i = 0; i < 500 && cmds.size() < 2; ++i, std::this_thread::sleep_for(10ms))
    for (auto& c : queued()) cmds.push_back(std::move(c));
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[1].kind(), UiCmdKind::ArmPairing);
  runtime::lock_host_status()->pairing = runtime::PairingPanel{"s", "135791", std::nullopt, 9, std::nullopt};
  ASSERT_TRUE(advance_until([&] { return reply.wait_for(0ms) == std::future_status::ready; }, 25ms, 400));
  EXPECT_NE(reply.get().find(R"("code":"135791")"), std::string::npos);
  EXPECT_EQ(lines_with("pairing pipe: refused a caller that is not the session's user").size(), 4u);
}

// Another user's process that takes the name while no helper holds it is named in one
// ERROR line and refused by the operator tool; the helper keeps trying every 5 s and
// serves the pipe once the name is free.
TEST_F(PairingPipe, SquatterIsNamedAndReplaced) {
  test::ChildProcess squatter("exec env WINSIM_PROCESS_USER=bob WINSIM_PROCESS_SESSION=2 " +
                              std::string(KV_PIPE_SERVER_LAUNCH_BIN) + " '" + pipe_path() + "' 4 - /bin/sleep 120");
  ASSERT_TRUE(squatter.started());
  for (int i = 0; i < 500 && !std::filesystem::exists(host(pipe_path())); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(host(pipe_path())));

  int status = 0;
  const std::string refused = operator_tool(kAlice1, "arm_pairing", &status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(refused.find("served by process " + std::to_string(squatter.pid()) + " (user bob, session 2)"),
            std::string::npos)
      << refused;

  spawn_server(1);
  const std::string held = "held by process " + std::to_string(squatter.pid());
  for (int i = 0; i < 2000 && lines_with(held).empty(); ++i) std::this_thread::sleep_for(10ms);
  const auto error = lines_with("pairing command pipe unavailable");
  ASSERT_EQ(error.size(), 1u) << testing::PrintToString(sink_->lines());
  EXPECT_NE(error[0].find(held), std::string::npos) << error[0];
  EXPECT_NE(error[0].find("ERROR"), std::string::npos) << error[0];
  // Retries while the squatter still holds the name log nothing new: the third attempt
  // begins only once the second has failed. The clock moves until then, however long the
  // helper's thread takes (the bound is generous).
  ASSERT_TRUE(advance_until([&] { return lines_with("pairing command pipe starting").size() >= 3; }, 1000ms, 5000));
  EXPECT_EQ(lines_with("pairing command pipe unavailable").size(), 1u) << testing::PrintToString(sink_->lines());

  squatter.stop();
  start_runtime();
  // The helper claims the name at a retry after the squatter has gone. Until then the tool
  // finds no one at the name the squatter left: it gives up after a second, not ten, and the
  // helper's clock moves on.
  std::string answer;
  EXPECT_TRUE(advance_until(
      [&] {
        answer = operator_tool(kAlice1, "pairing_decline", nullptr, 1);
        return answer == R"({"ok":true})";
      },
      1000ms, 300))
      << answer;
  EXPECT_EQ(lines_with("pairing command pipe unavailable").size(), 1u) << testing::PrintToString(sink_->lines());
}

// One ERROR an outage, however the retries' wording varies: a squatter whose server does not
// answer every probe is named at one retry and not at the next.
TEST_F(PairingPipe, OneUnavailableErrorPerOutageAndHolder) {
  struct Step {
    char kind;  // 't': the name is taken, 'o': another failure, 's': the name was claimed
    uint32_t holder = 0;  // 't': the named holder, 0 for none
    const char* cause = "";
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t errors;
  };
  const std::vector<Case> cases = {
      {"named, unnamed, named again", {{'t', 41}, {'t', 0}, {'t', 41}, {'t', 0}}, 1},
      {"unnamed first, then named", {{'t', 0}, {'t', 41}, {'t', 0}}, 1},
      {"another holder", {{'t', 41}, {'t', 0}, {'t', 42}}, 2},
      {"claimed between two outages", {{'t', 41}, {'s'}, {'t', 41}}, 2},
      {"the same other failure", {{'o', 0, "disk full"}, {'o', 0, "disk full"}}, 1},
      {"two other failures", {{'o', 0, "disk full"}, {'o', 0, "no memory"}}, 2},
      {"taken after another failure", {{'o', 0, "disk full"}, {'t', 41}, {'o', 0, "disk full"}}, 3},
  };
  for (const auto& c : cases) {
    const size_t before = lines_with("pairing command pipe unavailable").size();
    service::PairingPipeOutageLog outages;
    for (const auto& step : c.steps) {
      if (step.kind == 's') {
        outages.served();
        continue;
      }
      service::PairingPipeClaimError why;
      why.name_taken = step.kind == 't';
      if (step.holder) why.holder = step.holder;
      why.error = Error(why.name_taken ? (step.holder ? "held by process " + std::to_string(step.holder)
                                                      : std::string("held by another process"))
                                       : std::string(step.cause));
      outages.failed(why);
    }
    EXPECT_EQ(lines_with("pairing command pipe unavailable").size() - before, c.errors) << c.name;
  }
}

// A refresh reads and hashes a candidate of up to 256 MiB. While one runs (here held in the
// middle of its read of her 64 MiB candidate) the pipe answers the next clients: another
// verb at once, and a second refresh with why it is refused. The refresh's own client gets
// its answer once the refresh ends.
TEST_F(PairingPipe, AnswersOtherRequestsWhileARefreshOfALargeCandidateRuns) {
  if (test::update_secret_key().empty()) GTEST_SKIP() << "this build carries no test update key";
  const std::string candidate = "C:\\Users\\alice\\AppData\\Local\\Kelvara Desktop\\kelvara-host-service.exe";
  const auto file = host(candidate);
  std::filesystem::create_directories(file.parent_path());
  test::write_host_file(file, "MZ a build");
  const auto signed_ = test::run_command("minisign -S -W -s '" + test::update_secret_key() + "' -m '" +
                                         file.string() + "' -x '" + file.string() + ".sig' -t 'version:0.0.104'");
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  std::filesystem::resize_file(file, 64ull << 20);  // other bytes than those signed, found out at the end
  refresh_ = []() -> Result<std::string> {
    auto staged = service::self_refresh_service_binary();
    if (!staged) return Error(service::format_self_refresh_error(staged.error()));
    return std::move(staged).value();
  };
  // Her file's tenth read (the signature takes one or two) waits until the rule goes.
  ASSERT_TRUE(winsim::add_fault_rule({.call = "ReadFile", .object = "Kelvara Desktop", .first = 10, .count = 1,
                                      .effect = "hold:60000"})
                  .ok());
  // Let go before the clients are waited for, however the test ends.
  std::future<Exchange> refresh, other;
  struct Release {
    ~Release() { (void)winsim::clear_fault_rules(); }
  } release;
  const auto bytes_read = [] {
    win::IO_COUNTERS io{};
    EXPECT_TRUE(win::GetProcessIoCounters(win::GetCurrentProcess(), &io));
    return io.ReadTransferCount;
  };
  start_server();
  const uint64_t before = bytes_read();
  refresh = std::async(std::launch::async, [] { return exchange("refresh_service_binary"); });
  // The refresh is reading her candidate.
  for (int i = 0; i < 1000 && bytes_read() - before < 6 * 65536; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(bytes_read() - before, 6u * 65536);

  other = std::async(std::launch::async, [] { return exchange("ack_update_push"); });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << "the pipe waited for the refresh";
  EXPECT_EQ(other.get().reply, R"({"ok":true})");
  EXPECT_EQ(exchange("refresh_service_binary").reply,
            R"({"ok":false,"error":"a refresh of the service binary is already running"})");
  EXPECT_EQ(refresh.wait_for(0ms), std::future_status::timeout) << "the refresh did not run on";

  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  ASSERT_EQ(refresh.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(refresh.get().reply, R"({"ok":false,"error":"signature did not verify: The signature verification failed"})");
  const auto refused = lines_with("pairing pipe: refresh_service_binary refused");
  ASSERT_EQ(refused.size(), 2u);
  // Once it has ended, the next refresh runs.
  EXPECT_EQ(exchange("refresh_service_binary").reply,
            R"({"ok":false,"error":"signature did not verify: The signature verification failed"})");
}

}  // namespace
}  // namespace kv
