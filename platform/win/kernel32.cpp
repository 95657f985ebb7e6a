/*
 * Answers the basic system calls from POSIX and from the process clock. The counter, the system
 * time and Sleep all go through process_clock(), so they share one source of time. A call that
 * fails stores its code in a per-thread last error, to be read on the same thread; success leaves
 * the earlier code in place.
 */
#include "platform/win/kernel32.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/base/clock.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_machine.hpp"

namespace kv::win {

namespace {
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

std::optional<std::string> get_environment_variable(std::string_view name) {
  // The copy adds the terminating null that getenv needs and a string_view may lack. A variable
  // set to nothing comes back as an empty string, not as nullopt.
  const std::string n(name);
  const char* v = std::getenv(n.c_str());
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return std::nullopt;
  }
  return std::string(v);
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  const auto hit = winsim::fault_effect("QueryPerformanceCounter");
  if (hit.kind == winsim::FaultKind::fail) {
    SetLastError(hit.code);
    return FALSE;
  }
  if (hit.kind == winsim::FaultKind::null) {
    count->QuadPart = 0;
    return TRUE;
  }
  // The process clock's monotonic nanoseconds at the machine's frequency, rounded down,
  // so counter differences agree with the clock at any frequency.
  const auto since = process_clock().mono_now().time_since_epoch();
  // The product needs 128 bits: at 10 MHz a 64-bit one would overflow after about 15 minutes.
  // 1,234,567,890 ns gives 12,345,678 counts.
  const __int128 ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  count->QuadPart = static_cast<LONGLONG>(ns * winsim::qpc_frequency() / 1'000'000'000);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  const auto hit = winsim::fault_effect("QueryPerformanceFrequency");
  if (hit.kind == winsim::FaultKind::fail) {
    SetLastError(hit.code);
    return FALSE;
  }
  frequency->QuadPart = hit.kind == winsim::FaultKind::null ? 0 : winsim::qpc_frequency();
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  const auto since = process_clock().wall_now().time_since_epoch();
  // The offset is those seconds in 100-ns units, so one second after 1970 gives
  // 116444736010000000.
  const int64_t hundred_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 + 116444736000000000LL;
  *time = to_filetime(static_cast<uint64_t>(hundred_ns));
}

void Sleep(DWORD milliseconds) { process_clock().sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace kv::win
