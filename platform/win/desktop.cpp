/*
 * Answers the desktop, secure-attention and DPI-awareness calls from the simulated machine's
 * session state. A desktop handle wraps a session number and a name copied when it was opened, so
 * a later change of input desktop does not alter it. SetThreadDesktop puts the object behind a
 * handle into a per-thread slot, which current_thread_desktop reads back. DPI awareness is a
 * single process-wide atomic that takes one value until the test reset. Where a call consults the
 * fault switchboard, an injected code wins over the error its own rules would give.
 */
#include "platform/win/desktop.hpp"

#include <atomic>
#include <cstring>
#include <memory>

#include "platform/base/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "platform/sim/winsim_sessions.hpp"

namespace kv::win {

namespace {

// Both fields are const because handles and thread slots share one object.
class DesktopObject final : public KernelObject {
 public:
  DesktopObject(uint32_t session, std::string name) : session(session), name(std::move(name)) {}
  const uint32_t session;
  const std::string name;
};

// Holds its own reference, so the thread stays attached after CloseDesktop; empty in a new thread.
thread_local std::shared_ptr<DesktopObject> t_thread_desktop;
// The awareness the process chose; -1 until it chooses (a process starts DPI unaware).
std::atomic<int> g_dpi_awareness{-1};

std::string session_object(uint32_t id) { return "session " + std::to_string(id); }

// T is spelled out at the calls because a bare nullptr would not deduce to a handle type.
template <class T>
T fail(DWORD code, T value) {
  SetLastError(code);
  return value;
}

}  // namespace

HDESK OpenInputDesktop(DWORD /*flags*/, BOOL /*inherit*/, DWORD /*desired_access*/) {
  const uint32_t session = winsim::process_session();
  if (auto code = winsim::fault("OpenInputDesktop", session_object(session))) return fail<HDESK>(*code, nullptr);
  if (session == 0) return fail<HDESK>(ERROR_ACCESS_DENIED, nullptr);  // no interactive desktop there
  // A session without any state is refused just like a disconnected one.
  const auto state = winsim::session_state(session);
  if (!state || !state->connected) return fail<HDESK>(ERROR_ACCESS_DENIED, nullptr);
  if (state->desktop == winsim::kWinlogonDesktop && !winsim::is_local_system(winsim::process_user()))
    return fail<HDESK>(ERROR_ACCESS_DENIED, nullptr);
  return insert_handle(std::make_shared<DesktopObject>(session, state->desktop));
}

BOOL CloseDesktop(HDESK desktop) {
  // The type check keeps a handle of another kind from being closed through this call.
  if (!lookup_handle_as<DesktopObject>(desktop)) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  return CloseHandle(desktop);
}

BOOL SetThreadDesktop(HDESK desktop) {
  // Looked up before the fault check because fault rules match on the desktop's name.
  auto object = lookup_handle_as<DesktopObject>(desktop);
  if (auto code = winsim::fault("SetThreadDesktop", object ? object->name : std::string()))
    return fail<BOOL>(*code, FALSE);
  if (!object) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  t_thread_desktop = std::move(object);
  return TRUE;
}

BOOL GetUserObjectInformationW(HANDLE object, int index, LPVOID info, DWORD length, DWORD* length_needed) {
  auto desktop = lookup_handle_as<DesktopObject>(object);
  if (auto code = winsim::fault("GetUserObjectInformationW", desktop ? desktop->name : std::string()))
    return fail<BOOL>(*code, FALSE);
  if (!desktop) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  if (index != UOI_NAME) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  std::u16string name = utf8_to_utf16(desktop->name).value_or(u"");
  name.push_back(0);
  const auto needed = static_cast<DWORD>(name.size() * sizeof(WCHAR));
  // Written before the length check so that a probe with a null buffer learns the size: "Default"
  // is 7 units plus the NUL, 16 bytes.
  if (length_needed) *length_needed = needed;
  if (!info || length < needed) return fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(info, name.data(), needed);
  return TRUE;
}

void SendSAS(BOOL as_user) {
  const uint32_t session = winsim::process_session();
  // A fault of whatever kind swallows the sequence, as there is no result to carry a code.
  if (winsim::fault_effect("SendSAS", session_object(session)).kind != winsim::FaultKind::none) return;
  if (as_user || session == 0 || !winsim::is_local_system(winsim::process_user())) return;
  (void)winsim::record_secure_attention(session);
}

HRESULT SetProcessDpiAwareness(PROCESS_DPI_AWARENESS value) {
  if (auto code = winsim::fault("SetProcessDpiAwareness")) return HRESULT_FROM_WIN32(*code);
  // Checked before the exchange so that a bad value does not use up the process's one choice.
  if (value < PROCESS_DPI_UNAWARE || value > PROCESS_PER_MONITOR_DPI_AWARE) return E_INVALIDARG;
  int unset = -1;
  // Only the caller that still finds -1 stores its value, even when threads race; the weak form
  // could fail spuriously and refuse the first call.
  if (!g_dpi_awareness.compare_exchange_strong(unset, value)) return E_ACCESSDENIED;
  return S_OK;
}

}  // namespace kv::win

namespace kv::winsim {

std::optional<std::string> current_thread_desktop() {
  if (!win::t_thread_desktop) return std::nullopt;
  return win::t_thread_desktop->name;
}

void reset_dpi_awareness_for_tests() { win::g_dpi_awareness = -1; }

win::PROCESS_DPI_AWARENESS process_dpi_awareness() {
  // Loaded once so that the test and the cast see the same value.
  const int v = win::g_dpi_awareness.load();
  return v < 0 ? win::PROCESS_DPI_UNAWARE : static_cast<win::PROCESS_DPI_AWARENESS>(v);
}

}  // namespace kv::winsim
