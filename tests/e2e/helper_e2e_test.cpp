// The helper process end to end: kelvara-host-service-e2e --helper as LocalSystem in session
// 1 with the probe runtime, and the helper's main in this process with runtimes of the
// test's own.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>

#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/storage/harden.hpp"
#include "core/identity/identity.hpp"
#include "core/storage/state_store.hpp"
#include "host-runtime/host_status.hpp"
#include "host-service/held_confirm.hpp"
#include "host-service/helper.hpp"
#include "platform/base/log.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/e2e/probe_runtime.hpp"
#include "tests/host-service/helper_fixture.hpp"
#include "tests/host-service/user_hold.hpp"
#include "tests/support/child_process.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks the helper from outside and from inside. The HelperE2e and PairingPipe tests spawn the
// real executable, steer its probe runtime by writing plans, and watch the log, the status file,
// the pipe and a per-process frames file. Where a test needs the runtime, it writes the "sleep"
// plan before the spawn and "end" when it wants a normal exit. The HelperSession tests call
// run_helper_session directly, so they can supply a failing runtime or none and then look at the
// process-wide state it leaves behind. Progress in the child is seen by polling, since the two
// processes share nothing but files and the pipe.
constexpr const char* kStatusFile = "C:\\ProgramData\\Kelvara\\host-status.json";
constexpr const char* kDeviceIdFile = "C:\\ProgramData\\Kelvara\\agent\\device-id";

