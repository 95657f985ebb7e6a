/*
 * Reads, reshapes and applies the Windows display configuration. A query yields a snapshot holding
 * the raw path and mode arrays plus a plain description of each path. The matching and shape
 * functions work on the descriptions, while the config builders edit copies of the raw arrays and
 * leave applying them to a separate call. An index found in the descriptions is valid for the
 * builders only with the same snapshot. Presence combines the active paths with the console lock
 * state.
 */
#include "host-windows/topology/display_config.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "host-windows/output_select.hpp"
#include "host-windows/topology/console_lock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::topology {

namespace {

constexpr int kQueryAttempts = 8;

std::string win32_error_code(int32_t code) { return "WIN32_ERROR(" + std::to_string(code) + ")"; }

std::string wide_text(const win::WCHAR* units, size_t max_units) {
  // Stops at the array's end as well as at a zero, so a name that fills the whole field is not
  // read past.
  size_t n = 0;
  while (n < max_units && units[n] != 0) ++n;
  return utf16_to_utf8_lossy(std::u16string_view(units, n));
}

DisplayPath describe_path(const win::DISPLAYCONFIG_PATH_INFO& path,
                          const std::vector<win::DISPLAYCONFIG_MODE_INFO>& modes) {
  DisplayPath d;
  d.adapter_id = win::luid_value(path.targetInfo.adapterId);
  std::tie(d.friendly_name, d.device_path) = target_device_names(d.adapter_id, path.targetInfo.id);
  const uint32_t index = path.sourceInfo.modeInfoIdx;
  // The mode list mixes source and target entries that share a union, so sourceMode may be read
  // only after the index and the entry type are checked; otherwise source_mode stays empty.
  if (index != win::DISPLAYCONFIG_PATH_MODE_IDX_INVALID && index < modes.size() &&
      modes[index].infoType == win::DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE) {
    const auto& sm = modes[index].sourceMode;
    d.source_mode = SourceMode{sm.width, sm.height, sm.position.x, sm.position.y};
  }
  d.source_id = path.sourceInfo.id;
  d.target_id = path.targetInfo.id;
  d.active = (path.flags & win::DISPLAYCONFIG_PATH_ACTIVE) != 0;
  return d;
}

Error set_display_config_error(int32_t code) {
  return Error("SetDisplayConfig -> " + std::to_string(code) + " (" + std::string(set_display_config_error_name(code)) +
               ")");
}

}  // namespace

std::string_view topology_preset_name(TopologyPreset preset) {
  switch (preset) {
    case TopologyPreset::Clone: return "Clone";
    case TopologyPreset::Extend: return "Extend";
    case TopologyPreset::DatabaseCurrent: break;
  }
  return "DatabaseCurrent";
}

uint32_t topology_preset_flags(TopologyPreset preset) {
  switch (preset) {
    case TopologyPreset::Clone: return win::SDC_TOPOLOGY_CLONE | win::SDC_APPLY;
    case TopologyPreset::Extend: return win::SDC_TOPOLOGY_EXTEND | win::SDC_APPLY;
    case TopologyPreset::DatabaseCurrent: break;
  }
  return win::SDC_USE_DATABASE_CURRENT | win::SDC_APPLY;
}

std::string live_shape_text(const LiveShape& shape) {
  return std::string("LiveShape { physical_attached: ") + (shape.physical_attached ? "true" : "false") +
         ", extended: " + (shape.extended ? "true" : "false") + " }";
}

std::string_view presence_name(displays::DisplayPresence presence) {
  switch (presence) {
    case displays::DisplayPresence::Present: return "Present";
    case displays::DisplayPresence::Absent: return "Absent";
    case displays::DisplayPresence::Unknown: break;
  }
  return "Unknown";
}

std::string_view set_display_config_error_name(int32_t code) {
  switch (code) {
    case 5: return "ERROR_ACCESS_DENIED (CCD needs an interactive session \u2014 not SSH session 0)";
    case 13: return "ERROR_INVALID_DATA";
    case 31: return "ERROR_GEN_FAILURE";
    case 50: return "ERROR_NOT_SUPPORTED";
    case 87: return "ERROR_INVALID_PARAMETER";
    case 1610: return "ERROR_BAD_CONFIGURATION";
    default: return "?";
  }
}

std::string system_error_text(uint32_t code) { return Error::os(code).one_line(); }

