// The display and power observers on the simulated machine: `winsim display ...` and
// `winsim power ...` (the real tool, another process) broadcast to their hidden windows,
// the callbacks run on the observers' threads, the console display state follows, and
// dropping a notifier joins its thread (psutil counts the process's threads).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host-windows/desktop_outputs.hpp"
#include "host-windows/display_notify.hpp"
#include "host-windows/notify_window.hpp"
#include "host-windows/power.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/sim_windows.hpp"
#include "platform/win/winuser_windows.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace display_notify_test {

using namespace std::chrono_literals;

class DisplayNotify : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    displays::reset_console_display_state_for_tests();
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
  }
  void TearDown() override {
    log::uninstall_for_tests();
    displays::reset_console_display_state_for_tests();
    MachineTest::TearDown();
  }

  static void winsim_tool(const std::string& args) {
    const auto r = test::run_command(std::string(KV_WINSIM_BIN) + " " + args);
    ASSERT_EQ(r.status, 0) << args << ": " << r.err;
  }

  // The threads of this process as psutil, an independent reader, counts them.
  static int psutil_threads() {
    const auto r = test::run_command("/usr/bin/python3 -c 'import psutil; print(psutil.Process(" +
                                     std::to_string(::getpid()) + ").num_threads())'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? std::stoi(r.out) : -1;
  }

  std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l.substr(l.find_first_not_of(' ', l.find('Z') + 1)));
    }
    return out;
  }

  std::shared_ptr<log::MemorySink> sink_;
};

TEST_F(DisplayNotify, DisplayChangesReachTheCallback) {
  std::atomic<int> changes{0};
  std::atomic<bool> on_observer_thread{true};
  const auto caller = std::this_thread::get_id();
  auto world = displays::desktop_output_world();
  auto notifier = world->start_display_change_notifier([&] {
    if (std::this_thread::get_id() == caller) on_observer_thread = false;
    ++changes;
  });
  ASSERT_TRUE(notifier.ok()) << notifier.error().one_line();

  winsim_tool("display add --name '\\\\.\\DISPLAY2' --at 1920,0 --size 1280x720 --monitor Side");
  ASSERT_TRUE(test::eventually([&] { return changes == 1; }));
  winsim_tool("display mode '\\\\.\\DISPLAY2' --size 800x600");
  ASSERT_TRUE(test::eventually([&] { return changes == 2; }));
  winsim_tool("display unplug '\\\\.\\DISPLAY2'");
  ASSERT_TRUE(test::eventually([&] { return changes == 3; }));
  // Power broadcasts are not display changes.
  winsim_tool("power suspend");
  winsim_tool("display output '\\\\.\\DISPLAY1' static");  // no display change either
  winsim_tool("display mode '\\\\.\\DISPLAY1' --size 1280x720");
  ASSERT_TRUE(test::eventually([&] { return changes == 4; }));
  EXPECT_TRUE(on_observer_thread);

  notifier->reset();
  EXPECT_EQ(lines_with("[KL-HOST-DISPLAY]"),
            (std::vector<std::string>{
                "INFO kelvara_host_windows::display_notify: [KL-HOST-DISPLAY] observing display-topology changes "
                "(WM_DISPLAYCHANGE)\n",
                "INFO kelvara_host_windows::display_notify: [KL-HOST-DISPLAY] display notifier stopped\n"}));
  // Stopped: a later change reaches nobody.
  winsim_tool("display mode '\\\\.\\DISPLAY1' --size 1920x1080");
  EXPECT_EQ(changes, 4);
}

