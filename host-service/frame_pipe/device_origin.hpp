// The helper's own origin for the output the capture worker captures: the pointer is
// mapped against it, and the two processes may have picked differently. Each frame record
// names the worker's output; the helper looks the name up among the outputs it enumerated
// and stores that output's origin in the world.
//
// The outputs are enumerated once and the list kept until they change (display_pick.hpp):
// a worker that names outputs the machine does not have, a new name in every record, costs
// a lookup each, not an enumeration and its log line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host-windows/display_pick.hpp"
#include "host-windows/displays.hpp"

namespace kv::service {

class DeviceOriginFollower {
 public:
  explicit DeviceOriginFollower(std::shared_ptr<displays::DisplayWorld> world) : world_(std::move(world)) {}
  // The origin of the output named `name` goes to the world, unless that name is the one
  // followed last; a name that no output has changes nothing.
  void follow(const std::optional<std::string>& name);

 private:
  std::shared_ptr<displays::DisplayWorld> world_;
  std::optional<std::string> resolved_name_;
  // The outputs as last enumerated (none when that failed), and when.
  std::optional<std::pair<displays::OutputsStamp, std::vector<displays::OutputInfo>>> outputs_seen_;
};

}  // namespace kv::service