Result<CcdSnapshot> query_display_config() {
  for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
    win::UINT32 num_paths = 0;
    win::UINT32 num_modes = 0;
    // Sizes are asked for again on each attempt, because a monitor may come or go between this
    // call and the query and make the arrays too small. Both calls return their error code
    // directly, not through GetLastError.
    const win::LONG sized = win::GetDisplayConfigBufferSizes(win::QDC_ONLY_ACTIVE_PATHS, &num_paths, &num_modes);
    if (sized != 0) return Error("GetDisplayConfigBufferSizes -> " + win32_error_code(sized));
    CcdSnapshot snapshot;
    snapshot.paths.assign(num_paths, win::DISPLAYCONFIG_PATH_INFO{});
    snapshot.modes.assign(num_modes, win::DISPLAYCONFIG_MODE_INFO{});
    win::UINT32 got_paths = num_paths;
    win::UINT32 got_modes = num_modes;
    const win::LONG queried = win::QueryDisplayConfig(win::QDC_ONLY_ACTIVE_PATHS, &got_paths, snapshot.paths.data(),
                                                      &got_modes, snapshot.modes.data(), nullptr);
    if (queried == static_cast<win::LONG>(win::ERROR_INSUFFICIENT_BUFFER)) continue;
    if (queried != 0) return Error("QueryDisplayConfig -> " + win32_error_code(queried));
    // The query reports how many entries it filled, which can be fewer than allocated. Trimming
    // drops the blank tail before paths are described, so mode indices are checked against real
    // entries; min keeps resize from adding entries.
    snapshot.paths.resize(std::min<size_t>(got_paths, num_paths));
    snapshot.modes.resize(std::min<size_t>(got_modes, num_modes));
    for (const auto& path : snapshot.paths) snapshot.display_paths.push_back(describe_path(path, snapshot.modes));
    return snapshot;
  }
  return Error("QueryDisplayConfig kept returning ERROR_INSUFFICIENT_BUFFER");
}

Status set_display_config_checked(const std::vector<win::DISPLAYCONFIG_PATH_INFO>& paths,
                                  const std::vector<win::DISPLAYCONFIG_MODE_INFO>& modes, uint32_t flags) {
  // SetDisplayConfig takes non-const arrays; hand it copies.
  std::vector<win::DISPLAYCONFIG_PATH_INFO> p = paths;
  std::vector<win::DISPLAYCONFIG_MODE_INFO> m = modes;
  // Only the two flags named here are added, so the caller must pass the action, such as
  // SDC_APPLY. An empty list goes in as a null pointer with count 0.
  const win::LONG code =
      win::SetDisplayConfig(static_cast<win::UINT32>(p.size()), p.empty() ? nullptr : p.data(),
                            static_cast<win::UINT32>(m.size()), m.empty() ? nullptr : m.data(),
                            flags | win::SDC_USE_SUPPLIED_DISPLAY_CONFIG | win::SDC_ALLOW_CHANGES);
  if (code != 0) return set_display_config_error(code);
  return ok();
}

Status apply_topology_preset(TopologyPreset preset) {
  // The presets use a layout Windows has stored itself, so no paths or modes are supplied: both
  // counts are 0 and both arrays null.
  const win::LONG code = win::SetDisplayConfig(0, nullptr, 0, nullptr, topology_preset_flags(preset));
  if (code != 0) return set_display_config_error(code);
  return ok();
}

PathsAndModes build_detach_config(const CcdSnapshot& snapshot, const std::vector<size_t>& physical) {
  // Entries are deactivated, not erased, so path positions and the mode indices stored in the
  // paths stay valid. With physical = {0, 2} and two paths, path 0 loses its active flag and 2 is
  // ignored.
  PathsAndModes config{snapshot.paths, snapshot.modes};
  for (size_t i : physical)
    if (i < config.first.size()) config.first[i].flags &= ~win::DISPLAYCONFIG_PATH_ACTIVE;
  return config;
}

PathsAndModes build_virtual_only_config(const CcdSnapshot& snapshot, const std::vector<size_t>& physical,
                                        size_t virtual_index) {
  PathsAndModes config = build_detach_config(snapshot, physical);
  if (virtual_index < config.first.size()) {
    // The position belongs to the mode entry, not the path, so it is reached through modeInfoIdx.
    // Windows makes the source at the origin the primary display; if the path has no source mode,
    // the positions stay as they were.
    const uint32_t mode = config.first[virtual_index].sourceInfo.modeInfoIdx;
    if (mode != win::DISPLAYCONFIG_PATH_MODE_IDX_INVALID && mode < config.second.size() &&
        config.second[mode].infoType == win::DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE)
      config.second[mode].sourceMode.position = win::POINTL{0, 0};
  }
  return config;
}

