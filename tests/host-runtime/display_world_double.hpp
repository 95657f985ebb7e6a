// A small display world and virtual display owner for the session actions: outputs on two
// adapters that the test sets, a display pick with its generation, a capture target the
// test moves, the console's lock state, and an owner whose toggle, viewer slots and
// removal classification behave as the driver owner describes them. Both record what the
// actions asked of them.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host-windows/displays.hpp"
#include "platform/base/utf.hpp"

namespace kv::runtime::test {

// Feeds session actions a display world held in plain public fields, so a test sets an answer by
// assigning it and reads back what the actions changed. Values are handed out as stored; outputs
// and selection in particular are not checked against each other. The pick, the pinned name and
// the generation move together through the four pick methods below, while capture target, extent
// and origin setters leave the generation alone.
class DisplayWorldDouble final : public displays::DisplayWorld {
 public:
  std::vector<displays::OutputInfo> outputs;
  std::optional<displays::OutputSelection> selection;
  displays::MonitorNameTable names;
  uint8_t lock_state = displays::kSessionLockQueryFailed;
  // Grows by one on each pick change, so a caller that remembered a value can tell whether its
  // pick still stands. Starting at 1, a pick_auto_except makes it 2.
  uint64_t generation = 1;
  std::string pick = "@auto";
  std::optional<std::string> pinned;
  std::optional<std::string> excluded;
  displays::CaptureTarget target;
  displays::Origin origin;
  capture::Extent extent;
  // Device names pinned through apply_selected_output, in order.
  std::vector<std::string> applied;

  displays::CaptureOutputs select_capture_output() override { return {outputs, selection}; }
  displays::MonitorNameTable resolve_monitor_names() override { return names; }
  // The label counts the entries kept so far, not the position in outs, so numbering restarts for
  // each adapter: with outputs on adapters 0, 1, 1, asking for adapter 1 gives "Display 1" and
  // "Display 2". An output at desktop position 0,0 is marked primary.
  std::vector<displays::DisplayEntry> label_displays(std::span<const displays::OutputInfo> outs, uint32_t adapter,
                                                     const displays::MonitorNameTable&) override {
    std::vector<displays::DisplayEntry> entries;
    for (const auto& o : outs) {
      if (o.adapter_index != adapter) continue;
      entries.push_back({o.device_name, "Display " + std::to_string(entries.size() + 1), o.width, o.height, o.left,
                         o.top, o.adapter_index, o.output_index, o.left == 0 && o.top == 0});
    }
    return entries;
  }
  std::vector<std::pair<std::string, bool>> list_output_names(std::span<const displays::DisplayEntry> entries) override {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : entries) out.emplace_back(e.label, e.is_primary);
    return out;
  }
  // Index 0 is the answer for a match at 0, for no match and for no name alike, and also for an
  // empty list, so the result may be used as an index only when entries is not empty. The adapter
  // and output pair is ignored.
  size_t find_output_index(std::span<const displays::DisplayEntry> entries,
                           std::optional<std::pair<uint32_t, uint32_t>>,
                           std::optional<std::string_view> device_name) override {
    // device_name is tested in the loop condition because the body dereferences it; without a name
    // the loop never runs.
    for (size_t i = 0; device_name && i < entries.size(); ++i)
      if (ascii_iequals(entries[i].device_name, *device_name)) return i;
    return 0;
  }
  // Excludes nothing: the adapter argument is unnamed and the whole list comes back as a copy.
  std::vector<displays::OutputInfo> outputs_except(std::span<const displays::OutputInfo> outs, uint32_t) override {
    return {outs.begin(), outs.end()};
  }
  std::pair<bool, size_t> pick_output_for_capture(std::span<const displays::DisplayEntry>,
                                                  std::optional<std::string_view>, std::string_view,
                                                  const displays::MonitorNameTable&) override {
    return {false, 0};
  }
  std::string vdd_match_list_from_env() override { return std::string(displays::kDefaultVddMatchList); }

