// Display configuration of the simulated display world: the display paths (one per output,
// its target) with their sources, modes and desktop positions, clone and extend, and the
// display database, behind the CCD calls of platform/win/display_config.hpp.
//
// Targets and sources. An output is the target of one path: its target id is 0x1100 plus
// the output id, on its adapter's LUID. Its source is DisplayOutput::source, or, while that
// is kOwnSource, its place among the adapter's outputs. Outputs of one adapter that share
// a source form a clone and share one source mode (the first member's desktop rectangle).
// An output that is not `attached` has no active path: it is off the desktop, and DXGI
// enumeration leaves it out, as it leaves out every clone member but the first.
//
// Changes. A supplied configuration lists active paths (target by adapter LUID and id,
// source id, a source mode with size and position); every output not listed leaves the
// desktop. It is refused with ERROR_INVALID_PARAMETER when a path names an unknown target
// or a missing source mode, or lists a target twice, and with ERROR_BAD_CONFIGURATION when
// no path is active, no source sits at (0, 0), members of one source disagree on their
// rectangle or two sources overlap. The presets: clone (every output attached, all on
// source 0 at (0, 0) at the size of the display at (0, 0)), extend (every output attached
// on its own source, laid out left to right from (0, 0) in world order) and the database
// (the configuration last saved for the set of connected outputs, else extend). Presets
// save what they set into the database, as does SDC_SAVE_TO_DATABASE. Applying a change
// that moves, resizes or detaches an output counts a mode change on it (live duplications
// are lost) and broadcasts WM_DISPLAYCHANGE.
//
// The database lives in <root>/display/database.json. `winsim display-config ...` shows the
// paths as JSON, saves the current configuration, applies a preset, or detaches and
// attaches one output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/win/display_config.hpp"

namespace kv::winsim {

inline constexpr uint32_t kOwnSource = 0xFFFFFFFFu;
inline constexpr uint32_t kTargetIdBase = 0x1100;

uint32_t display_target_id(const DisplayOutput& output);
uint32_t display_source_id(const DisplayWorld& world, const DisplayOutput& output);
// The monitor's device interface path, "\\?\DISPLAY#SIM<id in 4 hex digits>#..."; it never
// contains the monitor's friendly name.
std::string display_device_path(const DisplayOutput& output);

// The outputs of one adapter that DXGI enumerates: attached, one per source, in order.
std::vector<const DisplayOutput*> desktop_outputs_of(const DisplayWorld& world, uint32_t adapter);

// The active configuration as QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS) reports it.
struct DisplayConfig {
  std::vector<win::DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<win::DISPLAYCONFIG_MODE_INFO> modes;
};
DisplayConfig active_display_config(const DisplayWorld& world);

// A supplied configuration: checked, and with `apply` made the world's. A Win32 error
// code, 0 on success.
uint32_t set_supplied_display_config(std::span<const win::DISPLAYCONFIG_PATH_INFO> paths,
                                     std::span<const win::DISPLAYCONFIG_MODE_INFO> modes, bool apply, bool save);

enum class DisplayPreset : uint8_t { Clone, Extend, Database };
// Applies a preset (and saves it to the database); 0 on success.
uint32_t apply_display_preset(DisplayPreset preset);
// Saves the current configuration as the database's entry for the connected outputs.
Status save_display_database();

// `winsim display-config ...` (args without the program name); the exit status.
int display_config_command(const std::vector<std::string>& args);

}  // namespace kv::winsim
