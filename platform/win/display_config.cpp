/*
 * Serves display queries from a snapshot of the simulated display world, and sends configuration
 * changes and monitor-power broadcasts back to it. A caller asks for the buffer sizes, then
 * queries; each call takes its own snapshot, so the counts can be out of date by the second call,
 * which checks them again. The display-configuration functions return their error code directly,
 * while SendMessageTimeoutW returns 0 and sets the last error. Injected failures are answered
 * before most of the argument checks.
 */
#include "platform/win/display_config.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "platform/sim/sim_display_config.hpp"
#include "platform/sim/sim_windows.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "platform/sim/winsim_sessions.hpp"

namespace kv::win {

namespace {

// Copies at most N - 1 units into the zero-filled array, so the text always ends in a NUL: a
// 64-unit field takes 63. Text that does not convert leaves the field all zero.
template <size_t N>
void copy_wide(WCHAR (&dst)[N], std::string_view text) {
  std::fill(std::begin(dst), std::end(dst), u'\0');
  const std::u16string w = utf8_to_utf16(text).value_or(u"");
  std::copy_n(w.begin(), std::min(w.size(), N - 1), dst);
}

}  // namespace

LONG GetDisplayConfigBufferSizes(UINT32 flags, UINT32* num_paths, UINT32* num_modes) {
  if (auto code = winsim::fault("GetDisplayConfigBufferSizes")) return static_cast<LONG>(*code);
  if (!num_paths || !num_modes || flags != QDC_ONLY_ACTIVE_PATHS) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  const auto config = winsim::active_display_config(winsim::display_world());
  *num_paths = static_cast<UINT32>(config.paths.size());
  *num_modes = static_cast<UINT32>(config.modes.size());
  return ERROR_SUCCESS;
}

LONG QueryDisplayConfig(UINT32 flags, UINT32* num_paths, DISPLAYCONFIG_PATH_INFO* paths, UINT32* num_modes,
                        DISPLAYCONFIG_MODE_INFO* modes, UINT32* current_topology_id) {
  if (auto code = winsim::fault("QueryDisplayConfig")) return static_cast<LONG>(*code);
  if (!num_paths || !num_modes || flags != QDC_ONLY_ACTIVE_PATHS || current_topology_id)
    return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  // A null array is accepted only with a count of 0.
  if ((*num_paths && !paths) || (*num_modes && !modes)) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  const auto config = winsim::active_display_config(winsim::display_world());
  // Both counts are checked before either copy, so a short buffer leaves the caller's arrays and
  // counts as they were.
  if (config.paths.size() > *num_paths || config.modes.size() > *num_modes)
    return static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER);
  std::copy(config.paths.begin(), config.paths.end(), paths);
  std::copy(config.modes.begin(), config.modes.end(), modes);
  *num_paths = static_cast<UINT32>(config.paths.size());
  *num_modes = static_cast<UINT32>(config.modes.size());
  return ERROR_SUCCESS;
}

