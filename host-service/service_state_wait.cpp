/*
 * Polls a service's state, or a process handle, until it is what the caller waits for or a
 * deadline on the given clock has passed, and words the outcome of a wait that ran out.
 */
#include "host-service/service_state_wait.hpp"

#include "host-service/service_install.hpp"
#include "platform/win/process.hpp"

namespace kv::service {

namespace {

// How often a stopped service's process is looked at until it has ended.
constexpr auto kServiceProcessPoll = std::chrono::milliseconds(20);

}  // namespace

ServiceStateWait wait_for_service_state(const ScHandle& service, win::DWORD wanted, Clock& clock,
                                        Clock::MonoTime deadline, OnQueryError on_error) {
  ServiceStateWait wait;
  for (;;) {
    auto state = query_service_state(service);
    if (state) {
      wait.last_state = *state;
      // A good answer clears an earlier error, so query_error is set at return just when the last
      // query failed; last_seen_text then prefers it to the older state.
      wait.query_error.reset();
      if (*state == wanted) {
        wait.reached = true;
        return wait;
      }
    } else {
      wait.query_error = std::move(state).error();
      if (on_error == OnQueryError::EndTheWait) return wait;
    }
    if (clock.mono_now() >= deadline) return wait;
    clock.sleep_for(kServiceStatePoll);
  }
}

std::string last_seen_text(const ServiceStateWait& wait) {
  if (wait.query_error) return wait.query_error->one_line();
  return wait.last_state ? service_state_name(*wait.last_state) : std::string("Unknown");
}

std::string missed_state_text(win::DWORD wanted, const ServiceStateWait& wait) {
  return "did not reach " + service_state_name(wanted) + " within " + std::to_string(kServiceStateWait.count()) +
         "s (last state " + last_seen_text(wait) + ")";
}

void wait_for_process_end(const win::OwnedHandle& process, Clock& clock, Clock::MonoTime deadline) {
  // A timeout of 0 only looks at the process, so the waiting itself goes through the given clock.
  while (process && win::WaitForSingleObject(process.get(), 0) != win::WAIT_OBJECT_0 && clock.mono_now() < deadline)
    clock.sleep_for(kServiceProcessPoll);
}

}  // namespace kv::service
