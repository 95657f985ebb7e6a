// The display observer: a thread ("kelvara-display") with a hidden top-level window of class
// "KelvaraDisplayNotify<n>" that calls its callback once per WM_DISPLAYCHANGE.
#pragma once

#include <functional>
#include <memory>

#include "host-windows/displays.hpp"
#include "platform/base/error.hpp"
#include "platform/win/winuser_windows.hpp"

namespace kv::displays {

inline constexpr const char* kDisplayNotifyTarget = "kelvara_host_windows::display_notify";

// The notifier, or kDisplayNotifierFailed when the class or the window could not be made.
Result<std::unique_ptr<Notifier>> start_display_change_notifier(std::function<void()> on_change);

// The window procedure (for tests that drive it directly).
win::LRESULT display_window_proc(win::HWND window, win::UINT message, win::WPARAM wparam,
                                 win::LPARAM lparam) noexcept;

}  // namespace kv::displays