TEST_F(DisplayNotify, SuspendResumeAndConsoleDisplay) {
  std::atomic<int> suspends{0}, wakes{0};
  auto world = displays::desktop_output_world();
  EXPECT_EQ(world->console_display_state(), displays::kConsoleDisplayUnknown);
  auto notifier = world->start_power_notifier([&] { ++suspends; }, [&] { ++wakes; });
  ASSERT_TRUE(notifier.ok()) << notifier.error().one_line();
  // The machine delivers the current state (on) right after the registration.
  ASSERT_TRUE(test::eventually([&] { return world->console_display_state() == displays::kConsoleDisplayOn; }));

  winsim_tool("power suspend");
  ASSERT_TRUE(test::eventually([&] { return suspends == 1; }));
  winsim_tool("power resume");  // automatic, then the resume with a user
  ASSERT_TRUE(test::eventually([&] { return wakes == 1; }));
  winsim_tool("power resume-automatic");
  winsim_tool("power suspend");  // a marker behind it
  ASSERT_TRUE(test::eventually([&] { return suspends == 2; }));
  EXPECT_EQ(wakes, 1) << "an automatic resume calls neither callback";

  winsim_tool("power console-display 0");
  ASSERT_TRUE(test::eventually([&] { return world->console_display_state() == displays::kConsoleDisplayOff; }));
  winsim_tool("power console-display 0");  // the same again: no line
  winsim_tool("power console-display 2");
  ASSERT_TRUE(test::eventually([&] { return world->console_display_state() == displays::kConsoleDisplayDimmed; }));
  winsim_tool("power console-display 3");  // a value Windows never sends: unknown
  ASSERT_TRUE(test::eventually([&] { return world->console_display_state() == displays::kConsoleDisplayUnknown; }));
  notifier->reset();

  const std::string p = "INFO kelvara_host_windows::power: [KL-HOST-POWER] ";
  EXPECT_EQ(lines_with("[KL-HOST-POWER]"),
            (std::vector<std::string>{
                p + "observing power transitions (WM_POWERBROADCAST)\n",
                p + "observing the console display state (GUID_CONSOLE_DISPLAY_STATE)\n",
                p + "console display state changed state=\"on\" previous=\"unknown\"\n",
                p + "console display state changed state=\"off\" previous=\"on\"\n",
                p + "console display state changed state=\"dimmed\" previous=\"off\"\n",
                p + "console display state changed state=\"unknown\" previous=\"dimmed\"\n",
                p + "power notifier stopped\n",
            }));
}

// The window procedure on its own: other settings, short data and repeats.
TEST_F(DisplayNotify, ConsoleDisplayRecords) {
  struct Setting {
    win::POWERBROADCAST_SETTING head;
    uint8_t more[8];
  };
  auto send = [](const win::GUID& guid, uint32_t length, uint32_t value) {
    Setting s{};
    s.head.PowerSetting = guid;
    s.head.DataLength = length;
    std::memcpy(s.head.Data, &value, 4);
    return displays::power_window_proc(nullptr, win::WM_POWERBROADCAST, win::PBT_POWERSETTINGCHANGE,
                                       reinterpret_cast<win::LPARAM>(&s));
  };
  const win::GUID other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EXPECT_EQ(send(other, 4, 1), win::TRUE);
  EXPECT_EQ(displays::console_display_state(), displays::kConsoleDisplayUnknown);
  EXPECT_TRUE(lines_with("[KL-HOST-POWER]").empty());

  EXPECT_EQ(send(win::GUID_CONSOLE_DISPLAY_STATE, 4, 1), win::TRUE);
  EXPECT_EQ(send(win::GUID_CONSOLE_DISPLAY_STATE, 4, 1), win::TRUE);
  EXPECT_EQ(displays::console_display_state(), displays::kConsoleDisplayOn);
  EXPECT_EQ(lines_with("[KL-HOST-POWER]").size(), 1u);
  EXPECT_EQ(send(win::GUID_CONSOLE_DISPLAY_STATE, 2, 0), win::TRUE);  // too short: unknown
  EXPECT_EQ(displays::console_display_state(), displays::kConsoleDisplayUnknown);
  EXPECT_EQ(send(win::GUID_CONSOLE_DISPLAY_STATE, 2, 0), win::TRUE);
  EXPECT_EQ(lines_with("[KL-HOST-POWER]").size(), 2u);
  // 3, a value Windows never sends, is unknown like no value: from unknown it changes
  // nothing and logs nothing; from on it logs the change once, and a repeat logs nothing.
  EXPECT_EQ(send(win::GUID_CONSOLE_DISPLAY_STATE, 4, 3), win::TRUE);
  EXPECT_EQ(displays::console_display_state(), displays::kConsoleDisplayUnknown);
  EXPECT_EQ(lines_with("[KL-HOST-POWER]").size(), 2u);
  EXPECT_EQ(send(win::GUID_CONSOLE_DISPLAY_STATE, 4, 1), win::TRUE);
  EXPECT_EQ(send(win::GUID_CONSOLE_DISPLAY_STATE, 4, 3), win::TRUE);
  EXPECT_EQ(send(win::GUID_CONSOLE_DISPLAY_STATE, 4, 3), win::TRUE);
  EXPECT_EQ(displays::console_display_state(), displays::kConsoleDisplayUnknown);
  const auto lines = lines_with("[KL-HOST-POWER]");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("state=\"unknown\" previous=\"on\""), std::string::npos) << lines[3];
  // A null setting and unknown events are answered TRUE and change nothing.
  EXPECT_EQ(displays::power_window_proc(nullptr, win::WM_POWERBROADCAST, win::PBT_POWERSETTINGCHANGE, 0), win::TRUE);
  EXPECT_EQ(displays::power_window_proc(nullptr, win::WM_POWERBROADCAST, 0x99, 0), win::TRUE);
}

