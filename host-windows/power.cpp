/*
 * Watches for suspend, resume and console display changes through a hidden window that receives
 * WM_POWERBROADCAST. start_power_notifier hands start_window_thread a body that creates the
 * window, attaches the callbacks, publishes the handle, registers for the display state and pumps
 * messages until the window is destroyed. power_window_proc runs on that thread and calls the
 * callbacks there, so a slow callback delays later messages. The display state goes into a
 * process-wide atomic that other threads read through console_display_state.
 */
#include "host-windows/power.hpp"

#include <atomic>
#include <cstring>

#include "host-windows/notify_window.hpp"
#include "platform/base/log.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::displays {

namespace {

constexpr const char* kPowerEventsTarget = kPowerTarget;

struct PowerCallbacks {
  std::function<void()> on_suspend;
  std::function<void()> on_full_wake;
};

std::atomic<uint64_t> g_power_class_serial{0};
// Belongs to the process and not to a notifier, so the last reported state stays readable after
// the notifier has stopped.
std::atomic<uint8_t> g_console_display{kConsoleDisplayUnknown};

uint8_t known(uint8_t v) { return v <= kConsoleDisplayDimmed ? v : kConsoleDisplayUnknown; }

// Null until start_power_notifier has stored the pointer and again once WM_DESTROY has cleared it,
// so users test it first.
PowerCallbacks* callbacks_of(win::HWND window) {
  return reinterpret_cast<PowerCallbacks*>(win::GetWindowLongPtrW(window, win::GWLP_USERDATA));
}

void on_power_setting(const win::POWERBROADCAST_SETTING* setting) {
  if (!setting || !(setting->PowerSetting == win::GUID_CONSOLE_DISPLAY_STATE)) return;
  record_console_display_state(setting->DataLength, setting->Data);
}

}  // namespace

uint8_t console_display_state() { return known(g_console_display.load()); }

std::string_view console_display_state_name(uint8_t state) {
  switch (known(state)) {
    case kConsoleDisplayOff: return "off";
    case kConsoleDisplayOn: return "on";
    case kConsoleDisplayDimmed: return "dimmed";
    default: return "unknown";
  }
}

void record_console_display_state(uint32_t data_length, const uint8_t* data) {
  uint8_t next = kConsoleDisplayUnknown;
  if (data_length >= 4 && data) {
    uint32_t v = 0;
    // Data is a plain byte array without an alignment promise for a uint32_t, hence the copy
    // instead of a cast.
    std::memcpy(&v, data, 4);
    // Windows reports 0 for off, 1 for on and 2 for dimmed; the stored codes are one higher, so a
    // reported 2 becomes 3. A larger value or a payload under 4 bytes is recorded as unknown.
    if (v <= 2) next = static_cast<uint8_t>(v + 1);
  }
  // Storing and fetching the old value in one step compares each report with exactly the state it
  // replaced; a repeated state logs nothing.
  const uint8_t previous = known(g_console_display.exchange(next));
  if (next != previous) {
    KV_INFO(kPowerEventsTarget, "[KL-HOST-POWER] console display state changed",
            log::field("state", console_display_state_name(next)),
            log::field("previous", console_display_state_name(previous)));
  }
}

void reset_console_display_state_for_tests() { g_console_display.store(kConsoleDisplayUnknown); }

// Being noexcept, it ends the process when a callback throws, instead of letting the exception
// unwind through the system's message dispatch.
win::LRESULT power_window_proc(win::HWND window, win::UINT message, win::WPARAM wparam, win::LPARAM lparam) noexcept {
  switch (message) {
    case win::WM_POWERBROADCAST:
      if (wparam == win::PBT_POWERSETTINGCHANGE && lparam != 0) {
        on_power_setting(reinterpret_cast<const win::POWERBROADCAST_SETTING*>(lparam));
      } else if (wparam == win::PBT_APMSUSPEND) {
        if (PowerCallbacks* c = callbacks_of(window)) c->on_suspend();
      } else if (wparam == win::PBT_APMRESUMESUSPEND) {
        // Windows sends this event when a user is behind the wake; a resume without one brings
        // only PBT_APMRESUMEAUTOMATIC, which is ignored here.
        if (PowerCallbacks* c = callbacks_of(window)) c->on_full_wake();
      }
      return win::TRUE;
    case win::WM_DESTROY:
      // Swapping in 0 returns the old pointer, so the callbacks are deleted once and a later
      // message finds null.
      delete reinterpret_cast<PowerCallbacks*>(win::SetWindowLongPtrW(window, win::GWLP_USERDATA, 0));
      // WM_CLOSE from the notifier's destructor goes to DefWindowProcW, which destroys the window
      // and so leads here; the quit message then ends pump_messages.
      win::PostQuitMessage(0);
      return 0;
    default: return win::DefWindowProcW(window, message, wparam, lparam);
  }
}

Result<std::unique_ptr<Notifier>> start_power_notifier(std::function<void()> on_suspend,
                                                       std::function<void()> on_full_wake) {
  auto callbacks = std::make_shared<PowerCallbacks>(PowerCallbacks{std::move(on_suspend), std::move(on_full_wake)});
  return start_window_thread(
      "kelvara-power", kPowerNotifierFailed, [callbacks](std::function<void(win::HWND)> publish) mutable {
        const std::u16string class_name = next_class_name("KelvaraPowerNotify", g_power_class_serial);
        HiddenWindow made = create_hidden_window(class_name, power_window_proc);
        if (made.what_failed == "class") {
          KV_WARN(kPowerEventsTarget, "[KL-HOST-POWER] RegisterClassExW failed — no sleep announcement");
          publish(nullptr);
          return;
        }
        if (!made.window) {
          KV_WARN(kPowerEventsTarget, "[KL-HOST-POWER] power window creation failed", log::field("error", made.error));
          publish(nullptr);
          return;
        }
        // Ownership passes to the window before the handle is published, so a caller never holds a
        // notifier whose window lacks its callbacks.
        win::SetWindowLongPtrW(made.window, win::GWLP_USERDATA,
                               reinterpret_cast<win::LONG_PTR>(new PowerCallbacks(std::move(*callbacks))));
        callbacks.reset();
        // Releases the caller waiting in start_window_thread; what follows runs alongside it, so
        // the display state may still be unknown when the caller goes on.
        publish(made.window);
        KV_INFO(kPowerEventsTarget, "[KL-HOST-POWER] observing power transitions (WM_POWERBROADCAST)");
        win::HPOWERNOTIFY registration = win::RegisterPowerSettingNotification(
            made.window, &win::GUID_CONSOLE_DISPLAY_STATE, win::DEVICE_NOTIFY_WINDOW_HANDLE);
        const bool registered =
            registration != nullptr && registration != reinterpret_cast<win::HPOWERNOTIFY>(static_cast<intptr_t>(-1));
        // Only the display state is lost then: suspend and resume reach a top-level window without
        // registration.
        if (!registered) {
          KV_WARN(kPowerEventsTarget, "[KL-HOST-POWER] console display state unavailable — the connect wake will treat it as unknown",
                  log::field("error", Error::os(win::GetLastError()).one_line()));
        } else {
          KV_INFO(kPowerEventsTarget, "[KL-HOST-POWER] observing the console display state (GUID_CONSOLE_DISPLAY_STATE)");
        }
        pump_messages();
        if (registered) (void)win::UnregisterPowerSettingNotification(registration);
        (void)win::UnregisterClassW(class_name.c_str(), nullptr);
        KV_INFO(kPowerEventsTarget, "[KL-HOST-POWER] power notifier stopped");
      });
}

}  // namespace kv::displays
