// The simulated machine's window broadcasts and power transitions: what reaches the
// top-level windows of every process (platform/win/winuser_windows.hpp), and the console
// display state the machine reports.
//
// A broadcast is one datagram to the socket of every thread of every process that owns a
// top-level window (<root>/windows/*.sock); it is sent and not waited for. A socket nobody
// listens on any more (its process ended) is removed on the way.
//
// `winsim power suspend` broadcasts WM_POWERBROADCAST with PBT_APMSUSPEND; `winsim power
// resume` broadcasts PBT_APMRESUMEAUTOMATIC then PBT_APMRESUMESUSPEND (a resume with a user
// present); `winsim power resume-automatic` only the first; `winsim power console-display
// N` stores N (0 off, 1 on, 2 dimmed; any other value is delivered as given) and sends it
// as a PBT_POWERSETTINGCHANGE of GUID_CONSOLE_DISPLAY_STATE to the windows registered for
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/win/guiddef.hpp"

namespace kv::winsim {

// WM_DISPLAYCHANGE (32 bits per pixel, the primary screen's size) to every top-level window.
// The display world's changes (an output added, unplugged or changing mode) send it.
void broadcast_display_change();
// WM_POWERBROADCAST with `event` (a PBT_* value) and lParam 0 to every top-level window.
void broadcast_power_event(uintptr_t event);
// PBT_POWERSETTINGCHANGE for `setting` carrying `data` to the windows registered for it.
void broadcast_power_setting(const win::GUID& setting, std::span<const uint8_t> data);

// The console display state (GUID_CONSOLE_DISPLAY_STATE's value): 1 (on) until set.
uint32_t console_display_value();
// Stores it and broadcasts it.
Status set_console_display_value(uint32_t value);

// The windows of this process that are not destroyed yet (tests).
size_t live_window_count();

// One broadcast as it travels between processes (the window machinery's own record).
struct WindowBroadcast {
  uint32_t message = 0;
  uint64_t wparam = 0;
  uint64_t lparam = 0;             // without a setting
  std::optional<win::GUID> setting;  // PBT_POWERSETTINGCHANGE: lParam points at the setting
  std::vector<uint8_t> data;         // the setting's data
};
std::vector<uint8_t> encode_window_broadcast(const WindowBroadcast& b);
std::optional<WindowBroadcast> decode_window_broadcast(std::span<const uint8_t> bytes);
// Where the receiving sockets live.
std::filesystem::path window_socket_dir();

// `winsim power ...` (args without the program name); returns the exit status.
int power_command(const std::vector<std::string>& args);

}  // namespace kv::winsim