TEST_F(DisplayNotify, StoppingJoinsBothThreads) {
  const int before = psutil_threads();
  ASSERT_GT(before, 0);
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped;
  auto world = displays::desktop_output_world();
  auto display = world->start_display_change_notifier([keep = dropped] {});
  auto power = world->start_power_notifier([keep = dropped] {}, [keep = dropped] {});
  dropped.reset();
  ASSERT_TRUE(display.ok());
  ASSERT_TRUE(power.ok());
  EXPECT_EQ(psutil_threads(), before + 2);
  EXPECT_EQ(winsim::live_window_count(), 2u);

  // A second display observer takes the next class name, so both run.
  auto second = world->start_display_change_notifier([] {});
  ASSERT_TRUE(second.ok()) << second.error().one_line();
  second->reset();

  display->reset();
  power->reset();
  // The stop returned after each thread logged its stopped line; the callbacks went with
  // the windows, and no thread is left.
  EXPECT_EQ(lines_with("notifier stopped").size(), 3u);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(winsim::live_window_count(), 0u);
  EXPECT_EQ(psutil_threads(), before);
}

TEST_F(DisplayNotify, StartFailuresLeaveNothingBehind) {
  struct Case {
    const char* call;
    bool power;
    std::string warning;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"RegisterClassExW", false, "[KL-HOST-DISPLAY] RegisterClassExW failed - no hot-plug re-advertise",
       "display-notification message window creation failed"},
      {"CreateWindowExW", false, "[KL-HOST-DISPLAY] display-notification window creation failed error=",
       "display-notification message window creation failed"},
      {"RegisterClassExW", true, "[KL-HOST-POWER] RegisterClassExW failed — no sleep announcement",
       "power-notification message window creation failed"},
      {"CreateWindowExW", true, "[KL-HOST-POWER] power window creation failed error=",
       "power-notification message window creation failed"},
      {"CreateThread", true, "", ""},
  };
  auto world = displays::desktop_output_world();
  const int before = psutil_threads();
  for (const Case& c : cases) {
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    const std::string object = std::string(c.call) == "CreateThread" ? "kelvara-power" : "";
    ASSERT_TRUE(winsim::add_fault_rule({.call = c.call, .object = object, .code = 5}).ok());
    auto dropped = std::make_shared<int>(0);
    std::weak_ptr<int> watch = dropped;
    auto started = c.power ? world->start_power_notifier([keep = dropped] {}, [] {})
                           : world->start_display_change_notifier([keep = dropped] {});
    dropped.reset();
    ASSERT_FALSE(started.ok()) << c.call;
    EXPECT_NE(started.error().one_line().find(c.error), std::string::npos) << started.error().one_line();
    if (!c.warning.empty()) {
      EXPECT_EQ(lines_with(c.warning).size(), 1u) << c.warning;
    }
    EXPECT_TRUE(watch.expired()) << c.call;
  }
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  EXPECT_EQ(winsim::live_window_count(), 0u);
  EXPECT_EQ(psutil_threads(), before);

  // The console display state cannot be registered: a warning, the state stays unknown,
  // and the suspend callback still runs.
  ASSERT_TRUE(winsim::add_fault_rule({.call = "RegisterPowerSettingNotification", .code = 5}).ok());
  std::atomic<int> suspends{0};
  auto power = world->start_power_notifier([&] { ++suspends; }, [] {});
  ASSERT_TRUE(power.ok());
  winsim_tool("power suspend");
  ASSERT_TRUE(test::eventually([&] { return suspends == 1; }));
  EXPECT_EQ(world->console_display_state(), displays::kConsoleDisplayUnknown);
  EXPECT_EQ(lines_with("console display state unavailable").size(), 1u);
}

