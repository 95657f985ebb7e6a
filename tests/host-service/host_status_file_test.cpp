// host-status.json: the document's layout checked by jq, its texts, the publisher's tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/storage/harden.hpp"
#include "core/storage/win_path.hpp"
#include "host-service/helper.hpp"
#include "host-service/host_status_file.hpp"
#include "host-service/logging.hpp"
#include "host-service/periodic.hpp"
#include "host-service/spawn.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/wtsapi.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/core/security_readback.hpp"
#include "tests/host-service/helper_fixture.hpp"
#include "tests/host-service/runtime_timer_probe.hpp"
#include "tests/host-service/user_hold.hpp"
#include "tests/support/child_lines.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/thread_census.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using service::HostStatusPublisher;

class HostStatusFile : public test::HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    // The helper may ask for the session's user, as its start enables.
    ASSERT_TRUE(service::enable_tcb_privilege().ok());
  }
  // One tick of the helper's publisher, the runtime's device id being `id`, and the
  // writer's work for it.
  static void publish(HostStatusPublisher& publisher, const char* id) {
    runtime::lock_host_status()->device_id = id;
    tick(publisher);
  }
  static void tick(HostStatusPublisher& publisher) {
    publisher.tick();
    settle_status();
  }
  // The document opened by `user` in `session` as an ordinary Windows reader opens it
  // (reading, sharing reading only: .NET's File.ReadAllText, the C runtime's fopen).
  Result<win::File> open_as(const char* user, const char* session) {
    as(user, session);
    auto f = win::create_file(test::kHostStatusPath, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING);
    as("SYSTEM", "1");
    return f;
  }
  // What that reader reads; the open's error code as text when it fails.
  std::string read_as(const char* user, const char* session) {
    auto f = open_as(user, session);
    if (!f) return "error " + std::to_string(f.error().os_code().value_or(0));
    auto text = win::read_up_to(*f, 1 << 20);
    return text ? *text : "read failed";
  }
  // The names beside the document that begin as its name does.
  std::vector<std::string> status_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(host("C:\\ProgramData\\Kelvara")))
      if (e.path().filename().string().rfind("host-status", 0) == 0) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string file() { return test::read_host_file(host(test::kHostStatusPath)); }
  // jq's answer for a filter over the file.
  std::string jq(const std::string& filter) {
    const auto r = test::run_command("jq -c '" + filter + "' < '" + host(test::kHostStatusPath).string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Every optional member present, with texts that need escaping.
  static runtime::HostStatusSnapshot full_snapshot() {
    runtime::HostStatusSnapshot s;
    s.device_id = "host-1";
    s.pairing = runtime::PairingPanel{"<svg>QR</svg>", "739214", std::string("ws://192.0.2.1:7070"), 1700000300, "{}"};
    s.session = runtime::ActiveSessionStatus{"Bob \"the viewer\"", "viewer-9", "relay", 1700000000};
    s.paired_clients.push_back({"viewer-9", "Bob", "active", false, std::nullopt, 1690000000, "ab cd", "AAAA", "qr"});
    s.paired_clients.push_back({"viewer-8", "Eve", "unpaired", true, "eve\n", -5, std::nullopt, "BBBB", "unknown"});
    s.relay = runtime::kRelayConnected;
    s.last_error = runtime::LastError{0, "capture failed", std::nullopt, 1700000001};
    s.clipboard_image = "receiving image 1/2";
    s.desktop_takeover = runtime::DesktopTakeover{true, "done", 1700000002};
    s.virtual_display = runtime::VirtualDisplayStatus{true, false, std::nullopt, "off"};
    s.last_pairing = runtime::LastPairing{"viewer-9", "Bob", "123456", 1700000003};
    inventory::WakeReadiness w;
    w.mac = "aa:bb:cc:dd:ee:ff";
    w.report = "line1\nline2";
    w.checklist.push_back({"nic", 2, inventory::CheckState::Impossible, "no wired link", "fix-nic"});
    w.magic_packet = std::nullopt;
    s.wake_readiness = w;
    s.network_profile_note = "public network";
    s.pending_pairing = runtime::PendingPairingStatus{"viewer-7", "Ann", "654321", 1700000300, true, "code",
                                                      runtime::TailnetIdentity{"node", "ann@x", std::nullopt}};
    runtime::MediaStatus m;
    m.codec = "h264";
    m.capture_fps = 30;
    m.abr = runtime::AbrStatus{5000, "none", false, 1700000004, true, 2};
    s.media = m;
    s.pending_update_push = runtime::PendingUpdatePush{"0.0.104", 30, 1700000005};
    return s;
  }
};

TEST_F(HostStatusFile, TheBytesAreCompactInTheFilesKeyOrderAndNeverHoldThePairingCode) {
  ASSERT_TRUE(service::write_host_status_file(full_snapshot()).ok());
  const std::string bytes = file();
  EXPECT_EQ(bytes + "\n", jq("."));  // jq -c . changes nothing: compact, standard escaping
  EXPECT_EQ(jq("keys_unsorted"), "[\"written_at_unix\",\"pairing_armed\",\"host_build\",\"status\"]\n");
  EXPECT_EQ(jq(".status|keys_unsorted"),
            "[\"device_id\",\"pairing\",\"session\",\"paired_clients\",\"relay\",\"last_error\",\"accepting\","
            "\"clipboard_auto_sync\",\"allow_file_transfer\",\"allow_controller_delete\",\"fs_browsing\","
            "\"fs_transfers\",\"clipboard_image\",\"desktop_takeover\",\"virtual_display\",\"last_pairing\","
            "\"wake_readiness\",\"network_profile_note\",\"pending_pairing\",\"media\",\"pending_update_push\"]\n");
  EXPECT_EQ(jq(".status.session|keys_unsorted"),
            "[\"state\",\"client_name\",\"client_device_id\",\"transport\",\"since_unix\"]\n");
  EXPECT_EQ(jq(".status.paired_clients[1]|keys_unsorted"),
            "[\"device_id\",\"name\",\"status\",\"blocked\",\"nickname\",\"paired_at\",\"key_fingerprint\","
            "\"public_key\",\"origin\"]\n");
  EXPECT_EQ(jq(".status.pending_pairing|keys_unsorted"),
            "[\"client_device_id\",\"client_name\",\"sas\",\"expires_at_unix\",\"shows_sas\",\"origin\",\"tailnet\"]\n");
  EXPECT_EQ(jq(".status.media|keys_unsorted"),
            "[\"target_fps\",\"target_bitrate_kbps\",\"max_height_lines\",\"capture_fps\",\"encode_fps\",\"codec\","
            "\"encoder_backend\",\"scaler_available\",\"abr\"]\n");
  EXPECT_EQ(jq(".status.wake_readiness|keys_unsorted"),
            "[\"wake_capable\",\"mac\",\"report\",\"wired_link\",\"magic_packet\",\"checklist\"]\n");
  EXPECT_EQ(jq("[.pairing_armed, .status.pairing, .host_build, .written_at_unix]"), "[true,null,\"0.1.0\",1700000000]\n");
  EXPECT_EQ(jq(".status.paired_clients[1].paired_at"), "-5\n");
  EXPECT_EQ(jq(".status.pending_pairing.tailnet"), "{\"node_name\":\"node\",\"login_name\":\"ann@x\",\"foreign_account\":null}\n");
  EXPECT_EQ(bytes.find("739214"), std::string::npos);
  EXPECT_EQ(bytes.find("<svg>"), std::string::npos);
  EXPECT_FALSE(fs::exists(host("C:\\ProgramData\\Kelvara\\host-status.json.tmp")));
}

TEST_F(HostStatusFile, AnIdleHostWritesEveryKeyWithNullsAndTheIdleSession) {
  ASSERT_TRUE(service::write_host_status_file(runtime::HostStatusSnapshot{}).ok());
  EXPECT_EQ(jq(".status.session"), "{\"state\":\"idle\"}\n");
  EXPECT_EQ(jq("[.pairing_armed, (.status|[.pairing,.last_error,.desktop_takeover,.wake_readiness,.pending_pairing,"
               ".media,.pending_update_push,.paired_clients,.relay])]"),
            "[false,[null,null,null,null,null,null,null,[],\"disconnected\"]]\n");
  EXPECT_EQ(jq(".status|keys_unsorted|length"), "21\n");
}

TEST_F(HostStatusFile, StoredBytesBecomeTheirTexts) {
  struct Case {
    uint8_t relay;
    uint8_t error_kind;
    inventory::CheckState check;
    std::string expect;
  } cases[] = {
      {0, 0, inventory::CheckState::Ok, "[\"connected\",\"capture\",\"ok\"]\n"},
      {1, 1, inventory::CheckState::Fix, "[\"connecting\",\"runtime\",\"fix\"]\n"},
      {2, 9, inventory::CheckState::Impossible, "[\"disconnected\",\"runtime\",\"impossible\"]\n"},
      {200, 255, inventory::CheckState::Info, "[\"disconnected\",\"runtime\",\"info\"]\n"},
  };
  for (const auto& c : cases) {
    auto s = full_snapshot();
    s.relay = c.relay;
    s.last_error->kind = c.error_kind;
    s.wake_readiness->checklist[0].state = c.check;
    ASSERT_TRUE(service::write_host_status_file(s).ok());
    EXPECT_EQ(jq("[.status.relay, .status.last_error.kind, .status.wake_readiness.checklist[0].state]"), c.expect)
        << int(c.relay);
  }
}

TEST_F(HostStatusFile, FailingTicksWarnOnceAndLeaveTheFileAsItWas) {
  HostStatusPublisher publisher(1, nullptr);
  tick(publisher);
  const std::string before = file();
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "C:\\ProgramData\\Kelvara\\host-status.json.tmp", 5}).ok());
  for (int i = 0; i < 5; ++i) {
    clock_.advance(1s);
    tick(publisher);
  }
  EXPECT_EQ(file(), before);
  const auto warnings =
      lines_with("could not publish the host-status snapshot; the app will show the service as not reporting");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN"), std::string::npos);
  EXPECT_NE(warnings[0].find("error="), std::string::npos);
  // Once the fault clears, the next tick publishes again, still without a second warning.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  tick(publisher);
  EXPECT_NE(file(), before);
  EXPECT_EQ(lines_with("could not publish").size(), 1u);
}

