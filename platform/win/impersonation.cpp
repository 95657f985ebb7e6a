/*
 * Sets or clears the account that the calling thread acts under, after checking the token behind a
 * handle. Both setters look at injected faults first, then the handle, the access rights and
 * finally the privilege; the first failure sets the last error and returns FALSE before the
 * thread's identity is touched.
 */
#include "platform/win/impersonation.hpp"

#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_impersonation.hpp"

namespace kv::win {

namespace {

BOOL impersonation_refused(DWORD code) {
  SetLastError(code);
  return FALSE;
}

bool impersonation_injected(const char* call) {
  if (auto code = winsim::fault(call, {})) {
    SetLastError(*code);
    return true;
  }
  return false;
}

// Whether this process may act as the account: its own, or any with SeImpersonatePrivilege.
bool may_impersonate(const std::string& user) {
  // Names are compared ignoring ASCII case, and a token for the process's own account passes
  // before the privilege is looked up.
  const std::string self = winsim::process_user();
  if (ascii_iequals(self, user)) return true;
  return winsim::privilege_held(self, "SeImpersonatePrivilege");
}

}  // namespace

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  if (impersonation_injected("ImpersonateLoggedOnUser")) return FALSE;
  auto t = lookup_handle_as<AccessToken>(token);
  if (!t) return impersonation_refused(ERROR_INVALID_HANDLE);
  // A primary token has to be duplicated before a thread can carry it, hence TOKEN_DUPLICATE in
  // place of TOKEN_IMPERSONATE.
  const DWORD needed = t->is_primary() ? (TOKEN_QUERY | TOKEN_DUPLICATE) : (TOKEN_QUERY | TOKEN_IMPERSONATE);
  if (!t->has_access(needed)) return impersonation_refused(ERROR_ACCESS_DENIED);
  const std::string user = t->user();
  if (!may_impersonate(user)) return impersonation_refused(ERROR_PRIVILEGE_NOT_HELD);
  winsim::set_thread_impersonation(user);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetThreadToken(HANDLE* thread, HANDLE token) {
  if (impersonation_injected("SetThreadToken")) return FALSE;
  if (thread && *thread != GetCurrentThread()) return impersonation_refused(ERROR_INVALID_HANDLE);
  // Handled before the lookup, because a null token is a request to drop the identity and not an
  // invalid handle.
  if (!token) {
    winsim::set_thread_impersonation(std::nullopt);
    return TRUE;
  }
  auto t = lookup_handle_as<AccessToken>(token);
  if (!t) return impersonation_refused(ERROR_INVALID_HANDLE);
  if (t->is_primary()) return impersonation_refused(ERROR_BAD_TOKEN_TYPE);
  if (!t->has_access(TOKEN_IMPERSONATE)) return impersonation_refused(ERROR_ACCESS_DENIED);
  const std::string user = t->user();
  if (!may_impersonate(user)) return impersonation_refused(ERROR_PRIVILEGE_NOT_HELD);
  winsim::set_thread_impersonation(user);
  return TRUE;
}

BOOL RevertToSelf() {
  winsim::set_thread_impersonation(std::nullopt);
  return TRUE;
}

}  // namespace kv::win
