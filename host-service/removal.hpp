// The one-shot modes that take the host service off a machine: --uninstall,
// --disable-remote-login and --purge-app. Each removes the service registration, the
// firewall rules and the virtual display driver; the identity is then wiped or moved
// down into a per-user store, and a purge also deletes the binaries and the app data.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace kv::service {

enum class RemovalMode : uint8_t { Uninstall = 0, Purge = 1, DisableRemoteLogin = 2 };
// "uninstall", "purge" or "disable-remote-login".
std::string_view intent_word(RemovalMode mode);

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

// The removal of the registration, rules and driver, then the identity. Before the
// registration and the identity go, a running service is asked to stop and waited for
// (every 250 ms, up to 30 s on `clock`). Only a service that is not registered at all
// (ERROR_SERVICE_DOES_NOT_EXIST) still has its rules and driver removed before the mode
// fails; any other failure to open it fails at once with nothing removed. The hand-back of
// --disable-remote-login ends within `hand_back_deadline` on `clock` (its look at her
// profile within async::kUserFileDeadline): one that did not keeps the identity machine-wide and
// says so, and the machine-wide store is wiped only after a hand-back that ended in time.
Status remove_service_installation(RemovalMode mode, Clock& clock = process_clock(),
                                   std::chrono::milliseconds hand_back_deadline = kHandBackDeadline);

// Removes the machine-wide store's identity files, then the whole store directory and,
// when it is empty, its parent. Never fails; what survives is logged and printed.
void wipe_machine_identity_files();

// --uninstall, then the protected binary folder and %PROGRAMDATA%\Kelvara. Goes on past a
// service that is not registered; fails before ending or deleting anything when the
// service exists but could not be removed.
Status purge_app(Clock& clock = process_clock());

}  // namespace kv::service
