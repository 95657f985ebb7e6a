// Process snapshots. A snapshot lists the machine's processes when it is taken: the live
// rows of the process table, then the synthetic ones (winlogon.exe of every interactive
// session, rows added with `winsim process add`). Fault rules: "CreateToolhelp32Snapshot",
// "Process32FirstW", "Process32NextW".
#pragma once

#include "platform/win/types.hpp"

namespace kv::win {

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
inline constexpr DWORD MAX_PATH = 260;

struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONGLONG th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
};
static_assert(sizeof(PROCESSENTRY32W) == 568);

// Only TH32CS_SNAPPROCESS with process id 0; INVALID_HANDLE_VALUE on failure.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);
// dwSize must be at least sizeof(PROCESSENTRY32W) (ERROR_BAD_LENGTH otherwise); past the
// last entry: FALSE with ERROR_NO_MORE_FILES.
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);

}  // namespace kv::win
