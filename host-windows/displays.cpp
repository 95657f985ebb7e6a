/*
 * Supplies two implementations of the DisplayWorld seam, and beside them the process-wide slots
 * for the topology hold and the virtual display owner. The absent world answers from constants or
 * from its arguments, while the desktop world forwards to free functions in kv::displays and
 * topology, adding code only to cache the extent, map the lock state and build objects. The
 * desktop world has no data members of its own: pick, capture target and geometry sit in
 * process-wide cells, so separate world objects see the same state. The slots start empty; a
 * caller takes a guard, tests it for an occupant, and fills it through replace.
 */
#include "host-windows/displays.hpp"

#include <algorithm>
#include <array>

#include "host-windows/desktop_outputs.hpp"
#include "host-windows/display_notify.hpp"
#include "host-windows/display_pick.hpp"
#include "host-windows/geometry.hpp"
#include "host-windows/input.hpp"
#include "host-windows/output_select.hpp"
#include "host-windows/power.hpp"
#include "host-windows/topology/console_lock.hpp"
#include "host-windows/vdd_control.hpp"
#include "host-windows/vdd_owner.hpp"
#include "host-windows/topology/swap_state.hpp"
#include "platform/base/clock.hpp"

namespace kv::displays {

// Clamping comes before rounding, and every size bound is even, so clearing the lowest bit can't
// push a size below its minimum. A request of 1367x500 at 300 Hz becomes 1366x640 at 240 Hz, and
// an all-zero mode becomes 640x640 at 24 Hz. The refresh rate may stay odd.
VirtualDisplayMode clamp_virtual_display_mode(VirtualDisplayMode mode) {
  mode.width = std::clamp<uint32_t>(mode.width, 640, 7680) & ~uint32_t{1};
  mode.height = std::clamp<uint32_t>(mode.height, 640, 4320) & ~uint32_t{1};
  mode.refresh_hz = std::clamp<uint32_t>(mode.refresh_hz, 24, 240);
  return mode;
}

// The switch has no default, so the return after it serves only a value outside the enumerators,
// which a cast could produce.
std::string_view topology_plan_name(TopologyPlan plan) {
  switch (plan) {
    case TopologyPlan::Nothing: return "Nothing";
    case TopologyPlan::Reattach: return "Reattach";
    case TopologyPlan::ReattachThenExtend: return "ReattachThenExtend";
    case TopologyPlan::RestoreExtend: return "RestoreExtend";
  }
  return "Nothing";
}

std::string_view swap_refusal_name(SwapRefusal refusal) {
  // Indexed by the enumerator's value, so the order here must match SwapRefusal: NotCloned is 6
  // and picks the seventh entry. An enumerator inserted in the middle needs its name at the same
  // position, or the names after it shift in the log.
  static constexpr std::array<std::string_view, 10> kNames = {
      "Disabled",         "NotEnabled", "AlreadyHeld", "Unsupported",     "NoVirtualDisplay",
      "NoPhysicalDisplay", "NotCloned", "UserPresent", "PresenceUnknown", "ExtentMismatch",
  };
  const auto i = static_cast<size_t>(refusal);
  // The bounds check keeps a value beyond the table from reading past its end.
  return i < kNames.size() ? kNames[i] : std::string_view("Disabled");
}

namespace {

// The mutex guards the pointer as well as the object behind it, since replace swaps the occupant
// under the same lock.
template <class T>
struct Slot {
  std::mutex mu;
  std::unique_ptr<T> occupant;
};

// Each T gets its own static, hence its own mutex and occupant. The language makes the first
// initialization thread-safe, so concurrent first callers get the same slot.
template <class T>
Slot<T>& slot() {
  // Never destroyed: notifier and capture threads may still look at it while the process exits.
  static Slot<T>* s = new Slot<T>;
  return *s;
}

// Key and mouse events come back as an error status, while releasing held keys returns a default
// status, so cleanup at the end of a session need not treat it as a refusal.
class AbsentInjector final : public session::InputInjector {
 public:
  session::InjectStatus key_event(const proto::KeyEvent&) override { return refused(); }
  session::InjectStatus mouse_event(const proto::MouseEvent&) override { return refused(); }
  // Nothing was ever injected, so nothing is held.
  session::InjectStatus release_held_keys() override { return {}; }

