/*
 * Rearranges the simulated desktop: which outputs are on it, where they sit, at what size and from
 * which adapter source. Caller-supplied paths, a preset or a command-line verb first become a
 * Layout keyed by output id; that layout is checked, written to the world file and, where asked
 * for, saved to a database file under the set of connected outputs. In the other direction, the
 * attached outputs are turned into path and mode arrays. The state lives in those two files and
 * not in memory, so a save reads the world again and has to come after the write.
 */
#include "platform/sim/sim_display_config.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "platform/sim/machine_file.hpp"
#include "platform/sim/sim_windows.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::winsim {

namespace {

using win::DISPLAYCONFIG_MODE_INFO;
using win::DISPLAYCONFIG_PATH_INFO;

// Where one output sits on the desktop, or that it is off it.
struct Placement {
  bool attached = false;
  uint32_t source = kOwnSource;
  int32_t left = 0;
  int32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Placement&) const = default;
};

using Layout = std::map<uint32_t, Placement>;  // by output id

std::filesystem::path database_file() { return root() / "display" / "database.json"; }

// An adapter index outside the list gives LUID 0 instead of reading past the vector.
uint64_t adapter_luid(const DisplayWorld& w, const DisplayOutput& o) {
  return o.adapter < w.adapters.size() ? w.adapters[o.adapter].luid : 0;
}

// The source is resolved here, so a Placement taken from the world holds a real source number even
// where the output still says kOwnSource.
Placement placement_of(const DisplayWorld& w, const DisplayOutput& o) {
  return Placement{o.attached, display_source_id(w, o), o.left, o.top, o.width, o.height};
}

// The connected outputs' key in the database: their ids, ascending.
std::string database_key(const DisplayWorld& w) {
  // Sorting makes the key independent of the order of the outputs in the world: ids 3 and 1 give
  // "1,3" either way round.
  std::vector<uint32_t> ids;
  for (const auto& o : w.outputs) ids.push_back(o.id);
  std::sort(ids.begin(), ids.end());
  std::string key;
  for (uint32_t id : ids) key += (key.empty() ? "" : ",") + std::to_string(id);
  return key;
}

