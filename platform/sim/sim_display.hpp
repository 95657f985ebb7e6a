// The simulated display world: graphics adapters, the outputs (monitors) on them, and the
// desktop each output presents. It lives in <root>/display/world.json, shared by every
// process of a test; `winsim display ...` and the calls below change it, and the DXGI,
// Direct3D 11 and Windows Graphics Capture stand-ins (platform/win/dxgi.hpp, d3d11.hpp,
// wgc.hpp) read it.
//
// Presents. An output presents on a schedule of the process clock: present n of an output
// refreshing at R Hz happens at the first nanosecond t of the monotonic clock with
// floor(t * R / 1e9) >= n, so under a ManualClock every present time is exact. A static or
// powered-off output stops presenting and keeps showing its `frozen_present`. The record of
// present n is (n, its time, the performance-counter ticks at that time, and those ticks
// in microseconds), computed at the machine's counter frequency; LastPresentTime of a
// duplicated frame and SystemRelativeTime of a capture frame are that record's ticks (the
// latter in 100-ns units).
//
// The synthetic desktop. Present n of an output shows a picture that depends only on
// (output id, n mod 2^32, the present's microseconds, width, height): with ch = H / 27,
//   rows [0, ch)       32 cells of width W / 32: n mod 2^32, most significant bit first;
//   rows [ch, 2ch)     64 cells of width W / 64: the present's performance-counter
//                      microseconds, most significant bit first;
//   rows [2ch, 3ch)    32 cells of width W / 32: the output id, most significant bit first;
// a cell is white (B = G = R = 255) for a 1 and black for a 0; what lies right of the last
// cell is grey (128). Below the strips: a fixed gradient, a busy region (the lower third of
// the right half, noise that changes with n) and a moving box of side H / 6 whose place
// follows n. Alpha is 255 everywhere. Reading a bit: sample the centre of its cell and
// compare the luminance with 128.
//
// Panel orientation. The picture is drawn upright at the output's desktop size (its
// desktop-coordinate rectangle). A desktop duplication of a rotated output hands out the
// panel image instead: the upright desktop turned counter-clockwise by the output's
// rotation (DXGI_MODE_ROTATION_ROTATE90: 90 degrees counter-clockwise, and the panel is
// H x W; ROTATE180: upside down; ROTATE270: 90 degrees clockwise). Turning the panel image
// clockwise by the rotation's angle (the video processor's D3D11_VIDEO_PROCESSOR_ROTATION_90,
// _180, _270) makes it upright again. Windows Graphics Capture frames are always upright.
//
// Events: access lost (every live duplication of the output answers
// DXGI_ERROR_ACCESS_LOST from then on), a mode change (new size, rotation or refresh; live
// duplications are lost, capture frames change their content size), unplugging (the output
// leaves the world), a pointer-only update (one duplicated frame with LastPresentTime 0),
// a repeated present (one duplicated frame that reports the previous present time again)
// and the secure desktop (DuplicateOutput is refused with E_ACCESSDENIED while it shows,
// and switching to it loses every live duplication). Adding an output, a mode change and
// unplugging also send WM_DISPLAYCHANGE to every top-level window (platform/sim/sim_windows.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::winsim {

struct DisplayAdapter {
  std::string name;         // DXGI_ADAPTER_DESC1.Description
  uint64_t luid = 0;        // AdapterLuid
  bool video = true;        // accepts D3D11_CREATE_DEVICE_VIDEO_SUPPORT
  bool integrated = false;  // first for the minimum-power preference, last for high performance
};

// DXGI_MODE_ROTATION values an output can carry.
inline constexpr uint32_t kRotationIdentity = 1;
inline constexpr uint32_t kRotation90 = 2;
inline constexpr uint32_t kRotation180 = 3;
inline constexpr uint32_t kRotation270 = 4;

struct DisplayOutput {
  uint32_t id = 0;             // the output-id strip; given when the output is added
  uint32_t adapter = 0;        // index of its adapter; outputs keep their order per adapter
  std::string device_name;     // GDI form, \\.\DISPLAYn
  std::string monitor_name;    // the monitor's friendly name
  int32_t left = 0;
  int32_t top = 0;
  uint32_t width = 0;          // desktop orientation
  uint32_t height = 0;
  uint32_t rotation = kRotationIdentity;
  uint32_t refresh_hz = 60;
  uint32_t scale_percent = 100;  // the display's scale factor (100 = 96 DPI)
  bool power_on = true;
  bool moving = true;
  uint64_t frozen_present = 0;  // shown while static or off
  // Event counters: a duplication notices an event by a counter that moved.
  uint64_t access_lost = 0;
  uint64_t mode_changes = 0;
  uint64_t pointer_updates = 0;
  uint64_t repeat_presents = 0;
  // Display configuration (platform/sim/sim_display_config.hpp): on the desktop (an active
  // display path), and its source on the adapter (kOwnSource: its place among the
  // adapter's outputs; outputs sharing a source are a clone).
  bool attached = true;
  uint32_t source = 0xFFFFFFFFu;