class HelperE2e : public test::E2eMachine {
 protected:
  // The exec replaces the launching shell, so the pid the test holds is the helper's own, and
  // frames_of(pid) finds the right file. Setting user and session here also overrides whatever
  // identity the test process has put in its own environment.
  static std::string helper_command() {
    return "exec env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=1 " + std::string(KV_HOST_SERVICE_E2E_BIN) +
           " --helper --session 1";
  }
  std::string helper_log() { return test::read_host_file(root_ / "drive_c/ProgramData/Kelvara/helper.log"); }
  static fs::path host(const std::string& p) { return winsim::host_path(p); }
  // Polls every 20 ms and asks once more after the limit, so a condition that comes true during
  // the last sleep still counts. The condition runs at least once, even with a zero limit.
  static bool eventually(const std::function<bool()>& ok, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ok()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return ok();
  }
  // The line of the helper's log that holds `text`.
  std::string log_line(const std::string& text) {
    // Stays empty if the text has not appeared within the default 30 s, so callers see a failed
    // comparison and not a hang.
    std::string found;
    eventually([&] {
      const std::string log = helper_log();
      const size_t at = log.find(text);
      if (at == std::string::npos) return false;
      const size_t begin = log.rfind('\n', at);
      // Cuts out the first matching line without its newline. In "ab\ncd text\n" the text is at 6
      // and the newline before it at 2, so 7 characters are taken from 3: "cd text". On the log's
      // first line begin is npos and begin + 1 wraps to 0, which keeps the length right.
      found = log.substr(begin == std::string::npos ? 0 : begin + 1, log.find('\n', at) - (begin + 1));
      return true;
    });
    return found;
  }
  static std::string peer(const std::string& args) {
    const auto r = test::run_command("/usr/bin/python3 '" +
                                     (test::source_dir() / "tests/host-service/pairing_peer.py").string() + "' " + args);
    // A failing script marks the test failed but does not stop it; the caller still gets whatever
    // was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    // Trailing newlines are dropped because callers splice the result into a one-line plan or
    // parse it as hex.
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static std::string frames_of(uint32_t pid) { return test::read_host_file(test::probe_frames_file(pid)); }
};

TEST_F(HelperE2e, StartsOnTheDesktopPublishesTheStatusAndTellsTheViewerOfALock) {
  test::write_probe_plan("sleep");
  test::ChildProcess helper(helper_command());
  const std::string start = log_line("helper starting (session-1 SYSTEM secure-desktop host)");
  EXPECT_EQ(field(start, "session_id"), "1") << start;
  EXPECT_EQ(field(start, "protocol"), "2") << start;
  const std::string attached = log_line("attached to input desktop");
  EXPECT_EQ(field(attached, "desktop"), "\"Default\"") << attached;
  EXPECT_EQ(field(attached, "current_state"), "\"ActiveDesktop\"") << attached;

  // The first tick writes the file at once.
  ASSERT_TRUE(eventually([&] { return fs::exists(host(kStatusFile)); }, 10s)) << helper_log();
  ASSERT_TRUE(eventually([&] { return !test::read_host_file(host(kDeviceIdFile)).empty(); }));
  // The runtime fills the device id at its start; a later tick publishes it.
  EXPECT_TRUE(eventually([&] {
    const auto device = test::run_command("jq -r .status.device_id < '" + host(kStatusFile).string() + "'");
    // jq ends its output with a newline, hence the one added here. While the field is still null
    // jq prints "null", which does not match, so the polling goes on.
    return device.out == test::read_host_file(host(kDeviceIdFile)) + "\n";
  }, 10s));

  ASSERT_EQ(winsim_cmd("session lock 1").status, 0);
  const uint32_t pid = static_cast<uint32_t>(helper.pid());
  ASSERT_TRUE(eventually([&] { return frames_of(pid).find("control ") != std::string::npos; }, 10s)) << helper_log();
  // "control " is 8 characters, so this takes the rest of the first line: with the newline at 20,
  // 12 characters from 8. It relies on the control frame being the first thing recorded.
  const std::string frame = frames_of(pid).substr(8, frames_of(pid).find('\n') - 8);
  EXPECT_EQ(peer("decode " + frame), "[88, [1, \"\"]]");
  // log_line returns the first matching line, so this also says that the first switch after the
  // start was the one to the lock screen.
  EXPECT_NE(log_line("input desktop switched; re-attached").find("new_state=\"Locked\""), std::string::npos);

  // On the lock screen the guard lets five Enter presses through, not a sixth. The runtime
  // reads its plan when it gets round to it: each press waits until it has taken the one
  // before, so that no plan is written over unread.
  const auto presses = [&] {
    // Counts over one snapshot of the file, so a line appended meanwhile cannot upset the search.
    // The space after 36 keeps a longer number such as 360 from matching.
    const std::string frames = frames_of(pid);
    size_t n = 0;
    for (size_t at = frames.find("key 36 "); at != std::string::npos; at = frames.find("key 36 ", at + 1)) ++n;
    return n;
  };
  // The count reaches six although five presses get through: the refused one is recorded as a key
  // line too, and the cap message awaited below tells it apart.
  for (size_t i = 1; i <= 6; ++i) {
    // The number after # gives each of the six plans a different text.
    test::write_probe_plan("key 36 #" + std::to_string(i));
    ASSERT_TRUE(eventually([&] { return presses() == i; }, 10s)) << frames_of(pid);
  }
  ASSERT_TRUE(eventually([&] { return frames_of(pid).find("sign-in attempt cap") != std::string::npos; }, 10s))
      << frames_of(pid);

  test::write_probe_plan("end");
  EXPECT_EQ(helper.wait(20s), 0) << helper.stderr_text();
  EXPECT_FALSE(fs::exists(host(kStatusFile)));
}

TEST_F(HelperE2e, AConfirmHeldWhenTheRuntimeEndsIsDeclinedAndTheFileRemoved) {
  test::write_probe_plan("sleep");
  test::ChildProcess helper(helper_command());
  ASSERT_TRUE(eventually([&] { return fs::exists(host(kStatusFile)); }, 30s)) << helper_log();
  // The device id has to exist before the pairing frame is built, because the frame carries it.
  ASSERT_TRUE(eventually([&] { return !test::read_host_file(host(kDeviceIdFile)).empty(); }));
  const std::string device = test::read_host_file(host(kDeviceIdFile));
  test::write_probe_plan("confirm " + peer("frame " + device + " " + std::string(64, '2') + " viewer-1 Bob code"));
  const uint32_t pid = static_cast<uint32_t>(helper.pid());
  ASSERT_TRUE(eventually([&] { return frames_of(pid).find("confirm taken") != std::string::npos; })) << helper_log();
  // Waits until the held request shows in the published file, so the runtime is ended while the
  // confirm is certainly pending and unanswered.
  ASSERT_TRUE(eventually([&] {
    const auto r = test::run_command("jq -r .status.pending_pairing.client_device_id < '" + host(kStatusFile).string() + "'");
    return r.out == "viewer-1\n";
  }, 10s));
  test::write_probe_plan("end");
  EXPECT_EQ(helper.wait(20s), 0) << helper.stderr_text();
  // Nobody answered the request, so this line can come only from the shutdown path.
  EXPECT_NE(helper_log().find("operator DECLINED a held pairing confirm — nothing persisted"), std::string::npos)
      << helper_log();
  EXPECT_FALSE(fs::exists(host(kStatusFile)));
}

// A document an earlier build left, which any user could read, that bob has held since
// before the helper started, sharing reading only: the start closes it to every other
// user, nothing replaces it while he holds it (one warning), and the first tick after he
// lets go publishes the console user's document, which alice reads and bob cannot open.
TEST_F(HelperE2e, ADocumentHeldFromBeforeTheStartIsClosedAndReplacedOnceLetGo) {
  // Changes the identity of the whole test process and leaves it changed after the open. The
  // handle shares reading alone, so while it is open the file can be neither written nor replaced.
  const auto open_as = [&](const char* user, const char* session) {
    set_env("WINSIM_PROCESS_USER", user);
    set_env("WINSIM_PROCESS_SESSION", session);
    return win::create_file(kStatusFile, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING);
  };
  // The old document is put in place as SYSTEM, folder first and then file, before bob opens it;
  // his handle therefore predates the helper.
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  ASSERT_TRUE(storage::protect_shared_data_folder("C:\\ProgramData\\Kelvara").ok());
  ASSERT_TRUE(win::write_file(kStatusFile, "{\"earlier\":true}", false).ok());
  ASSERT_TRUE(storage::protect_shared_data_file(kStatusFile).ok());
  auto bob = open_as("bob", "2");
  ASSERT_TRUE(bob.ok()) << bob.error().one_line();

  test::write_probe_plan("sleep");
  test::ChildProcess helper(helper_command());
  // Error 32 is the Windows sharing violation. Waiting for this line also means that a publish has
  // been tried and has failed before the two checks below look at the file.
  EXPECT_NE(log_line("could not publish the host-status snapshot").find("os error 32"), std::string::npos)
      << helper_log();
  // Bob's open handle blocks replacing the file but not changing its access rights, so carol is
  // shut out while the old text is still there.
  EXPECT_EQ(test::rights_of("carol", kStatusFile), 0u);
  EXPECT_EQ(test::read_host_file(host(kStatusFile)), "{\"earlier\":true}");

  bob->close();
  ASSERT_TRUE(eventually([&] { return !test::read_host_file(host(kDeviceIdFile)).empty(); }));
  ASSERT_TRUE(eventually([&] {
    const auto device = test::run_command("jq -r .status.device_id < '" + host(kStatusFile).string() + "'");
    return device.out == test::read_host_file(host(kDeviceIdFile)) + "\n";
  }, 10s)) << helper_log();
  auto alice = open_as("alice", "1");
  ASSERT_TRUE(alice.ok()) << alice.error().one_line();
  const auto text = win::read_up_to(*alice, 1 << 20);
  ASSERT_TRUE(text.ok());
  // rfind with position 0 is a prefix test: the new document must begin with this key.
  EXPECT_EQ(text->rfind("{\"written_at_unix\":", 0), 0u) << *text;
  // Alice's handle shares reading alone as well; left open, it would stand in the way of later
  // publishes and of the removal at the end.
  alice->close();
  EXPECT_EQ(test::rights_of("bob", kStatusFile), 0u);
  // Searches again from just past the first warning. That one is known to exist from the check
  // above, so a hit here would be a second.
  EXPECT_EQ(helper_log().find("could not publish", helper_log().find("could not publish") + 1), std::string::npos);

  test::write_probe_plan("end");
  EXPECT_EQ(helper.wait(20s), 0) << helper.stderr_text();
  EXPECT_FALSE(fs::exists(host(kStatusFile)));
}

TEST_F(HelperE2e, AnAttachFailureEndsTheHelperWithOneBeforeAnyTask) {
  // Code 5 is the Windows "access denied" error, raised when the helper tries to move its thread
  // to the Default desktop.
  ASSERT_EQ(winsim_cmd("fault add SetThreadDesktop --code 5 --object Default").status, 0);
  test::ChildProcess helper(helper_command());
  EXPECT_EQ(helper.wait(30s), 1);
  const std::string err = helper.stderr_text();
  EXPECT_EQ(err.rfind("kelvara-host-service: SetThreadDesktop\n", 0), 0u) << err;
  EXPECT_NE(err.find("Caused by:"), std::string::npos) << err;
  // No status file and no attach line show that the helper gave up before its publisher ever
  // ticked.
  EXPECT_FALSE(fs::exists(host(kStatusFile)));
  EXPECT_EQ(helper_log().find("attached to input desktop"), std::string::npos);
}

// The helper serves the pairing command pipe to the operator tool, which speaks it as the
// desktop app does, and forwards the verbs to its runtime (here the probe).
class PairingPipe : public HelperE2e {
 protected:
  // Runs the tool as alice in session 1, the session the helper serves. The caller's arguments
  // come last, so a test can add a --timeout of its own after the default 20.
  static test::CommandResult tool(const std::string& args) {
    return test::run_command("env WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=1 /usr/bin/python3 '" +
                             (test::source_dir() / "scripts/pairing-pipe.py").string() + "' --timeout 20 " + args);
  }
};

TEST_F(PairingPipe, TheHelperServesTheOperatorToolForItsWholeLife) {
  test::write_probe_plan("sleep");
  test::ChildProcess helper(helper_command());
  const fs::path pipe = host("\\\\.\\pipe\\Kelvara.HostService.Pairing");
  // The simulated pipe appears as a file on the host, so its existence tells when the tool can
  // connect.
  ASSERT_TRUE(eventually([&] { return fs::exists(pipe); }, 30s)) << helper_log();
  EXPECT_NE(log_line("pairing command pipe starting").find("Kelvara.HostService.Pairing"), std::string::npos);

  const fs::path qr = root_ / "qr.svg";
  auto armed = tool("--qr '" + qr.string() + "' arm_pairing");
  ASSERT_EQ(armed.status, 0) << armed.err << helper_log();
  EXPECT_NE(armed.out.find("pairing code: 100001"), std::string::npos) << armed.out;
  EXPECT_EQ(test::read_host_file(qr), "<svg>100001</svg>");
  // Arming again gives a new code, 100002 after 100001, and shows that the pipe goes on serving
  // after its first client has left.
  armed = tool("--qr '" + qr.string() + "' arm_pairing");
  EXPECT_NE(armed.out.find("pairing code: 100002"), std::string::npos) << armed.out;

  const auto off = tool("--json clipboard_sync_off");
  EXPECT_EQ(off.out, "{\"ok\":true}\n") << off.err;
  const auto decline = tool("--json pairing_decline");
  EXPECT_EQ(decline.out, "{\"ok\":true}\n") << decline.err;
  // A verb the helper does not know still gets a well-formed reply; the tool reports the refusal
  // with exit status 1.
  const auto unknown = tool("--json stop_everything");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "{\"ok\":false,\"error\":\"unknown command\"}\n");
  const uint32_t pid = static_cast<uint32_t>(helper.pid());
  EXPECT_TRUE(eventually([&] {
    // The three commands must stand next to each other in this order, so nothing else may be
    // recorded between them.
    return frames_of(pid).find("cmd ArmPairing\ncmd ArmPairing\ncmd SetClipboardAutoSync\n") != std::string::npos;
  }, 10s)) << frames_of(pid);

