// Power requests: SetThreadExecutionState keeps the display and the system awake on behalf
// of the calling thread. The simulated machine keeps each thread's continuous requirements
// (dropped when the thread ends) and records every call, for tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/types.hpp"

namespace kv::win {

using EXECUTION_STATE = DWORD;

inline constexpr EXECUTION_STATE ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr EXECUTION_STATE ES_DISPLAY_REQUIRED = 0x00000002;
inline constexpr EXECUTION_STATE ES_USER_PRESENT = 0x00000004;  // not supported: the call fails
inline constexpr EXECUTION_STATE ES_AWAYMODE_REQUIRED = 0x00000040;
inline constexpr EXECUTION_STATE ES_CONTINUOUS = 0x80000000;

// With ES_CONTINUOUS the flags replace the thread's requirements until the next continuous
// call (ES_CONTINUOUS alone clears them); without it the idle timers are reset once.
// Returns the thread's previous state (ES_CONTINUOUS for a thread that never asked), or
// NULL with the last error set (ERROR_INVALID_PARAMETER for unknown flags or
// ES_USER_PRESENT); a failed call changes nothing.
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE esFlags);

}  // namespace kv::win

namespace kv::winsim {

// One SetThreadExecutionState call as the machine saw it.
struct ExecutionStateCall {
  std::thread::id thread;
  std::string thread_name;  // the calling thread's name (kv::current_thread_name)
  win::EXECUTION_STATE flags = 0;
  win::EXECUTION_STATE result = 0;  // 0: the call failed
};

// The record keeps the newest calls only.
inline constexpr size_t kExecutionStateCallRecordCap = 1024;
// The newest calls of this process (at most kExecutionStateCallRecordCap), in order.
std::vector<ExecutionStateCall> execution_state_calls();
// Waits until at least `count` calls were made since the start or the last clear (calls
// past the record's cap count too); false when the wait ran out first.
bool wait_for_execution_state_calls(size_t count, std::chrono::milliseconds timeout);
// What live threads hold: the OR of their continuous requirements (without ES_CONTINUOUS).
win::EXECUTION_STATE held_execution_requirements();
// Tests only: forgets the recorded calls (the threads' requirements stay).
void clear_execution_state_calls();

}  // namespace kv::winsim
