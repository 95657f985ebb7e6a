/*
 * Reads screen metrics and the cursor from Windows and compares the primary screen's size with the
 * size the caller passes in. No reading is kept between calls, so each one shows the desktop as it
 * is at that moment. The unit check uses both metric readers, which take their sizes through one
 * shared helper.
 */
#include "host-windows/geometry.hpp"

#include <algorithm>
#include <string>

#include "platform/base/log.hpp"
#include "platform/win/winuser.hpp"

namespace kv::displays {

namespace {

// The clamp must come before the cast: -1 cast directly would become 4294967295.
uint32_t size_metric(int index) { return static_cast<uint32_t>(std::max(0, win::GetSystemMetrics(index))); }

}  // namespace

capture::Extent primary_screen_metrics() {
  return {size_metric(win::SM_CXSCREEN), size_metric(win::SM_CYSCREEN)};
}

keymap::VirtualScreen read_virtual_screen() {
  // Left and top are not clamped, because a monitor left of or above the primary one gives a
  // negative origin, such as -1920.
  return {win::GetSystemMetrics(win::SM_XVIRTUALSCREEN), win::GetSystemMetrics(win::SM_YVIRTUALSCREEN),
          static_cast<int32_t>(size_metric(win::SM_CXVIRTUALSCREEN)),
          static_cast<int32_t>(size_metric(win::SM_CYVIRTUALSCREEN))};
}

std::optional<CursorPosition> cursor_position() {
  win::POINT p{};
  // The empty result keeps a failed call apart from a real cursor at (0, 0).
  if (!win::GetCursorPos(&p)) return std::nullopt;
  return CursorPosition{double(p.x), double(p.y)};
}

void check_geometry_units(uint32_t width, uint32_t height, Origin origin) {
  const keymap::VirtualScreen v = read_virtual_screen();
  const capture::Extent primary = primary_screen_metrics();
  // At 150 % scaling a process that is not DPI aware is told 1280x720 for a 1920x1080 screen, and
  // the two then disagree.
  const bool agree = primary.width == width && primary.height == height;
  const std::string sm = std::to_string(primary.width) + "x" + std::to_string(primary.height);
  const std::string dxgi = std::to_string(width) + "x" + std::to_string(height);
  KV_INFO(kGeometryTarget, "geometry-units sm_primary=" + sm + " dxgi_primary=" + dxgi +
                               " units_agree=" + (agree ? "true" : "false") + " sm_virtual=(" +
                               std::to_string(v.left) + "," + std::to_string(v.top) + " " +
                               std::to_string(v.width) + "x" + std::to_string(v.height) + ") selected_origin=(" +
                               std::to_string(origin.left) + ", " + std::to_string(origin.top) + ")");
  if (!agree)
    KV_WARN(kGeometryTarget, "geometry-units MISMATCH: GetSystemMetrics (" + sm + ") != DXGI (" + dxgi +
                                 ") — the process is probably NOT DPI-aware, so MOUSEEVENTF_VIRTUALDESK coordinates "
                                 "in keymap::absolute_pointer_coords are computed against mismatched units");
}

}  // namespace kv::displays