  bool presenting() const { return moving && power_on; }
  bool rotated_quarter() const { return rotation == kRotation90 || rotation == kRotation270; }
  // The duplicated image's size (ModeDesc): the desktop size, sides swapped for 90 and 270.
  uint32_t panel_width() const { return rotated_quarter() ? height : width; }
  uint32_t panel_height() const { return rotated_quarter() ? width : height; }
};

struct DisplayWorld {
  std::vector<DisplayAdapter> adapters;
  std::vector<DisplayOutput> outputs;
  bool secure_desktop = false;
  uint64_t desktop_switches = 0;   // counts switches to the secure desktop
  bool wgc_supported = true;       // GraphicsCaptureSession::IsSupported
  bool wgc_border_toggle = true;   // false: IsBorderRequired stays true whatever is set
  uint32_t next_output_id = 1;

  // By device name, ASCII case-insensitive; nullptr when absent.
  const DisplayOutput* find_output(std::string_view device_name) const;
  DisplayOutput* find_output(std::string_view device_name);
  const DisplayOutput* output_by_id(uint32_t id) const;
  // The outputs of one adapter, in order.
  std::vector<const DisplayOutput*> outputs_of(uint32_t adapter) const;
};

std::filesystem::path display_world_file();

// One adapter ("Kelvara Simulated GPU", video support) with one 1920x1080 60 Hz moving
// output \\.\DISPLAY1 at (0, 0).
DisplayWorld default_display_world();
// The world as the file holds it now (the default world while there is no file).
DisplayWorld display_world();
Status set_display_world(const DisplayWorld& world);
// Reads, changes and writes the world; nothing is written when `change` fails.
Status change_display_world(const std::function<Status(DisplayWorld&)>& change);

// Changes of the world. Output names compare ASCII case-insensitively; an unknown name is
// an error. Motion and power changes freeze the present the output shows at that moment
// (on the process clock).
Result<uint32_t> add_display_adapter(DisplayAdapter adapter);  // its index
Result<uint32_t> add_display_output(DisplayOutput output);     // its id (any id given is replaced)
Status set_output_moving(std::string_view name, bool moving);
Status set_output_power(std::string_view name, bool on);
Status change_output_mode(std::string_view name, uint32_t width, uint32_t height, uint32_t rotation,
                          uint32_t refresh_hz);
Status unplug_output(std::string_view name);
Status signal_access_lost(std::string_view name);  // every output when name is empty
Status signal_pointer_update(std::string_view name);
Status signal_repeat_present(std::string_view name);
Status set_secure_desktop(bool on);

// One present of an output.
struct Present {
  uint64_t n = 0;
  int64_t time_ns = 0;    // monotonic clock
  int64_t qpc_ticks = 0;  // QueryPerformanceCounter at that time
  uint64_t qpc_us = 0;    // qpc_ticks in microseconds
  bool operator==(const Present&) const = default;
};

int64_t mono_ns(Clock::MonoTime t);
// The record of present n of the output (at the output's refresh rate).
Present present_record(const DisplayOutput& output, uint64_t n);
// The newest present at or before `now` (the frozen one while the output does not present).
Present latest_present(const DisplayOutput& output, Clock::MonoTime now);
// When the next present after `now` happens; none while the output does not present.
std::optional<int64_t> next_present_ns(const DisplayOutput& output, Clock::MonoTime now);
// The newest present at or before `now` whose counter strip reads `counter`.
std::optional<Present> present_for_counter(const DisplayOutput& output, uint32_t counter, Clock::MonoTime now);

// The picture of present `n` of output `output_id` at width x height, upright, into a BGRA
// buffer with `pitch` bytes a row.
void draw_desktop(uint32_t output_id, uint64_t n, uint64_t qpc_us, uint32_t width, uint32_t height,
                  uint8_t* bgra, size_t pitch);
// The same picture in panel orientation for `rotation`: the buffer is the panel's size
// (desktop sides swapped for 90 and 270).
void draw_panel(uint32_t output_id, uint64_t n, uint64_t qpc_us, uint32_t desktop_width, uint32_t desktop_height,
                uint32_t rotation, uint8_t* bgra, size_t pitch);

// `winsim display ...` and `winsim desktop-frame ...` (args without the program name);
// returns the exit status, writes messages to stdout and stderr.
int display_command(const std::vector<std::string>& args);

}  // namespace kv::winsim
