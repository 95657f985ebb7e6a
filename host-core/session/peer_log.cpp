/*
 * Limits repeated log lines by keeping one interval gate per message text.
 */
#include "host-core/session/peer_log.hpp"

namespace kv::session {

void PeerLog::write(log::Level level, std::string_view target, std::string_view message,
                    std::chrono::steady_clock::time_point now, std::vector<log::Field> fields) {
  // A disabled level returns before the gate, so it neither uses up the interval nor counts as
  // suppressed.
  if (!log::enabled(level)) return;
  auto it = kinds_.try_emplace(message, kPeerLogEvery).first;
  const auto suppressed = it->second.admit(now);
  if (!suppressed) return;
  fields.push_back(log::suppressed_since_last(*suppressed));
  log::event(level, target, message, std::move(fields));
}

}  // namespace kv::session
