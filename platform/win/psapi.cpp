/*
 * Answers the memory query for the current process by checking the arguments, consulting the fault
 * switchboard and copying the machine's readings into the caller's record, which stays untouched
 * on failure.
 */
#include "platform/win/psapi.hpp"

#include <algorithm>

#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_load.hpp"

namespace kv::win {

BOOL K32GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!counters) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  // A larger `cb` is accepted, but only the basic record is written.
  if (cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (auto code = winsim::fault("K32GetProcessMemoryInfo")) {
    SetLastError(*code);
    return FALSE;
  }
  auto m = winsim::read_memory_counters();
  if (!m.ok()) {
    SetLastError(m.error().os_code().value_or(ERROR_READ_FAULT));
    return FALSE;
  }
  *counters = PROCESS_MEMORY_COUNTERS{};
  counters->cb = sizeof(PROCESS_MEMORY_COUNTERS);
  // The field has 32 bits, so a larger count stops at 0xFFFFFFFF instead of wrapping round to a
  // small number.
  counters->PageFaultCount = static_cast<DWORD>(std::min<uint64_t>(m->page_faults, 0xFFFFFFFFu));
  counters->PeakWorkingSetSize = m->peak_working_set;
  counters->WorkingSetSize = m->working_set;
  counters->PagefileUsage = m->pagefile;
  counters->PeakPagefileUsage = m->peak_pagefile;
  return TRUE;
}

}  // namespace kv::win
