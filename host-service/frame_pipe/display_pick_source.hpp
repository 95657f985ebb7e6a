// The display pick as the control pipe task reads it: its generation counter and its text
// form (a device name, "@auto-except:" and a name, or "@auto").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host-windows/displays.hpp"

namespace kv::service {

struct DisplayPickSource {
  std::function<uint64_t()> generation;
  std::function<std::string()> text;
};

inline DisplayPickSource display_pick_of(std::shared_ptr<displays::DisplayWorld> world) {
  return DisplayPickSource{[world] { return world->display_pick_generation(); },
                           [world] { return world->display_pick_string(); }};
}

}  // namespace kv::service
