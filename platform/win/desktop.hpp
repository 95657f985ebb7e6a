// Desktops of the simulated machine's window stations: the input desktop of the caller's
// session, the desktop a thread is attached to, the secure attention sequence and the
// process's DPI awareness (the winuser.h / shellscalingapi.h subset the helper needs).
//
// Rules enforced besides the fault switchboard (object: "session N" for OpenInputDesktop
// and SendSAS, the desktop's name for SetThreadDesktop and GetUserObjectInformationW):
//   - OpenInputDesktop opens the input desktop of the caller's session ("Default" or
//     "Winlogon", machine state in <root>/machine/sessions.json). It fails with
//     ERROR_ACCESS_DENIED (5) in session 0, in a session that is not connected to the
//     console, and for a caller that is not LocalSystem while "Winlogon" is the input
//     desktop. The handle names the desktop that was the input desktop when it was
//     opened; CloseDesktop releases it.
//   - SetThreadDesktop attaches the calling thread only (a handle that is not a desktop:
//     ERROR_INVALID_HANDLE); winsim::current_thread_desktop() tells tests which.
//   - GetUserObjectInformationW(UOI_NAME) gives the desktop's name with its NUL;
//     ERROR_INSUFFICIENT_BUFFER (122) with the needed byte count when the buffer is short.
//   - SendSAS(FALSE) from LocalSystem counts one sequence in the caller's session and makes
//     "Winlogon" its input desktop; from any other caller, with TRUE, or in session 0 it
//     does nothing (the call has no result).
//   - SetProcessDpiAwareness answers S_OK once per process, then E_ACCESSDENIED; the first
//     value stays (platform/win/winuser.hpp scales what an unaware process sees).
#pragma once

#include <optional>
#include <string>

#include "platform/win/security.hpp"  // GENERIC_ALL
#include "platform/win/types.hpp"

namespace kv::win {

using HDESK = HANDLE;

inline constexpr int UOI_NAME = 2;

enum PROCESS_DPI_AWARENESS : int {
  PROCESS_DPI_UNAWARE = 0,
  PROCESS_SYSTEM_DPI_AWARE = 1,
  PROCESS_PER_MONITOR_DPI_AWARE = 2,
};

HDESK OpenInputDesktop(DWORD flags, BOOL inherit, DWORD desired_access);
BOOL CloseDesktop(HDESK desktop);
BOOL SetThreadDesktop(HDESK desktop);
BOOL GetUserObjectInformationW(HANDLE object, int index, LPVOID info, DWORD length, DWORD* length_needed);
void SendSAS(BOOL as_user);
HRESULT SetProcessDpiAwareness(PROCESS_DPI_AWARENESS value);

}  // namespace kv::win

namespace kv::winsim {

// The name of the desktop the calling thread was attached to by SetThreadDesktop, if any.
std::optional<std::string> current_thread_desktop();
// Makes the next SetProcessDpiAwareness call the process's first again (and the process
// DPI unaware until then).
void reset_dpi_awareness_for_tests();
// The awareness the process chose; PROCESS_DPI_UNAWARE before it chose one.
win::PROCESS_DPI_AWARENESS process_dpi_awareness();

}  // namespace kv::winsim
