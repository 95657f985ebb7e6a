// The simulated machine's windows: broadcasts reach top-level windows and never a
// message-only one, a power-setting registration delivers the current value, and the
// display devices and their monitors as EnumDisplayDevicesW lists them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/sim/sim_display.hpp"
#include "platform/sim/sim_windows.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/winuser.hpp"
#include "platform/win/winuser_windows.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace sim_windows_test {

// Exercises the simulated window and display calls from two sides. A pump thread registers the
// class, creates one top-level and one message-only window and runs the message loop, while the
// test thread changes the display state and polls the atomics below until the window procedure has
// counted the result. The counters are global because the procedure receives nothing but the
// message. A second test walks the display device list from one thread and uses none of this.
std::atomic<int> g_top_changes{0};
std::atomic<int> g_hidden_changes{0};
std::atomic<int> g_settings{0};
std::atomic<uint32_t> g_setting_value{99};
// Null until both windows exist, so a display change that arrived earlier would count as a hidden
// one.
std::atomic<win::HWND> g_top{nullptr};

win::LRESULT proc(win::HWND w, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
  if (msg == win::WM_DISPLAYCHANGE) ++(w == g_top.load() ? g_top_changes : g_hidden_changes);
  if (msg == win::WM_POWERBROADCAST && wp == win::PBT_POWERSETTINGCHANGE) {
    const auto* s = reinterpret_cast<const win::POWERBROADCAST_SETTING*>(lp);
    // The payload is as long as DataLength says, so the setting and the length are checked before
    // four bytes are copied out of it.
    if (s->PowerSetting == win::GUID_CONSOLE_DISPLAY_STATE && s->DataLength == 4) {
      uint32_t v = 0;
      std::memcpy(&v, s->Data, 4);
      // The value is stored before the counter goes up, so a thread that sees g_settings reach 2
      // also reads the value that came with it.
      g_setting_value = v;
      ++g_settings;
    }
    return win::TRUE;
  }
  if (msg == win::WM_DESTROY) {
    // Only the top-level window ends the loop. The message-only window is destroyed later, as its
    // thread ends, and must not post a quit of its own.
    if (w == g_top.load()) win::PostQuitMessage(0);
    return 0;
  }
  return win::DefWindowProcW(w, msg, wp, lp);
}

std::string text(const win::WCHAR* w) {
  std::u16string s;
  for (; *w; ++w) s.push_back(*w);
  return utf16_to_utf8_lossy(s);
}

class SimWindows : public test::MachineTest {};

