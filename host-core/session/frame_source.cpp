/*
 * Renders a route as log text; only Lan prints its connection id, and an unlisted tag also gives
 * "None".
 */
#include "host-core/session/frame_source.hpp"

namespace kv::session {

std::string to_debug(const FrameSource& source) {
  switch (source.tag) {
    case RouteTag::Lan:
      return "Lan { conn: " + std::to_string(source.conn) + " }";
    case RouteTag::Relay:
      return "Relay";
    case RouteTag::None:
      break;
  }
  return "None";
}

}  // namespace kv::session
