// The input desktop: classification, the follower, the input guard and the secure attention
// request, on the simulated machine's sessions and desktops.
#include <gtest/gtest.h>

#include "core/async/channel.hpp"
#include "host-service/helper.hpp"
#include "host-service/input_desktop.hpp"
#include "host-windows/keymap.hpp"
#include "platform/win/desktop.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/host-service/helper_fixture.hpp"

namespace kv {
namespace {

using service::DesktopKind;

// Read together, the rows show that names are compared whole and without regard to letter case,
// and that the user flag matters only for Winlogon. Consent wins in both rows that set it:
// "Default" and "Winlogon" with a user both become UacSecure.
TEST(DesktopKind, ClassificationByNameUserAndConsent) {
  struct Case {
    const char* name;
    bool user;
    bool consent;
    DesktopKind expect;
  } cases[] = {
      {"Winlogon", true, false, DesktopKind::Locked},
      {"WINLOGON", true, false, DesktopKind::Locked},
      {"winLogon", false, false, DesktopKind::LoginScreen},
      {"winlogon1", true, false, DesktopKind::ActiveDesktop},
      {"winlogo", false, false, DesktopKind::ActiveDesktop},
      {"Default", false, false, DesktopKind::ActiveDesktop},
      {"Default", true, true, DesktopKind::UacSecure},
      {"Winlogon", true, true, DesktopKind::UacSecure},
      {"<unknown>", true, false, DesktopKind::ActiveDesktop},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::classify_desktop_kind(c.name, c.user, c.consent), c.expect)
        << c.name << " user=" << c.user << " consent=" << c.consent;
  // The kind travels as a byte, so a value outside the enum must still map to something: 9 falls
  // back to the ordinary desktop.
  EXPECT_EQ(service::desktop_kind_from_byte(9), DesktopKind::ActiveDesktop);
}

class Desktops : public test::HelperTest {};

// The name query yields an optional, and its presence is the user flag of the classification. A
// blank name must therefore become empty here, or an unattended Winlogon desktop would read as
// Locked instead of LoginScreen.
TEST_F(Desktops, AWhiteSpaceUserNameCountsAsNobodyAndTheSignInScreenFollows) {
  // U+3000 is the ideographic space, so trimming has to cover Unicode white space and not only
  // ASCII.
  EXPECT_FALSE(service::session_user_name_from(u" \t\u3000 "));
  EXPECT_FALSE(service::session_user_name_from(u""));
  EXPECT_FALSE(service::session_user_name_from(std::u16string(1, char16_t(0xD800)) + u"bob"));  // not UTF-16
  EXPECT_EQ(service::session_user_name_from(u" carol\n"), "carol");
  EXPECT_EQ(service::classify_desktop_kind("Winlogon", service::session_user_name_from(u"  ").has_value(), false),
            DesktopKind::LoginScreen);
  EXPECT_EQ(service::query_session_user_name(1), "alice");
  EXPECT_FALSE(service::query_session_user_name(42));  // no such session
  ASSERT_TRUE(winsim::logoff_session(1).ok());
  EXPECT_FALSE(service::query_session_user_name(1));
}

// The scan matches a process by its image name and its session. Session 1 is the console at first,
// so the process in session 2 must not count, while the one in session 1 does, although its name
// is in upper case.
TEST_F(Desktops, AConsentPromptCountsOnlyInTheConsoleSessionAndAFailedScanCountsAsOne) {
  EXPECT_FALSE(service::detect_uac_consent_active());
  ASSERT_TRUE(winsim::add_session(2, std::string("bob")).ok());
  auto elsewhere = winsim::add_synthetic_process("consent.exe", 2, std::string("SYSTEM"));
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_FALSE(service::detect_uac_consent_active());
  auto here = winsim::add_synthetic_process("CONSENT.EXE", 1, std::string("SYSTEM"));
  ASSERT_TRUE(here.ok());
  EXPECT_TRUE(service::detect_uac_consent_active());
  ASSERT_TRUE(winsim::remove_synthetic_process(*here).ok());
  EXPECT_FALSE(service::detect_uac_consent_active());

  for (const char* call : {"CreateToolhelp32Snapshot", "Process32FirstW"}) {
    // The rule fails the first matching call, once, with error 5. It is used up by the one scan
    // below it, so each round of the loop tests a single failing API.
    ASSERT_TRUE(winsim::add_fault_rule({call, "", 5, 1, 1}).ok());
    EXPECT_TRUE(service::detect_uac_consent_active()) << call;
  }
  const auto warned = lines_with("UAC consent detection failed; treating as consent-active (capture-only) — fail-safe");
  // One warning per failed scan, in loop order: the first names the snapshot call, the second the
  // first step of the walk.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find("CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS)"), std::string::npos) << warned[0];
  EXPECT_NE(warned[1].find("Process32FirstW"), std::string::npos) << warned[1];
  // Without a console session no snapshot is taken at all.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateToolhelp32Snapshot", "", 5}).ok());
  ASSERT_TRUE(winsim::switch_console_session(std::nullopt).ok());
  // The rule just added would make any scan fail and so report true. False can only mean that the
  // function returned before it tried a snapshot.
  EXPECT_FALSE(service::detect_uac_consent_active());
}

// The gate opens only when all its conditions hold, so each one is turned off alone and then
// restored before the next.
TEST_F(Desktops, TheFilePipeServesOnlyAnAttachedWorkerOfALoggedOnUserOnAnOrdinaryDesktop) {
  auto cell = service::make_kind_cell(DesktopKind::ActiveDesktop);
  bool allowed = true;
  // The callback captures the flag by reference, so the later assignments reach the gate without
  // making a new one.
  const auto gate = service::make_file_pipe_gate(cell, 1, [&] { return allowed; });
  EXPECT_TRUE(gate(true));
  EXPECT_FALSE(gate(false));
  for (uint8_t k : {1, 2, 3}) {
    cell->store(k);
    EXPECT_FALSE(gate(true)) << int(k);
  }
  cell->store(9);  // an unknown value is ordinary
  EXPECT_TRUE(gate(true));
  allowed = false;
  EXPECT_FALSE(gate(true));
  // Restored first, so that the logoff alone explains the next refusal.
  allowed = true;
  ASSERT_TRUE(winsim::logoff_session(1).ok());  // read at every call
  EXPECT_FALSE(gate(true));
  EXPECT_FALSE(service::make_file_pipe_gate(cell, 1, nullptr)(true));
}

// Drives the follower by hand, one tick at a time on the test's own thread. What a tick did is
// read from the shared kind cell, the video source's flag, the frames in the channel and the log.
class Follower : public test::HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    auto [tx, rx] = async::Channel<runtime::FrameBytes>::bounded(8);
    rx_.emplace(std::move(rx));
    tx_.emplace(std::move(tx));
  }
  // The calling thread is attached to the input desktop before the handle is moved into the
  // follower, which thus starts out attached. The stored name is the caller's, so a test can give
  // one that differs from the real name. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::unique_ptr<service::InputDesktopFollower> start(const std::string& stored_name) {
    auto desktop = service::open_input_desktop();
    EXPECT_TRUE(desktop.ok());
    EXPECT_TRUE(win::SetThreadDesktop(desktop->get()));
    return std::make_unique<service::InputDesktopFollower>(stored_name, std::move(*desktop), 1,
                                                           DesktopKind::ActiveDesktop, cell_, video_,
                                                           runtime::absent_worker_pipes(), *tx_);
  }
  // The state messages sent so far, as the msgpack peer decodes them.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // Reading drains the channel, so each call returns only what was sent since the call before
    // it.
    for (auto r = rx_->try_recv(); r.has_item(); r = rx_->try_recv()) out.push_back(peer("decode " + test::to_hex(r.take())));
    return out;
  }

  service::KindCell cell_ = service::make_kind_cell(DesktopKind::ActiveDesktop);
  std::shared_ptr<runtime::VideoSource> video_ = [] {
    auto v = std::make_shared<runtime::VideoSource>();
    // Starts out true, so that a switch to another kind has to clear it.
    v->desktop_ok = true;
    return v;
  }();
  std::optional<async::Receiver<runtime::FrameBytes>> rx_;
  std::optional<async::Sender<runtime::FrameBytes>> tx_;
};

