#include "platform/win/winsvc_client.hpp"

#include <cstring>
#include <memory>
#include <string>

#include "platform/base/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_scm.hpp"

namespace kv::win {

namespace {

constexpr DWORD kUserManagerRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | SERVICE_READ_CONTROL;
constexpr DWORD kUserServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                     SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | SERVICE_READ_CONTROL;
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kGenericAll = 0x10000000u;

class ScmObject : public KernelObject {
 public:
  ScmObject(bool manager, std::string name, DWORD access)
      : manager_(manager), name_(std::move(name)), access_(access) {}
  bool manager() const { return manager_; }
  const std::string& name() const { return name_; }
  bool has(DWORD rights) const { return (access_ & rights) == rights; }

 private:
  bool manager_;
  std::string name_;
  DWORD access_;
};

bool svc_client_fail(DWORD code) {
  SetLastError(code);
  return false;
}
SC_HANDLE fail_null(DWORD code) {
  SetLastError(code);
  return nullptr;
}
DWORD code_of(const Error& e) { return e.os_code().value_or(ERROR_INVALID_PARAMETER); }

std::string svc_client_utf8_of(LPCWSTR text) { return text ? utf16_to_utf8_lossy(std::u16string_view(text)) : std::string(); }

bool caller_is_administrator() {
  for (const auto& sid : winsim::process_token_sids())
    if (sid == winsim::kAdministratorsSid) return true;
  return false;
}

// Generic rights mapped onto the specific ones, as the SCM's generic mappings do.
DWORD map_manager_access(DWORD a) {
  if (a & kGenericAll) a |= SC_MANAGER_ALL_ACCESS;
  if (a & kGenericRead) a |= SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | SERVICE_READ_CONTROL;
  if (a & kGenericWrite) a |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | SERVICE_READ_CONTROL;
  if (a & kGenericExecute) a |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK | SERVICE_READ_CONTROL;
  return a & ~(kGenericAll | kGenericRead | kGenericWrite | kGenericExecute);
}
DWORD map_service_access(DWORD a) {
  if (a & kGenericAll) a |= SERVICE_ALL_ACCESS;
  if (a & kGenericRead)
    a |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS |
         SERVICE_READ_CONTROL;
  if (a & kGenericWrite) a |= SERVICE_CHANGE_CONFIG | SERVICE_READ_CONTROL;
  if (a & kGenericExecute)
    a |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL | SERVICE_READ_CONTROL;
  return a & ~(kGenericAll | kGenericRead | kGenericWrite | kGenericExecute);
}

std::shared_ptr<ScmObject> service_of(SC_HANDLE h) {
  auto o = lookup_handle_as<ScmObject>(h);
  return o && !o->manager() ? o : nullptr;
}

void fill_status(const winsim::ServiceRecord& r, SERVICE_STATUS_PROCESS* s) {
  std::memset(s, 0, sizeof *s);
  s->dwServiceType = r.service_type;
  s->dwCurrentState = winsim::current_service_state(r);
  if (!r.hang_state && s->dwCurrentState != SERVICE_STOPPED && !r.reports.empty()) {
    const auto& last = r.reports.back();
    s->dwControlsAccepted = last.controls_accepted;
    s->dwWin32ExitCode = last.win32_exit_code;
    s->dwServiceSpecificExitCode = last.service_specific_exit_code;
    s->dwCheckPoint = last.check_point;
    s->dwWaitHint = last.wait_hint;
  } else if (s->dwCurrentState == SERVICE_STOPPED && r.exit_code && *r.exit_code != 0) {
    s->dwWin32ExitCode = 1067;  // ERROR_PROCESS_ABORTED: the process ended without reporting STOPPED
  }
  if (s->dwCurrentState != SERVICE_STOPPED && r.pid) s->dwProcessId = *r.pid;
}

// Appends a UTF-16 text with its NUL at `at`, returns where it starts.
LPWSTR place_text(BYTE* base, size_t& at, const std::u16string& text) {
  auto* p = reinterpret_cast<WCHAR*>(base + at);
  std::memcpy(p, text.data(), text.size() * sizeof(WCHAR));
  p[text.size()] = 0;
  at += (text.size() + 1) * sizeof(WCHAR);
  return p;
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD desired_access) {
  if (auto code = winsim::fault("OpenSCManagerW")) return fail_null(*code);
  if (machine_name && *machine_name) return fail_null(ERROR_NOT_SUPPORTED);
  if (database_name && svc_client_utf8_of(database_name) != "ServicesActive") return fail_null(ERROR_NOT_SUPPORTED);
  const DWORD access = map_manager_access(desired_access) | SC_MANAGER_CONNECT;
  if (!caller_is_administrator() && (access & ~kUserManagerRights)) return fail_null(ERROR_ACCESS_DENIED);
  return insert_handle(std::make_shared<ScmObject>(true, std::string(), access));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access) {
  const std::string name = svc_client_utf8_of(service_name);
  if (auto code = winsim::fault("OpenServiceW", name)) return fail_null(*code);
  auto m = lookup_handle_as<ScmObject>(manager);
  if (!m || !m->manager()) return fail_null(ERROR_INVALID_HANDLE);
  if (!service_name) return fail_null(ERROR_INVALID_ADDRESS);
  if (name.empty()) return fail_null(ERROR_INVALID_NAME);
  if (!winsim::read_service(name)) return fail_null(ERROR_SERVICE_DOES_NOT_EXIST);
  const DWORD access = map_service_access(desired_access);
  if (!caller_is_administrator() && (access & ~kUserServiceRights)) return fail_null(ERROR_ACCESS_DENIED);
  return insert_handle(std::make_shared<ScmObject>(false, name, access));
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (!lookup_handle_as<ScmObject>(handle)) return svc_client_fail(ERROR_INVALID_HANDLE);
  return CloseHandle(handle);
}

BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD info_level, BYTE* buffer, DWORD size, DWORD* bytes_needed) {
  auto s = service_of(service);
  if (auto code = winsim::fault("QueryServiceStatusEx", s ? s->name() : std::string())) return svc_client_fail(*code);
  if (!s) return svc_client_fail(ERROR_INVALID_HANDLE);
  if (info_level != SC_STATUS_PROCESS_INFO) return svc_client_fail(ERROR_INVALID_LEVEL);
  if (!s->has(SERVICE_QUERY_STATUS)) return svc_client_fail(ERROR_ACCESS_DENIED);
  if (!bytes_needed) return svc_client_fail(ERROR_INVALID_ADDRESS);
  if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) {
    *bytes_needed = sizeof(SERVICE_STATUS_PROCESS);
    return svc_client_fail(ERROR_INSUFFICIENT_BUFFER);
  }
  const auto r = winsim::read_service(s->name());
  if (!r) return svc_client_fail(ERROR_SERVICE_DOES_NOT_EXIST);
  SERVICE_STATUS_PROCESS st;
  fill_status(*r, &st);
  std::memcpy(buffer, &st, sizeof st);
  *bytes_needed = sizeof st;
  return TRUE;
}

BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD size, DWORD* bytes_needed) {
  auto s = service_of(service);
  if (auto code = winsim::fault("QueryServiceConfigW", s ? s->name() : std::string())) return svc_client_fail(*code);
  if (!s) return svc_client_fail(ERROR_INVALID_HANDLE);
  if (!s->has(SERVICE_QUERY_CONFIG)) return svc_client_fail(ERROR_ACCESS_DENIED);
  if (!bytes_needed) return svc_client_fail(ERROR_INVALID_ADDRESS);
  const auto r = winsim::read_service(s->name());
  if (!r) return svc_client_fail(ERROR_SERVICE_DOES_NOT_EXIST);
  const std::u16string command = utf8_to_utf16(r->command_line).value_or(u"");
  const std::u16string account = utf8_to_utf16(r->account).value_or(u"");
  const std::u16string display = utf8_to_utf16(r->display_name.empty() ? r->name : r->display_name).value_or(u"");
  // The record, then the command line, an empty group, an empty dependency list (two
  // NULs), the account and the display name.
  const size_t needed = sizeof(QUERY_SERVICE_CONFIGW) +
                        (command.size() + 1 + 1 + 2 + account.size() + 1 + display.size() + 1) * sizeof(WCHAR);
  *bytes_needed = static_cast<DWORD>(needed);
  if (!config || size < needed) return svc_client_fail(ERROR_INSUFFICIENT_BUFFER);
  auto* base = reinterpret_cast<BYTE*>(config);
  size_t at = sizeof(QUERY_SERVICE_CONFIGW);
  config->dwServiceType = r->service_type;
  config->dwStartType = r->start_type;
  config->dwErrorControl = r->error_control;
  config->dwTagId = 0;
  config->lpBinaryPathName = place_text(base, at, command);
  config->lpLoadOrderGroup = place_text(base, at, u"");
  config->lpDependencies = place_text(base, at, u"");
  *reinterpret_cast<WCHAR*>(base + at) = 0;
  at += sizeof(WCHAR);
  config->lpServiceStartName = place_text(base, at, account);
  config->lpDisplayName = place_text(base, at, display);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  auto s = service_of(service);
  if (auto code = winsim::fault("ControlService", s ? s->name() : std::string())) return svc_client_fail(*code);
  if (!s) return svc_client_fail(ERROR_INVALID_HANDLE);
  if (!status) return svc_client_fail(ERROR_INVALID_ADDRESS);
  DWORD needed = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_STOP; break;
    case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE: needed = SERVICE_PAUSE_CONTINUE; break;
    default:
      if (control < 128 || control > 255) return svc_client_fail(ERROR_INVALID_PARAMETER);
      needed = SERVICE_USER_DEFINED_CONTROL;
  }
  if (!s->has(needed)) return svc_client_fail(ERROR_ACCESS_DENIED);
  if (control == SERVICE_CONTROL_STOP) {
    if (auto r = winsim::read_service(s->name()); r && !r->hang_state && !r->reports.empty() &&
                                                   winsim::current_service_state(*r) == SERVICE_RUNNING &&
                                                   !(r->reports.back().controls_accepted & SERVICE_ACCEPT_STOP))
      return svc_client_fail(ERROR_INVALID_SERVICE_CONTROL);
  }
  auto answer = winsim::control_running_service(s->name(), control);
  if (!answer) return svc_client_fail(code_of(answer.error()));
  const auto r = winsim::read_service(s->name());
  if (!r) return svc_client_fail(ERROR_SERVICE_DOES_NOT_EXIST);
  SERVICE_STATUS_PROCESS st;
  fill_status(*r, &st);
  std::memcpy(status, &st, sizeof *status);
  return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
  auto s = service_of(service);
  if (auto code = winsim::fault("StartServiceW", s ? s->name() : std::string())) return svc_client_fail(*code);
  if (!s) return svc_client_fail(ERROR_INVALID_HANDLE);
  if (!s->has(SERVICE_START)) return svc_client_fail(ERROR_ACCESS_DENIED);
  if (argc != 0 || argv) return svc_client_fail(ERROR_NOT_SUPPORTED);
  if (auto st = winsim::start_service_nowait(s->name(), winsim::winsim_tool_path()); !st)
    return svc_client_fail(code_of(st.error()));
  return TRUE;
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name, DWORD desired_access,
                         DWORD service_type, DWORD start_type, DWORD error_control, LPCWSTR binary_path_name,
                         LPCWSTR load_order_group, DWORD* tag_id, LPCWSTR dependencies,
                         LPCWSTR service_start_name, LPCWSTR password) {
  const std::string name = svc_client_utf8_of(service_name);
  if (auto code = winsim::fault("CreateServiceW", name)) return fail_null(*code);
  auto m = lookup_handle_as<ScmObject>(manager);
  if (!m || !m->manager()) return fail_null(ERROR_INVALID_HANDLE);
  if (!m->has(SC_MANAGER_CREATE_SERVICE)) return fail_null(ERROR_ACCESS_DENIED);
  if (!service_name || name.empty() || !binary_path_name || !*binary_path_name) return fail_null(ERROR_INVALID_PARAMETER);
  if (service_type != SERVICE_WIN32_OWN_PROCESS) return fail_null(ERROR_NOT_SUPPORTED);
  if (start_type > SERVICE_DISABLED || error_control > 3) return fail_null(ERROR_INVALID_PARAMETER);
  if ((load_order_group && *load_order_group) || tag_id || (dependencies && *dependencies) || (password && *password))
    return fail_null(ERROR_NOT_SUPPORTED);
  const std::string account = service_start_name ? svc_client_utf8_of(service_start_name) : std::string("LocalSystem");
  if (account != "LocalSystem" && account != ".\\LocalSystem") return fail_null(ERROR_NOT_SUPPORTED);

  winsim::ServiceRecord r;
  r.name = name;
  r.display_name = display_name ? svc_client_utf8_of(display_name) : name;
  r.service_type = service_type;
  r.start_type = start_type;
  r.error_control = error_control;
  r.command_line = svc_client_utf8_of(binary_path_name);
  r.binary = winsim::executable_of_command_line(r.command_line);
  r.account = "LocalSystem";
  if (auto st = winsim::create_service(r); !st) return fail_null(code_of(st.error()));
  return insert_handle(std::make_shared<ScmObject>(false, name, map_service_access(desired_access)));
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD service_type, DWORD start_type, DWORD error_control,
                          LPCWSTR binary_path_name, LPCWSTR load_order_group, DWORD* tag_id, LPCWSTR dependencies,
                          LPCWSTR service_start_name, LPCWSTR password, LPCWSTR display_name) {
  auto s = service_of(service);
  if (auto code = winsim::fault("ChangeServiceConfigW", s ? s->name() : std::string())) return svc_client_fail(*code);
  if (!s) return svc_client_fail(ERROR_INVALID_HANDLE);
  if (!s->has(SERVICE_CHANGE_CONFIG)) return svc_client_fail(ERROR_ACCESS_DENIED);
  if (service_type != SERVICE_NO_CHANGE && service_type != SERVICE_WIN32_OWN_PROCESS) return svc_client_fail(ERROR_NOT_SUPPORTED);
  if (start_type != SERVICE_NO_CHANGE && start_type > SERVICE_DISABLED) return svc_client_fail(ERROR_INVALID_PARAMETER);
  if (error_control != SERVICE_NO_CHANGE && error_control > 3) return svc_client_fail(ERROR_INVALID_PARAMETER);
  if ((load_order_group && *load_order_group) || tag_id || (dependencies && *dependencies) || service_start_name ||
      password)
    return svc_client_fail(ERROR_NOT_SUPPORTED);
  if (binary_path_name && !*binary_path_name) return svc_client_fail(ERROR_INVALID_PARAMETER);
  auto st = winsim::update_service(s->name(), [&](winsim::ServiceRecord& r) -> Status {
    if (r.delete_pending) return Error::os(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (service_type != SERVICE_NO_CHANGE) r.service_type = service_type;
    if (start_type != SERVICE_NO_CHANGE) r.start_type = start_type;
    if (error_control != SERVICE_NO_CHANGE) r.error_control = error_control;
    if (binary_path_name) {
      r.command_line = svc_client_utf8_of(binary_path_name);
      r.binary = winsim::executable_of_command_line(r.command_line);
    }
    if (display_name) r.display_name = svc_client_utf8_of(display_name);
    return ok();
  });
  if (!st) return svc_client_fail(code_of(st.error()));
  return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info) {
  auto s = service_of(service);
  if (auto code = winsim::fault("ChangeServiceConfig2W", s ? s->name() : std::string())) return svc_client_fail(*code);
  if (!s) return svc_client_fail(ERROR_INVALID_HANDLE);
  if (info_level != SERVICE_CONFIG_FAILURE_ACTIONS) return svc_client_fail(ERROR_NOT_SUPPORTED);
  if (!info) return svc_client_fail(ERROR_INVALID_ADDRESS);
  if (!s->has(SERVICE_CHANGE_CONFIG)) return svc_client_fail(ERROR_ACCESS_DENIED);
  const auto* fa = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
  if (fa->lpsaActions && fa->cActions > 0) {
    for (DWORD i = 0; i < fa->cActions; ++i) {
      if (fa->lpsaActions[i].Type > SC_ACTION_RUN_COMMAND) return svc_client_fail(ERROR_INVALID_PARAMETER);
      // Restarting the service is a start: the handle must be able to start it.
      if (fa->lpsaActions[i].Type == SC_ACTION_RESTART && !s->has(SERVICE_START)) return svc_client_fail(ERROR_ACCESS_DENIED);
      if (fa->lpsaActions[i].Type == SC_ACTION_REBOOT) return svc_client_fail(ERROR_NOT_SUPPORTED);
    }
  }
  if ((fa->lpRebootMsg && *fa->lpRebootMsg) || (fa->lpCommand && *fa->lpCommand)) return svc_client_fail(ERROR_NOT_SUPPORTED);
  auto st = winsim::update_service(s->name(), [&](winsim::ServiceRecord& r) -> Status {
    if (!fa->lpsaActions) return ok();
    r.failure_actions.clear();
    if (fa->cActions == 0) {
      r.failure_reset_period_s.reset();
      return ok();
    }
    r.failure_reset_period_s = fa->dwResetPeriod;
    for (DWORD i = 0; i < fa->cActions; ++i)
      r.failure_actions.push_back({static_cast<uint32_t>(fa->lpsaActions[i].Type), fa->lpsaActions[i].Delay});
    return ok();
  });
  if (!st) return svc_client_fail(code_of(st.error()));
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  auto s = service_of(service);
  if (auto code = winsim::fault("DeleteService", s ? s->name() : std::string())) return svc_client_fail(*code);
  if (!s) return svc_client_fail(ERROR_INVALID_HANDLE);
  if (!s->has(SERVICE_DELETE)) return svc_client_fail(ERROR_ACCESS_DENIED);
  if (auto st = winsim::delete_service(s->name()); !st) return svc_client_fail(code_of(st.error()));
  return TRUE;
}

}  // namespace kv::win
