// The one wait for a service to reach a state: the service modes and the removals ask the
// Service Control Manager every kServiceStatePoll on the given clock until the state comes
// or the deadline passes, and then, when they stopped it, wait for its own process to end.
#pragma once

#include <optional>
#include <string>

#include "host-service/scm_handle.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/win/handleapi.hpp"

namespace kv::service {

// What a wait for a service state saw.
struct ServiceStateWait {
  bool reached = false;                   // the wanted state was reported
  std::optional<win::DWORD> last_state;   // the last state reported, if one was
  std::optional<Error> query_error;       // the last query's error, when it failed
};

// Whether a failed query ends the wait at once or the wait asks again until its deadline.
enum class OnQueryError { EndTheWait, AskAgain };

// Asks for the service's state at once and then every kServiceStatePoll until it is
// `wanted`, a query fails (with OnQueryError::EndTheWait), or the clock reaches `deadline`
// (the state is asked once more at the deadline).
ServiceStateWait wait_for_service_state(const ScHandle& service, win::DWORD wanted, Clock& clock,
                                        Clock::MonoTime deadline, OnQueryError on_error);

// The last state's name, or the failed query's error: "StopPending".
std::string last_seen_text(const ServiceStateWait& wait);

// "did not reach Stopped within 30s (last state StopPending)" for a wait that ran out.
std::string missed_state_text(win::DWORD wanted, const ServiceStateWait& wait);

// Waits, looking every 20 ms on the clock, until the process has ended or the clock reaches
// `deadline`; no process is one that has ended.
void wait_for_process_end(const win::OwnedHandle& process, Clock& clock, Clock::MonoTime deadline);

}  // namespace kv::service
