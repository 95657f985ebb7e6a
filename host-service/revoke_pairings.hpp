// --revoke-pairings: asks the relay to revoke every pairing of the host identity kept in a
// per-user store (this process's own, else the console user's). It registers with the
// relay as that host for a few seconds, sends one unpair-all request and reports whether
// the request was written to the relay; the machine-wide store is never consulted.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::service {

inline constexpr std::size_t kRevokeEventCapacity = 64;
inline constexpr auto kRevokeRegistrationWait = std::chrono::seconds(10);
inline constexpr auto kRevokeAfterQueue = std::chrono::milliseconds(1500);
inline constexpr auto kRevokeAfterShutdown = std::chrono::milliseconds(300);
// The whole exchange with the relay, its own waits and the reads and writes of the
// per-user store that registering makes.
inline constexpr std::chrono::milliseconds kRevokeExchangeDeadline{17'000};
static_assert(kRevokeExchangeDeadline > kRevokeRegistrationWait + kRevokeAfterQueue + kRevokeAfterShutdown);

// COMPUTERNAME as it is (also when empty), else "windows-host".
std::string registration_host_name();

// The number of roster entries of this process's store whose status is exactly "active"
// (blocked ones included); a missing or corrupt roster counts 0.
uint64_t count_active_pairings();

// Registers as `device_id` on the relay at `relay_url` (up to 10 s on `clock`, looked at
// every 20 ms of real time), then queues the unpair-all request and waits 1.5 s. Succeeds
// only when the relay writer shows the request written; prints the outcome line either way.
Status revoke_pairings_at_relay(const std::string& device_id, const std::string& relay_url, uint64_t known,
                                Clock& clock = process_clock());

// The mode. No per-user identity anywhere is no failure; a store that cannot be looked at
// (a folder on the way to it that this process cannot open and check, a link or junction
// there), an unreadable device id, roster or relay address, or a request that did not
// reach the relay fails the mode after its line is printed. The store is its user's: each
// look at it and each read of it ends within async::kUserFileDeadline on `clock`, the exchange
// with the relay within kRevokeExchangeDeadline, and one that did not is said so. An exchange
// left behind goes on reading `clock` until its own waits end: it must outlive them.
Status revoke_pairings_cli(Clock& clock = process_clock());

}  // namespace kv::service
