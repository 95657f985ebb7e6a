// host-status.json: the document's layout checked by jq, its texts, the publisher's tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <filesystem>

#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "host-service/host_status_file.hpp"
#include "host-service/periodic.hpp"
#include "platform/win/fileapi.hpp"
#include "tests/core/security_readback.hpp"
#include "tests/host-service/helper_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using service::HostStatusPublisher;

class HostStatusFile : public test::HelperTest {
 protected:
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
  publisher.tick();
  const std::string before = file();
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "C:\\ProgramData\\Kelvara\\host-status.json.tmp", 5}).ok());
  for (int i = 0; i < 5; ++i) {
    clock_.advance(1s);
    publisher.tick();
  }
  EXPECT_EQ(file(), before);
  const auto warnings =
      lines_with("could not publish the host-status snapshot; the app will show the service as not reporting");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN"), std::string::npos);
  EXPECT_NE(warnings[0].find("error="), std::string::npos);
  // Once the fault clears, the next tick publishes again, still without a second warning.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  publisher.tick();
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
  publisher.tick();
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
  for (const auto& c : cases) EXPECT_EQ(service::windows_parent(c.path), c.parent) << c.path;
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

// The folder the document lives in is protected when the helper makes it: users read the
// document but cannot publish one of their own, replace or delete it; a folder someone else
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
  // bob reads the document; he cannot overwrite it, delete it, or add a name beside it.
  EXPECT_EQ(bob_opens(test::kHostStatusPath, win::GENERIC_READ, win::OPEN_EXISTING), 0u);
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
  publisher.tick();
  EXPECT_EQ(test::sddl_of(folder), sddl);
  EXPECT_EQ(file().find("forged"), std::string::npos) << file();
  EXPECT_EQ(bob_opens(folder + "\\planted.json", win::GENERIC_WRITE, win::CREATE_NEW), win::ERROR_ACCESS_DENIED);
}

// bob reads the document and would keep it open. The document the helper published stays
// open for deletion until the next one takes its place, so every open of bob's that shares
// no deletion is refused, and the one that does cannot keep the next document out: the
// name always holds the newest, while bob goes on reading, whole, the one he opened. When
// the helper ends the document goes, read or not.
TEST_F(HostStatusFile, AReaderNeverHoldsTheDocumentAgainstTheNextOne) {
  const auto snapshot = [](const char* id) {
    runtime::HostStatusSnapshot s;
    s.device_id = id;
    return s;
  };
  ASSERT_TRUE(service::write_host_status_file(snapshot("first")).ok());
  as("bob", "2");
  for (const win::DWORD share : {0u, unsigned(win::FILE_SHARE_READ), unsigned(win::FILE_SHARE_READ | win::FILE_SHARE_WRITE)}) {
    auto f = win::create_file(test::kHostStatusPath, win::GENERIC_READ, share, win::OPEN_EXISTING);
    ASSERT_FALSE(f.ok()) << share;
    EXPECT_EQ(f.error().os_code(), win::ERROR_SHARING_VIOLATION);
  }
  auto reader = win::create_file(test::kHostStatusPath, win::GENERIC_READ,
                                 win::FILE_SHARE_READ | win::FILE_SHARE_DELETE, win::OPEN_EXISTING);
  ASSERT_TRUE(reader.ok()) << reader.error().one_line();
  as("SYSTEM", "1");
  for (const char* id : {"second", "third"}) {
    ASSERT_TRUE(service::write_host_status_file(snapshot(id)).ok()) << id;
    EXPECT_NE(file().find("\"device_id\":\"" + std::string(id) + "\""), std::string::npos) << file();
  }
  const auto kept = win::read_up_to(*reader, 1 << 20);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->rfind("{\"written_at_unix\":", 0), 0u) << *kept;
  EXPECT_NE(kept->find("\"device_id\":\"first\""), std::string::npos) << *kept;
  EXPECT_EQ(kept->back(), '}');

  service::remove_host_status_file();
  EXPECT_FALSE(fs::exists(host(test::kHostStatusPath)));
  EXPECT_FALSE(fs::exists(host(test::kHostStatusPath + std::string(".tmp"))));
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
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(host("C:\\ProgramData\\Kelvara")))
    if (e.path().filename().string().rfind("host-status", 0) == 0) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"host-status.json", "host-status.json.tmp"}));
}

}  // namespace
}  // namespace kv
