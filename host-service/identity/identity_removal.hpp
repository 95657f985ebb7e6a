// How the machine-wide identity leaves when the host service is taken off the machine:
// handed back down into a user's per-user store when Remote login is turned off, or wiped
// with the rest of the installation.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"

namespace kv::service {

enum class DemotionReason { RecordedOrigin, NoRecord, RecordedOriginMissing, RecordedOriginUnusable };
std::string_view demotion_reason_name(DemotionReason reason);

// Where a demotion goes: the recorded origin when it is usable, else this process's own
// per-user store; none when neither can be had.
struct DemotionTarget {
  std::optional<std::string> dest;
  DemotionReason reason = DemotionReason::NoRecord;
};
DemotionTarget choose_demotion_destination(const std::optional<std::string>& recorded,
                                           const std::optional<std::string>& own_store);

// How long the hand-back of the identity to a user's per-user store may take in all: that
// store is hers, and she can hold any file of it.
inline constexpr std::chrono::milliseconds kHandBackDeadline{15'000};

// Hands the machine-wide identity back to the per-user store chosen above, every look at
// and write into that store on a worker waited for at most `deadline` on `clock`; the
// machine-wide store is wiped only after a hand-back that ended in time. Never fails: an
// identity that could not be moved is kept machine-wide, and what happened is logged and
// printed.
void demote_machine_identity(Clock& clock, std::chrono::milliseconds deadline);

// Removes the machine-wide store's identity files, then the whole store directory and,
// when it is empty, its parent. Never fails; what survives is logged and printed.
void wipe_machine_identity_files();

}  // namespace kv::service
