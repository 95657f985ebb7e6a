#include "host-service/frame_pipe/device_origin.hpp"

#include "host-windows/output_select.hpp"

namespace kv::service {

void DeviceOriginFollower::follow(const std::optional<std::string>& name) {
  if (!name || name == resolved_name_) return;
  if (!outputs_seen_ || !displays::outputs_unchanged_since(outputs_seen_->first)) {
    const displays::OutputsStamp stamp = displays::outputs_stamp();
    auto outputs = displays::enumerate_dxgi_outputs();
    // A failed enumeration is remembered as no outputs, as long as a list would be.
    outputs_seen_.emplace(stamp, outputs ? std::move(*outputs) : std::vector<displays::OutputInfo>{});
  }
  for (const auto& o : outputs_seen_->second) {
    if (o.device_name != *name) continue;
    world_->set_selected_output_origin({o.left, o.top});
    resolved_name_ = name;
    return;
  }
}

}  // namespace kv::service
