// The client side of the Service Control Manager: the manager and service handles, status
// and configuration queries, controls, start, creation, configuration changes and deletion.
//
// On the simulated machine these calls read and change the SCM's records
// (platform/sim/winsim_scm.hpp). Opening checks the caller's token: an administrator (or
// LocalSystem) gets every right; another user gets the manager's SC_MANAGER_CONNECT,
// SC_MANAGER_ENUMERATE_SERVICE, SC_MANAGER_QUERY_LOCK_STATUS and READ_CONTROL, and a
// service's SERVICE_QUERY_CONFIG, SERVICE_QUERY_STATUS, SERVICE_ENUMERATE_DEPENDENTS,
// SERVICE_INTERROGATE, SERVICE_USER_DEFINED_CONTROL and READ_CONTROL, as the default
// security of Windows grants interactive users; asking for more fails with
// ERROR_ACCESS_DENIED (5). An unknown service fails with ERROR_SERVICE_DOES_NOT_EXIST
// (1060), creating one that exists with ERROR_SERVICE_EXISTS (1073). Each call asks for
// the rights Windows documents for it on the handle it is given (5 otherwise), and
// consults the fault switchboard under its own name with the service name as object.
#pragma once

#include "platform/win/types.hpp"
#include "platform/win/winsvc.hpp"

namespace kv::win {

using SC_HANDLE = HANDLE;

inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_DELETE = 0x00010000;  // DELETE
inline constexpr DWORD SERVICE_READ_CONTROL = 0x00020000;
inline constexpr DWORD SERVICE_WRITE_DAC = 0x00040000;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

inline constexpr DWORD ERROR_INVALID_LEVEL = 124;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;

inline constexpr DWORD SC_STATUS_PROCESS_INFO = 0;
inline constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};
static_assert(sizeof(QUERY_SERVICE_CONFIGW) == 64);

enum SC_ACTION_TYPE : DWORD { SC_ACTION_NONE = 0, SC_ACTION_RESTART = 1, SC_ACTION_REBOOT = 2, SC_ACTION_RUN_COMMAND = 3 };

struct SC_ACTION {
  SC_ACTION_TYPE Type;
  DWORD Delay;
};
static_assert(sizeof(SC_ACTION) == 8);

struct SERVICE_FAILURE_ACTIONSW {
  DWORD dwResetPeriod;
  LPWSTR lpRebootMsg;
  LPWSTR lpCommand;
  DWORD cActions;
  SC_ACTION* lpsaActions;
};
static_assert(sizeof(SERVICE_FAILURE_ACTIONSW) == 40);

// Only the local machine (machine name null) and the active database (null, or
// "ServicesActive"); anything else fails with ERROR_NOT_SUPPORTED.
SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD desired_access);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access);
BOOL CloseServiceHandle(SC_HANDLE handle);
// SERVICE_QUERY_STATUS; only SC_STATUS_PROCESS_INFO; a buffer below 36 bytes gives
// ERROR_INSUFFICIENT_BUFFER with the size needed.
BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD info_level, BYTE* buffer, DWORD size, DWORD* bytes_needed);
// SERVICE_QUERY_CONFIG; the record and its texts in the caller's buffer; a buffer that is
// null or too small gives ERROR_INSUFFICIENT_BUFFER with the size needed.
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD size, DWORD* bytes_needed);
// SERVICE_STOP for a stop, SERVICE_INTERROGATE, SERVICE_PAUSE_CONTINUE or
// SERVICE_USER_DEFINED_CONTROL for the others. The status after the control.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
// SERVICE_START; arguments are not simulated (ERROR_NOT_SUPPORTED when given).
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
// SC_MANAGER_CREATE_SERVICE on the manager. Only own-process services; no load order
// group, tag or dependencies (ERROR_NOT_SUPPORTED); the account null or "LocalSystem"
// with no password. The new handle has `desired_access`.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name, DWORD desired_access,
                         DWORD service_type, DWORD start_type, DWORD error_control, LPCWSTR binary_path_name,
                         LPCWSTR load_order_group, DWORD* tag_id, LPCWSTR dependencies,
                         LPCWSTR service_start_name, LPCWSTR password);
// SERVICE_CHANGE_CONFIG; SERVICE_NO_CHANGE and null pointers keep a setting. Changing the
// account is not simulated (ERROR_NOT_SUPPORTED).
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD service_type, DWORD start_type, DWORD error_control,
                          LPCWSTR binary_path_name, LPCWSTR load_order_group, DWORD* tag_id, LPCWSTR dependencies,
                          LPCWSTR service_start_name, LPCWSTR password, LPCWSTR display_name);
// Only SERVICE_CONFIG_FAILURE_ACTIONS: SERVICE_CHANGE_CONFIG, and SERVICE_START as well
// when an action restarts the service. A null action list keeps the actions (and the reset
// period); an empty one (cActions 0 with a list) removes them.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info);
// DELETE access: marks the service for deletion; it goes once it has stopped.
BOOL DeleteService(SC_HANDLE service);

}  // namespace kv::win
