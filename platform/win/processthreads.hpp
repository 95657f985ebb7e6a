// Thread priorities and process and system CPU times.
//
// The simulated machine keeps each thread's priority as a number (it does not change how
// Linux schedules the thread) and records every SetThreadPriority call with the calling
// thread's name, so tests can read what a thread asked for. The times come from /proc or
// from the machine's scripted readings (platform/sim/winsim_load.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/win/jobapi.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// SetThreadPriority: only the calling thread's pseudo handle (GetCurrentThread) is known
// here; another handle gives ERROR_INVALID_HANDLE, a priority other than the seven above
// ERROR_INVALID_PARAMETER. A fault rule on "SetThreadPriority" (object: the thread's name)
// refuses the call with its code. A refused call leaves the priority as it was.
BOOL SetThreadPriority(HANDLE thread, int priority);
// GetThreadPriority: the calling thread's priority (THREAD_PRIORITY_NORMAL until set), or
// THREAD_PRIORITY_ERROR_RETURN with the last error (a bad handle, a fault rule on
// "GetThreadPriority" with the thread's name as object).
int GetThreadPriority(HANDLE thread);

// GetProcessTimes: creation time in 100-ns units since 1601-01-01 UTC, exit time 0, kernel
// and user CPU time in 100-ns units, of this process (GetCurrentProcess) or of the process
// behind a process handle with query access (else ERROR_ACCESS_DENIED; a handle that is no
// process ERROR_INVALID_HANDLE). A null pointer gives ERROR_NOACCESS; a fault rule on
// "GetProcessTimes" fails the call with its code.
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);
// GetSystemTimes: idle, kernel and user time summed over all processors, in 100-ns units;
// the kernel time includes the idle time. Each pointer may be null. A fault rule on
// "GetSystemTimes" fails the call with its code.
BOOL GetSystemTimes(FILETIME* idle, FILETIME* kernel, FILETIME* user);
// GetProcessIoCounters for this process (GetCurrentProcess): the ReadFile and WriteFile
// calls made on files of the simulated machine since the process started and the bytes
// they moved (read and write operation and transfer counts; the "other" counts stay 0).
// Another handle gives ERROR_INVALID_HANDLE, a null pointer ERROR_NOACCESS; a fault rule
// on "GetProcessIoCounters" fails the call with its code.
BOOL GetProcessIoCounters(HANDLE process, IO_COUNTERS* counters);

}  // namespace kv::win

namespace kv::winsim {

// One SetThreadPriority call as the machine saw it.
struct ThreadPriorityCall {
  std::thread::id thread;
  std::string thread_name;  // the calling thread's whole name (kv::current_thread_name)
  int priority = 0;         // what was asked
  win::DWORD error = 0;     // 0: the priority was set
};

// The record keeps the newest calls only.
inline constexpr size_t kThreadPriorityCallRecordCap = 1024;
// The newest calls of this process (at most kThreadPriorityCallRecordCap), in order.
std::vector<ThreadPriorityCall> thread_priority_calls();
// Waits until at least `count` calls were made since the start or the last clear (calls
// past the record's cap count too); false when the wait ran out first.
bool wait_for_thread_priority_calls(size_t count, std::chrono::milliseconds timeout);
// The priority that the last successful call held in the record from a thread of that
// name set, if any.
std::optional<int> thread_priority_set_by(std::string_view thread_name);
// Tests only: forgets the recorded calls (the threads keep their priorities).
void clear_thread_priority_calls();

// The file calls count here what GetProcessIoCounters reports: one operation that moved
// `bytes` bytes.
void note_file_read(uint64_t bytes);
void note_file_write(uint64_t bytes);

}  // namespace kv::winsim