TEST_F(HostStatusFile, TheMirrorRunsOnTheFifthAndTenthTickForTheHelpersSession) {
  std::vector<std::pair<int, uint32_t>> mirrored;  // tick, session
  int tick = 0;
  HostStatusPublisher publisher(3, [&](uint32_t session) { mirrored.emplace_back(tick, session); });
  for (tick = 1; tick <= 11; ++tick) publisher.tick();
  EXPECT_EQ(mirrored, (std::vector<std::pair<int, uint32_t>>{{5, 3}, {10, 3}}));
}

TEST_F(HostStatusFile, ALinkPlantedAtTheTemporaryNameIsReplacedNotWrittenThrough) {
  const fs::path victim = host("C:\\Windows\\System32\\victim.txt");
  fs::create_directories(victim.parent_path());
  test::write_host_file(victim, "precious");
  const fs::path tmp = host("C:\\ProgramData\\Kelvara\\host-status.json.tmp");
  fs::create_directories(tmp.parent_path());
  fs::create_symlink(victim, tmp);
  HostStatusPublisher publisher(1, nullptr);
  tick(publisher);
  EXPECT_EQ(test::read_host_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(host(test::kHostStatusPath)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  EXPECT_NE(file().find("\"status\""), std::string::npos);
}

TEST_F(HostStatusFile, PathsAndParents) {
  EXPECT_EQ(*service::host_status_file_path(), test::kHostStatusPath);
  set_env("PROGRAMDATA", "D:\\Data");
  EXPECT_EQ(*service::host_status_file_path(), "D:\\Data\\Kelvara\\host-status.json");
  EXPECT_EQ(service::host_status_temp_path("C:\\a\\host-status.json"), "C:\\a\\host-status.json.tmp");
  struct Case {
    const char* path;
    std::optional<std::string> parent;
  } cases[] = {{"C:\\ProgramData\\Kelvara\\agent", "C:\\ProgramData\\Kelvara"},
               {"C:\\agent", "C:\\"},
               {"agent", ""},
               {"C:\\", std::nullopt},
               {"C:", std::nullopt},
               {"\\", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(storage::winpath::parent(c.path), c.parent) << c.path;
}

TEST_F(HostStatusFile, TicksComeEverySecondTheFirstAtOnceAndALateOneIsDelayedNotRepeated) {
  std::vector<std::chrono::milliseconds> ticks;
  const auto t0 = clock_.mono_now();
  SystemClock real;
  async::block_on([&]() -> boost::asio::awaitable<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto task = async::spawn(ex, "ticker", service::run_every(service::kHostStatusPeriod, [&] {
      ticks.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.mono_now() - t0));
    }, clock_));
    auto settle = [&](size_t n) -> boost::asio::awaitable<void> {
      for (int i = 0; i < 100 && ticks.size() < n; ++i) co_await async::sleep_for(2ms, real);
      co_await async::sleep_for(20ms, real);  // room for a tick that should not come
    };
    co_await settle(1);
    clock_.advance(999ms);
    co_await settle(2);
    clock_.advance(1ms);
    co_await settle(2);
    clock_.advance(2500ms);  // two deadlines missed
    co_await settle(3);
    clock_.advance(500ms);
    co_await settle(4);
    clock_.advance(500ms);
    co_await settle(4);
    task.abort();
    (void)co_await task.join();
  }());
  using std::chrono::milliseconds;
  EXPECT_EQ(ticks, (std::vector<milliseconds>{0ms, 1000ms, 3500ms, 4500ms}));
}

// The folder the document lives in is protected when the helper makes it: users cannot
// publish a document of their own, replace or delete one; a folder someone else
// made earlier is put right at the publisher's first tick, before its first document.
TEST_F(HostStatusFile, FolderIsProtected) {
  const std::string folder = "C:\\ProgramData\\Kelvara";
  ASSERT_FALSE(fs::exists(host(folder)));
  ASSERT_TRUE(service::write_host_status_file(full_snapshot()).ok());
  const std::string sddl = test::sddl_of(folder);
  EXPECT_EQ(sddl.rfind("D:P", 0), 0u) << sddl;
  for (const char* who : {";;;SY)", ";;;BA)", ";;;BU)"}) EXPECT_NE(sddl.find(who), std::string::npos) << sddl;

  auto bob_opens = [&](const std::string& path, win::DWORD access, win::DWORD disposition) {
    as("bob", "2");
    auto f = win::create_file(path, access, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                              disposition);
    const win::DWORD code = f ? 0 : f.error().os_code().value_or(1);
    as("SYSTEM", "1");
    return code;
  };
  // bob, not its reader, cannot read the document, overwrite it, delete it, or add a name
  // beside it.
  EXPECT_EQ(bob_opens(test::kHostStatusPath, win::GENERIC_READ, win::OPEN_EXISTING), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(bob_opens(test::kHostStatusPath, win::GENERIC_WRITE, win::OPEN_EXISTING), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(bob_opens(folder + "\\host-status.json.tmp", win::GENERIC_WRITE, win::CREATE_NEW), win::ERROR_ACCESS_DENIED);
  as("bob", "2");
  EXPECT_FALSE(win::delete_file(test::kHostStatusPath).ok());
  as("SYSTEM", "1");
  service::remove_host_status_file();
  EXPECT_EQ(bob_opens(test::kHostStatusPath, win::GENERIC_WRITE, win::CREATE_NEW), win::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(host(test::kHostStatusPath)));

  // A folder bob made before any helper ran, with a forged document in it.
  fs::remove_all(host(folder));
  as("bob", "2");
  ASSERT_TRUE(win::create_directory_all(folder).ok());
  ASSERT_TRUE(win::write_file(test::kHostStatusPath, R"({"forged":true})", false).ok());
  as("SYSTEM", "1");
  HostStatusPublisher publisher(1, nullptr);
  tick(publisher);
  EXPECT_EQ(test::sddl_of(folder), sddl);
  EXPECT_EQ(file().find("forged"), std::string::npos) << file();
  EXPECT_EQ(bob_opens(folder + "\\planted.json", win::GENERIC_WRITE, win::CREATE_NEW), win::ERROR_ACCESS_DENIED);
}

// bob, signed in elsewhere, gets no right at all on the document, so he can neither read
// it nor hold it against the next one, not even after the helper made its capture worker's
// log, which sweeps the folder's files. alice, at the console, opens it as an ordinary
// Windows reader does (reading, sharing reading only) and reads a whole document; while she
// holds it no document can replace it, and the next one does once she lets go.
TEST_F(HostStatusFile, AReaderNeverHoldsTheDocumentAgainstTheNextOne) {
  HostStatusPublisher helper(1, nullptr);
  publish(helper, "first");
  win::HANDLE token = nullptr;
  ASSERT_TRUE(win::WTSQueryUserToken(1, &token));
  const win::OwnedHandle alices_token(token);
  ASSERT_TRUE(service::prepare_user_log("capture-worker", alices_token.get()).ok());
  const test::UserHold bob = test::hold_as("bob", test::kHostStatusPath, 0);
  EXPECT_EQ(bob.rights, 0u);
  EXPECT_FALSE(bob.file.has_value());
  publish(helper, "second");
  EXPECT_NE(file().find("\"device_id\":\"second\""), std::string::npos) << file();

  auto reader = open_as("alice", "1");
  ASSERT_TRUE(reader.ok()) << reader.error().one_line();
  const auto text = win::read_up_to(*reader, 1 << 20);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, file());
  EXPECT_EQ(text->rfind("{\"written_at_unix\":", 0), 0u) << *text;
  EXPECT_NE(text->find("\"device_id\":\"second\""), std::string::npos) << *text;
  publish(helper, "third");
  EXPECT_NE(file().find("\"device_id\":\"second\""), std::string::npos) << file();
  reader->close();
  publish(helper, "fourth");
  EXPECT_NE(file().find("\"device_id\":\"fourth\""), std::string::npos) << file();
  EXPECT_EQ(read_as("alice", "1"), file());
  EXPECT_EQ(lines_with("could not publish the host-status snapshot").size(), 1u);
  EXPECT_EQ(status_names(), std::vector<std::string>{"host-status.json"});
}

// With nobody signed in at the helper's session (the sign-in screen), nobody but the host
// may open the document; once a user signs in there, the next document is hers to read.
TEST_F(HostStatusFile, NobodySignedInMeansNobodyButTheHostReads) {
  ASSERT_TRUE(winsim::logoff_session(1).ok());
  HostStatusPublisher helper(1, nullptr);
  publish(helper, "sign-in screen");
  for (const char* user : {"alice", "bob"}) EXPECT_EQ(test::rights_of(user, test::kHostStatusPath), 0u) << user;
  EXPECT_EQ(test::sddl_of(test::kHostStatusPath), "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)");
  // Signed in later in the same session: the next document is hers.
  ASSERT_TRUE(winsim::logon_session(1, "alice").ok());
  publish(helper, "signed in");
  EXPECT_EQ(read_as("alice", "1"), file());
  EXPECT_EQ(test::rights_of("bob", test::kHostStatusPath), 0u);
}

// alice held the document, sharing reading only, from while she was at the console, and
// the console went to bob's session. Nothing can delete or replace the document while she
// holds it; what the host does: the supervisor's removal closes it, so neither bob nor she
// can open it anew; the new helper's start (its log's sweep of the folder, its removal)
// leaves it so; its publisher tries each tick without waiting, warns once and leaves
// nothing behind; bob never reads her document. The first tick after she lets go publishes
// his, which she cannot open, and the helper's end deletes it.
TEST_F(HostStatusFile, AFormerConsoleUsersHoldDelaysTheNewUsersStatusUntilSheLetsGo) {
  HostStatusPublisher hers(1, nullptr);
  publish(hers, "alice's");
  auto held = open_as("alice", "1");
  ASSERT_TRUE(held.ok()) << held.error().one_line();

  ASSERT_TRUE(winsim::add_session(2, std::string("bob")).ok());
  ASSERT_TRUE(winsim::switch_console_session(2).ok());
  service::remove_host_status_file();  // the supervisor ends her helper
  service::remove_host_status_file();
  ASSERT_TRUE(fs::exists(host(test::kHostStatusPath)));
  for (const char* user : {"alice", "bob", "carol"})
    EXPECT_EQ(test::rights_of(user, test::kHostStatusPath), 0u) << user;

  ASSERT_TRUE(storage::protect_shared_data_folder("C:\\ProgramData\\Kelvara").ok());  // the new helper's log
  service::remove_host_status_file();                                               // its start
  HostStatusPublisher his(2, nullptr);
  for (int tick = 0; tick < 6; ++tick) publish(his, "bob's");
  EXPECT_EQ(lines_with("could not publish the host-status snapshot").size(), 1u);
  EXPECT_NE(lines_with("could not publish the host-status snapshot")[0].find("os error 32"), std::string::npos);
  EXPECT_EQ(status_names(), std::vector<std::string>{"host-status.json"});
  for (const char* user : {"alice", "bob"}) EXPECT_EQ(test::rights_of(user, test::kHostStatusPath), 0u) << user;
  const auto kept = win::read_up_to(*held, 1 << 20);
  ASSERT_TRUE(kept.ok());
  EXPECT_NE(kept->find("\"device_id\":\"alice's\""), std::string::npos) << *kept;
  EXPECT_EQ(kept->back(), '}');

  held->close();
  publish(his, "bob's");
  EXPECT_EQ(read_as("bob", "2"), file());
  EXPECT_NE(file().find("\"device_id\":\"bob's\""), std::string::npos) << file();
  EXPECT_EQ(test::rights_of("alice", test::kHostStatusPath), 0u);
  service::remove_host_status_file();  // his helper's end
  EXPECT_FALSE(fs::exists(host(test::kHostStatusPath)));
}

// alice, who may read the document written for her, holds it with an oplock she never gives
// back, so that every replacement of it waits for her. The publisher goes on ticking without
// waiting; once no document went out for longer than a write may take, the helper says so,
// once, with what the desktop app sees meanwhile, and says when documents go out again after
// she lets go.
TEST_F(HostStatusFile, ADocumentAnotherAccountHoldsIsSaidOnceWithWhatTheAppSees) {
  const std::string said_held = "no host-status document went out for longer than a write may take";
  HostStatusPublisher hers(1, nullptr);
  publish(hers, "alice's");
  test::ChildProcess alice(std::string(KV_WINSIM_BIN) + " oplock hold '" + test::kHostStatusPath +
                           "' --user alice --session 1 --level rwh --ack never");
  test::Lines alice_said(alice, "alice");
  ASSERT_TRUE(alice_said.next("ready rwh oplock", 20s)) << alice_said.dump();
  // However the test ends, she lets go first: the writer's held call then ends.
  struct LetGo {
    test::ChildProcess& holder;
    ~LetGo() { holder.stop(); }
  } let_go{alice};

  HostStatusPublisher next(1, nullptr);
  runtime::lock_host_status()->device_id = "later";
  for (int second = 0; second < 20; ++second) {
    next.tick();  // never waits for the file
    clock_.advance(1s);
    std::this_thread::sleep_for(10ms);
  }
  const auto warned = lines_with(said_held);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(" WARN "), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("the app reads the last document published, stale and unreadable to any other user, and "
                           "shows the service as not reporting"),
            std::string::npos)
      << warned[0];
  EXPECT_NE(warned[0].find("path=\"C:\\\\ProgramData\\\\Kelvara\\\\host-status.json\""), std::string::npos)
      << warned[0];
  EXPECT_NE(file().find("\"device_id\":\"alice's\""), std::string::npos) << "her document was replaced";
  EXPECT_TRUE(lines_with("the host-status document goes out again").empty());

  alice.stop();
  EXPECT_TRUE(test::eventually(
      [&] {
        next.tick();
        clock_.advance(1s);
        return !lines_with("the host-status document goes out again").empty();
      },
      30s));
  settle_status();
  EXPECT_NE(file().find("\"device_id\":\"later\""), std::string::npos) << file();
  EXPECT_EQ(lines_with(said_held).size(), 1u);
}

// A document an earlier build left, whose list let every user read it. Not held, the
// helper's start deletes it. Held by bob, the start closes it, so no other user can take
// the hold over from him; the first tick after he lets go publishes a document he cannot
// open. A hold that shares deletion keeps nothing out at all.
TEST_F(HostStatusFile, AnEarlierBuildsDocumentIsTakenFromEveryUserAtTheStart) {
  struct Case {
    const char* name;
    std::optional<win::DWORD> bob_shares;  // none: nobody holds it
  } cases[] = {{"not held", std::nullopt},
               {"held sharing nothing", 0u},
               {"held sharing reading", win::FILE_SHARE_READ},
               {"held sharing deletion", win::FILE_SHARE_READ | win::FILE_SHARE_DELETE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t warned = lines_with("could not publish the host-status snapshot").size();
    const std::string folder = "C:\\ProgramData\\Kelvara";
    ASSERT_TRUE(storage::protect_shared_data_folder(folder).ok());
    ASSERT_TRUE(win::write_file(test::kHostStatusPath, "{\"earlier\":true}", false).ok());
    ASSERT_TRUE(storage::protect_shared_data_file(test::kHostStatusPath).ok());
    std::optional<win::File> bob;
    if (c.bob_shares) {
      as("bob", "2");
      auto f = win::create_file(test::kHostStatusPath, win::GENERIC_READ, *c.bob_shares, win::OPEN_EXISTING);
      as("SYSTEM", "1");
      ASSERT_TRUE(f.ok()) << f.error().one_line();
      bob.emplace(std::move(*f));
    }
    const bool blocks = c.bob_shares && !(*c.bob_shares & win::FILE_SHARE_DELETE);

    ASSERT_TRUE(storage::protect_shared_data_folder(folder).ok());  // the helper's log
    service::remove_host_status_file();                            // its start
    EXPECT_EQ(fs::exists(host(test::kHostStatusPath)), blocks);
    if (blocks) {
      EXPECT_EQ(test::rights_of("carol", test::kHostStatusPath), 0u);
    }
    HostStatusPublisher helper(1, nullptr);
    publish(helper, "now");
    publish(helper, "now");
    if (blocks) {
      EXPECT_NE(file().find("earlier"), std::string::npos) << file();
      bob->close();
      publish(helper, "now");
    }
    EXPECT_NE(file().find("\"device_id\":\"now\""), std::string::npos) << file();
    EXPECT_EQ(lines_with("could not publish the host-status snapshot").size() - warned, blocks ? 1u : 0u);
    for (const char* user : {"bob", "carol"}) EXPECT_EQ(test::rights_of(user, test::kHostStatusPath), 0u) << user;
    EXPECT_EQ(read_as("alice", "1"), file());
    bob.reset();
    service::remove_host_status_file();
    ASSERT_FALSE(fs::exists(host(test::kHostStatusPath)));
  }
}

// alice, at the console, holds the document sharing reading only. Only her own view goes
// stale: each tick tries once and goes on (nothing waits for her, nothing is left behind,
// one warning), she may open it anew meanwhile, and the first tick after she lets go
// publishes.
TEST_F(HostStatusFile, TheConsoleUsersOwnHoldOnlyLeavesHerViewStale) {
  HostStatusPublisher helper(1, nullptr);
  publish(helper, "before");
  auto held = open_as("alice", "1");
  ASSERT_TRUE(held.ok()) << held.error().one_line();
  const std::string before = file();
  for (int tick = 0; tick < 10; ++tick) publish(helper, "after");
  EXPECT_EQ(file(), before);
  EXPECT_EQ(read_as("alice", "1"), before);
  EXPECT_EQ(status_names(), std::vector<std::string>{"host-status.json"});
  EXPECT_EQ(lines_with("could not publish the host-status snapshot").size(), 1u);
  held->close();
  publish(helper, "after");
  EXPECT_NE(file().find("\"device_id\":\"after\""), std::string::npos) << file();
  EXPECT_EQ(read_as("alice", "1"), file());
}

// A temporary file left behind at its name (a helper that ended between writing and
// renaming it) that bob opened, sharing nothing, can be neither deleted nor replaced: the
// next document is written under another temporary name and published all the same, and
// leaves nothing else behind.
TEST_F(HostStatusFile, AHeldLeftoverTemporaryFileIsSteppedPast) {
  const std::string temp = "C:\\ProgramData\\Kelvara\\host-status.json.tmp";
  ASSERT_TRUE(service::write_host_status_file(full_snapshot()).ok());
  test::write_host_file(host(temp), "left behind");
  as("bob", "2");
  auto held = win::create_file(temp, win::GENERIC_READ, 0, win::OPEN_EXISTING);
  ASSERT_TRUE(held.ok()) << held.error().one_line();
  as("SYSTEM", "1");
  runtime::HostStatusSnapshot s;
  s.device_id = "after the leftover";
  ASSERT_TRUE(service::write_host_status_file(s).ok());
  EXPECT_NE(file().find("after the leftover"), std::string::npos) << file();
  EXPECT_EQ(test::read_host_file(host(temp)), "left behind");
  EXPECT_EQ(status_names(), (std::vector<std::string>{"host-status.json", "host-status.json.tmp"}));
}

// alice holds the document so that its replacement waits until she lets go (an oplock she
// is slow to give back): the rename of every document is held for the whole test. The
// publisher's ticks on the run loop never wait for it: each ends within 100 ms and a timer
// standing for the runtime's keeps its second beside them; the held writer costs one
// thread however many ticks come. Once she lets go the newest document is published, with
// nothing left beside it and no warning.
TEST_F(HostStatusFile, AHeldRenameNeverStallsTheRunLoop) {
  using Steady = std::chrono::steady_clock;
  constexpr int kSeconds = 100;
  ASSERT_TRUE(winsim::add_fault_rule({.call = "SetFileInformationByHandle",
                                      .object = "host-status.json",
                                      .effect = "hold:900000"})
                  .ok());
  test::RuntimeTimerProbe probe(clock_);
  int ticks = 0;
  std::string last_handed;
  Steady::duration longest_tick{0};
  std::thread loop([&] {
    async::block_on([&]() -> boost::asio::awaitable<void> {
      const auto ex = co_await boost::asio::this_coro::executor;
      HostStatusPublisher publisher(1, nullptr);
      auto publish = async::spawn(ex, "host-status-publisher", service::run_every(service::kHostStatusPeriod, [&] {
        const std::string id = "tick " + std::to_string(ticks + 1);
        runtime::lock_host_status()->device_id = id;
        const auto began = Steady::now();
        publisher.tick();
        probe.note([&] {
          longest_tick = std::max(longest_tick, Steady::now() - began);
          last_handed = id;
          ++ticks;
        });
      }, clock_));
      // The runtime's timer, every second of the clock on the same loop.
      co_await probe.run();
      publish.abort();
      (void)co_await publish.join();
    }());
  });
  test::OnLeaving ending{[&] {
    probe.stop = true;
    clock_.advance(1s);
    (void)winsim::clear_fault_rules();
    loop.join();
  }};
  const auto wait_until = [&](const std::function<bool()>& done) { return probe.wait_until(done); };

  ASSERT_TRUE(wait_until([&] { return ticks == 1; })) << "the first tick never ended";
  ASSERT_TRUE(test::eventually([&] { return fs::exists(host(std::string(test::kHostStatusPath) + ".tmp")); }, 30s));
  const size_t threads_first = test::count_threads();
  EXPECT_EQ(test::count_threads("status-writer"), 1u);
  for (int second = 1; second < kSeconds; ++second) {
    clock_.advance(1s);
    ASSERT_TRUE(wait_until([&] { return probe.runs >= second && ticks >= second + 1; }))
        << "the loop stopped at second " << second;
    std::lock_guard lock(probe.mu);
    ASSERT_EQ(probe.runs, second) << "the runtime's timer ran more than once at second " << second;
    ASSERT_EQ(ticks, second + 1);
    ASSERT_LT(longest_tick, 100ms) << "a tick held the loop at second " << second;
    ASSERT_EQ(test::count_threads("status-writer"), 1u) << "at second " << second;
  }
  EXPECT_EQ(test::count_threads(), threads_first);
  EXPECT_EQ(test::count_threads("status-writer"), 1u);
  EXPECT_FALSE(fs::exists(host(test::kHostStatusPath)));  // the first document's rename is still held

  ending.run = [] {};
  probe.stop = true;
  clock_.advance(1s);
  loop.join();
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  settle_status();
  std::string newest;
  {
    std::lock_guard lock(probe.mu);
    newest = last_handed;
  }
  EXPECT_NE(file().find("\"device_id\":\"" + newest + "\""), std::string::npos) << newest << " " << file();
  EXPECT_EQ(status_names(), std::vector<std::string>{"host-status.json"});
  EXPECT_TRUE(lines_with("could not publish the host-status snapshot").empty());
}

// Documents handed to the writer while it is held are published in order, the newest last:
// a removal handed over drops the document waiting before it, and one handed over after
// the removal is published after it. Only the document that is published says how its
// write went.
TEST_F(HostStatusFile, WhatTheWriterIsHandedWhileHeldIsDoneInOrderNewestLast) {
  const auto doc = [](const char* id) {
    runtime::HostStatusSnapshot s;
    s.device_id = id;
    return service::build_host_status_document(std::move(s));
  };
  SystemClock real;
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // a device id, or "remove"
    std::optional<std::string> published;  // none: no document at the end
  } cases[] = {
      {"documents only", {"b", "c", "d"}, "d"},
      {"a removal last", {"b", "c", "remove"}, std::nullopt},
      {"a document after the removal", {"b", "remove", "c"}, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(winsim::add_fault_rule({.call = "SetFileInformationByHandle",
                                        .object = "host-status.json",
                                        .effect = "hold:900000"})
                    .ok());
    service::post_host_status_document(doc("a"), std::nullopt, false);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(host(std::string(test::kHostStatusPath) + ".tmp")); }, 30s));
    std::vector<std::string> done;
    std::mutex done_mu;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      if (c.steps[i] == "remove") {
        service::post_host_status_removal();
        continue;
      }
      service::post_host_status_document(doc(c.steps[i].c_str()), std::nullopt, false, [&, id = c.steps[i]](const Status&) {
        std::lock_guard lock(done_mu);
        done.push_back(id);
      });
    }
    EXPECT_FALSE(service::wait_host_status_writer(0ms, real));
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    settle_status();
    if (c.published) {
      EXPECT_NE(file().find("\"device_id\":\"" + *c.published + "\""), std::string::npos) << file();
      EXPECT_EQ(done, std::vector<std::string>{*c.published});
    } else {
      EXPECT_FALSE(fs::exists(host(test::kHostStatusPath)));
      EXPECT_TRUE(done.empty());
    }
    service::remove_host_status_file();
  }
}