  // Changes the text and the generation only; pinned and excluded keep their earlier values, and
  // the number passed in is not recorded.
  void apply_display_pick_string(std::string_view p, uint64_t) override {
    pick = std::string(p);
    ++generation;
  }
  std::string display_pick_string() override { return pick; }
  uint64_t display_pick_generation() override { return generation; }
  std::optional<std::string> pinned_display() override { return pinned; }
  // The excluded name is kept apart from the pick text so that clear_auto_except_if can compare it
  // exactly. A pinned display is dropped, since the pick is automatic again.
  void pick_auto_except(std::string_view device_name) override {
    excluded = std::string(device_name);
    pick = "@auto-except:" + *excluded;
    pinned.reset();
    ++generation;
  }
  void clear_auto_except_if(uint64_t gen, std::string_view device_name) override {
    // Both the generation and the name must still match, or a late clear would undo a newer pick.
    // Excluding "A" at generation 1 gives 2; a clear with 2 and "A" restores "@auto" and gives 3,
    // whereas after another pick has already made it 3 the same clear does nothing.
    if (gen != generation || !excluded || *excluded != device_name) return;
    excluded.reset();
    pick = "@auto";
    ++generation;
  }
  // Pins by device name and moves the origin to the entry's corner in the same step, so pointer
  // positions and pick refer to one display. The capture target is not touched; that takes a
  // set_capture_target call.
  void apply_selected_output(const displays::DisplayEntry& entry) override {
    origin = {entry.left, entry.top};
    pinned = entry.device_name;
    pick = entry.device_name;
    applied.push_back(entry.device_name);
    ++generation;
  }
  displays::CaptureTarget current_capture_target() override { return target; }
  void set_capture_target(std::optional<std::string> device_name, uint64_t tag) override {
    // The tag comes first in CaptureTarget, the reverse of the parameter order.
    target = {tag, std::move(device_name)};
  }

  capture::Extent capture_extent() override { return extent; }
  void set_capture_extent(capture::Extent e) override { extent = e; }
  displays::Origin selected_output_origin() override { return origin; }
  void set_selected_output_origin(displays::Origin o) override { origin = o; }
  std::optional<displays::CursorPosition> get_cursor_position() override { return std::nullopt; }

  uint8_t console_display_state() override { return displays::kConsoleDisplayUnknown; }
  displays::DisplayPresence query_display_presence() override { return displays::DisplayPresence::Unknown; }
  uint8_t query_session_lock_state() override { return lock_state; }
  // The callback is discarded and an error returned, so no change notice ever arrives from this
  // world; the power notifier does the same.
  Result<std::unique_ptr<displays::Notifier>> start_display_change_notifier(std::function<void()>) override {
    return Error(std::string(displays::kDisplayNotifierFailed));
  }
  Result<std::unique_ptr<displays::Notifier>> start_power_notifier(std::function<void()>,
                                                                   std::function<void()>) override {
    return Error(std::string(displays::kPowerNotifierFailed));
  }
  std::unique_ptr<session::InputInjector> create_sendinput_injector() override { return nullptr; }
  Result<std::unique_ptr<displays::VddControlDevice>> open_vdd_control_device() override {
    return Error(std::string(displays::kNoVddInterface));
  }
  std::unique_ptr<displays::TopologyHold> create_topology_hold(const std::filesystem::path&, std::string) override {
    return nullptr;
  }
  std::unique_ptr<displays::VddOwner> init_vdd_owner(const std::filesystem::path&) override { return nullptr; }
};

// The owner's monitors: its own (toggle or headless) and the viewer-added ones by slot.
class VddOwnerDouble final : public displays::VddOwner {
 public:
  bool on = false;
  // Why the owner's own monitor is plugged, empty when there is none. It is separate from on,
  // because a monitor can be there for another reason while the toggle is off.
  std::optional<displays::VddPlugReason> own;
  std::set<uint32_t> slots;
  // Per slot: the device name of its monitor, and the outputs recorded before it was plugged.
  std::map<uint32_t, std::string> slot_monitor;
  // Neither this map nor slot_monitor is filled or cleared by the class; a test sets them, for
  // instance from on_plug.
  std::map<uint32_t, std::set<std::string>> slot_before;
  std::set<std::string> vdd_names;
  // What viewer_add_monitor answers, and the modes it was asked for.
  bool plug_succeeds = true;
  std::function<void(uint32_t slot, displays::VirtualDisplayMode mode)> on_plug;  // e.g. a new output appears
  std::vector<displays::VirtualDisplayMode> asked;
  std::vector<uint32_t> unplugged;
  std::vector<bool> classify_flags;

