// The one-shot modes that register, start, stop and refresh the host's Windows service.
// Each prints its outcome for the operator (cli_output.hpp) and returns success or the
// error that ends it; every wait runs on the given clock.
#pragma once

#include <string_view>
#include <vector>

#include "host-service/protected_binary.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::service {

inline constexpr auto kServiceStatePoll = std::chrono::milliseconds(250);
inline constexpr auto kServiceStateWait = std::chrono::seconds(30);

// Recovery: reset after a day; restart after 5 s twice, then nothing.
inline constexpr uint32_t kRecoveryResetPeriodSeconds = 86'400;
inline constexpr uint32_t kRecoveryRestartDelayMs = 5'000;

// "Stopped", "StartPending", ... for a service state; "Unknown(N)" for another number.
std::string service_state_name(uint32_t state);

enum class InstallStep { StopLiveService, StageBinary, EnsureFirewall, CreateService, StartService };
std::string_view install_step_name(InstallStep step);
// The steps of --install for the registration found before any change.
std::vector<InstallStep> install_plan(ServiceRegistration registration);

// --stop: stops a running service, waits for Stopped, then frees the protected binary.
Status stop_service_cli(Clock& clock = process_clock());
// --start: the firewall rules and the protected binary made current, then the service
// started and waited for. A service that is stopping is refused before anything changes.
// Beside another host of the machine (a console run) the start says that the service does
// not serve until that host stops.
Status start_service_cli(Clock& clock = process_clock());
// --refresh after its first line: what the start stages is read from the folder this build
// runs from before the stop (a file there that cannot be read in time refuses the refresh
// with the service as it was), then --stop, then --start from what was read; a staging
// that failed fails the mode once the existing build runs. A start that fails after this
// refresh stopped the running service starts it again, or says first that it is stopped
// and how to start it.
Status refresh_service_cli(Clock& clock = process_clock());
// --install. Everything it takes from the folder this build runs from is read and checked
// before the running service is stopped; the rules are made current once.
Status install_service(Clock& clock = process_clock());
class ScHandle;
// `failure` ended a mode that had stopped the running service for its work (`what`: "removal",
// "install", "refresh"): the service is started again and waited for, so that a failed mode leaves it
// running (and says "started <service> again after the failed <what>"). The failure comes back
// as it was, or with the start's own failure around it;
// `started_again` (when given) tells which.
Error failed_after_stop(Error failure, const ScHandle& manager, std::string_view what, Clock& clock,
                        bool* started_again = nullptr);
// The check after a stop: leftover processes of the protected binary are ended.
void free_protected_binary_after_stop(Clock& clock = process_clock());

}  // namespace kv::service
