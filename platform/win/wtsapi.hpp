// Terminal services: the console session, a session's user and token. They read the
// machine's sessions (platform/winsim_sessions.hpp). Fault rules: the call's name, with
// "session N" as object.
#pragma once

#include "platform/win/security.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

inline const HANDLE WTS_CURRENT_SERVER_HANDLE = nullptr;

enum WTS_INFO_CLASS { WTSUserName = 5, WTSDomainName = 7 };

// The console session, or 0xFFFFFFFF while there is none (also after a fault rule).
DWORD WTSGetActiveConsoleSessionId();
// The primary token of the user logged on in the session (full access). Needs a
// LocalSystem caller with SeTcbPrivilege enabled (ERROR_PRIVILEGE_NOT_HELD otherwise);
// ERROR_NO_TOKEN when nobody is logged on there.
BOOL WTSQueryUserToken(ULONG session_id, HANDLE* token);
// WTSUserName: the session's user ("" when nobody is logged on); WTSDomainName: the
// computer's NetBIOS name ("" when nobody is logged on). The buffer is freed with
// WTSFreeMemory; *bytes counts the terminating zero. An unknown session fails with
// ERROR_FILE_NOT_FOUND.
BOOL WTSQuerySessionInformationW(HANDLE server, DWORD session_id, WTS_INFO_CLASS info_class, LPWSTR* buffer,
                                 DWORD* bytes);
void WTSFreeMemory(LPVOID memory);

struct WTS_PROCESS_INFOW {
  DWORD SessionId;
  DWORD ProcessId;
  LPWSTR pProcessName;
  PSID pUserSid;
};
static_assert(sizeof(WTS_PROCESS_INFOW) == 24);

// WTSEnumerateProcessesW on the local server (reserved 0, version 1): the machine's
// processes with their session, image name and the SID of their token's user, in one
// block freed with WTSFreeMemory. A caller that is neither LocalSystem nor an
// administrator sees only the processes of its own session. Fault rules: the call's name.
BOOL WTSEnumerateProcessesW(HANDLE server, DWORD reserved, DWORD version, WTS_PROCESS_INFOW** info, DWORD* count);

}  // namespace kv::win
