#include "platform/win/kernel32.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/base/clock.hpp"
#include "platform/win/mferror.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_machine.hpp"

namespace kv::win {

namespace {
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

std::string system_message(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_WRITE_PROTECT: return "The media is write protected.";
    case ERROR_NOT_READY: return "The device is not ready.";
    case ERROR_WRITE_FAULT: return "The system cannot write to the specified device.";
    case ERROR_READ_FAULT: return "The system cannot read from the specified device.";
    case ERROR_SHARING_VIOLATION: return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION: return "The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_ENVVAR_NOT_FOUND: return "The system could not find the environment option that was entered.";
    case ERROR_NO_DATA: return "The pipe is being closed.";
    case ERROR_PIPE_NOT_CONNECTED: return "No process is on the other end of the pipe.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case 111: return "The file name is too long.";  // ERROR_BUFFER_OVERFLOW
    case 206: return "The filename or extension is too long.";
    case 231: return "All pipe instances are busy.";
    case 10013: return "An attempt was made to access a socket in a way forbidden by its access permissions.";
    case 10048: return "Only one usage of each socket address (protocol/network address/port) is normally permitted.";
    case 10051: return "A socket operation was attempted to an unreachable network.";
    case 10061: return "No connection could be made because the target machine actively refused it.";
    case 11001: return "No such host is known.";
    case ERROR_PIPE_CONNECTED: return "There is a process on other end of the pipe.";
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress.";
    case ERROR_NOACCESS: return "Invalid access to memory location.";
    case ERROR_NO_TOKEN: return "An attempt was made to reference a token that does not exist.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return "The service process could not connect to the service controller.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_DEVICE_NOT_CONNECTED: return "The device is not connected.";
    case ERROR_NOT_FOUND: return "Element not found.";
    case ERROR_CANCELLED: return "The operation was canceled by the user.";
    case ERROR_PRIVILEGE_NOT_HELD: return "A required privilege is not held by the client.";
    case ERROR_NOT_ALL_ASSIGNED: return "Not all privileges or groups referenced are assigned to the caller.";
    case ERROR_NO_SUCH_PRIVILEGE: return "A specified privilege does not exist.";
    case ERROR_BAD_TOKEN_TYPE: return "The type of the token is inappropriate for its attempted use.";
    case ERROR_SERVICE_REQUEST_TIMEOUT: return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case 1052: return "The requested control is not valid for this service.";
    case 1058: return "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
    case 1067: return "The process terminated unexpectedly.";
    case 124: return "The system call level is not correct.";
    case 487: return "Attempt to access invalid address.";
    case ERROR_SERVICE_NOT_IN_EXE: return "The executable program that this service is configured to run in does not implement the service.";
    case ERROR_NO_MORE_FILES: return "There are no more files.";
    case ERROR_BAD_LENGTH: return "The program issued a command but the command length is incorrect.";
    case ERROR_BAD_EXE_FORMAT: return "%1 is not a valid Win32 application.";
    case ERROR_CALL_NOT_IMPLEMENTED: return "This function is not supported on this system.";
    case ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    case 0x80004005u: return "Unspecified error";
    case 0x80070057u: return "The parameter is incorrect.";
    case 0x8007000Eu: return "Not enough memory resources are available to complete this operation.";
    case 0x80004001u: return "Not implemented";
    case 0x80070005u: return "Access is denied.";
    case 0x8000FFFFu: return "Catastrophic failure";
    case 0x80004002u: return "No such interface supported";
    case 0x80004003u: return "Invalid pointer";
    case 0x8000000Eu: return "A method was called at an unexpected time.";
    case 0x80000013u: return "The object has been closed.";
    // DXGI
    case 0x887A0001u: return "The application made a call that is invalid. Either the parameters of the call or the state of some object was incorrect.";
    case 0x887A0002u: return "The object was not found.";
    case 0x887A0004u: return "The requested functionality is not supported by the device or the driver.";
    case 0x887A0005u: return "The GPU device instance has been suspended.";
    case 0x887A0022u: return "The requested resource is not currently available, but it might become available later.";
    case 0x887A0026u: return "The desktop duplication interface is invalid.";
    case 0x887A0027u: return "The time-out interval elapsed before the next desktop frame was available.";
    default: return media_system_message(code);
  }
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

std::optional<std::string> get_environment_variable(std::string_view name) {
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
  const int64_t hundred_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 + 116444736000000000LL;
  *time = to_filetime(static_cast<uint64_t>(hundred_ns));
}

void Sleep(DWORD milliseconds) { process_clock().sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace kv::win
