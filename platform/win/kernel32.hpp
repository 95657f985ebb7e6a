// The kernel32 subset: last error, system messages, environment, process id, clocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/os_message.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

DWORD GetLastError();
void SetLastError(DWORD code);

DWORD GetCurrentProcessId();

// The process environment, as GetEnvironmentVariableW reads it. Names compare
// case-insensitively on Windows; the simulated machine keeps the names it was given.
std::optional<std::string> get_environment_variable(std::string_view name);

// QueryPerformanceCounter and QueryPerformanceFrequency: the process clock's monotonic
// time counted at the machine's frequency (winsim::qpc_frequency, 10 MHz unless set).
// Fault rules on either call: "fail" returns FALSE with the rule's code as the last error,
// "null" succeeds with 0 (a counter of 0, a frequency of 0).
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// GetSystemTimeAsFileTime: 100-ns intervals since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(FILETIME* time);

void Sleep(DWORD milliseconds);

}  // namespace kv::win