std::pair<std::string, std::string> target_device_names(uint64_t adapter_id, uint32_t target_id) {
  win::DISPLAYCONFIG_TARGET_DEVICE_NAME name{};
  // Type and size tell Windows which record to fill; the adapter is needed beside the id because
  // target ids are unique only within one adapter.
  name.header.type = win::DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
  name.header.size = sizeof name;
  name.header.adapterId = win::make_luid(adapter_id);
  name.header.id = target_id;
  if (win::DisplayConfigGetDeviceInfo(&name.header) != 0) return {};
  return {wide_text(name.monitorFriendlyDeviceName, 64), wide_text(name.monitorDevicePath, 128)};
}

std::optional<size_t> find_virtual_path(const std::vector<DisplayPath>& paths, std::string_view match_list) {
  if (displays::vdd_match_list_is_empty(match_list)) return std::nullopt;
  for (size_t i = 0; i < paths.size(); ++i)
    if (paths[i].active && displays::vdd_match_list_matches(match_list, paths[i].friendly_name, paths[i].device_path))
      return i;
  return std::nullopt;
}

bool physical_display_active(const std::vector<DisplayPath>& paths, std::string_view match_list) {
  // At most one path is set aside as virtual. When none matches, each active path counts as
  // physical, so a lone active monitor gives true.
  const std::optional<size_t> v = find_virtual_path(paths, match_list);
  for (size_t i = 0; i < paths.size(); ++i)
    if (paths[i].active && (!v || i != *v)) return true;
  return false;
}

bool extended_by_source(const std::vector<DisplayPath>& paths) {
  const DisplayPath* first = nullptr;
  for (const auto& p : paths) {
    if (!p.active) continue;
    // Comparing with the first active path is enough, since paths that all equal it equal each
    // other. Mirrored screens share a source: ids 0 and 0 give false, 0 and 1 give true.
    if (!first) first = &p;
    else if (p.source_id != first->source_id) return true;
  }
  return false;
}

bool extended_by_adapter(const std::vector<DisplayPath>& paths) {
  const DisplayPath* first = nullptr;
  for (const auto& p : paths) {
    if (!p.active) continue;
    // Source ids are numbered per adapter, so the adapter is compared too: source 0 on two
    // adapters counts as two sources.
    if (!first) first = &p;
    else if (p.source_id != first->source_id || p.adapter_id != first->adapter_id) return true;
  }
  return false;
}

LiveShape live_shape(const std::vector<DisplayPath>& paths, std::string_view match_list) {
  return LiveShape{physical_display_active(paths, match_list), extended_by_source(paths)};
}

displays::DisplayPresence probe_display_presence(std::string_view match_list) {
  auto snapshot = query_display_config();
  if (!snapshot) {
    KV_WARN(kTopologyLogTarget, "[KL-HOST-TOPOLOGY] presence: CCD query failed \u2014 treating presence as UNKNOWN",
            log::field("error", snapshot.error().one_line()));
    return displays::DisplayPresence::Unknown;
  }
  const bool physical = physical_display_active(snapshot->display_paths, match_list);
  auto locked = query_console_locked();
  if (!locked) {
    KV_WARN(kTopologyLogTarget,
            "[KL-HOST-TOPOLOGY] presence: lock-state query failed \u2014 treating presence as UNKNOWN",
            log::field("error", locked.error().one_line()));
    return displays::DisplayPresence::Unknown;
  }
  // Present needs both an unlocked console and a physical screen. Locked with a screen on, or
  // unlocked with only the virtual path active, gives Absent.
  const auto presence = (*locked || !physical) ? displays::DisplayPresence::Absent : displays::DisplayPresence::Present;
  KV_INFO("KL-HOST-TOPOLOGY",
          "presence=" + std::string(presence_name(presence)) + " physical_display_active=" +
              (physical ? "true" : "false") + " console_locked=" + (*locked ? "true" : "false"));
  return presence;
}

Status console_display_off() {
  uintptr_t result = 0;
  constexpr win::LPARAM kPowerOff = 2;
  // A return of 0 means the call failed or timed out. SMTO_ABORTIFHUNG avoids waiting out the 2000
  // ms on a window that has stopped responding.
  if (win::SendMessageTimeoutW(win::HWND_BROADCAST, win::WM_SYSCOMMAND, win::SC_MONITORPOWER, kPowerOff,
                               win::SMTO_ABORTIFHUNG, 2000, &result) == 0)
    return Error("SendMessageTimeout(SC_MONITORPOWER) failed: " + system_error_text(win::GetLastError()));
  return ok();
}

}  // namespace kv::topology
