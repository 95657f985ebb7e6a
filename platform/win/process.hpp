// Processes and their handles: creation with a token, waits, exit codes, termination,
// opening another process, the running image and command line, and sessions of process
// ids. The simulated machine makes real children (platform/sim/winsim_processes.hpp); a
// process handle is a pidfd.
//
//   - CreateProcessAsUserW needs a primary token opened with TOKEN_QUERY, TOKEN_DUPLICATE
//     and TOKEN_ASSIGN_PRIMARY, and the caller's own SeAssignPrimaryTokenPrivilege and
//     SeIncreaseQuotaPrivilege enabled (ERROR_PRIVILEGE_NOT_HELD otherwise). The image is
//     the command line's first token (or the application name): a drive-letter path maps
//     through winsim::host_path, another absolute path is used as a Linux path. With an
//     environment block (CREATE_UNICODE_ENVIRONMENT) the child gets only the block,
//     WINSIM_ROOT, the token's user and session (WINSIM_PROCESS_USER and
//     WINSIM_PROCESS_SESSION) and the caller's *SAN_OPTIONS; without one it inherits the
//     caller's environment with the token's user and session. CREATE_SUSPENDED holds the
//     child before it runs until ResumeThread.
//   - WaitForSingleObject on a process handle (opened with SYNCHRONIZE) polls the pidfd and
//     reaps the child once. On a ManualClock process clock it looks for at most a short
//     real moment (250 ms), then advances the clock by the whole timeout and answers
//     WAIT_TIMEOUT, so loops over real children run in virtual time. A process that
//     TerminateProcess has killed is waited for in real time (up to the timeout): its end
//     is a moment away, and the clock does not move for it.
//   - GetExitCodeProcess answers STILL_ACTIVE (259) while the process runs; an ended
//     child's exit status, or what TerminateProcess asked for, or 0xC0000005 after
//     SIGSEGV, 3 after SIGABRT, 1 after another signal.
//   - TerminateProcess(h, c) records c in the process table, then sends SIGKILL.
//   - A synthetic process (winlogon.exe) can be opened for query; terminating it fails
//     with ERROR_ACCESS_DENIED.
// Every call consults the fault switchboard with the process id ("pid 1234") as object,
// CreateProcessAsUserW with the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/fileapi.hpp"
#include "platform/win/security.hpp"
#include "platform/win/types.hpp"
#include "platform/win/windef.hpp"

namespace kv::win {

inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
inline constexpr DWORD PROCESS_NAME_NATIVE = 0x00000001;

inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;


struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
static_assert(sizeof(STARTUPINFOW) == 104);

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
static_assert(sizeof(PROCESS_INFORMATION) == 24);

// Extended start-up information (EXTENDED_STARTUPINFO_PRESENT, STARTUPINFOEXW.cb) carries an
// attribute list. Of its attributes PROC_THREAD_ATTRIBUTE_HANDLE_LIST is simulated: with it
// and bInheritHandles, a child inherits only the listed handles (each must be inheritable,
// else the creation fails with ERROR_INVALID_PARAMETER), and its standard handles reach it
// only when listed; without it, the child inherits every inheritable handle of the process.
inline constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
inline constexpr DWORD_PTR PROC_THREAD_ATTRIBUTE_HANDLE_LIST = 0x00020002;

// Opaque: the caller provides the memory InitializeProcThreadAttributeList asks for.
struct PROC_THREAD_ATTRIBUTE_LIST;
using LPPROC_THREAD_ATTRIBUTE_LIST = PROC_THREAD_ATTRIBUTE_LIST*;

struct STARTUPINFOEXW {
  STARTUPINFOW StartupInfo;
  LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
};
static_assert(sizeof(STARTUPINFOEXW) == 112);

// A null list (or a *size too small) fails with ERROR_INSUFFICIENT_BUFFER and sets *size to
// the bytes `count` attributes need; flags must be 0 (ERROR_INVALID_PARAMETER).
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags, SIZE_T* size);
// Keeps the pointer `value` (not a copy): it must stay valid until the list is deleted. An
// attribute other than the handle list fails with ERROR_NOT_SUPPORTED; a handle list whose
// size is not a whole, non-zero number of handles with ERROR_BAD_LENGTH; a list already
// holding `count` attributes with ERROR_GEN_FAILURE; flags or the reserved pointers set,
// or a list not initialised, with ERROR_INVALID_PARAMETER.
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute, LPVOID value,
                               SIZE_T size, LPVOID previous_value, SIZE_T* return_size);
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list);

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR application_name, LPWSTR command_line,
                          SECURITY_ATTRIBUTES* process_attributes, SECURITY_ATTRIBUTES* thread_attributes,
                          BOOL inherit_handles, DWORD creation_flags, LPVOID environment,
                          LPCWSTR current_directory, STARTUPINFOW* startup_info,
                          PROCESS_INFORMATION* process_information);

