#include "host-windows/displays.hpp"

#include <algorithm>
#include <array>

#include "host-windows/desktop_outputs.hpp"
#include "host-windows/geometry.hpp"
#include "host-windows/input.hpp"
#include "host-windows/topology/console_lock.hpp"

namespace kv::displays {

VirtualDisplayMode clamp_virtual_display_mode(VirtualDisplayMode mode) {
  mode.width = std::clamp<uint32_t>(mode.width, 640, 7680) & ~uint32_t{1};
  mode.height = std::clamp<uint32_t>(mode.height, 640, 4320) & ~uint32_t{1};
  mode.refresh_hz = std::clamp<uint32_t>(mode.refresh_hz, 24, 240);
  return mode;
}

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
  static constexpr std::array<std::string_view, 10> kNames = {
      "Disabled",         "NotEnabled", "AlreadyHeld", "Unsupported",     "NoVirtualDisplay",
      "NoPhysicalDisplay", "NotCloned", "UserPresent", "PresenceUnknown", "ExtentMismatch",
  };
  const auto i = static_cast<size_t>(refusal);
  return i < kNames.size() ? kNames[i] : std::string_view("Disabled");
}

namespace {

template <class T>
struct Slot {
  std::mutex mu;
  std::unique_ptr<T> occupant;
};

template <class T>
Slot<T>& slot() {
  // Never destroyed: notifier and capture threads may still look at it while the process exits.
  static Slot<T>* s = new Slot<T>;
  return *s;
}

class AbsentInjector final : public session::InputInjector {
 public:
  session::InjectStatus key_event(const proto::KeyEvent&) override { return refused(); }
  session::InjectStatus mouse_event(const proto::MouseEvent&) override { return refused(); }
  // Nothing was ever injected, so nothing is held.
  session::InjectStatus release_held_keys() override { return {}; }

 private:
  static session::InjectError refused() { return session::InjectError::other(Error(std::string(kNoInputInjection))); }
};

class AbsentDisplayWorld : public DisplayWorld {
 public:
  CaptureOutputs select_capture_output() override { return {}; }
  MonitorNameTable resolve_monitor_names() override { return {}; }
  std::vector<DisplayEntry> label_displays(std::span<const OutputInfo>, uint32_t, const MonitorNameTable&) override {
    return {};
  }
  std::vector<std::pair<std::string, bool>> list_output_names(std::span<const DisplayEntry> entries) override {
    std::vector<std::pair<std::string, bool>> names;
    for (const auto& e : entries) names.emplace_back(e.label, e.is_primary);
    return names;
  }
  size_t find_output_index(std::span<const DisplayEntry>, std::optional<std::pair<uint32_t, uint32_t>>,
                           std::optional<std::string_view>) override {
    return 0;
  }
  std::vector<OutputInfo> outputs_except(std::span<const OutputInfo>, uint32_t) override { return {}; }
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
  std::unique_ptr<TopologyHold> create_topology_hold(const std::filesystem::path&, std::string) override {
    return nullptr;
  }
  std::unique_ptr<VddOwner> init_vdd_owner(const std::filesystem::path&) override { return nullptr; }
};

// The primary output of the machine's desktop for capture; see desktop_output_world.
class DesktopOutputWorld final : public AbsentDisplayWorld,
                                 public std::enable_shared_from_this<DesktopOutputWorld> {
 public:
  CaptureOutputs select_capture_output() override {
    CaptureOutputs result;
    result.outputs = enumerate_duplication_outputs();
    if (const OutputInfo* o = primary_output(result.outputs)) {
      result.selection = OutputSelection{o->adapter_index, o->output_index, o->width, o->height, false};
      set_selected_output_origin({o->left, o->top});
    }
    return result;
  }
  CaptureTarget current_capture_target() override {
    std::lock_guard lock(mu_);
    return target_;
  }
  void set_capture_target(std::optional<std::string> device_name, uint64_t tag) override {
    std::lock_guard lock(mu_);
    target_ = CaptureTarget{tag, std::move(device_name)};
  }
  // The cached extent; an empty cell is measured (no lock held meanwhile) and the result,
  // a fallback one too, cached until a writer replaces it.
  capture::Extent capture_extent() override {
    {
      std::lock_guard lock(mu_);
      if (extent_) return *extent_;
    }
    const capture::Extent measured = measure_capture_extent(*this);
    std::lock_guard lock(mu_);
    extent_ = measured;
    return measured;
  }
  // An empty extent empties the cell: the next read measures again.
  void set_capture_extent(capture::Extent extent) override {
    std::lock_guard lock(mu_);
    if (extent.empty()) extent_.reset();
    else extent_ = extent;
  }
  std::optional<CursorPosition> get_cursor_position() override { return cursor_position(); }
  uint8_t query_session_lock_state() override {
    const auto locked = topology::query_console_locked();
    return !locked ? kSessionLockQueryFailed : (*locked ? kSessionLocked : kSessionUnlocked);
  }
  std::unique_ptr<session::InputInjector> create_sendinput_injector() override {
    return std::make_unique<SendInputInjector>(shared_from_this());
  }
  Origin selected_output_origin() override {
    std::lock_guard lock(mu_);
    return origin_;
  }
  void set_selected_output_origin(Origin origin) override {
    std::lock_guard lock(mu_);
    origin_ = origin;
  }

 private:
  std::mutex mu_;
  CaptureTarget target_;
  std::optional<capture::Extent> extent_;
  Origin origin_;
};

}  // namespace

SlotGuard<TopologyHold> lock_topology_hold() {
  auto& s = slot<TopologyHold>();
  return SlotGuard<TopologyHold>(std::unique_lock<std::mutex>(s.mu), &s.occupant);
}

SlotGuard<VddOwner> lock_vdd_owner() {
  auto& s = slot<VddOwner>();
  return SlotGuard<VddOwner>(std::unique_lock<std::mutex>(s.mu), &s.occupant);
}

std::shared_ptr<DisplayWorld> desktop_output_world() { return std::make_shared<DesktopOutputWorld>(); }

std::shared_ptr<DisplayWorld> absent_display_world() { return std::make_shared<AbsentDisplayWorld>(); }

}  // namespace kv::displays
