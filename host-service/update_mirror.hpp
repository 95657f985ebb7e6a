// The desktop app's update state, mirrored into the service host: the host-status
// publisher reads the app's "service-update-state" file of the console user's per-user
// store every fifth tick; a fresh, valid state whose pair (state, seen version) differs
// from the last one mirrored in this process is logged, recorded in the update-state slot
// (host-core/inventory/update_state_slot.hpp) and reported again to the relay. The file is
// only read, and never on the publisher's loop: the console user may hold it open for as
// long as she likes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "host-core/inventory/update_state_slot.hpp"

namespace kv::service {

inline constexpr std::string_view kUpdateMirrorTarget = "kelvara_host_service::update_mirror";
inline constexpr uint64_t kUpdateStateMaxAgeSecs = 600;
inline constexpr uint64_t kUpdateStateMaxAheadSecs = 60;
// The file lies in a folder the user controls.
inline constexpr uint64_t kMaxUpdateStateBytes = 64 << 10;
// How long one poll's read of the file may take: a read that ends later mirrors nothing.
inline constexpr std::chrono::milliseconds kUpdateStateReadDeadline{5000};

// The pair a valid file holds at `now_unix`; none for anything else.
std::optional<inventory::UpdateStatePair> parse_service_update_state(std::string_view text, uint64_t now_unix,
                                                                     uint64_t max_age_secs);

// One poll for the helper of `session`; true when a new pair was mirrored. It waits for
// the file's read, at most kUpdateStateReadDeadline: never call it on a loop.
bool mirror_desktop_update_state(uint32_t session);

// The same poll for a loop, which never waits: the file is read on a reader thread, and a
// new pair is mirrored there once the read ends within kUpdateStateReadDeadline on the
// process clock; a read that ends later mirrors nothing. While an earlier poll's read has
// not ended (she holds the file) the poll starts nothing, so a held file keeps one reader
// however many polls come. `ended`, when given, gets the poll's flag (true when a new pair
// was mirrored): on the reader thread, or before the call returns when nothing was read.
void poll_desktop_update_state(uint32_t session, std::function<void(bool)> ended = {});

void reset_update_mirror_for_tests();

}  // namespace kv::service
