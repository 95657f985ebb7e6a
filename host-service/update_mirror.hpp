// The desktop app's update state, mirrored into the service host: the host-status
// publisher reads the app's "service-update-state" file of the console user's per-user
// store every fifth tick; a fresh, valid state whose pair (state, seen version) differs
// from the last one mirrored in this process is logged, recorded in the update-state slot
// (host-core/inventory/update_state_slot.hpp) and reported again to the relay. The file is
// only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "host-core/inventory/update_state_slot.hpp"

namespace kv::service {

inline constexpr std::string_view kUpdateMirrorTarget = "kelvara_host_service::update_mirror";
inline constexpr uint64_t kUpdateStateMaxAgeSecs = 600;
inline constexpr uint64_t kUpdateStateMaxAheadSecs = 60;
// The file lies in a folder the user controls.
inline constexpr uint64_t kMaxUpdateStateBytes = 64 << 10;

// The pair a valid file holds at `now_unix`; none for anything else.
std::optional<inventory::UpdateStatePair> parse_service_update_state(std::string_view text, uint64_t now_unix,
                                                                     uint64_t max_age_secs);

// One poll for the helper of `session`; true when a new pair was mirrored.
bool mirror_desktop_update_state(uint32_t session);

void reset_update_mirror_for_tests();

}  // namespace kv::service
