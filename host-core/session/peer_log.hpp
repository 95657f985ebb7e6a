// Log lines that a peer can provoke as often as it likes: refused LAN auth, refused
// session requests and handshakes, refused pairing confirms, relay-only messages over a
// direct connection, malformed frames, and what a paired viewer's messages make the host
// do (control state, audio mute, display selection, clipboard text, congestion). Each kind
// of line (its message) is written at most once a second, with the count held back since
// its last line in the field `suppressed_since_last`, so that a flood neither fills the
// disk nor rolls the lines that matter out of the log.
#pragma once

#include <chrono>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/log.hpp"

namespace kv::session {

inline constexpr std::chrono::seconds kPeerLogEvery{1};

class PeerLog {
 public:
  // Writes the event unless a line of the same message went out less than a second ago.
  // `message` must be a text that outlives the object (a literal).
  void write(log::Level level, std::string_view target, std::string_view message,
             std::chrono::steady_clock::time_point now, std::vector<log::Field> fields = {});

 private:
  std::unordered_map<std::string_view, log::EveryInterval> kinds_;
};

}  // namespace kv::session