// CreateProcessW: a child with this process's own token (user and session). With
// STARTF_USESTDHANDLES and bInheritHandles the inheritable anonymous-pipe ends given as
// standard handles become the child's (platform/win/anonymous_pipe.hpp); a null standard
// input reads as the null device. With bInheritHandles the child also holds open what it
// inherits: every inheritable pipe end of the process, or only those of a handle list
// (EXTENDED_STARTUPINFO_PRESENT, above). The image is found as for CreateProcessAsUserW: the
// application name when given, else the command line's first token (no search path).
// Fault rule "CreateProcessW" (object: the application name, else the command line).
BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line, SECURITY_ATTRIBUTES* process_attributes,
                    SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCWSTR current_directory, STARTUPINFOW* startup_info,
                    PROCESS_INFORMATION* process_information);

// QueryFullProcessImageNameW in the Win32 form (flags 0; PROCESS_NAME_NATIVE is not
// simulated): the image a process runs, from the process table, a synthetic row
// (C:\Windows\System32\<name>) or /proc/<pid>/exe. Needs PROCESS_QUERY_LIMITED_INFORMATION
// or PROCESS_QUERY_INFORMATION; *size is the buffer's size in UTF-16 units and becomes
// the length copied (ERROR_INSUFFICIENT_BUFFER when the name and its NUL do not fit); an
// ended process gives ERROR_GEN_FAILURE. Fault rule "QueryFullProcessImageNameW".
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, DWORD* size);

// ResumeThread on a created process's primary thread: the previous suspend count (1 for a
// suspended child, which then runs; 0 otherwise), or 0xFFFFFFFF.
DWORD ResumeThread(HANDLE thread);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);
BOOL TerminateProcess(HANDLE process, UINT exit_code);
// OpenProcess: a live process of the table, a synthetic one, or another live process; a
// caller that is neither LocalSystem nor the process's user gets only
// PROCESS_QUERY_LIMITED_INFORMATION and SYNCHRONIZE (ERROR_ACCESS_DENIED otherwise). An
// unknown id fails with ERROR_INVALID_PARAMETER.
HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id);
DWORD GetProcessId(HANDLE process);
// ProcessIdToSessionId: the session of a table row, a synthetic row or a live process;
// ERROR_INVALID_PARAMETER for an unknown id.
BOOL ProcessIdToSessionId(DWORD process_id, DWORD* session_id);

// GetModuleFileNameW for the running image (module nullptr): the name the image was
// started by (windows_path of /proc/self/exe as it read before main), unless a test set
// another. As on Windows, it keeps that name when the file is renamed afterwards, and then
// names whatever is put at it, not the image. Returns the length copied; a buffer too small
// gets the cut text and ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HANDLE module, LPWSTR buffer, DWORD size);
// The identity of the file the running image was loaded from, taken from the loaded image
// itself, never from a name: it stays that file's whatever becomes of its names, so a file
// compared with it by handle (File::information().id) is the image or not. Windows keeps
// that file open in the image's section (a query of the image's mapping, not of a name);
// here it is what /proc/self/exe leads to, or, when a test set the name GetModuleFileNameW
// answers, the file that stood at that name then. None when it cannot be learned.
std::optional<FileId> running_image_file_id();
// GetCommandLineW: the command line this process was created with (its table row), else
// its arguments, each quoted.
LPWSTR GetCommandLineW();

// The process id behind a process handle (the identity of its process: process_internal.hpp).
std::optional<DWORD> process_handle_pid(HANDLE process);

}  // namespace kv::win

namespace kv::winsim {

// Tests only: what GetModuleFileNameW answers for the running image (nothing: the real
// one), so a test can create children as if it were another program. The file at that
// name now is taken for the image's own file (running_image_file_id), as if the process
// had been started from it.
void set_module_file_name_for_tests(std::optional<std::string> windows_path);

}  // namespace kv::winsim
