// Readings of the desktop that the geometry of the captured output needs: the screen
// metrics as a fallback for the capture extent, the virtual screen, the cursor, and the
// check that the metrics and desktop duplication count in the same units.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "host-windows/capture/shared_cells.hpp"
#include "host-windows/displays.hpp"
#include "host-windows/keymap.hpp"

namespace kv::displays {

inline constexpr std::string_view kGeometryTarget = "KL-HOST-CAPTURE";

// SM_CXSCREEN x SM_CYSCREEN, each value below 1 taken as 0.
capture::Extent primary_screen_metrics();

// SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN, SM_CXVIRTUALSCREEN and SM_CYVIRTUALSCREEN (sizes
// below 1 taken as 0).
keymap::VirtualScreen read_virtual_screen();

// GetCursorPos in virtual-screen pixels; none when the call fails.
std::optional<CursorPosition> cursor_position();

// Logs the primary screen's metrics beside the capture extent (INFO) and warns when they
// differ: the process is then probably not DPI aware, and pointer coordinates would be
// computed against mismatched units. Changes nothing.
void check_geometry_units(uint32_t width, uint32_t height, Origin origin);

}  // namespace kv::displays