TEST_F(Follower, EachSwitchIsLoggedOnceAndSentToTheViewer) {
  auto f = start("Default");
  f->tick();
  EXPECT_TRUE(messages().empty());
  ASSERT_TRUE(winsim::lock_session(1).ok());
  // Three ticks after one lock: the first re-attaches, the other two find nothing new and must
  // neither log nor send.
  for (int i = 0; i < 3; ++i) f->tick();
  auto switched = lines_with("input desktop switched; re-attached");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_NE(switched[0].find("from=\"Default\" to=\"Winlogon\" new_state=\"Locked\""), std::string::npos) << switched[0];
  EXPECT_EQ(cell_->load(), 1);
  EXPECT_FALSE(video_->desktop_ok.load());
  EXPECT_EQ(winsim::current_thread_desktop(), "Winlogon");
  // The 1 in the body is the same kind byte that the cell holds.
  EXPECT_EQ(messages(), (std::vector<std::string>{"[88, [1, \"\"]]"}));

  ASSERT_TRUE(winsim::unlock_session(1).ok());
  f->tick();
  f->tick();
  // The log count is cumulative: one line for the lock and one for the unlock.
  EXPECT_EQ(lines_with("input desktop switched; re-attached").size(), 2u);
  EXPECT_EQ(cell_->load(), 0);
  EXPECT_TRUE(video_->desktop_ok.load());
  EXPECT_EQ(messages(), (std::vector<std::string>{"[88, [0, \"\"]]"}));
}