class Notifier : public DisplayNotify {};

// WM_CLOSE refused (a full queue refuses posts): the stop tries again for a while, and when
// no post goes in it returns anyway with an ERROR line, leaving the thread to run on its
// own. A post refused only a few times still closes the window and joins the thread.
TEST_F(Notifier, StopWithAFailedPostEnds) {
  struct Case {
    const char* what;
    bool power;
    uint32_t refusals;  // 0: every post refused
  };
  const Case cases[] = {
      {"display notifier, refused a few times", false, 3},
      {"power notifier, refused a few times", true, 3},
      {"display notifier, every post refused", false, 0},
      {"power notifier, every post refused", true, 0},
  };
  auto world = displays::desktop_output_world();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t stopped_before = lines_with("notifier stopped").size();
    const size_t errors_before = lines_with("refused WM_CLOSE").size();
    auto started = c.power ? world->start_power_notifier([] {}, [] {}) : world->start_display_change_notifier([] {});
    ASSERT_TRUE(started.ok()) << started.error().one_line();
    auto* window_notifier = dynamic_cast<displays::WindowNotifier*>(started->get());
    ASSERT_NE(window_notifier, nullptr);
    const win::HWND window = window_notifier->window();
    ASSERT_TRUE(winsim::add_fault_rule({.call = "PostMessageW", .code = 1816, .first = 1, .count = c.refusals}).ok());

    // The stop on a thread of its own, so that a stop that blocks fails the test instead of
    // hanging it.
    std::unique_ptr<displays::Notifier> notifier = std::move(*started);
    std::promise<void> done;
    std::future<void> stop_ended = done.get_future();
    std::thread stopper([&] {
      notifier.reset();
      done.set_value();
    });
    const bool ended = stop_ended.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stop blocked";
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    if (!ended || c.refusals == 0) {
      // The thread still pumps: close its window from here so it ends before the next case.
      ASSERT_EQ(win::PostMessageW(window, win::WM_CLOSE, 0, 0), win::TRUE);
    }
    stopper.join();
    ASSERT_TRUE(test::eventually([&] { return lines_with("notifier stopped").size() == stopped_before + 1; }));
    ASSERT_TRUE(test::eventually([&] { return winsim::live_window_count() == 0; }));
    const auto errors = lines_with("refused WM_CLOSE");
    if (c.refusals == 0) {
      ASSERT_EQ(errors.size(), errors_before + 1);
      EXPECT_EQ(errors.back().rfind("ERROR", 0), 0u) << errors.back();
      EXPECT_NE(errors.back().find(c.power ? "kelvara-power" : "kelvara-display"), std::string::npos) << errors.back();
    } else {
      EXPECT_EQ(errors.size(), errors_before);
    }
  }
}

}  // namespace display_notify_test
}  // namespace kv