  bool toggle_on() override { return on; }
  // Counts the owner's own monitor only; viewer slots do not make it true.
  bool monitor_plugged() override { return own.has_value(); }
  std::optional<displays::VddPlugReason> plug_reason() override { return own; }
  std::optional<std::string> plugged_monitor_name() override { return std::nullopt; }
  std::vector<uint32_t> plugged_slots() override { return {slots.begin(), slots.end()}; }
  std::optional<displays::VddPlugReason> on_session_start() override { return std::nullopt; }
  bool on_session_end(bool) override { return false; }
  displays::VddToggleReply toggle_reply() override {
    on = !on;
    if (on) {
      // A reason already present is kept, so turning the toggle on over a headless monitor does
      // not relabel it. Turning it off clears the reason whatever it was.
      if (!own) own = displays::VddPlugReason::Toggle;
      return {"Virtual display on.", true, true};
    }
    own.reset();
    // The last member stays true while viewer slots remain: with slots {1}, switching off replies
    // false, true.
    return {"Virtual display off.", false, !slots.empty()};
  }
  displays::VirtualDisplayMode clamp_mode(displays::VirtualDisplayMode mode) override { return mode; }
  std::pair<bool, uint32_t> viewer_add_monitor(displays::VirtualDisplayMode mode) override {
    // Recorded before the success check, so refused requests show up in asked too.
    asked.push_back(mode);
    if (!plug_succeeds) return {false, 0};
    // One above the highest slot in use, so gaps are not filled: {1, 3} gives 4. Once the highest
    // is unplugged its number can come back.
    const uint32_t slot = slots.empty() ? 1 : *slots.rbegin() + 1;
    slots.insert(slot);
    // Runs after the slot is inserted and before the caller learns its number, so the callback can
    // add the new output and fill the maps for that slot in time.
    if (on_plug) on_plug(slot, mode);
    return {true, slot};
  }
  bool unplug_viewer_monitor(uint32_t slot) override {
    // Every request is logged, even for a slot that is not plugged; the return value tells the two
    // apart.
    unplugged.push_back(slot);
    return slots.erase(slot) > 0;
  }
  std::optional<std::string> monitor_name_for_session(uint32_t slot, std::span<const std::string>) override {
    auto it = slot_monitor.find(slot);
    if (it == slot_monitor.end()) return std::nullopt;
    return it->second;
  }
  bool session_has_monitor(uint32_t slot, std::string_view device_name) override {
    auto it = slot_before.find(slot);
    // True when the name was already there before the slot was plugged. The comparison is exact,
    // unlike the ascii_iequals used in classify_output, and an unrecorded slot answers false.
    return it != slot_before.end() && it->second.contains(std::string(device_name));
  }
  bool is_vdd_monitor_name(std::string_view device_name) override { return vdd_names.contains(std::string(device_name)); }
  // The driver owner's classification: 2 refuse, 0 remove now, 1 move first (fallback index).
  std::pair<uint8_t, uint32_t> classify_output(uint32_t slot, std::span<const std::string> names,
                                               std::optional<std::string_view> monitor,
                                               std::optional<std::string_view> target, bool flag) override {
    classify_flags.push_back(flag);
    if (!slots.contains(slot)) return {2, 0};
    if (!monitor) return {static_cast<uint8_t>(flag ? 0 : 2), 0};
    if (!target) return {2, 0};
    if (!ascii_iequals(*target, *monitor)) return {0, 0};
    for (size_t i = 0; i < names.size(); ++i)
      if (!ascii_iequals(names[i], *monitor)) return {1, static_cast<uint32_t>(i)};
    return {2, 0};
  }
};

}  // namespace kv::runtime::test
