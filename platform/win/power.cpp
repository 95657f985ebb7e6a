/*
 * Keeps the continuous execution state of each thread that set one, along with a capped record of
 * the calls, for the simulation to list, await or combine. One mutex guards both.
 * SetThreadExecutionState updates them and wakes waiters, and a thread-local hook removes a
 * thread's state when it ends.
 */
#include "platform/win/power.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/sim/bounded_record.hpp"
#include "platform/base/thread.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::winsim {
namespace {

struct PowerState {
  std::mutex mu;
  std::condition_variable changed;
  BoundedRecord<ExecutionStateCall> calls{kExecutionStateCallRecordCap};
  std::map<std::thread::id, win::EXECUTION_STATE> threads;  // continuous state per live thread
};

PowerState& power() {
  static PowerState* state = new PowerState;  // outlives every thread's exit hook
  return *state;
}

// Drops the thread's requirements when it ends, as Windows does.
struct ThreadExitHook {
  // Set at the first accepted call, so a thread without an entry exits without taking the lock.
  bool armed = false;
  ~ThreadExitHook() {
    if (!armed) return;
    std::lock_guard lock(power().mu);
    power().threads.erase(std::this_thread::get_id());
  }
};
thread_local ThreadExitHook t_exit_hook;

}  // namespace

std::vector<ExecutionStateCall> execution_state_calls() {
  std::lock_guard lock(power().mu);
  return power().calls.entries();
}

bool wait_for_execution_state_calls(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(power().mu);
  return power().changed.wait_for(lock, timeout, [&] { return power().calls.added() >= count; });
}

win::EXECUTION_STATE held_execution_requirements() {
  std::lock_guard lock(power().mu);
  win::EXECUTION_STATE held = 0;
  // ES_CONTINUOUS marks how a state was set and is no requirement, so it is masked out; one
  // thread's system and another's display requirement combine into both.
  for (const auto& [id, state] : power().threads) held |= state & ~win::ES_CONTINUOUS;
  return held;
}

void clear_execution_state_calls() {
  std::lock_guard lock(power().mu);
  // Only the call record is emptied; the states threads hold stay in force.
  power().calls.clear();
}

}  // namespace kv::winsim

namespace kv::win {

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE esFlags) {
  constexpr EXECUTION_STATE kKnown =
      ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_USER_PRESENT | ES_AWAYMODE_REQUIRED | ES_CONTINUOUS;
  DWORD error = ERROR_SUCCESS;
  if (auto code = winsim::fault("SetThreadExecutionState")) {
    error = *code;
  } else if ((esFlags & ~kKnown) != 0 || (esFlags & ES_USER_PRESENT) != 0) {
    error = ERROR_INVALID_PARAMETER;
  }

  auto& sim = winsim::power();
  const auto self = std::this_thread::get_id();
  EXECUTION_STATE result = 0;
  {
    std::lock_guard lock(sim.mu);
    if (error == ERROR_SUCCESS) {
      // A first call reports ES_CONTINUOUS as the previous state, which keeps success distinct
      // from the 0 that means failure.
      auto [it, fresh] = sim.threads.try_emplace(self, ES_CONTINUOUS);
      winsim::t_exit_hook.armed = true;
      result = it->second;
      // Without ES_CONTINUOUS the stored state is left alone; ES_CONTINUOUS by itself drops the
      // thread's earlier requirements.
      if (esFlags & ES_CONTINUOUS) it->second = esFlags;
    }
    // Failed calls are recorded too, with result 0.
    sim.calls.push({self, current_thread_name(), esFlags, result});
  }
  sim.changed.notify_all();
  if (error != ERROR_SUCCESS) SetLastError(error);
  return result;
}

}  // namespace kv::win