// Parsing runs with exceptions off, so an unreadable file, malformed text or a top-level value
// that is not an object all count as an empty database.
nlohmann::json read_database() {
  auto j = nlohmann::json::parse(read_machine_file(database_file()).value_or(""), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// The right and bottom edges are computed in 64 bits, so a large position plus a width cannot
// wrap. The comparisons are strict, so outputs that only touch do not overlap: one spanning 0 to
// 1920 and its neighbour starting at 1920 pass.
bool overlaps(const Placement& a, const Placement& b) {
  const int64_t ar = int64_t{a.left} + a.width, ab = int64_t{a.top} + a.height;
  const int64_t br = int64_t{b.left} + b.width, bb = int64_t{b.top} + b.height;
  return a.left < br && b.left < ar && a.top < bb && b.top < ab;
}

// Checks a layout as SetDisplayConfig does: 0, or the error code.
uint32_t check_layout(const DisplayWorld& w, const Layout& layout) {
  // Outputs sharing a source are a clone and count as one rectangle, so they must agree on
  // position and size. emplace keeps the first placement of a source, and later ones are compared
  // with it.
  std::map<std::pair<uint32_t, uint32_t>, Placement> sources;  // (adapter, source) -> rectangle
  for (const auto& o : w.outputs) {
    auto it = layout.find(o.id);
    if (it == layout.end() || !it->second.attached) continue;
    const auto [pos, fresh] = sources.emplace(std::pair{o.adapter, it->second.source}, it->second);
    if (!fresh && (pos->second.left != it->second.left || pos->second.top != it->second.top ||
                   pos->second.width != it->second.width || pos->second.height != it->second.height))
      return win::ERROR_BAD_CONFIGURATION;
  }
  // At least one output has to stay attached, so detaching the last one is refused.
  if (sources.empty()) return win::ERROR_BAD_CONFIGURATION;
  // A valid desktop has a source whose top left corner is exactly (0, 0), and no two sources
  // overlap. Clones were merged above, so they do not collide with each other here.
  bool primary = false;
  for (auto a = sources.begin(); a != sources.end(); ++a) {
    primary = primary || (a->second.left == 0 && a->second.top == 0);
    for (auto b = std::next(a); b != sources.end(); ++b)
      if (overlaps(a->second, b->second)) return win::ERROR_BAD_CONFIGURATION;
  }
  return primary ? 0 : win::ERROR_BAD_CONFIGURATION;
}

// Outputs are matched by id inside the read-change-write step; one that the layout does not
// mention stays as it is.
Status write_layout(const Layout& layout) {
  KV_TRY(change_display_world([&](DisplayWorld& w) -> Status {
    for (auto& o : w.outputs) {
      auto it = layout.find(o.id);
      if (it == layout.end()) continue;
      const Placement& p = it->second;
      // Taken before the fields change, so it can be compared with the result below.
      const Placement before = placement_of(w, o);
      o.attached = p.attached;
      // A detached output keeps its old source, position and size, which is what lets a later
      // attach put it back. An attached one gets an explicit source number, so kOwnSource no
      // longer applies to it.
      if (p.attached) {
        o.source = p.source;
        o.left = p.left;
        o.top = p.top;
        o.width = p.width;
        o.height = p.height;
      }
      // The counter moves when the output enters or leaves the desktop, or when its rectangle
      // changes while attached. A new source number alone, or an output that stays detached, does
      // not move it, so live duplications of that output see no mode change.
      const Placement after = placement_of(w, o);
      if (before.attached != after.attached ||
          (after.attached && (before.left != after.left || before.top != after.top || before.width != after.width ||
                              before.height != after.height)))
        ++o.mode_changes;
    }
    return ok();
  }));
  // Sent after the world is stored, so a window that reacts to it reads the new layout. It goes
  // out even when no counter moved.
  broadcast_display_change();
  return ok();
}

Layout current_layout(const DisplayWorld& w) {
  Layout layout;
  for (const auto& o : w.outputs) layout[o.id] = placement_of(w, o);
  return layout;
}

// Places the outputs side by side in world order along the top edge, bringing detached ones back.
// Widths 1920 and 1280 give left edges 0 and 1920; the first lands at (0, 0), as check_layout
// requires. Source numbers start at 0 on each adapter, so no two outputs share one.
Layout extend_layout(const DisplayWorld& w) {
  Layout layout;
  int64_t x = 0;
  std::map<uint32_t, uint32_t> next_source;  // per adapter
  for (const auto& o : w.outputs) {
    layout[o.id] = Placement{true, next_source[o.adapter]++, static_cast<int32_t>(x), 0, o.width, o.height};
    x += o.width;
  }
  return layout;
}

// Shows one picture on all outputs: source 0 at (0, 0), with the size of the attached output at
// the origin, or of the first output if there is none there. Sources are counted per adapter, so
// with outputs on two adapters check_layout sees two overlapping sources and refuses.
Layout clone_layout(const DisplayWorld& w) {
  const DisplayOutput* primary = nullptr;
  for (const auto& o : w.outputs)
    if (o.attached && o.left == 0 && o.top == 0) {
      primary = &o;
      break;
    }
  // primary stays null only when there are no outputs, and then the loop that dereferences it does
  // not run.
  if (!primary && !w.outputs.empty()) primary = &w.outputs.front();
  Layout layout;
  for (const auto& o : w.outputs) layout[o.id] = Placement{true, 0, 0, 0, primary->width, primary->height};
  return layout;
}

// Gives the layout saved for exactly this set of connected outputs, or none when there is no entry
// or the entry is unusable.
std::optional<Layout> database_layout(const DisplayWorld& w) {
  const nlohmann::json db = read_database();
  auto it = db.find(database_key(w));
  if (it == db.end() || !it->is_array()) return std::nullopt;
  // Starting from the current layout means an output missing from the entry keeps its present
  // placement.
  Layout layout = current_layout(w);
  try {
    for (const auto& e : *it) {
      const uint32_t id = e.at("id").get<uint32_t>();
      // An id that is not connected rejects the whole entry, so no partly restored layout gets
      // out.
      if (!layout.count(id)) return std::nullopt;
      layout[id] = Placement{e.at("attached").get<bool>(), e.at("source").get<uint32_t>(), e.at("left").get<int32_t>(),
                             e.at("top").get<int32_t>(),   e.at("width").get<uint32_t>(), e.at("height").get<uint32_t>()};
    }
  } catch (const nlohmann::json::exception&) {
    // A missing field or a wrong type lands here and is treated like an absent entry.
    return std::nullopt;
  }
  return layout;
}

// Returns 0 or a Win32 error code. The check comes first, so a refused layout changes nothing, and
// without apply the call is only a validation in which save has no effect. Saving reads the world
// back, so it must follow the write; if it fails, the error is returned but the new layout stays
// in force.
uint32_t apply_layout(const DisplayWorld& w, const Layout& layout, bool apply, bool save) {
  if (const uint32_t code = check_layout(w, layout)) return code;
  if (!apply) return 0;
  if (!write_layout(layout)) return win::ERROR_GEN_FAILURE;
  if (save && !save_display_database()) return win::ERROR_GEN_FAILURE;
  return 0;
}

}  // namespace

uint32_t display_target_id(const DisplayOutput& output) { return kTargetIdBase + output.id; }

// An explicit source wins; otherwise the number is the output's place among those of its adapter,
// detached ones included. With outputs on adapters 0, 1, 0 the third gets source 1. Comparing ids
// as well as addresses lets a copy of an output be passed.
uint32_t display_source_id(const DisplayWorld& world, const DisplayOutput& output) {
  if (output.source != kOwnSource) return output.source;
  uint32_t index = 0;
  for (const auto& o : world.outputs) {
    if (&o == &output || o.id == output.id) break;
    if (o.adapter == output.adapter) ++index;
  }
  return index;
}

std::string display_device_path(const DisplayOutput& output) {
  // The hardware part takes the low 16 bits of the id in hex and the UID the full id in decimal:
  // id 26 gives SIM001A and UID26. The longest path is 85 characters, so the buffer does not
  // truncate it.
  char buf[96];
  std::snprintf(buf, sizeof buf, "\\\\?\\DISPLAY#SIM%04X#5&1a2b3c4d&0&UID%u#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}",
                output.id & 0xFFFFu, output.id);
  return buf;
}

// Lists one output per source: the first attached output of a clone group, in adapter order,
// stands for the group.
std::vector<const DisplayOutput*> desktop_outputs_of(const DisplayWorld& world, uint32_t adapter) {
  std::vector<const DisplayOutput*> listed;
  std::vector<uint32_t> sources;
  for (const DisplayOutput* o : world.outputs_of(adapter)) {
    if (!o->attached) continue;
    const uint32_t source = display_source_id(world, *o);
    if (std::find(sources.begin(), sources.end(), source) != sources.end()) continue;
    sources.push_back(source);
    listed.push_back(o);
  }
  return listed;
}

// The mode array holds one source mode per (adapter, source) first, then one target mode per
// attached output; paths refer to both by index. Two cloned outputs give modes source, target,
// target, and two paths with source index 0 and target indices 1 and 2.
DisplayConfig active_display_config(const DisplayWorld& w) {
  DisplayConfig config;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> source_modes;  // (adapter, source) -> mode index
  for (const auto& o : w.outputs) {
    if (!o.attached) continue;
    const uint32_t source = display_source_id(w, o);
    if (source_modes.count({o.adapter, source})) continue;
    // The size before the push is the index the new mode will have.
    source_modes[{o.adapter, source}] = static_cast<uint32_t>(config.modes.size());
    DISPLAYCONFIG_MODE_INFO m{};
    m.infoType = win::DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
    m.id = source;
    m.adapterId = win::make_luid(adapter_luid(w, o));
    m.sourceMode = win::DISPLAYCONFIG_SOURCE_MODE{o.width, o.height, win::DISPLAYCONFIG_PIXELFORMAT_32BPP,
                                                  {o.left, o.top}};
    config.modes.push_back(m);
  }
  for (const auto& o : w.outputs) {
    if (!o.attached) continue;
    const uint32_t source = display_source_id(w, o);
    DISPLAYCONFIG_MODE_INFO t{};
    t.infoType = win::DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
    t.id = display_target_id(o);
    t.adapterId = win::make_luid(adapter_luid(w, o));
    auto& signal = t.targetMode.targetVideoSignalInfo;
    // Widened before multiplying, so the product is formed in 64 bits. There is no blanking, which
    // is why totalSize equals activeSize: 1920x1080 at 60 Hz gives 124416000 pixels and 64800
    // lines a second.
    signal.pixelRate = uint64_t{o.width} * o.height * o.refresh_hz;
    signal.vSyncFreq = {o.refresh_hz, 1};
    signal.hSyncFreq = {o.height * o.refresh_hz, 1};
    signal.activeSize = {o.panel_width(), o.panel_height()};
    signal.totalSize = {o.panel_width(), o.panel_height()};
    signal.scanLineOrdering = win::DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
    config.modes.push_back(t);

    DISPLAYCONFIG_PATH_INFO p{};
    p.sourceInfo.adapterId = t.adapterId;
    p.sourceInfo.id = source;
    p.sourceInfo.modeInfoIdx = source_modes[{o.adapter, source}];
    p.sourceInfo.statusFlags = 1;  // in use
    p.targetInfo.adapterId = t.adapterId;
    p.targetInfo.id = display_target_id(o);
    // The target mode was pushed just above, so it is the last element.
    p.targetInfo.modeInfoIdx = static_cast<uint32_t>(config.modes.size() - 1);
    p.targetInfo.outputTechnology = win::DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
    p.targetInfo.rotation = o.rotation;
    p.targetInfo.scaling = win::DISPLAYCONFIG_SCALING_IDENTITY;
    p.targetInfo.refreshRate = {o.refresh_hz, 1};
    p.targetInfo.scanLineOrdering = win::DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
    p.targetInfo.targetAvailable = 1;
    p.targetInfo.statusFlags = 1;  // in use
    p.flags = win::DISPLAYCONFIG_PATH_ACTIVE;
    config.paths.push_back(p);
  }
  return config;
}

// Builds a complete layout from the active paths; an output without one is taken off the desktop.
// Only the source mode supplies geometry: target modes and the path's rotation and refresh rate
// are not read. Any bad path ends the call before anything is written.
uint32_t set_supplied_display_config(std::span<const DISPLAYCONFIG_PATH_INFO> paths,
                                     std::span<const DISPLAYCONFIG_MODE_INFO> modes, bool apply, bool save) {
  const DisplayWorld w = display_world();
  Layout layout;
  for (const auto& o : w.outputs) layout[o.id] = Placement{};  // off the desktop unless listed
  for (const auto& p : paths) {
    if (!(p.flags & win::DISPLAYCONFIG_PATH_ACTIVE)) continue;
    const DisplayOutput* target = nullptr;
    for (const auto& o : w.outputs)
      if (adapter_luid(w, o) == win::luid_value(p.targetInfo.adapterId) && display_target_id(o) == p.targetInfo.id)
        target = &o;
    // A path must name a connected output and draw from a source on the same adapter.
    if (!target || win::luid_value(p.sourceInfo.adapterId) != win::luid_value(p.targetInfo.adapterId))
      return win::ERROR_INVALID_PARAMETER;
    const uint32_t index = p.sourceInfo.modeInfoIdx;
    // The range test comes first, so an invalid index is rejected before the array is read.
    if (index >= modes.size() || modes[index].infoType != win::DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE)
      return win::ERROR_INVALID_PARAMETER;
    const auto& sm = modes[index].sourceMode;
    Placement& place = layout[target->id];
    // The placement is already attached when an earlier path named the same target, so a duplicate
    // target is an error, as is an empty size.
    if (place.attached || sm.width == 0 || sm.height == 0) return win::ERROR_INVALID_PARAMETER;
    place = Placement{true, p.sourceInfo.id, sm.position.x, sm.position.y, sm.width, sm.height};
  }
  return apply_layout(w, layout, apply, save);
}

uint32_t apply_display_preset(DisplayPreset preset) {
  const DisplayWorld w = display_world();
  // With no outputs there is nothing to arrange, and the error differs from the one check_layout
  // would give.
  if (w.outputs.empty()) return win::ERROR_GEN_FAILURE;
  Layout layout;
  switch (preset) {
    case DisplayPreset::Clone: layout = clone_layout(w); break;
    case DisplayPreset::Extend: layout = extend_layout(w); break;
    // Falls back to extending when nothing usable is saved. A saved layout that is readable but
    // fails check_layout is reported as an error, without the fallback.
    case DisplayPreset::Database: layout = database_layout(w).value_or(extend_layout(w)); break;
  }
  // Presets are saved as well as applied, so the arrangement chosen here is what Database restores
  // next time for the same outputs.
  return apply_layout(w, layout, true, true);
}

// Records the world as stored now, detached outputs included, under the key of the connected set.
// Entries for other sets are read first and written back unchanged.
Status save_display_database() {
  const DisplayWorld w = display_world();
  nlohmann::json entry = nlohmann::json::array();
  for (const auto& o : w.outputs) {
    const Placement p = placement_of(w, o);
    entry.push_back({{"id", o.id},
                     {"attached", p.attached},
                     {"source", p.source},
                     {"left", p.left},
                     {"top", p.top},
                     {"width", p.width},
                     {"height", p.height}});
  }
  nlohmann::json db = read_database();
  db[database_key(w)] = std::move(entry);
  std::error_code ec;
  // The error code is not examined; the returned status is that of the file write.
  std::filesystem::create_directories(database_file().parent_path(), ec);
  return replace_machine_file(database_file(), db.dump(2) + "\n");
}

namespace {

int config_usage() {
  std::fprintf(stderr,
               "usage: winsim display-config show | save | clone | extend | database\n"
               "       winsim display-config detach NAME | attach NAME\n");
  return 2;
}

// Turns an error code into an exit status: 0 for success, 1 for a refused or failed change. Wrong
// usage exits with 2 instead.
int config_status(uint32_t code) {
  if (code == 0) return 0;
  std::fprintf(stderr, "winsim display-config: SetDisplayConfig error %u\n", code);
  return 1;
}

// Detached outputs are listed too, with active false and the position and size they would return
// to.
nlohmann::json show_json(const DisplayWorld& w) {
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& o : w.outputs)
    paths.push_back({{"device_name", o.device_name},
                     {"monitor_name", o.monitor_name},
                     {"adapter_luid", adapter_luid(w, o)},
                     {"target_id", display_target_id(o)},
                     {"source_id", display_source_id(w, o)},
                     {"active", o.attached},
                     {"x", o.left},
                     {"y", o.top},
                     {"width", o.width},
                     {"height", o.height}});
  return nlohmann::json{{"paths", paths}};
}

// Moves one output on or off the desktop, keeping every other output where it is.
int set_attached(std::string_view name, bool attached) {
  const DisplayWorld w = display_world();
  if (!w.find_output(name)) {
    std::fprintf(stderr, "winsim display-config: no output named %s\n", std::string(name).c_str());
    return 1;
  }
  Layout layout = current_layout(w);
  // Only the flag changes, so attaching reuses the stored rectangle. check_layout can still
  // refuse: if another output now covers that place, or if detaching leaves no source at (0, 0).
  layout[w.find_output(name)->id].attached = attached;
  // Not saved to the database, so the database verb can still bring back the arrangement saved
  // earlier.
  return config_status(apply_layout(w, layout, true, false));
}

}  // namespace

int display_config_command(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "display-config") return config_usage();
  const std::string& verb = args[1];
  // Verbs are matched together with their argument count, so "clone" with an extra word or
  // "detach" without a name falls through to the usage text.
  if (args.size() == 2) {
    if (verb == "show") {
      std::printf("%s\n", show_json(display_world()).dump(2).c_str());
      return 0;
    }
    if (verb == "save") {
      const Status saved = save_display_database();
      if (!saved) std::fprintf(stderr, "winsim display-config: %s\n", saved.error().one_line().c_str());
      return saved ? 0 : 1;
    }
    if (verb == "clone") return config_status(apply_display_preset(DisplayPreset::Clone));
    if (verb == "extend") return config_status(apply_display_preset(DisplayPreset::Extend));
    if (verb == "database") return config_status(apply_display_preset(DisplayPreset::Database));
  }
  if (args.size() == 3 && verb == "detach") return set_attached(args[2], false);
  if (args.size() == 3 && verb == "attach") return set_attached(args[2], true);
  return config_usage();
}

}  // namespace kv::winsim