LONG SetDisplayConfig(UINT32 num_paths, DISPLAYCONFIG_PATH_INFO* paths, UINT32 num_modes,
                      DISPLAYCONFIG_MODE_INFO* modes, UINT32 flags) {
  // SDC_USE_DATABASE_CURRENT is 0xF, all four topology bits, so it doubles as the mask: flags 0x84
  // (apply, extend) give topology 0x4.
  const UINT32 topology = flags & SDC_USE_DATABASE_CURRENT;
  const bool supplied = (flags & SDC_USE_SUPPLIED_DISPLAY_CONFIG) != 0;
  const bool validate = (flags & SDC_VALIDATE) != 0;
  const bool apply = (flags & SDC_APPLY) != 0;
  std::string object;
  // Names the request for the fault rules. A topology other than the three presets leaves the name
  // empty, which the preset branch refuses further down.
  if (supplied) object = validate ? "supplied validate" : "supplied apply";
  else if (topology == SDC_TOPOLOGY_CLONE) object = "preset clone";
  else if (topology == SDC_TOPOLOGY_EXTEND) object = "preset extend";
  else if (topology == SDC_USE_DATABASE_CURRENT) object = "preset database";
  // A "fail" fault is answered at once, but "null" waits until the arguments pass, so a malformed
  // or out-of-session call still gets its real error.
  const auto hit = winsim::fault_effect("SetDisplayConfig", object);
  if (hit.kind == winsim::FaultKind::fail) return static_cast<LONG>(hit.code);
  // Display changes belong to the interactive console session.
  if (winsim::process_session() != winsim::active_console_session()) return static_cast<LONG>(ERROR_ACCESS_DENIED);
  // Exactly one of validate and apply must be set; both or neither is refused.
  if (validate == apply) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  if (supplied) {
    // A supplied configuration cannot be combined with topology bits and needs at least one path;
    // modes may be left out.
    if (topology != 0 || !paths || num_paths == 0 || (num_modes && !modes))
      return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    if (hit.kind == winsim::FaultKind::null) return ERROR_SUCCESS;
    // With apply false the same call only validates.
    return static_cast<LONG>(winsim::set_supplied_display_config(
        std::span(paths, num_paths), std::span(modes, modes ? num_modes : 0), apply,
        (flags & SDC_SAVE_TO_DATABASE) != 0));
  }
  // A preset takes no arrays and can only be applied, not validated.
  if (paths || modes || num_paths || num_modes || !apply) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  if (object.empty()) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  if (hit.kind == winsim::FaultKind::null) return ERROR_SUCCESS;
  // The name check above leaves just three topologies, so the last branch can only mean the
  // database preset.
  const auto preset = topology == SDC_TOPOLOGY_CLONE    ? winsim::DisplayPreset::Clone
                      : topology == SDC_TOPOLOGY_EXTEND ? winsim::DisplayPreset::Extend
                                                        : winsim::DisplayPreset::Database;
  return static_cast<LONG>(winsim::apply_display_preset(preset));
}

LONG DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* request) {
  // The null check has to precede the fault check, which reads the target id from the request.
  if (!request) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  if (auto code = winsim::fault("DisplayConfigGetDeviceInfo", std::to_string(request->id)))
    return static_cast<LONG>(*code);
  if (request->type != DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME) return static_cast<LONG>(ERROR_NOT_SUPPORTED);
  // The size is the caller's statement that the whole record follows the header; the cast below
  // writes past the header and depends on it.
  if (request->size != sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME)) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  const winsim::DisplayWorld world = winsim::display_world();
  for (const auto& o : world.outputs) {
    // The index test comes first so that an output with an out-of-range adapter is skipped rather
    // than read. The target must match in both adapter LUID and id.
    if (o.adapter >= world.adapters.size() || world.adapters[o.adapter].luid != luid_value(request->adapterId) ||
        winsim::display_target_id(o) != request->id)
      continue;
    // The header is the record's first member, so a pointer to it is also a pointer to the record.
    auto* name = reinterpret_cast<DISPLAYCONFIG_TARGET_DEVICE_NAME*>(request);
    name->flags = 1;  // friendlyNameFromEdid
    name->outputTechnology = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
    name->edidManufactureId = 0x4C2D;
    // Keeps only the low 16 bits of the output id.
    name->edidProductCodeId = static_cast<UINT16>(o.id);
    name->connectorInstance = o.id;
    copy_wide(name->monitorFriendlyDeviceName, o.monitor_name);
    copy_wide(name->monitorDevicePath, winsim::display_device_path(o));
    return ERROR_SUCCESS;
  }
  // No output has this adapter and target id.
  return static_cast<LONG>(ERROR_INVALID_PARAMETER);
}

// Only the broadcast window is accepted, and the flags and timeout are ignored. Messages other
// than SC_MONITORPOWER change nothing and still report success.
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT, UINT, uintptr_t* result) {
  const auto hit = winsim::fault_effect("SendMessageTimeoutW");
  if (hit.kind == winsim::FaultKind::fail) {
    SetLastError(hit.code);
    return 0;
  }
  if (hit.kind == winsim::FaultKind::null) {  // a window that did not answer in time
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  if (window != HWND_BROADCAST) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Any lParam other than 2 or 1 counts as on, not just -1.
  if (message == WM_SYSCOMMAND && wparam == SC_MONITORPOWER) {
    // lParam 2: off, 1: low power, -1: on; GUID_CONSOLE_DISPLAY_STATE reads 0, 2 and 1.
    const uint32_t state = lparam == 2 ? 0 : lparam == 1 ? 2 : 1;
    if (!winsim::set_console_display_value(state)) {
      SetLastError(ERROR_GEN_FAILURE);
      return 0;
    }
  }
  if (result) *result = 0;
  return 1;
}

}  // namespace kv::win