// The helper's end while the writer is held: it waits for the document's removal at most
// its deadline, says so once and ends; the removal follows the held write once she lets go,
// so no document of the ended helper is left.
TEST_F(HostStatusFile, TheHelpersEndWaitsForAHeldWriterOnlyUntilItsDeadline) {
  ASSERT_TRUE(winsim::add_fault_rule({.call = "SetFileInformationByHandle",
                                      .object = "host-status.json",
                                      .effect = "hold:900000"})
                  .ok());
  struct Release {
    ~Release() { (void)winsim::clear_fault_rules(); }
  } release;
  std::atomic<bool> runtime_started{false};
  service::HelperOptions options;
  options.clock = &clock_;
  options.runtime = [&](runtime::HelperHooks) -> boost::asio::awaitable<Status> {
    runtime_started = true;
    co_await async::sleep_until(clock_.mono_now() + 1s, clock_);
    co_return ok();
  };
  std::atomic<bool> ended{false};
  Status end;
  std::thread helper([&] {
    end = async::block_on(service::run_helper_session(1, std::move(options)));
    ended = true;
  });
  struct Join {
    std::thread& t;
    ~Join() {
      (void)winsim::clear_fault_rules();
      if (t.joinable()) t.join();
    }
  } join{helper};
  ASSERT_TRUE(test::eventually([&] { return runtime_started.load(); }, 30s));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(host(std::string(test::kHostStatusPath) + ".tmp")); }, 30s));
  clock_.advance(1s);  // the runtime ends; the helper's end waits for the writer on its clock
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ended.load()) << "the end did not wait for the writer at all";
  clock_.advance(service::kHostStatusEndWait);
  ASSERT_TRUE(test::eventually([&] { return ended.load(); }, 30s)) << "the end waited past its deadline";
  helper.join();
  EXPECT_TRUE(end.ok()) << end.error().one_line();
  EXPECT_EQ(lines_with("the host-status document is held, so the helper ends without waiting").size(), 1u);
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  settle_status();
  EXPECT_TRUE(status_names().empty()) << status_names().size();
}

}  // namespace
}  // namespace kv
