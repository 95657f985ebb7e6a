// A display world for the run loop's tests: the absent world, except for what a test sets:
// the outputs and the selection, the selected output's origin and extent, the cursor (or
// none: unreadable) and the console session's lock state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host-windows/displays.hpp"

namespace kv::runtime::test {

// Answers the display queries from plain public fields where a test needs control, and hands the
// remaining calls to the absent world in base_. The two halves are not linked: a selection or
// capture target applied through the base does not change the fields here. The fields have no
// lock, so set them when no other thread is calling in.
class StubDisplayWorld final : public displays::DisplayWorld {
 public:
  std::vector<displays::OutputInfo> outputs;
  std::optional<displays::OutputSelection> selection;
  displays::Origin origin;
  capture::Extent extent;
  std::optional<displays::CursorPosition> cursor;
  uint8_t lock_state = displays::kSessionUnlocked;
  // Goes up on each selection, including those that return no outputs, and is never reset here;
  // compare it with an earlier reading to count the calls of one step.
  int select_calls = 0;

  displays::CaptureOutputs select_capture_output() override {
    ++select_calls;
    // Both fields are copied out as they stand. Nothing checks that the selection refers to one of
    // the outputs, so a test has to keep the two consistent.
    return {outputs, selection};
  }
  displays::MonitorNameTable resolve_monitor_names() override { return {}; }
  // Keeps the outputs of one adapter in their given order and uses the device name for both
  // leading strings; the monitor names are ignored.
  std::vector<displays::DisplayEntry> label_displays(std::span<const displays::OutputInfo> outs, uint32_t adapter_index,
                                                     const displays::MonitorNameTable&) override {
    std::vector<displays::DisplayEntry> out;
    for (const auto& o : outs) {
      if (o.adapter_index != adapter_index) continue;
      // The last value is read before the entry is added, so it is true for the first entry kept
      // and false for later ones. With outputs on adapters 0, 1, 1 and a request for adapter 1,
      // the second output gets true and the third false.
      out.push_back({o.device_name, o.device_name, o.width, o.height, o.left, o.top, o.adapter_index, o.output_index,
                     out.empty()});
    }
    return out;
  }
  std::vector<std::pair<std::string, bool>> list_output_names(std::span<const displays::DisplayEntry> e) override {
    return base_->list_output_names(e);
  }
  size_t find_output_index(std::span<const displays::DisplayEntry> e, std::optional<std::pair<uint32_t, uint32_t>> ao,
                           std::optional<std::string_view> name) override {
    return base_->find_output_index(e, ao, name);
  }
  std::vector<displays::OutputInfo> outputs_except(std::span<const displays::OutputInfo> o, uint32_t a) override {
    return base_->outputs_except(o, a);
  }
  std::pair<bool, size_t> pick_output_for_capture(std::span<const displays::DisplayEntry> e,
                                                  std::optional<std::string_view> requested, std::string_view match,
                                                  const displays::MonitorNameTable& names) override {
    return base_->pick_output_for_capture(e, requested, match, names);
  }
  std::string vdd_match_list_from_env() override { return base_->vdd_match_list_from_env(); }
  // The pick, its generation and the automatic exclusion all go to the base, so they stay in step
  // with each other; answering just one of them here would split that state.
  void apply_display_pick_string(std::string_view pick, uint64_t tag) override { base_->apply_display_pick_string(pick, tag); }
  std::string display_pick_string() override { return base_->display_pick_string(); }
  uint64_t display_pick_generation() override { return base_->display_pick_generation(); }
  std::optional<std::string> pinned_display() override { return base_->pinned_display(); }
  void pick_auto_except(std::string_view name) override { base_->pick_auto_except(name); }
  void clear_auto_except_if(uint64_t g, std::string_view name) override { base_->clear_auto_except_if(g, name); }
  void apply_selected_output(const displays::DisplayEntry& e) override { base_->apply_selected_output(e); }
  displays::CaptureTarget current_capture_target() override { return base_->current_capture_target(); }
  void set_capture_target(std::optional<std::string> name, uint64_t tag) override {
    base_->set_capture_target(std::move(name), tag);
  }
  capture::Extent capture_extent() override { return extent; }
  // Overwrites the same field the getter reads, so a test can both preset the extent and see what
  // the code under test stored. The origin works the same way.
  void set_capture_extent(capture::Extent e) override { extent = e; }
  displays::Origin selected_output_origin() override { return origin; }
  void set_selected_output_origin(displays::Origin o) override { origin = o; }
  std::optional<displays::CursorPosition> get_cursor_position() override { return cursor; }
  // Comes from the base and does not follow lock_state, so setting that field alone changes only
  // the session lock query below.
  uint8_t console_display_state() override { return base_->console_display_state(); }
  displays::DisplayPresence query_display_presence() override { return base_->query_display_presence(); }
  uint8_t query_session_lock_state() override { return lock_state; }
  // The callback moves on to the base and no copy is kept, so changing a field here notifies
  // nobody; a test has to trigger the reaction by other means. The power notifier behaves alike.
  Result<std::unique_ptr<displays::Notifier>> start_display_change_notifier(std::function<void()> f) override {
    return base_->start_display_change_notifier(std::move(f));
  }
  Result<std::unique_ptr<displays::Notifier>> start_power_notifier(std::function<void()> s,
                                                                   std::function<void()> w) override {
    return base_->start_power_notifier(std::move(s), std::move(w));
  }
  std::unique_ptr<session::InputInjector> create_sendinput_injector() override {
    return base_->create_sendinput_injector();
  }
  Result<std::unique_ptr<displays::VddControlDevice>> open_vdd_control_device() override {
    return base_->open_vdd_control_device();
  }
  std::unique_ptr<displays::TopologyHold> create_topology_hold(const std::filesystem::path& p, std::string m) override {
    return base_->create_topology_hold(p, std::move(m));
  }
  std::unique_ptr<displays::VddOwner> init_vdd_owner(const std::filesystem::path& dir) override {
    return base_->init_vdd_owner(dir);
  }

 private:
  // Held for the whole life of the stub, because the forwarding methods use it without a null
  // check.
  std::shared_ptr<displays::DisplayWorld> base_ = displays::absent_display_world();
};

}  // namespace kv::runtime::test