 private:
  static session::InjectError refused() { return session::InjectError::other(Error(std::string(kNoInputInjection))); }
};

// Not final, because the desktop world derives from it. A seam method that the derived class
// leaves out therefore still compiles and quietly gives the answer from here, so a new method
// needs an override in both places.
class AbsentDisplayWorld : public DisplayWorld {
 public:
  CaptureOutputs select_capture_output() override { return {}; }
  MonitorNameTable resolve_monitor_names() override { return {}; }
  std::vector<DisplayEntry> label_displays(std::span<const OutputInfo>, uint32_t, const MonitorNameTable&) override {
    return {};
  }
  // Works from the entries passed in rather than from the machine, so it gives one label and
  // primary flag per entry, in their order.
  std::vector<std::pair<std::string, bool>> list_output_names(std::span<const DisplayEntry> entries) override {
    std::vector<std::pair<std::string, bool>> names;
    for (const auto& e : entries) names.emplace_back(e.label, e.is_primary);
    return names;
  }
  // Index 0 is returned even for an empty list, so a caller must check the size before indexing
  // with it.
  size_t find_output_index(std::span<const DisplayEntry>, std::optional<std::pair<uint32_t, uint32_t>>,
                           std::optional<std::string_view>) override {
    return 0;
  }
  std::vector<OutputInfo> outputs_except(std::span<const OutputInfo>, uint32_t) override { return {}; }
  // The index means nothing while the first member is false.
  std::pair<bool, size_t> pick_output_for_capture(std::span<const DisplayEntry>, std::optional<std::string_view>,
                                                  std::string_view, const MonitorNameTable&) override {
    return {false, 0};
  }
  std::string vdd_match_list_from_env() override { return std::string(kDefaultVddMatchList); }

  void apply_display_pick_string(std::string_view, uint64_t) override {}
  std::string display_pick_string() override { return "@auto"; }
  uint64_t display_pick_generation() override { return 0; }
  std::optional<std::string> pinned_display() override { return std::nullopt; }
  void pick_auto_except(std::string_view) override {}
  void clear_auto_except_if(uint64_t, std::string_view) override {}
  void apply_selected_output(const DisplayEntry&) override {}
  CaptureTarget current_capture_target() override { return {}; }
  void set_capture_target(std::optional<std::string>, uint64_t) override {}

  capture::Extent capture_extent() override { return {}; }
  void set_capture_extent(capture::Extent) override {}
  Origin selected_output_origin() override { return {}; }
  void set_selected_output_origin(Origin) override {}
  std::optional<CursorPosition> get_cursor_position() override { return std::nullopt; }

  uint8_t console_display_state() override { return kConsoleDisplayUnknown; }
  DisplayPresence query_display_presence() override { return DisplayPresence::Unknown; }
  uint8_t query_session_lock_state() override { return kSessionLockQueryFailed; }
  Result<std::unique_ptr<Notifier>> start_display_change_notifier(std::function<void()>) override {
    return Error(std::string(kDisplayNotifierFailed));
  }
  Result<std::unique_ptr<Notifier>> start_power_notifier(std::function<void()>, std::function<void()>) override {
    return Error(std::string(kPowerNotifierFailed));
  }

  std::unique_ptr<session::InputInjector> create_sendinput_injector() override {
    return std::make_unique<AbsentInjector>();
  }

