// The simulated machine's input: the cursor and the log of every batch SendInput inserted,
// shared by every process of a test under the machine root (<root>/input/). Tests read the
// log through input_log(), scripts through `winsim input log`.
//
// How a mouse record moves the cursor (as Windows documents MOUSEINPUT):
//   - with MOUSEEVENTF_MOVE and MOUSEEVENTF_ABSOLUTE, dx and dy are normalized coordinates
//     0..65535 over a display surface: coordinate 0 is its first pixel column (row) and
//     65535 its last. The surface is the primary display (the output at desktop (0, 0)),
//     or the whole virtual desktop with MOUSEEVENTF_VIRTUALDESK. The surface's width is cut
//     into 65536 equal steps: the cursor goes to left + floor(dx * width / 65536), and the
//     same for y, in physical pixels;
//   - with MOUSEEVENTF_MOVE alone, dx and dy are a relative motion in pixels (pointer speed
//     at its default and no acceleration: one count is one pixel);
//   - without MOUSEEVENTF_MOVE the cursor stays (buttons and wheels alone).
// The cursor always stays inside the virtual screen (the bounding rectangle of every
// output). It starts at the centre of the primary display, or at (0, 0) without one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/sim/sim_display.hpp"
#include "platform/win/winuser.hpp"

namespace kv::winsim {

struct CursorPoint {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const CursorPoint&, const CursorPoint&) = default;
};

// A rectangle of the desktop in physical pixels.
struct ScreenRect {
  int32_t left = 0;
  int32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// The output at desktop (0, 0); none without one.
std::optional<ScreenRect> primary_screen(const DisplayWorld& world);
// The primary output's scale factor in percent (100 without a primary output).
uint32_t primary_scale_percent(const DisplayWorld& world);
// The bounding rectangle of every output; none without outputs.
std::optional<ScreenRect> virtual_screen(const DisplayWorld& world);

// One record SendInput inserted, as the caller gave it.
struct InputRecord {
  uint32_t type = 0;  // INPUT_MOUSE, INPUT_KEYBOARD or INPUT_HARDWARE
  uint16_t vk = 0;    // keyboard: wVk, wScan
  uint16_t scan = 0;
  int32_t dx = 0;  // mouse: dx, dy, and mouseData read as signed (wheel amounts)
  int32_t dy = 0;
  int32_t data = 0;
  uint32_t flags = 0;  // dwFlags of either kind
  uint32_t time = 0;
  uint64_t extra = 0;  // dwExtraInfo
  friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

// One SendInput call that inserted at least one record.
struct InputBatch {
  uint64_t seq = 0;    // 1, 2, ... over the machine
  uint32_t pid = 0;    // the calling process
  uint32_t asked = 0;  // the count the caller passed
  std::vector<InputRecord> inputs;  // the records inserted (a prefix of those asked)
  CursorPoint cursor;               // where the cursor was after the batch
};

std::filesystem::path input_log_file();
// The log keeps the newest batches: every kInputLogTrimEvery batches (by sequence number)
// it is cut to the newest kInputLogKept.
inline constexpr size_t kInputLogKept = 1024;
inline constexpr uint64_t kInputLogTrimEvery = 256;
// The batches the log holds, oldest first.
std::vector<InputBatch> input_log();
// The cursor in physical pixels.
CursorPoint cursor_position();

// Inserts `records` (the first `records.size()` of the `asked` the caller passed): moves the
// cursor and appends one batch to the log; returns the cursor afterwards. Nothing is
// logged for an empty span.
CursorPoint insert_input(std::span<const win::INPUT> records, uint32_t asked);

// `winsim input log` (args without the program name): prints the log, one JSON object a
// line. Returns the exit status.
int input_command(const std::vector<std::string>& args);

}  // namespace kv::winsim