TEST_F(Follower, ANameThatDiffersOnlyInLetterCaseIsNoSwitch) {
  auto f = start("DEFAULT");
  f->tick();
  f->tick();
  EXPECT_TRUE(lines_with("switched").empty());
  // The stored spelling stays as it was given; it is not replaced by the system's "Default".
  EXPECT_EQ(f->desktop_name(), "DEFAULT");
  EXPECT_TRUE(messages().empty());
}

// The desktop name stays "Default" throughout, so the kind has to be worked out again on every
// tick and not only when the name changes. This path logs a line of its own.
TEST_F(Follower, AConsentPromptWithoutADesktopSwitchIsSeenOnTheNextTick) {
  auto f = start("Default");
  auto consent = winsim::add_synthetic_process("consent.exe", 1, std::string("SYSTEM"));
  ASSERT_TRUE(consent.ok());
  f->tick();
  auto changed = lines_with("secure-desktop state changed in place");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_NE(changed[0].find("from=\"ActiveDesktop\" to=\"UacSecure\""), std::string::npos) << changed[0];
  EXPECT_EQ(cell_->load(), 3);
  EXPECT_FALSE(video_->desktop_ok.load());
  EXPECT_EQ(messages(), (std::vector<std::string>{"[88, [3, \"\"]]"}));
  ASSERT_TRUE(winsim::remove_synthetic_process(*consent).ok());
  f->tick();
  EXPECT_EQ(cell_->load(), 0);
  EXPECT_EQ(messages(), (std::vector<std::string>{"[88, [0, \"\"]]"}));
}

TEST_F(Follower, RepeatedFailuresAreLoggedOncePerCondition) {
  auto f = start("Default");
  // The session leaves the console: OpenInputDesktop fails on every tick.
  ASSERT_TRUE(winsim::add_session(2, std::string("bob")).ok());
  ASSERT_TRUE(winsim::switch_console_session(2).ok());
  for (int i = 0; i < 8; ++i) f->tick();
  EXPECT_EQ(lines_with("OpenInputDesktop(current) failed this tick").size(), 1u);
  ASSERT_TRUE(winsim::switch_console_session(1).ok());
  // A tick that succeeds re-arms the warning, so the next loss of the console is logged again: two
  // lines in all.
  f->tick();
  ASSERT_TRUE(winsim::switch_console_session(2).ok());
  f->tick();
  EXPECT_EQ(lines_with("OpenInputDesktop(current) failed this tick").size(), 2u);
  ASSERT_TRUE(winsim::switch_console_session(1).ok());

  // A switch that cannot attach is retried every tick, warned about once.
  ASSERT_TRUE(winsim::add_fault_rule({"SetThreadDesktop", "Winlogon", 5, 1, 3}).ok());
  ASSERT_TRUE(winsim::lock_session(1).ok());
  for (int i = 0; i < 3; ++i) f->tick();
  const auto failed = lines_with("SetThreadDesktop on switch failed; retrying next tick");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("to=\"Winlogon\""), std::string::npos) << failed[0];
  EXPECT_TRUE(lines_with("input desktop switched").empty());
  // The new kind is published only after the thread has attached, so the cell still says
  // ActiveDesktop while the session is already locked.
  EXPECT_EQ(cell_->load(), 0);
  // The rule covered three calls; this fourth attempt attaches and completes the switch.
  f->tick();
  EXPECT_EQ(lines_with("input desktop switched").size(), 1u);
  EXPECT_EQ(cell_->load(), 1);
}

// Records what reaches the desktop.
struct RecordingInjector : session::InputInjector {
  int keys = 0, mice = 0, releases = 0, jiggles = 0;
  session::InjectStatus key_event(const proto::KeyEvent&) override { return ++keys, session::InjectStatus(); }
  session::InjectStatus mouse_event(const proto::MouseEvent&) override { return ++mice, session::InjectStatus(); }
  session::InjectStatus release_held_keys() override { return ++releases, session::InjectStatus(); }
  session::InjectStatus wake_jiggle() override { return ++jiggles, session::InjectStatus(); }
};