  Result<std::unique_ptr<VddControlDevice>> open_vdd_control_device() override {
    return Error(std::string(kNoVddInterface));
  }
  // A null result is what a slot reads as empty, so storing it there leaves the guard false.
  std::unique_ptr<TopologyHold> create_topology_hold(const std::filesystem::path&, std::string) override {
    return nullptr;
  }
  std::unique_ptr<VddOwner> init_vdd_owner(const std::filesystem::path&) override { return nullptr; }
};

// The machine's displays as this build serves them; see desktop_output_world.
class DesktopOutputWorld final : public AbsentDisplayWorld,
                                 public std::enable_shared_from_this<DesktopOutputWorld> {
 public:
  // The displays:: qualifier is needed here and in the forwarders below: inside the class the bare
  // name finds the member first, which would call itself or fail to compile.
  CaptureOutputs select_capture_output() override { return displays::select_capture_output(); }
  MonitorNameTable resolve_monitor_names() override { return displays::resolve_monitor_names(); }
  std::vector<DisplayEntry> label_displays(std::span<const OutputInfo> outputs, uint32_t adapter_index,
                                           const MonitorNameTable& names) override {
    return displays::label_displays(outputs, adapter_index, names);
  }
  std::vector<std::pair<std::string, bool>> list_output_names(std::span<const DisplayEntry> entries) override {
    return displays::list_output_names(entries);
  }
  size_t find_output_index(std::span<const DisplayEntry> entries,
                           std::optional<std::pair<uint32_t, uint32_t>> adapter_output,
                           std::optional<std::string_view> device_name) override {
    return displays::find_output_index(entries, adapter_output, device_name);
  }
  std::vector<OutputInfo> outputs_except(std::span<const OutputInfo> outputs, uint32_t adapter_index) override {
    return displays::outputs_except(outputs, adapter_index);
  }
  std::pair<bool, size_t> pick_output_for_capture(std::span<const DisplayEntry> entries,
                                                  std::optional<std::string_view> requested_name,
                                                  std::string_view match_list, const MonitorNameTable& names) override {
    return displays::pick_output_for_capture(entries, requested_name, match_list, names);
  }
  std::string vdd_match_list_from_env() override { return displays::vdd_match_list_from_env(); }

  void apply_display_pick_string(std::string_view pick, uint64_t request_tag) override {
    displays::apply_display_pick_string(pick, request_tag);
  }
  std::string display_pick_string() override { return displays::display_pick_string(); }
  uint64_t display_pick_generation() override { return displays::display_pick_generation(); }
  // Without this override the seam's default of 0 would be used, and a tagged pick would look
  // untagged to the capture.
  uint64_t display_pick_request_tag() override { return displays::display_pick_request_tag(); }
  std::optional<std::string> pinned_display() override { return displays::pinned_display(); }
  void pick_auto_except(std::string_view device_name) override { displays::pick_auto_except(device_name); }
  void clear_auto_except_if(uint64_t generation, std::string_view device_name) override {
    displays::clear_auto_except_if(generation, device_name);
  }
  void apply_selected_output(const DisplayEntry& entry) override { displays::apply_selected_output(entry); }
  CaptureTarget current_capture_target() override { return displays::current_capture_target(); }
  void set_capture_target(std::optional<std::string> device_name, uint64_t tag) override {
    displays::set_capture_target(std::move(device_name), tag);
  }

  // The cached extent; an empty cell is measured (no lock held meanwhile) and the result,
  // a fallback one too, cached until a writer replaces it. An empty result is remembered
  // by the measurement itself until the outputs change.
  capture::Extent capture_extent() override {
    if (auto cached = cached_capture_extent()) return *cached;
    // The measurement gets this world as its argument, so whatever it asks of the seam is answered
    // by the same object.
    const capture::Extent measured = measure_capture_extent(*this);
    // Storing an empty extent would empty the cell, and with it a value another thread may have
    // stored during the measurement.
    if (!measured.empty()) store_capture_extent(measured);
    return measured;
  }
  // An empty extent empties the cell: the next read measures again.
  void set_capture_extent(capture::Extent extent) override { store_capture_extent(extent); }
  Origin selected_output_origin() override { return displays::selected_output_origin(); }
  void set_selected_output_origin(Origin origin) override { displays::set_selected_output_origin(origin); }
  std::optional<CursorPosition> get_cursor_position() override { return cursor_position(); }

  uint8_t console_display_state() override { return displays::console_display_state(); }
  Result<std::unique_ptr<Notifier>> start_display_change_notifier(std::function<void()> on_change) override {
    return displays::start_display_change_notifier(std::move(on_change));
  }
  Result<std::unique_ptr<Notifier>> start_power_notifier(std::function<void()> on_suspend,
                                                         std::function<void()> on_full_wake) override {
    return displays::start_power_notifier(std::move(on_suspend), std::move(on_full_wake));
  }

  DisplayPresence query_display_presence() override { return topology::query_display_presence(); }
  uint8_t query_session_lock_state() override {
    const auto locked = topology::query_console_locked();
    // The query has three outcomes, and the missing value is tested first because it must not be
    // dereferenced: no value gives 2, true gives 1, false gives 0. A failed query is thus never
    // reported as unlocked.
    return !locked ? kSessionLockQueryFailed : (*locked ? kSessionLocked : kSessionUnlocked);
  }
  std::unique_ptr<TopologyHold> create_topology_hold(const std::filesystem::path& record_path,
                                                     std::string match_list) override {
    // The probes are built from match_list before the next statement moves it away; in the other
    // order they could see an emptied string.
    auto probes = topology::machine_probes(match_list);
    return std::make_unique<topology::TopologySwapState>(record_path.string(), std::move(match_list),
                                                         std::move(probes), process_clock());
  }
  std::unique_ptr<session::InputInjector> create_sendinput_injector() override {
    // shared_from_this needs this object to be owned by a shared_ptr already, and throws
    // std::bad_weak_ptr otherwise. desktop_output_world meets that by using make_shared.
    return std::make_unique<SendInputInjector>(shared_from_this());
  }

  Result<std::unique_ptr<VddControlDevice>> open_vdd_control_device() override {
    // The inner function's result holds a different pointer type, so it is unpacked by hand: an
    // error is passed on as it is, and a device is moved into a pointer to the base class, whose
    // virtual destructor lets the concrete device clean up.
    auto device = displays::open_vdd_control_device();
    if (!device.ok()) return std::move(device).error();
    return std::unique_ptr<VddControlDevice>(std::move(*device));
  }
  std::unique_ptr<VddOwner> init_vdd_owner(const std::filesystem::path& state_dir) override {
    return displays::init_vdd_owner(state_dir);
  }
};

}  // namespace

// Blocks until the mutex is free and keeps it for the guard's lifetime. The mutex isn't recursive,
// so a thread that still has this guard must not call again. A pointer taken from get() is good
// only while the guard lives and until replace drops the occupant.
SlotGuard<TopologyHold> lock_topology_hold() {
  auto& s = slot<TopologyHold>();
  return SlotGuard<TopologyHold>(std::unique_lock<std::mutex>(s.mu), &s.occupant);
}

// Uses a different mutex from the topology hold, so waiting for one slot doesn't block users of
// the other.
SlotGuard<VddOwner> lock_vdd_owner() {
  auto& s = slot<VddOwner>();
  return SlotGuard<VddOwner>(std::unique_lock<std::mutex>(s.mu), &s.occupant);
}

std::shared_ptr<DisplayWorld> desktop_output_world() { return std::make_shared<DesktopOutputWorld>(); }

std::shared_ptr<DisplayWorld> absent_display_world() { return std::make_shared<AbsentDisplayWorld>(); }

}  // namespace kv::displays
