// The power observer: a thread ("kelvara-power") with a hidden top-level window of class
// "KelvaraPowerNotify<n>" that calls the suspend callback per PBT_APMSUSPEND and the resume
// callback per PBT_APMRESUMESUSPEND, and records the console display state from
// GUID_CONSOLE_DISPLAY_STATE in a process-wide byte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "host-windows/displays.hpp"
#include "platform/base/error.hpp"
#include "platform/win/winuser_windows.hpp"

namespace kv::displays {

inline constexpr const char* kPowerTarget = "kelvara_host_windows::power";

// The notifier, or kPowerNotifierFailed when the class or the window could not be made.
Result<std::unique_ptr<Notifier>> start_power_notifier(std::function<void()> on_suspend,
                                                       std::function<void()> on_full_wake);

// kConsoleDisplay*: unknown until the power observer's first report.
uint8_t console_display_state();
std::string_view console_display_state_name(uint8_t state);
// Records the state carried by a GUID_CONSOLE_DISPLAY_STATE setting (`data_length` bytes at
// `data`) and logs a change.
void record_console_display_state(uint32_t data_length, const uint8_t* data);

// The window procedure (for tests that drive it directly).
win::LRESULT power_window_proc(win::HWND window, win::UINT message, win::WPARAM wparam, win::LPARAM lparam) noexcept;

// Tests only: the console display state of a process that has just started.
void reset_console_display_state_for_tests();

}  // namespace kv::displays
