// The service side of the Service Control Manager: the dispatcher, the control handler's
// registration and status reports.
//
// On the simulated machine a service process is started by the SCM library
// (platform/sim/winsim_scm.hpp, `winsim service start`) with WINSIM_SCM_SOCKET naming the
// SCM's socket for this service. StartServiceCtrlDispatcherW without it (a process started
// from a console) fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063). With it, the
// service main runs on a new thread and the control loop on the caller's thread, which
// calls the registered handler for every control the SCM sends; the call returns after
// SERVICE_STOPPED has been reported and the service main has returned. Fault rules:
// "StartServiceCtrlDispatcherW", "RegisterServiceCtrlHandlerExW" and "SetServiceStatus"
// (object: the service name), and "StartServiceCtrlDispatcherW.Return" (object: the
// service name), asked once the service main has returned and before the call returns,
// which only a "delay" or "hold" rule uses: the service's process ends that much later
// after it reported SERVICE_STOPPED.
#pragma once

#include "platform/win/types.hpp"

namespace kv::win {

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x00000008;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x00000100;
inline constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x00000080;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;

// Session-change reasons (the event type of SERVICE_CONTROL_SESSIONCHANGE).
inline constexpr DWORD WTS_CONSOLE_CONNECT = 1;
inline constexpr DWORD WTS_CONSOLE_DISCONNECT = 2;
inline constexpr DWORD WTS_REMOTE_CONNECT = 3;
inline constexpr DWORD WTS_REMOTE_DISCONNECT = 4;
inline constexpr DWORD WTS_SESSION_LOGON = 5;
inline constexpr DWORD WTS_SESSION_LOGOFF = 6;
inline constexpr DWORD WTS_SESSION_LOCK = 7;
inline constexpr DWORD WTS_SESSION_UNLOCK = 8;
inline constexpr DWORD WTS_SESSION_REMOTE_CONTROL = 9;
inline constexpr DWORD WTS_SESSION_CREATE = 10;
inline constexpr DWORD WTS_SESSION_TERMINATE = 11;


struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
static_assert(sizeof(SERVICE_STATUS) == 28);

// The event data of a session change.
struct WTSSESSION_NOTIFICATION {
  DWORD cbSize;
  DWORD dwSessionId;
};
static_assert(sizeof(WTSSESSION_NOTIFICATION) == 8);

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
static_assert(sizeof(SERVICE_TABLE_ENTRYW) == 16);

using SERVICE_STATUS_HANDLE = void*;

// The table ends with an entry of two nulls; this process serves its first entry.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
// Only inside a dispatcher, for the name it serves (ERROR_SERVICE_NOT_IN_EXE otherwise);
// nullptr on failure.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR service_name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

}  // namespace kv::win
