// Input desktops, thread desktops, the secure attention sequence and DPI awareness of the
// simulated machine.
#include <gtest/gtest.h>

#include <thread>

#include "platform/base/utf.hpp"
#include "platform/win/desktop.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using namespace kv::win;

class SimDesktop : public test::MachineTest {
 protected:
  void as(const char* user, const char* session) {
    set_env("WINSIM_PROCESS_USER", user);
    set_env("WINSIM_PROCESS_SESSION", session);
  }
  // The desktop's name through UOI_NAME, or "error N".
  static std::string name_of(HDESK desktop) {
    WCHAR buf[256];
    DWORD needed = 0;
    if (!GetUserObjectInformationW(desktop, UOI_NAME, buf, sizeof buf, &needed))
      return "error " + std::to_string(GetLastError());
    EXPECT_EQ(needed, (std::u16string_view(buf).size() + 1) * sizeof(WCHAR));
    return utf16_to_utf8_lossy(std::u16string_view(buf));
  }
  // OpenInputDesktop's desktop name, or "error N".
  static std::string input_desktop() {
    HDESK d = OpenInputDesktop(0, FALSE, GENERIC_ALL);
    if (!d) return "error " + std::to_string(GetLastError());
    std::string name = name_of(d);
    EXPECT_TRUE(CloseDesktop(d));
    return name;
  }
};

TEST_F(SimDesktop, TheInputDesktopFollowsTheCallersSessionAndAccount) {
  ASSERT_TRUE(winsim::add_session(2, std::string("bob")).ok());  // not at the console
  struct Case {
    const char* user;
    const char* session;
    bool locked;
    std::string expect;
  } cases[] = {
      {"SYSTEM", "1", false, "Default"},
      {"alice", "1", false, "Default"},
      {"SYSTEM", "1", true, "Winlogon"},
      {"alice", "1", true, "error 5"},  // only LocalSystem opens the secure desktop
      {"SYSTEM", "0", false, "error 5"},  // services have no input desktop
      {"SYSTEM", "2", false, "error 5"},  // a disconnected session
      {"bob", "2", false, "error 5"},
  };
  for (const auto& c : cases) {
    as(c.user, c.session);
    ASSERT_TRUE((c.locked ? winsim::lock_session(1) : winsim::unlock_session(1)).ok());
    EXPECT_EQ(input_desktop(), c.expect) << c.user << " in session " << c.session << (c.locked ? " (locked)" : "");
  }
  // Session 2 at the console: its own desktop opens, session 1's no longer.
  ASSERT_TRUE(winsim::switch_console_session(2).ok());
  as("bob", "2");
  EXPECT_EQ(input_desktop(), "Default");
  as("SYSTEM", "1");
  EXPECT_EQ(input_desktop(), "error 5");
}

TEST_F(SimDesktop, AHandleKeepsTheDesktopItWasOpenedOn) {
  as("SYSTEM", "1");
  HDESK before = OpenInputDesktop(0, FALSE, GENERIC_ALL);
  ASSERT_TRUE(before);
  ASSERT_TRUE(winsim::lock_session(1).ok());
  HDESK after = OpenInputDesktop(0, FALSE, GENERIC_ALL);
  ASSERT_TRUE(after);
  EXPECT_EQ(name_of(before), "Default");
  EXPECT_EQ(name_of(after), "Winlogon");
  // A short buffer gives the size it needs; another index is refused.
  WCHAR small[4];
  DWORD needed = 0;
  EXPECT_FALSE(GetUserObjectInformationW(after, UOI_NAME, small, sizeof small, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 18u);  // "Winlogon" and its NUL
  EXPECT_FALSE(GetUserObjectInformationW(after, 1, small, sizeof small, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseDesktop(before));
  EXPECT_TRUE(CloseDesktop(after));
  EXPECT_FALSE(CloseDesktop(after));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(name_of(after), "error 6");
}

TEST_F(SimDesktop, SetThreadDesktopAttachesOnlyTheCallingThread) {
  as("SYSTEM", "1");
  HDESK d = OpenInputDesktop(0, FALSE, GENERIC_ALL);
  ASSERT_TRUE(d);
  EXPECT_FALSE(winsim::current_thread_desktop());
  ASSERT_TRUE(SetThreadDesktop(d));
  EXPECT_EQ(winsim::current_thread_desktop(), "Default");
  std::optional<std::string> other = "unset";
  std::thread([&] { other = winsim::current_thread_desktop(); }).join();
  EXPECT_FALSE(other);
  EXPECT_FALSE(SetThreadDesktop(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The switchboard names the desktop.
  ASSERT_TRUE(winsim::add_fault_rule({"SetThreadDesktop", "Default", 170, 1, 1}).ok());
  EXPECT_FALSE(SetThreadDesktop(d));
  EXPECT_EQ(GetLastError(), 170u);
  EXPECT_TRUE(SetThreadDesktop(d));
  EXPECT_TRUE(CloseDesktop(d));
  ASSERT_TRUE(winsim::add_fault_rule({"OpenInputDesktop", "session 1", 5, 1, 1}).ok());
  EXPECT_EQ(input_desktop(), "error 5");
  EXPECT_EQ(input_desktop(), "Default");
}

TEST_F(SimDesktop, SendSasFromLocalSystemLocksTheCallersSession) {
  struct Case {
    const char* user;
    const char* session;
    BOOL as_user;
    uint64_t count;
  } cases[] = {
      {"alice", "1", FALSE, 0},   // only LocalSystem may send it
      {"SYSTEM", "1", TRUE, 0},   // not as the user
      {"SYSTEM", "0", FALSE, 0},  // no interactive session
      {"SYSTEM", "1", FALSE, 1},
  };
  for (const auto& c : cases) {
    as(c.user, c.session);
    SendSAS(c.as_user);
    EXPECT_EQ(winsim::sas_count(1), c.count) << c.user << " in session " << c.session;
  }
  EXPECT_EQ(winsim::session_state(1)->desktop, "Winlogon");
  EXPECT_EQ(input_desktop(), "Winlogon");
  // The count is machine state: winsim reads it too.
  EXPECT_EQ(test::run_command(std::string(KV_WINSIM_BIN) + " sas count 1").out, "1\n");
}

TEST_F(SimDesktop, DpiAwarenessIsSetOncePerProcess) {
  winsim::reset_dpi_awareness_for_tests();
  EXPECT_EQ(SetProcessDpiAwareness(static_cast<PROCESS_DPI_AWARENESS>(7)), E_INVALIDARG);
  EXPECT_EQ(SetProcessDpiAwareness(PROCESS_PER_MONITOR_DPI_AWARE), S_OK);
  EXPECT_EQ(SetProcessDpiAwareness(PROCESS_PER_MONITOR_DPI_AWARE), E_ACCESSDENIED);
  EXPECT_EQ(SetProcessDpiAwareness(PROCESS_SYSTEM_DPI_AWARE), E_ACCESSDENIED);
}

}  // namespace
}  // namespace kv
