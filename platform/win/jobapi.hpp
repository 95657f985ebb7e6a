// Job objects. On the simulated machine a job is a list of member processes; each member
// leads its own process group (its session), so closing the last handle of a job with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE sends SIGKILL to every member's group. A member that
// was still held before its first run (CREATE_SUSPENDED) also arms
// PR_SET_PDEATHSIG(SIGKILL) when it joins, so it dies with the process that created it
// however that process ends (the kernel closing its handles, on Windows). Fault rules:
// "CreateJobObjectW", "SetInformationJobObject", "AssignProcessToJobObject" (object
// "pid N").
#pragma once

#include "platform/win/security.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

inline constexpr DWORD JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x00002000;

enum JOBOBJECTINFOCLASS { JobObjectBasicLimitInformation = 2, JobObjectExtendedLimitInformation = 9 };

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
  LARGE_INTEGER PerProcessUserTimeLimit;
  LARGE_INTEGER PerJobUserTimeLimit;
  DWORD LimitFlags;
  SIZE_T MinimumWorkingSetSize;
  SIZE_T MaximumWorkingSetSize;
  DWORD ActiveProcessLimit;
  ULONGLONG Affinity;
  DWORD PriorityClass;
  DWORD SchedulingClass;
};
static_assert(sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION) == 64);

struct IO_COUNTERS {
  ULONGLONG ReadOperationCount;
  ULONGLONG WriteOperationCount;
  ULONGLONG OtherOperationCount;
  ULONGLONG ReadTransferCount;
  ULONGLONG WriteTransferCount;
  ULONGLONG OtherTransferCount;
};
static_assert(sizeof(IO_COUNTERS) == 48);

struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
  JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
  IO_COUNTERS IoInfo;
  SIZE_T ProcessMemoryLimit;
  SIZE_T JobMemoryLimit;
  SIZE_T PeakProcessMemoryUsed;
  SIZE_T PeakJobMemoryUsed;
};
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);

// CreateJobObjectW: unnamed jobs only (a name fails with ERROR_NOT_SUPPORTED).
HANDLE CreateJobObjectW(SECURITY_ATTRIBUTES* attributes, LPCWSTR name);
// SetInformationJobObject: the basic (64 bytes) or extended (144 bytes) limit record; only
// the limit flags are kept. Another length fails with ERROR_BAD_LENGTH.
BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS info_class, LPVOID info, DWORD length);
// AssignProcessToJobObject: a process this process created (or opened) that is not yet in
// a job; ERROR_ACCESS_DENIED for a process already in one or a synthetic one.
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);

}  // namespace kv::win
