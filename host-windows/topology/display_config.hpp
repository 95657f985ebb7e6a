// Careful access to the Windows display configuration: a snapshot of the active paths and
// modes, applying a supplied configuration or a topology preset with the error named,
// the two modified configurations a swap needs, the virtual monitor among the paths, the
// live display shape, whether a local user may be present, and the console display off.
// Every operation blocks and keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host-windows/displays.hpp"
#include "platform/base/error.hpp"
#include "platform/win/display_config.hpp"

namespace kv::topology {

struct SourceMode {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;  // desktop position
  int32_t y = 0;
  friend bool operator==(const SourceMode&, const SourceMode&) = default;
};

// The plain view of one path of a snapshot (same index as its path).
struct DisplayPath {
  std::string friendly_name;  // empty when it cannot be read
  std::string device_path;    // empty when it cannot be read
  uint64_t adapter_id = 0;    // the target's LUID, high part above the low part
  std::optional<SourceMode> source_mode;
  uint32_t source_id = 0;
  uint32_t target_id = 0;
  bool active = false;
};

// One read of the active configuration; the lists stay in the Windows layout so that a
// copy can be handed back to SetDisplayConfig.
struct CcdSnapshot {
  std::vector<win::DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<win::DISPLAYCONFIG_MODE_INFO> modes;
  std::vector<DisplayPath> display_paths;
};

enum class TopologyPreset : uint8_t { Clone, Extend, DatabaseCurrent };
std::string_view topology_preset_name(TopologyPreset preset);
uint32_t topology_preset_flags(TopologyPreset preset);

struct LiveShape {
  bool physical_attached = false;
  bool extended = false;
};
// "LiveShape { physical_attached: true, extended: false }"
std::string live_shape_text(const LiveShape& shape);

std::string_view presence_name(displays::DisplayPresence presence);

// The name SetDisplayConfig's error texts carry for a code ("?" for codes not listed).
std::string_view set_display_config_error_name(int32_t code);

// Up to 8 reads while QueryDisplayConfig answers ERROR_INSUFFICIENT_BUFFER.
Result<CcdSnapshot> query_display_config();
// SetDisplayConfig with the arrays and flags | SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_ALLOW_CHANGES.
Status set_display_config_checked(const std::vector<win::DISPLAYCONFIG_PATH_INFO>& paths,
                                  const std::vector<win::DISPLAYCONFIG_MODE_INFO>& modes, uint32_t flags);
Status apply_topology_preset(TopologyPreset preset);

using PathsAndModes = std::pair<std::vector<win::DISPLAYCONFIG_PATH_INFO>, std::vector<win::DISPLAYCONFIG_MODE_INFO>>;
// The snapshot's arrays with the listed paths (indices past the end ignored) inactive.
PathsAndModes build_detach_config(const CcdSnapshot& snapshot, const std::vector<size_t>& physical);
// The same, and the virtual path's source mode moved to (0, 0).
PathsAndModes build_virtual_only_config(const CcdSnapshot& snapshot, const std::vector<size_t>& physical,
                                        size_t virtual_index);

// (friendly name, device path) of a target; two empty texts when they cannot be read.
std::pair<std::string, std::string> target_device_names(uint64_t adapter_id, uint32_t target_id);

std::optional<size_t> find_virtual_path(const std::vector<DisplayPath>& paths, std::string_view match_list);
bool physical_display_active(const std::vector<DisplayPath>& paths, std::string_view match_list);
// More than one source among the active paths (the source form).
bool extended_by_source(const std::vector<DisplayPath>& paths);
// More than one (adapter, source) among the active paths (the adapter form).
bool extended_by_adapter(const std::vector<DisplayPath>& paths);
LiveShape live_shape(const std::vector<DisplayPath>& paths, std::string_view match_list);

// From the configuration and the console's lock state; logs what it found.
displays::DisplayPresence probe_display_presence(std::string_view match_list);

// Asks every top-level window to power the monitors off (up to 2000 ms per window).
Status console_display_off();

// The system's text for a Win32 error code, then " (os error N)".
std::string system_error_text(uint32_t code);

}  // namespace kv::topology