  // The pipe ends with the helper.
  test::write_probe_plan("end");
  EXPECT_EQ(helper.wait(20s), 0) << helper.stderr_text();
  EXPECT_FALSE(fs::exists(pipe));
  // Status 2, unlike the 1 of a refused command, is what the tool gives once there is no pipe to
  // talk to.
  EXPECT_EQ(tool("--timeout 1 pairing_decline").status, 2);
}

// The helper's main in this process, as LocalSystem in session 1 (time on a ManualClock).
class HelperSession : public test::HelperTest {
 protected:
  // Looks once without waiting: the tests call it after block_on has returned, when the session
  // has already ended.
  bool logged(const std::string& text) { return !lines_with(text).empty(); }
};

TEST_F(HelperSession, AFailingRuntimeStillDeclinesEmptiesTheSlotAndRemovesTheFile) {
  auto device = storage::load_or_create_device_id();
  ASSERT_TRUE(device.ok());
  const auto frame = test::from_hex(peer("frame " + *device + " " + std::string(64, '3') + " viewer-1 Ann qr"));
  bool slot_filled = false, file_written = false, held = false;
  service::HelperOptions options;
  // The flags are captured by reference. That holds because block_on returns only when the session
  // is over, so they outlive the coroutine.
  options.runtime = [&](runtime::HelperHooks hooks) -> boost::asio::awaitable<Status> {
    // Sampled while the runtime is running, since the slot is emptied again by the time the test
    // regains control.
    slot_filled = service::approved_frame_sender_installed();
    held = hooks.pairing_confirm(session::FrameSource::relay(), frame);
    SystemClock real;  // the publisher's first tick comes at once, whatever the clock
    // Waits at most 500 times 2 ms, about a second, on the real clock; the fixture's manual clock
    // moves only when it is advanced, so a sleep on it might not end.
    for (int i = 0; i < 500 && !fs::exists(winsim::host_path(kStatusFile)); ++i) co_await async::sleep_for(2ms, real);
    file_written = fs::exists(winsim::host_path(kStatusFile));
    co_return Error("the probe runtime broke");
  };
  const Status end = async::block_on(service::run_helper_session(1, std::move(options)));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().one_line(), "the probe runtime broke");
  EXPECT_TRUE(slot_filled);
  EXPECT_TRUE(held);
  EXPECT_TRUE(file_written);
  // The slot, the held confirm and the pending pairing are process-wide, so anything left in them
  // would leak into the next test in this binary.
  EXPECT_FALSE(service::approved_frame_sender_installed());
  EXPECT_FALSE(service::held_pairing_confirm());
  EXPECT_FALSE(runtime::lock_host_status()->pending_pairing);
  EXPECT_TRUE(logged("operator DECLINED a held pairing confirm — nothing persisted"));
  EXPECT_FALSE(fs::exists(winsim::host_path(kStatusFile)));
}

