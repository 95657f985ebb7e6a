// Process memory counters (K32GetProcessMemoryInfo).
#pragma once

#include <cstddef>

#include "platform/win/types.hpp"

namespace kv::win {

struct PROCESS_MEMORY_COUNTERS {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
};
static_assert(sizeof(PROCESS_MEMORY_COUNTERS) == 72);
static_assert(offsetof(PROCESS_MEMORY_COUNTERS, WorkingSetSize) == 16);

// K32GetProcessMemoryInfo for this process (GetCurrentProcess): fills the 72-byte record
// (cb included) from the machine's readings (winsim_load.hpp); the pool quotas read 0.
// `cb` below the record's size gives ERROR_INSUFFICIENT_BUFFER, another process handle
// ERROR_INVALID_HANDLE, a null record ERROR_NOACCESS; a fault rule on
// "K32GetProcessMemoryInfo" fails the call with its code.
BOOL K32GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb);

}  // namespace kv::win