TEST_F(SimWindows, BroadcastsReachTopLevelWindowsOnly) {
  g_top_changes = g_hidden_changes = g_settings = 0;
  std::atomic<win::HWND> hidden{nullptr};
  std::atomic<int> pumped_to{-1};
  std::thread pump([&] {
    win::WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = u"SimWindowsTest";
    ASSERT_NE(win::RegisterClassExW(&wc), 0);
    EXPECT_EQ(win::RegisterClassExW(&wc), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_CLASS_ALREADY_EXISTS);
    // The class was registered in mixed case and is found here in lower case: class names compare
    // without regard to case.
    win::HWND top = win::CreateWindowExW(0, u"simwindowstest", nullptr, 0, win::CW_USEDEFAULT, win::CW_USEDEFAULT, 0,
                                         0, nullptr, nullptr, nullptr, nullptr);
    win::HWND only = win::CreateWindowExW(0, u"SimWindowsTest", nullptr, 0, 0, 0, 0, 0, win::HWND_MESSAGE, nullptr,
                                          nullptr, nullptr);
    ASSERT_TRUE(top && only);
    // Both handles are stored before the power registration, whose first delivery the test thread
    // waits for, so that thread never posts to a null handle.
    g_top = top;
    hidden = only;
    // Both registered; only the top-level window is a broadcast's target.
    ASSERT_NE(win::RegisterPowerSettingNotification(top, &win::GUID_CONSOLE_DISPLAY_STATE, 0), nullptr);
    win::MSG m{};
    int got = 0;
    while ((got = win::GetMessageW(&m, nullptr, 0, 0)) > 0) win::DispatchMessageW(&m);
    // GetMessageW gives 0 for the quit message and -1 for an error. The initial -1 makes a pump
    // that never got this far fail the check as well.
    pumped_to = got;
    EXPECT_EQ(win::UnregisterClassW(u"SimWindowsTest", nullptr), 0) << "the message-only window is still there";
    EXPECT_EQ(win::GetLastError(), win::ERROR_CLASS_HAS_WINDOWS);
  });
  // Doubles as the start signal: the first delivery proves that the windows exist and the
  // registration took effect.
  ASSERT_TRUE(test::eventually([&] { return g_settings == 1; }));
  EXPECT_EQ(g_setting_value, 1u) << "the machine's console display starts on";

  ASSERT_TRUE(winsim::change_output_mode("\\\\.\\DISPLAY1", 1280, 720, winsim::kRotationIdentity, 60).ok());
  ASSERT_TRUE(test::eventually([&] { return g_top_changes == 1; }));
  ASSERT_TRUE(winsim::set_console_display_value(0).ok());
  ASSERT_TRUE(test::eventually([&] { return g_settings == 2; }));
  EXPECT_EQ(g_setting_value, 0u);
  EXPECT_EQ(winsim::console_display_value(), 0u);

  // Closing the top-level window ends the pump; the message-only window never heard a thing.
  ASSERT_EQ(win::PostMessageW(g_top, win::WM_CLOSE, 0, 0), win::TRUE);
  // The thread writes to locals of this function by reference, so it has to end before they are
  // read for the last time or go out of scope.
  pump.join();
  EXPECT_EQ(pumped_to, 0);
  EXPECT_EQ(g_hidden_changes, 0);
  EXPECT_EQ(winsim::live_window_count(), 0u) << "a thread that ends takes its windows along";
  EXPECT_EQ(win::PostMessageW(hidden, win::WM_CLOSE, 0, 0), win::FALSE);
}

TEST_F(SimWindows, DisplayDevicesAndMonitors) {
  winsim::DisplayOutput side;
  side.device_name = "\\\\.\\DISPLAY5";
  // With a width of 1920 this output covers x from -1920 to -1, directly left of the origin.
  side.left = -1920;
  side.width = 1920;
  side.height = 1080;
  ASSERT_TRUE(winsim::add_display_output(side).ok());  // no monitor name: unreadable

  win::DISPLAY_DEVICEW d{};
  d.cb = sizeof d;
  ASSERT_TRUE(win::EnumDisplayDevicesW(nullptr, 0, &d, 0));
  EXPECT_EQ(text(d.DeviceName), "\\\\.\\DISPLAY1");
  EXPECT_EQ(text(d.DeviceString), "Kelvara Simulated GPU");
  EXPECT_EQ(d.StateFlags, win::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | win::DISPLAY_DEVICE_PRIMARY_DEVICE);
  ASSERT_TRUE(win::EnumDisplayDevicesW(nullptr, 1, &d, 0));
  EXPECT_EQ(text(d.DeviceName), "\\\\.\\DISPLAY5");
  EXPECT_EQ(d.StateFlags, win::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  // An index past the last output returns false, which is how a caller's enumeration loop ends.
  EXPECT_FALSE(win::EnumDisplayDevicesW(nullptr, 2, &d, 0));

  // Given a device name, the index counts that output's monitors instead of the outputs. The name
  // matches in any case, and the result carries the stored spelling.
  ASSERT_TRUE(win::EnumDisplayDevicesW(u"\\\\.\\display1", 0, &d, 0));
  EXPECT_EQ(text(d.DeviceName), "\\\\.\\DISPLAY1\\Monitor0");
  EXPECT_EQ(text(d.DeviceString), "Kelvara Simulated Monitor");
  EXPECT_FALSE(win::EnumDisplayDevicesW(u"\\\\.\\DISPLAY1", 1, &d, 0));
  EXPECT_FALSE(win::EnumDisplayDevicesW(u"\\\\.\\DISPLAY5", 0, &d, 0));
  // A cb that is not the structure's size is refused, even for an index that succeeded above.
  d.cb = 100;
  EXPECT_FALSE(win::EnumDisplayDevicesW(nullptr, 0, &d, 0));
}

}  // namespace sim_windows_test
}  // namespace kv
