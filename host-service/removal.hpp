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

#include "host-service/identity/identity_removal.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::service {

enum class RemovalMode : uint8_t { Uninstall = 0, Purge = 1, DisableRemoteLogin = 2 };
// "uninstall", "purge" or "disable-remote-login".
std::string_view intent_word(RemovalMode mode);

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

// --uninstall, then the protected binary folder and %PROGRAMDATA%\Kelvara. Goes on past a
// service that is not registered; fails before ending or deleting anything when the
// service exists but could not be removed.
Status purge_app(Clock& clock = process_clock());

}  // namespace kv::service