class InputGuard : public ::testing::Test {
 protected:
  InputGuard() {
    auto inner = std::make_unique<RecordingInjector>();
    // The guard takes ownership of the injector, so the plain pointer is taken before the move and
    // is valid only while the guard lives.
    rec_ = inner.get();
    guard_ = std::make_unique<service::SecureDesktopInputGuard>(std::move(inner), cell_, keymap::mac_keycode_to_vk);
  }
  void set(DesktopKind k) { cell_->store(static_cast<uint8_t>(k)); }
  // The outcome of one key event: "ok" or the refusal text.
  std::string key(uint16_t code, bool pressed = true) {
    auto r = guard_->key_event({code, pressed, 0});
    return r.ok() ? "ok" : r.error().error.one_line();
  }
  service::KindCell cell_ = service::make_kind_cell(DesktopKind::Locked);
  RecordingInjector* rec_;
  std::unique_ptr<service::SecureDesktopInputGuard> guard_;
};

TEST_F(InputGuard, FiveEnterPressesPerStayAndTwentyPerLife) {
  const std::string limited(service::kCredentialRateLimited);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(key(i % 2 ? 76 : 36), "ok") << i;  // Return and keypad Enter
  EXPECT_EQ(key(36), limited);
  // Key-ups and other keys are neither counted nor refused.
  EXPECT_EQ(key(36, false), "ok");
  EXPECT_EQ(key(0), "ok");
  // Five counted presses, one key-up and one other key. The refused sixth press never reached the
  // injector.
  EXPECT_EQ(rec_->keys, 7);
  // Three more stays, each observed by an event on another kind in between: 20 in all.
  for (int stay = 0; stay < 3; ++stay) {
    set(DesktopKind::ActiveDesktop);
    // Any event seen on another kind ends the stay, which resets the count per stay but not the
    // total: 5 + 3 * 5 = 20.
    EXPECT_EQ(key(36), "ok");  // ordinary desktop: never counted
    set(DesktopKind::LoginScreen);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(key(36), "ok") << stay << " " << i;
  }
  set(DesktopKind::ActiveDesktop);
  // Lets the guard see the ordinary desktop, so the refusal below comes from the total of 20 and
  // not from the five of a stay.
  EXPECT_EQ(key(0), "ok");
  set(DesktopKind::Locked);
  EXPECT_EQ(key(36), limited);  // the 21st, on a fresh stay
}

// The guard reads the cell only when an event arrives. Locked, ActiveDesktop and Locked again
// without an event looks like one unbroken stay, and the sixth press is refused.
TEST_F(InputGuard, AKindChangeTheGuardNeverSawKeepsTheCount) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(key(36), "ok");
  set(DesktopKind::ActiveDesktop);
  set(DesktopKind::Locked);  // no event in between
  EXPECT_EQ(key(36), std::string(service::kCredentialRateLimited));
}

TEST_F(InputGuard, TheConsentDesktopRefusesEveryEventAndOthersPassThrough) {
  set(DesktopKind::UacSecure);
  const std::string refused(service::kUacInputRefused);
  EXPECT_EQ(key(0), refused);
  // Unlike the Enter limit, which lets key-ups through, the consent desktop refuses them too.
  EXPECT_EQ(key(36, false), refused);
  auto mouse = guard_->mouse_event({});
  ASSERT_FALSE(mouse.ok());
  EXPECT_EQ(mouse.error().error.one_line(), refused);
  EXPECT_EQ(rec_->keys + rec_->mice, 0);
  // Releasing held keys and the wake jiggle are still forwarded on the consent desktop; only key
  // and mouse events are refused.
  EXPECT_TRUE(guard_->release_held_keys().ok());
  EXPECT_TRUE(guard_->wake_jiggle().ok());
  EXPECT_EQ(rec_->releases + rec_->jiggles, 2);
  cell_->store(9);  // an unknown value reads as the ordinary desktop
  EXPECT_TRUE(guard_->mouse_event({}).ok());
  EXPECT_EQ(key(36), "ok");
  set(DesktopKind::Locked);
  EXPECT_TRUE(guard_->mouse_event({}).ok());
}

class Sas : public test::HelperTest {};

// The kind is read from the cell at each call, so the same cell refuses first and fires after the
// store. The refusal leaves a log line and no request on the machine.
TEST_F(Sas, RefusedOnTheConsentDesktopFiredOnTheSignInScreen) {
  auto cell = service::make_kind_cell(DesktopKind::UacSecure);
  service::send_secure_attention(cell);
  EXPECT_EQ(winsim::sas_count(1), 0u);
  EXPECT_EQ(lines_with("SAS refused on the UAC consent secure desktop (contract §Security)").size(), 1u);
  cell->store(static_cast<uint8_t>(DesktopKind::LoginScreen));
  service::send_secure_attention(cell);
  EXPECT_EQ(winsim::sas_count(1), 1u);
  const auto fired = lines_with("MSG_REQUEST_SAS — firing SendSAS");
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_NE(fired[0].find("state=\"LoginScreen\""), std::string::npos) << fired[0];
}

}  // namespace
}  // namespace kv
