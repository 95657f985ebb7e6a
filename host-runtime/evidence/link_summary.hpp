// The link summary of one stored session: over which link class it ran, how many windows
// carried video, how the estimated and delivered rates were distributed, how often delivery
// fell short or the viewer skipped, jitter and frame gaps, whether it stalled, and whether
// the median rate estimate reached its relay class's threshold. 19 members, written in
// byte order of their names.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host-runtime/evidence/session_record.hpp"

namespace kv::evidence {

// Only the rows and the transport fact are read.
nlohmann::json summarize_session_link(const SessionRecord& record);

// The summary a relay session posts when it ends.
struct ConnectionSummary {
  std::string session_id;
  nlohmann::json summary;
};

// For a record with a session id whose transport fact is a relay kind ("relay-ws" or
// "relay-quic" after canonicalisation); none otherwise.
std::optional<ConnectionSummary> build_relay_connection_summary(const SessionRecord& record);

}  // namespace kv::evidence
