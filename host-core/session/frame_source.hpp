// Where an inbound frame came from and where its replies go: a direct LAN connection
// (by its registry id) or the relay.
#pragma once

#include <cstdint>
#include <string>

namespace kv::session {

// The route tag as actions carry it; 2 marks an empty optional slot.
enum class RouteTag : uint8_t { Lan = 0, Relay = 1, None = 2 };

struct FrameSource {
  RouteTag tag = RouteTag::Relay;
  uint64_t conn = 0;  // meaningful for Lan only

  static FrameSource lan(uint64_t conn) { return {RouteTag::Lan, conn}; }
  static FrameSource relay() { return {RouteTag::Relay, 0}; }

  bool is_lan() const { return tag == RouteTag::Lan; }
  bool is_relay() const { return tag == RouteTag::Relay; }

  // Relay equals Relay; Lan equals Lan with the same connection id.
  friend bool operator==(const FrameSource& a, const FrameSource& b) {
    if (a.tag != b.tag) return false;
    return a.tag != RouteTag::Lan || a.conn == b.conn;
  }
};

// The debug form used in log fields: "Relay" or "Lan { conn: 7 }".
std::string to_debug(const FrameSource& source);

}  // namespace kv::session
