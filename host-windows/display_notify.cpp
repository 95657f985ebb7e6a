/*
 * Runs a hidden window on a thread of its own and turns display-change messages into callback
 * calls. The thread makes the window, attaches a heap copy of the callback to it, publishes the
 * handle and then pumps messages. WM_DESTROY frees that callback and posts the quit message that
 * ends the pumping.
 */
#include "host-windows/display_notify.hpp"

#include <atomic>

#include "host-windows/display_pick.hpp"
#include "host-windows/notify_window.hpp"
#include "platform/base/log.hpp"

namespace kv::displays {

namespace {

constexpr const char* T = kDisplayNotifyTarget;
using Callback = std::function<void()>;

std::atomic<uint64_t> g_class_serial{0};

}  // namespace

// Being noexcept, it ends the process if the callback lets an exception escape.
win::LRESULT display_window_proc(win::HWND window, win::UINT message, win::WPARAM wparam,
                                 win::LPARAM lparam) noexcept {
  switch (message) {
    case win::WM_DISPLAYCHANGE: {
      // Counted before the callback runs, so a callback that asks for the extent again is not
      // answered from a remembered empty measurement.
      note_outputs_changed();  // what the process remembered about its outputs is stale
      // Null until the pointer is attached after creation, and again once WM_DESTROY has taken it.
      if (auto* callback = reinterpret_cast<Callback*>(win::GetWindowLongPtrW(window, win::GWLP_USERDATA))) {
        (*callback)();
      }
      return 0;
    }
    case win::WM_DESTROY:
      delete reinterpret_cast<Callback*>(win::SetWindowLongPtrW(window, win::GWLP_USERDATA, 0));
      win::PostQuitMessage(0);
      return 0;
    default: return win::DefWindowProcW(window, message, wparam, lparam);
  }
}

Result<std::unique_ptr<Notifier>> start_display_change_notifier(std::function<void()> on_change) {
  return start_window_thread(
      "kelvara-display", kDisplayNotifierFailed,
      [on_change = std::move(on_change)](std::function<void(win::HWND)> publish) mutable {
        const std::u16string class_name = next_class_name("KelvaraDisplayNotify", g_class_serial);
        HiddenWindow made = create_hidden_window(class_name, display_window_proc);
        if (made.what_failed == "class") {
          KV_WARN(T, "[KL-HOST-DISPLAY] RegisterClassExW failed - no hot-plug re-advertise");
          publish(nullptr);
          return;
        }
        if (!made.window) {
          KV_WARN(T, "[KL-HOST-DISPLAY] display-notification window creation failed", log::field("error", made.error));
          publish(nullptr);
          return;
        }
        // From here the window owns the callback. It is attached before the handle is published,
        // so whoever receives the handle gets a window that already reports changes.
        win::SetWindowLongPtrW(made.window, win::GWLP_USERDATA,
                               reinterpret_cast<win::LONG_PTR>(new Callback(std::move(on_change))));
        publish(made.window);
        KV_INFO(T, "[KL-HOST-DISPLAY] observing display-topology changes (WM_DISPLAYCHANGE)");
        pump_messages();
        (void)win::UnregisterClassW(class_name.c_str(), nullptr);
        KV_INFO(T, "[KL-HOST-DISPLAY] display notifier stopped");
      });
}

}  // namespace kv::displays
