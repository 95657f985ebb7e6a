#include "platform/win/winuser.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>
#include <optional>
#include <span>

#include "platform/sim/sim_display.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/win/desktop.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/base/utf.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

// What a process that is not DPI aware sees of a physical value: value * 100 / scale,
// halves away from zero.
int32_t logical(int64_t physical, uint32_t scale_percent) {
  if (winsim::process_dpi_awareness() != PROCESS_DPI_UNAWARE || scale_percent == 100) {
    return static_cast<int32_t>(physical);
  }
  return static_cast<int32_t>(std::llround(double(physical) * 100.0 / double(scale_percent)));
}

void copy_text(WCHAR* dst, size_t cap, std::string_view text) {
  const std::u16string w = utf8_to_utf16(text).value_or(u"");
  const size_t n = std::min(w.size(), cap - 1);
  std::copy_n(w.data(), n, dst);
  dst[n] = 0;
}

std::string text_of(LPCWSTR w) {
  std::u16string s;
  for (; w && *w; ++w) s.push_back(*w);
  return utf16_to_utf8_lossy(s);
}

}  // namespace

BOOL EnumDisplayDevicesW(LPCWSTR device, DWORD index, DISPLAY_DEVICEW* dd, DWORD) {
  const std::string name = device ? text_of(device) : std::string();
  if (!dd || dd->cb != sizeof(DISPLAY_DEVICEW)) return FALSE;
  if (winsim::fault("EnumDisplayDevicesW", name)) return FALSE;
  const winsim::DisplayWorld world = winsim::display_world();
  const DWORD cb = dd->cb;
  if (device) {
    const winsim::DisplayOutput* o = world.find_output(name);
    if (!o || index != 0 || o->monitor_name.empty()) return FALSE;
    *dd = DISPLAY_DEVICEW{};
    dd->cb = cb;
    copy_text(dd->DeviceName, 32, o->device_name + "\\Monitor0");
    copy_text(dd->DeviceString, 128, o->monitor_name);
    dd->StateFlags = DISPLAY_DEVICE_ACTIVE | DISPLAY_DEVICE_ATTACHED;
    copy_text(dd->DeviceID, 128, "MONITOR\\KLV" + std::to_string(o->id));
    return TRUE;
  }
  std::vector<const winsim::DisplayOutput*> listed;
  for (uint32_t a = 0; a < world.adapters.size(); ++a)
    for (const winsim::DisplayOutput* o : world.outputs_of(a)) listed.push_back(o);
  if (index >= listed.size()) return FALSE;
  const winsim::DisplayOutput& o = *listed[index];
  *dd = DISPLAY_DEVICEW{};
  dd->cb = cb;
  copy_text(dd->DeviceName, 32, o.device_name);
  copy_text(dd->DeviceString, 128, world.adapters[o.adapter].name);
  dd->StateFlags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | (o.left == 0 && o.top == 0 ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
  return TRUE;
}

UINT SendInput(UINT count, INPUT* inputs, int size) {
  if (size != static_cast<int>(sizeof(INPUT)) || (count > 0 && !inputs)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UINT inserted = count;
  const winsim::FaultHit hit = winsim::fault_effect("SendInput");
  if (hit.kind == winsim::FaultKind::fail || hit.kind == winsim::FaultKind::null) {
    SetLastError(hit.code);
    return 0;
  }
  if (hit.kind == winsim::FaultKind::short_count) inserted = static_cast<UINT>(std::min<uint64_t>(hit.units, count));
  if (inserted > 0) (void)winsim::insert_input(std::span<const INPUT>(inputs, inserted), count);
  return inserted;
}

int GetSystemMetrics(int index) {
  if (winsim::fault("GetSystemMetrics", std::to_string(index))) return 0;
  const winsim::DisplayWorld world = winsim::display_world();
  const uint32_t scale = winsim::primary_scale_percent(world);
  switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
      const auto primary = winsim::primary_screen(world);
      if (!primary) return 0;
      return logical(index == SM_CXSCREEN ? primary->width : primary->height, scale);
    }
    case SM_XVIRTUALSCREEN:
    case SM_YVIRTUALSCREEN:
    case SM_CXVIRTUALSCREEN:
    case SM_CYVIRTUALSCREEN: {
      const auto desk = winsim::virtual_screen(world);
      if (!desk) return 0;
      if (index == SM_XVIRTUALSCREEN) return logical(desk->left, scale);
      if (index == SM_YVIRTUALSCREEN) return logical(desk->top, scale);
      return logical(index == SM_CXVIRTUALSCREEN ? desk->width : desk->height, scale);
    }
    default: return 0;
  }
}

BOOL GetCursorPos(POINT* point) {
  if (auto code = winsim::fault("GetCursorPos")) {
    SetLastError(*code);
    return FALSE;
  }
  if (!point) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const winsim::CursorPoint at = winsim::cursor_position();
  const uint32_t scale = winsim::primary_scale_percent(winsim::display_world());
  point->x = logical(at.x, scale);
  point->y = logical(at.y, scale);
  return TRUE;
}

}  // namespace kv::win
