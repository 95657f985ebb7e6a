// Terminal services: the console session, a session's user and token. They read the
// machine's sessions (platform/sim/winsim_sessions.hpp). Fault rules: the call's name, with
// "session N" as object.
#pragma once

#include <cstddef>

#include "platform/win/security.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

inline const HANDLE WTS_CURRENT_SERVER_HANDLE = nullptr;

enum WTS_INFO_CLASS { WTSUserName = 5, WTSDomainName = 7, WTSSessionInfoEx = 25 };

enum WTS_CONNECTSTATE_CLASS {
  WTSActive = 0,
  WTSConnected = 1,
  WTSConnectQuery = 2,
  WTSShadow = 3,
  WTSDisconnected = 4,
  WTSIdle = 5,
  WTSListen = 6,
  WTSReset = 7,
  WTSDown = 8,
  WTSInit = 9,
};

// SessionFlags of WTSINFOEX_LEVEL1_W.
inline constexpr LONG WTS_SESSIONSTATE_UNKNOWN = -1;
inline constexpr LONG WTS_SESSIONSTATE_LOCK = 0;
inline constexpr LONG WTS_SESSIONSTATE_UNLOCK = 1;

inline constexpr size_t WINSTATIONNAME_LENGTH = 32;
inline constexpr size_t USERNAME_LENGTH = 20;
inline constexpr size_t DOMAIN_LENGTH = 17;

struct WTSINFOEX_LEVEL1_W {
  ULONG SessionId;
  WTS_CONNECTSTATE_CLASS SessionState;
  LONG SessionFlags;
  WCHAR WinStationName[WINSTATIONNAME_LENGTH + 1];
  WCHAR UserName[USERNAME_LENGTH + 1];
  WCHAR DomainName[DOMAIN_LENGTH + 1];
  LARGE_INTEGER LogonTime;
  LARGE_INTEGER ConnectTime;
  LARGE_INTEGER DisconnectTime;
  LARGE_INTEGER LastInputTime;
  LARGE_INTEGER CurrentTime;
  DWORD IncomingBytes;
  DWORD OutgoingBytes;
  DWORD IncomingFrames;
  DWORD OutgoingFrames;
  DWORD IncomingCompressedBytes;
  DWORD OutgoingCompressedBytes;
};
static_assert(sizeof(WTSINFOEX_LEVEL1_W) == 224);

union WTSINFOEX_LEVEL_W {
  WTSINFOEX_LEVEL1_W WTSInfoExLevel1;
};

struct WTSINFOEXW {
  DWORD Level;  // 1
  WTSINFOEX_LEVEL_W Data;
};
static_assert(sizeof(WTSINFOEXW) == 232);
static_assert(offsetof(WTSINFOEXW, Data) + offsetof(WTSINFOEX_LEVEL1_W, SessionFlags) == 16);

// The console session, or 0xFFFFFFFF while there is none (also after a fault rule).
DWORD WTSGetActiveConsoleSessionId();
// The primary token of the user logged on in the session (full access). Needs a
// LocalSystem caller with SeTcbPrivilege enabled (ERROR_PRIVILEGE_NOT_HELD otherwise);
// ERROR_NO_TOKEN when nobody is logged on there.
BOOL WTSQueryUserToken(ULONG session_id, HANDLE* token);
// WTSUserName: the session's user ("" when nobody is logged on); WTSDomainName: the
// computer's NetBIOS name ("" when nobody is logged on); *bytes counts the terminating
// zero. WTSSessionInfoEx: a level-1 WTSINFOEXW (LPWSTR* carries a WTSINFOEXW*) whose
// SessionFlags is WTS_SESSIONSTATE_LOCK while the session shows the "Winlogon" desktop
// (locked, logged off or at the secure attention screen), WTS_SESSIONSTATE_UNLOCK on any
// other desktop, WTS_SESSIONSTATE_UNKNOWN for session 0; times and counters are zero.
// The buffer is freed with WTSFreeMemory. An unknown session fails with
// ERROR_FILE_NOT_FOUND. For WTSSessionInfoEx, a "null" fault rule makes the call succeed
// with no buffer and 0 bytes, and "short:<n>" makes it return only the record's first <n>
// bytes (at most its size); other classes ignore those two effects.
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