TEST_F(HelperSession, WithoutARuntimeTheSessionEndsWithItsAbsenceAndCleansUp) {
  // Default options carry no runtime. The session must report that as its error and still undo its
  // setup.
  const Status end = async::block_on(service::run_helper_session(1, service::HelperOptions{}));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().one_line(), service::kRuntimeUnavailable);
  EXPECT_FALSE(service::approved_frame_sender_installed());
  EXPECT_FALSE(fs::exists(winsim::host_path(kStatusFile)));
}

TEST_F(HelperSession, ASessionChangeSinceSpawnIsOnlyReported) {
  ASSERT_TRUE(winsim::add_session(2, std::string("bob")).ok());
  // Moves the console to bob's session before the helper starts for session 1, as if the user had
  // switched between spawn and start.
  ASSERT_TRUE(winsim::switch_console_session(2).ok());
  const Status end = async::block_on(service::run_helper_session(1, service::HelperOptions{}));
  EXPECT_TRUE(logged("console session changed since spawn; the supervisor will respawn"));
  ASSERT_FALSE(end.ok());
  // Session 1 is no longer at the console: its input desktop cannot be opened.
  EXPECT_NE(end.error().one_line().find("OpenInputDesktop(current input desktop)"), std::string::npos)
      << end.error().one_line();
}

}  // namespace
}  // namespace kv
