// The console-session supervisor: keeps exactly one helper process alive in the active
// console session. It spawns the helper there, waits on it in 1000 ms slices, respawns it
// after a back-off (500 ms doubling to 30 s, back to 500 ms once a helper has lived 60 s),
// replaces it at once when the console session changes and terminates it when told to
// stop. A helper that ends without being waited for properly is terminated before the next
// one starts, and every termination waits (up to 5 s) for the helper to be gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "host-service/service.hpp"
#include "host-service/spawn.hpp"
#include "platform/base/clock.hpp"

namespace kv::service {

inline constexpr auto kHelperWaitSlice = std::chrono::milliseconds(1000);
inline constexpr auto kNoConsolePoll = std::chrono::seconds(2);
inline constexpr auto kBackoffStart = std::chrono::milliseconds(500);
inline constexpr auto kBackoffCap = std::chrono::seconds(30);
inline constexpr auto kBackoffResetLife = std::chrono::seconds(60);
inline constexpr auto kHelperTerminationWait = std::chrono::seconds(5);
inline constexpr uint32_t kHelperTerminateExitCode = 1;

struct SupervisorOptions {
  // The clock of its waits and of the helper's age; the process clock when null.
  Clock* clock = nullptr;
  // How a helper is started; spawn_helper_process when empty.
  std::function<Result<SpawnedProcess>(uint32_t session)> spawn_helper;
};

// Runs until a Stop arrives or every sender is gone; a running helper is then terminated.
void supervise_console_helper(ServiceEventReceiver& rx);
void supervise_console_helper(ServiceEventReceiver& rx, const SupervisorOptions& options);

// The next back-off: doubled, and never above 30 s.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff);

}  // namespace kv::service
