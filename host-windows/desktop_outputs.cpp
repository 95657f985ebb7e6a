/*
 * Presents a DisplayWorld through the interface the capture code uses, converting between the two
 * sides' output, selection and target types. Most calls go straight to the shared world, but
 * capture_extent also fills an empty extent cell. That path probes through a second, temporary
 * adaptor over the same world and falls back to the primary screen's metrics. An empty result
 * stays out of the cell and is remembered separately, so repeated calls need not probe each time.
 */
#include "host-windows/desktop_outputs.hpp"

#include "host-windows/capture/dxgi.hpp"
#include "host-windows/display_pick.hpp"
#include "host-windows/geometry.hpp"

namespace kv::displays {

namespace {

class WorldCaptureOutputs final : public capture::CaptureOutputs {
 public:
  explicit WorldCaptureOutputs(std::shared_ptr<DisplayWorld> world) : world_(std::move(world)) {}

  capture::SelectedOutputs select_capture_output() override {
    const displays::CaptureOutputs chosen = world_->select_capture_output();
    capture::SelectedOutputs out;
    for (const auto& o : chosen.outputs) out.outputs.push_back(to_capture_output(o));
    // Without a selection the outputs are still listed and out.selection stays empty.
    if (chosen.selection) {
      const auto& s = *chosen.selection;
      out.selection = capture::OutputSelection{s.adapter_index, s.output_index, s.width, s.height, s.preferred};
    }
    return out;
  }
  std::pair<uint32_t, uint32_t> capture_extent() override {
    capture::Extent e = world_->capture_extent();
    if (e.empty()) {
      e = measure_capture_extent(*world_);
      // An empty one stays out of the cell: storing it would forget that it measured empty.
      if (!e.empty()) world_->set_capture_extent(e);
    }
    return {e.width, e.height};
  }
  void check_geometry_units(uint32_t width, uint32_t height) override {
    // The namespace qualifier is needed: inside the class the plain name finds this two-argument
    // member instead of the free function.
    displays::check_geometry_units(width, height, world_->selected_output_origin());
  }
  uint64_t display_pick_generation() override { return world_->display_pick_generation(); }
  uint64_t display_pick_request_tag() override { return world_->display_pick_request_tag(); }
  std::optional<std::string> pinned_display() override { return world_->pinned_display(); }
  void set_capture_target(std::optional<std::string> device_name, uint64_t tag) override {
    world_->set_capture_target(std::move(device_name), tag);
  }
  capture::CaptureTarget current_capture_target() override {
    // A local copy, so moving the name out of it leaves the world's own target intact.
    auto t = world_->current_capture_target();
    return capture::CaptureTarget{t.tag, std::move(t.device_name)};
  }
  std::pair<int32_t, int32_t> selected_output_origin() override {
    const Origin o = world_->selected_output_origin();
    return {o.left, o.top};
  }
  void set_capture_extent(uint32_t width, uint32_t height) override { world_->set_capture_extent({width, height}); }

 private:
  std::shared_ptr<DisplayWorld> world_;
};

}  // namespace

capture::OutputInfo to_capture_output(const OutputInfo& o) {
  // Positional: the values must follow the field order of capture::OutputInfo, and swapping two of
  // the same type would still compile.
  return capture::OutputInfo{o.adapter_description, o.device_name, o.width, o.height,
                             o.left, o.top, o.adapter_index, o.output_index};
}

capture::Extent measure_capture_extent(DisplayWorld& world) {
  // No output to measure, and none added since: nothing to probe.
  if (empty_capture_extent_remembered()) return {};
  // The adaptor lives only for the probe: it borrows the world without owning it.
  WorldCaptureOutputs borrowed(std::shared_ptr<DisplayWorld>(std::shared_ptr<void>(), &world));
  const auto probed = capture::probe_duplication_extent(borrowed);
  const capture::Extent measured = probed ? capture::Extent{probed->first, probed->second} : primary_screen_metrics();
  if (measured.empty()) remember_empty_capture_extent();
  return measured;
}

std::shared_ptr<capture::CaptureOutputs> capture_outputs_of(std::shared_ptr<DisplayWorld> world) {
  // The adaptor shares ownership, so the world lives at least as long as the capture code holds
  // the result.
  return std::make_shared<WorldCaptureOutputs>(std::move(world));
}

}  // namespace kv::displays
