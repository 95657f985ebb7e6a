// The security calls' tokens and privileges: a process's token and its copies, the
// privileges enabled on them, what the calling thread's token owns and gives what it makes,
// and the machine's record of the access asked for tokens and processes.
#include "platform/win/security.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "platform/sim/bounded_record.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/process_internal.hpp"
#include "platform/win/security_internal.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_impersonation.hpp"
#include "platform/sim/winsim_processes.hpp"

namespace kv::win {

// The owner the calling thread's token gives what it makes (its impersonation token when it
// impersonates, else the process token): LocalSystem itself, the Administrators group for a
// token that holds it, else the token's user.
std::string token_owner_sid() {
  // The first entry is read unchecked and taken as the token's user, so the list must not be
  // empty.
  const auto sids = winsim::effective_token_sids();
  // Tested before the group, so a LocalSystem token that also lists Administrators still answers
  // LocalSystem, and token_default_list picks its LocalSystem branch by that answer.
  if (sids.front() == winsim::kLocalSystemSid) return sids.front();
  if (std::find(sids.begin(), sids.end(), winsim::kAdministratorsSid) != sids.end())
    return std::string(winsim::kAdministratorsSid);
  return sids.front();
}

// Whether the calling thread's token may name the SID as an object's owner: its user, or a
// group of it that may own objects (the Administrators group). No account of this machine
// holds SeRestorePrivilege, so nobody gives an object to another account.
bool owner_assignable(std::string_view wanted) {
  // SIDs are compared as exact text, so the wanted SID must be spelled the way the token's list
  // spells it.
  const auto sids = winsim::effective_token_sids();
  if (wanted == sids.front()) return true;
  return wanted == winsim::kAdministratorsSid && std::find(sids.begin(), sids.end(), wanted) != sids.end();
}

// The calling thread's token's default list, which Windows gives a new object whose folder
// passes nothing down: LocalSystem full access and the Administrators read and execute for LocalSystem;
// the owner (the Administrators group or the user) and LocalSystem full access otherwise.
std::vector<Ace> token_default_list() {
  // Each SID text is dereferenced straight after parsing, so the owner must be a well-formed SID
  // string.
  const std::string owner = token_owner_sid();
  if (owner == winsim::kLocalSystemSid)
    return {{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, *parse_sid_string(owner)},
            {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE,
             *parse_sid_string(winsim::kAdministratorsSid)}};
  // For a user outside Administrators the list names that user and LocalSystem only; the group
  // gets an entry only when it is the owner.
  return {{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, *parse_sid_string(owner)},
          {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, *parse_sid_string(winsim::kLocalSystemSid)}};
}

// ---- tokens ----

namespace {

// Ties a privilege's name to the low part of its LUID. The table bounds what can be looked up,
// listed or adjusted, and its order is the order GetTokenInformation reports.
struct PrivilegeName {
  DWORD luid;
  std::string_view name;
};
constexpr PrivilegeName kPrivileges[] = {
    {2, "SeCreateTokenPrivilege"},   {3, "SeAssignPrimaryTokenPrivilege"}, {4, "SeLockMemoryPrivilege"},
    {5, "SeIncreaseQuotaPrivilege"}, {7, "SeTcbPrivilege"},                {8, "SeSecurityPrivilege"},
    {19, "SeShutdownPrivilege"},     {20, "SeDebugPrivilege"},             {23, "SeChangeNotifyPrivilege"},
    {29, "SeImpersonatePrivilege"},
};
// Must equal the table's number for SeChangeNotifyPrivilege, because the initial enabled sets use
// it without a lookup.
constexpr DWORD kChangeNotifyLuid = 23;

// Case does not matter: "sedebugprivilege" gives 20. Callers that go on to ask
// winsim::privilege_held turn the number back into a name, so that call gets the table's spelling.
std::optional<DWORD> privilege_luid(std::string_view name) {
  for (const auto& p : kPrivileges)
    if (ascii_iequals(p.name, name)) return p.luid;
  return std::nullopt;
}

// An unknown number gives an empty view, which AdjustTokenPrivileges reads as a privilege that
// cannot be assigned. The views point at literals and stay valid.
std::string_view privilege_name(DWORD luid) {
  for (const auto& p : kPrivileges)
    if (p.luid == luid) return p.name;
  return {};
}

// This process's own token: the privileges enabled on it, for the life of the process.
struct OwnTokenPrivileges {
  // Guards enabled, which every own-process token and caller_privilege_enabled share.
  std::mutex mu;
  std::set<DWORD> enabled{kChangeNotifyLuid};
};
// Made on first use and never freed, so it can still be used while other static objects are
// destroyed at exit.
OwnTokenPrivileges& own_privileges() {
  static OwnTokenPrivileges* p = new OwnTokenPrivileges;
  return *p;
}

// The log filled by record_access_call and read back through access_calls, with mu guarding each
// use of calls.
struct AccessRecord {
  std::mutex mu;
  winsim::BoundedRecord<winsim::AccessCall> calls{winsim::kAccessCallRecordCap};
};
AccessRecord& access_record() {
  static AccessRecord* r = new AccessRecord;
  return *r;
}

// Lets a call set the last error and return FALSE in one statement.
bool fail_with(DWORD code) {
  SetLastError(code);
  return false;
}

}  // namespace

// What a token is, apart from the access its handle was opened with. Own-process tokens each get a
// new State but share one privilege set, so a privilege enabled through one handle shows through
// the others and in caller_privilege_enabled. Other tokens keep their own set here.
struct AccessToken::State {
  // Guards user, session, primary and, for tokens other than the process's own, enabled. It is not
  // recursive, so the accessors that lock it must not be called while it is held.
  mutable std::mutex mu;
  bool own_process = false;  // enabled privileges live in own_privileges()
  std::string user;
  uint32_t session = 0;
  bool primary = true;
  std::set<DWORD> enabled{kChangeNotifyLuid};

  // Returns a copy, so the caller can test several privileges against one moment without holding
  // the lock.
  std::set<DWORD> enabled_now() const {
    if (own_process) {
      std::lock_guard lock(own_privileges().mu);
      return own_privileges().enabled;
    }
    std::lock_guard lock(mu);
    return enabled;
  }
  void set_enabled(DWORD luid, bool on) {
    std::set<DWORD>* set = &enabled;
    // Declared outside the branches so that the lock taken in either one still covers the change
    // to the set below.
    std::unique_lock<std::mutex> lock;
    if (own_process) {
      lock = std::unique_lock(own_privileges().mu);
      set = &own_privileges().enabled;
    } else {
      lock = std::unique_lock(mu);
    }
    // Enabling a privilege twice, or disabling one that is not enabled, changes nothing.
    if (on) set->insert(luid);
    else set->erase(luid);
  }
  // Also removes the change-notify privilege that a new token starts with.
  void disable_all() {
    if (own_process) {
      std::lock_guard lock(own_privileges().mu);
      own_privileges().enabled.clear();
    } else {
      std::lock_guard lock(mu);
      enabled.clear();
    }
  }
};

AccessToken::AccessToken(std::shared_ptr<State> state, DWORD access) : state_(std::move(state)), access_(access) {}

// Builds a token that is not the process's own: a primary one with only change-notify enabled and
// a privilege set of its own.
std::shared_ptr<AccessToken> AccessToken::make(std::string user, uint32_t session, DWORD access) {
  auto st = std::make_shared<State>();
  st->user = std::move(user);
  st->session = session;
  return std::make_shared<AccessToken>(std::move(st), access);
}

std::string AccessToken::user() const {
  std::lock_guard lock(state_->mu);
  return state_->user;
}

// The lock matters because SetTokenInformation can change the session from another thread.
uint32_t AccessToken::session() const {
  std::lock_guard lock(state_->mu);
  return state_->session;
}

// Needs no lock, since own_process is set only while the token is being built, before a handle to
// it exists.
bool AccessToken::is_own_process() const { return state_->own_process; }

bool AccessToken::is_primary() const {
  std::lock_guard lock(state_->mu);
  return state_->primary;
}

// True only when the token's account holds the privilege and the token has it enabled; an unknown
// name gives false. user() releases the mutex before enabled_now() may take it again.
bool AccessToken::privilege_enabled(std::string_view name) const {
  const auto luid = privilege_luid(name);
  if (!luid || !winsim::privilege_held(user(), privilege_name(*luid))) return false;
  return state_->enabled_now().count(*luid) != 0;
}

// The same two tests for this process without a token handle. The account is the process's user,
// and an AdjustTokenPrivileges call on the process's own token takes effect here at once.
bool caller_privilege_enabled(std::string_view name) {
  const auto luid = privilege_luid(name);
  if (!luid || !winsim::privilege_held(winsim::process_user(), privilege_name(*luid))) return false;
  std::lock_guard lock(own_privileges().mu);
  return own_privileges().enabled.count(*luid) != 0;
}

// Gives a handle to a new token object, either for this process or for another one whose user the
// caller may act on.
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token) {
  // Only the value GetCurrentProcess returns counts as self; other handles go through the identity
  // and user checks below.
  const bool self = process == GetCurrentProcess();
  std::string object = "self";
  DWORD pid = 0;
  if (!self) {
    if (auto p = process_handle_pid(process)) {
      pid = *p;
      object = "pid " + std::to_string(pid);
    }
  }
  if (security_injected("OpenProcessToken", object)) return FALSE;
  if (!token) return fail_with(ERROR_INVALID_PARAMETER);
  // MAXIMUM_ALLOWED anywhere in the mask gives full access whatever the other bits say.
  // TOKEN_QUERY alone stays TOKEN_QUERY, and AdjustTokenPrivileges then refuses the handle.
  const DWORD access = (desired_access & MAXIMUM_ALLOWED) ? TOKEN_ALL_ACCESS : desired_access;
  // Records the mask as asked, before any widening, and ahead of the identity and user checks, so
  // opens they refuse are recorded too.
  winsim::record_access_call("OpenProcessToken", object, desired_access);
  if (self) {
    // With own_process set, the enabled set in this State is bypassed in favour of the
    // process-wide one.
    auto st = std::make_shared<AccessToken::State>();
    st->own_process = true;
    st->user = winsim::process_user();
    st->session = winsim::process_session();
    *token = insert_handle(std::make_shared<AccessToken>(std::move(st), access));
    return TRUE;
  }
  DWORD error = 0;
  const auto who = process_handle_identity(process, PROCESS_QUERY_INFORMATION, &error);
  if (!who) return fail_with(error);
  const std::string caller = winsim::process_user();
  // LocalSystem may open the token of any user's process; other callers only those of their own
  // user, whatever the letter case.
  if (!winsim::is_local_system(caller) && !ascii_iequals(caller, who->user)) return fail_with(ERROR_ACCESS_DENIED);
  auto t = AccessToken::make(who->user, who->session, access);
  *token = insert_handle(std::move(t));
  return TRUE;
}

// Supports the usual two calls: the first with no buffer fails with ERROR_INSUFFICIENT_BUFFER but
// leaves the size in returned, the second passes a buffer of that size. The token needs
// TOKEN_QUERY for each class.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info, DWORD info_length,
                         DWORD* returned) {
  if (security_injected("GetTokenInformation")) return FALSE;
  auto t = lookup_handle_as<AccessToken>(token);
  if (!t) return fail_with(ERROR_INVALID_HANDLE);
  // The size pointer is required even when the buffer would be large enough.
  if (!returned) return fail_with(ERROR_NOACCESS);
  if (!t->has_access(TOKEN_QUERY)) return fail_with(ERROR_ACCESS_DENIED);
  auto put = [&](const void* data, DWORD need) -> BOOL {
    *returned = need;
    if (!info || info_length < need) return fail_with(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(info, data, need);
    return TRUE;
  };
  switch (info_class) {
    case TokenUser: {
      const auto sid = parse_sid_string(winsim::account_sid(t->user()));
      if (!sid) return fail_with(ERROR_NONE_MAPPED);
      // The SID's bytes follow the structure in the same buffer, so a 12-byte SID needs
      // sizeof(TOKEN_USER) + 12.
      const DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER) + sid->size());
      *returned = need;
      if (!info || info_length < need) return fail_with(ERROR_INSUFFICIENT_BUFFER);
      auto* out = static_cast<uint8_t*>(info);
      TOKEN_USER tu{};
      // Points into the caller's own buffer, so it holds only while the reply stays there. That
      // dependence on the output address is why this case does not use put.
      tu.User.Sid = out + sizeof(TOKEN_USER);
      tu.User.Attributes = 0;
      // Copied from a local because the caller's buffer may not be aligned for TOKEN_USER.
      std::memcpy(out, &tu, sizeof tu);
      std::memcpy(out + sizeof(TOKEN_USER), sid->data(), sid->size());
      return TRUE;
    }
    case TokenPrivileges: {
      const std::string user = t->user();
      const auto enabled = t->state()->enabled_now();
      std::vector<LUID_AND_ATTRIBUTES> held;
      for (const auto& p : kPrivileges) {
        // Privileges the account does not hold are left out; held but disabled ones are listed
        // with attributes 0.
        if (!winsim::privilege_held(user, p.name)) continue;
        held.push_back({{p.luid, 0}, enabled.count(p.luid) ? SE_PRIVILEGE_ENABLED : DWORD{0}});
      }
      Bytes b(sizeof(DWORD) + held.size() * sizeof(LUID_AND_ATTRIBUTES));
      const DWORD count = static_cast<DWORD>(held.size());
      std::memcpy(b.data(), &count, sizeof count);
      if (!held.empty()) std::memcpy(b.data() + sizeof count, held.data(), held.size() * sizeof(LUID_AND_ATTRIBUTES));
      return put(b.data(), static_cast<DWORD>(std::max(b.size(), sizeof(TOKEN_PRIVILEGES))));
    }
    case TokenType: {
      const DWORD type = t->is_primary() ? TokenPrimary : TokenImpersonation;
      return put(&type, sizeof type);
    }
    case TokenSessionId: {
      const DWORD session = t->session();
      return put(&session, sizeof session);
    }
    case TokenElevation: {
      // LocalSystem counts as elevated by its account alone. For other users the process's
      // elevation applies only to the process's own token.
      const TOKEN_ELEVATION elevation{winsim::is_local_system(t->user()) || (t->is_own_process() && winsim::process_is_elevated())
                                          ? 1u
                                          : 0u};
      return put(&elevation, sizeof elevation);
    }
  }
  return fail_with(ERROR_INVALID_PARAMETER);
}

// Changes a token's session id and nothing else. It needs TOKEN_ADJUST_SESSIONID on the handle and
// SeTcbPrivilege enabled on the calling process.
BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info, DWORD info_length) {
  if (security_injected("SetTokenInformation", info_class == TokenSessionId ? "TokenSessionId" : "")) return FALSE;
  auto t = lookup_handle_as<AccessToken>(token);
  if (!t) return fail_with(ERROR_INVALID_HANDLE);
  if (info_class != TokenSessionId) return fail_with(ERROR_INVALID_PARAMETER);
  if (!t->has_access(TOKEN_ADJUST_SESSIONID)) return fail_with(ERROR_ACCESS_DENIED);
  // The length must match exactly; a larger buffer is refused, unlike in GetTokenInformation.
  if (!info || info_length != sizeof(DWORD)) return fail_with(ERROR_BAD_LENGTH);
  // Tests the calling process's privileges, not those of the token being changed.
  if (!caller_privilege_enabled("SeTcbPrivilege")) return fail_with(ERROR_PRIVILEGE_NOT_HELD);
  DWORD session;
  std::memcpy(&session, info, sizeof session);
  // Only this State changes: duplicates made earlier keep their session, and a later
  // OpenProcessToken on this process asks for the process's session afresh.
  std::lock_guard lock(t->state()->mu);
  t->state()->session = session;
  return TRUE;
}

// Copies a token into a separate State, so later session or privilege changes on either one do not
// reach the other.
BOOL DuplicateTokenEx(HANDLE existing, DWORD desired_access, SECURITY_ATTRIBUTES* attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* new_token) {
  (void)attributes;
  // Looked up before the fault check so the fault can be matched by the token's user; a bad handle
  // is reported only after it.
  auto t = lookup_handle_as<AccessToken>(existing);
  const std::string object = t ? "token of " + t->user() : "";
  if (security_injected("DuplicateTokenEx", object)) return FALSE;
  if (!t) return fail_with(ERROR_INVALID_HANDLE);
  if (!new_token || level < SecurityAnonymous || level > SecurityDelegation ||
      (type != TokenPrimary && type != TokenImpersonation))
    return fail_with(ERROR_INVALID_PARAMETER);
  if (!t->has_access(TOKEN_DUPLICATE)) return fail_with(ERROR_ACCESS_DENIED);
  winsim::record_access_call("DuplicateTokenEx", object, desired_access);
  // Zero asks for the source handle's access: a source opened with TOKEN_DUPLICATE | TOKEN_QUERY
  // gives a copy with those two rights.
  const DWORD access = desired_access == 0 ? t->access()
                       : (desired_access & MAXIMUM_ALLOWED) ? TOKEN_ALL_ACCESS
                                                            : desired_access;
  auto st = std::make_shared<AccessToken::State>();
  st->user = t->user();
  st->session = t->session();
  st->primary = type == TokenPrimary;
  // A snapshot, even when the source shares the process-wide set. own_process stays false, so the
  // copy is adjusted on its own.
  st->enabled = t->state()->enabled_now();
  *new_token = insert_handle(std::make_shared<AccessToken>(std::move(st), access));
  return TRUE;
}

// Turns a privilege name into its LUID. The high part is 0, which AdjustTokenPrivileges requires.
BOOL LookupPrivilegeValueW(LPCWSTR system_name, LPCWSTR name, LUID* luid) {
  std::string text;
  if (!want_wide(name, &text) || !luid) return fail_with(ERROR_INVALID_PARAMETER);
  if (security_injected("LookupPrivilegeValueW", text)) return FALSE;
  if (system_name && *system_name) return fail_with(ERROR_INVALID_PARAMETER);  // the local system only
  const auto value = privilege_luid(text);
  if (!value) return fail_with(ERROR_NO_SUCH_PRIVILEGE);
  *luid = LUID{*value, 0};
  return TRUE;
}

// Returns TRUE even when some privileges could not be assigned, so a caller must read the last
// error to learn whether all of them were.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* new_state, DWORD buffer_length,
                           TOKEN_PRIVILEGES* previous_state, DWORD* return_length) {
  (void)buffer_length;
  // Names the fault's object as the requested privileges in order, such as
  // "SeShutdownPrivilege,SeDebugPrivilege".
  std::string object;
  if (new_state) {
    for (DWORD i = 0; i < new_state->PrivilegeCount; ++i) {
      if (!object.empty()) object += ",";
      object += privilege_name(new_state->Privileges[i].Luid.LowPart);
    }
  }
  if (security_injected("AdjustTokenPrivileges", object)) return FALSE;
  auto t = lookup_handle_as<AccessToken>(token);
  if (!t) return fail_with(ERROR_INVALID_HANDLE);
  if (!t->has_access(TOKEN_ADJUST_PRIVILEGES)) return fail_with(ERROR_ACCESS_DENIED);
  if (previous_state) {
    if (return_length) *return_length = sizeof(DWORD);
    previous_state->PrivilegeCount = 0;
  }
  // Takes precedence over new_state, which may then be null.
  if (disable_all) {
    t->state()->disable_all();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (!new_state) return fail_with(ERROR_INVALID_PARAMETER);
  const std::string user = t->user();
  bool all_assigned = true;
  // An entry that cannot be assigned does not stop the others. If the account holds 19 but not 20,
  // a request for both adjusts 19, skips 20 and ends with ERROR_NOT_ALL_ASSIGNED.
  for (DWORD i = 0; i < new_state->PrivilegeCount; ++i) {
    const auto& p = new_state->Privileges[i];
    const std::string_view name = privilege_name(p.Luid.LowPart);
    if (p.Luid.HighPart != 0 || name.empty() || !winsim::privilege_held(user, name)) {
      all_assigned = false;
      continue;
    }
    // SE_PRIVILEGE_REMOVED wins over SE_PRIVILEGE_ENABLED, and attributes of 0 turn the privilege
    // off.
    const bool on = (p.Attributes & SE_PRIVILEGE_ENABLED) && !(p.Attributes & SE_PRIVILEGE_REMOVED);
    t->state()->set_enabled(p.Luid.LowPart, on);
  }
  // Set on success too, so that an older error is not mistaken for a partial assignment.
  SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

}  // namespace kv::win

namespace kv::winsim {

// The result is built before the lock is released, so calls recorded meanwhile cannot disturb it.
std::vector<AccessCall> access_calls() {
  std::lock_guard lock(win::access_record().mu);
  return win::access_record().calls.entries();
}

void clear_access_calls() {
  std::lock_guard lock(win::access_record().mu);
  win::access_record().calls.clear();
}

// Reaches the record in kv::win's unnamed namespace, so it has to stay in the same source file as
// access_record.
void record_access_call(std::string call, std::string object, uint32_t access) {
  std::lock_guard lock(win::access_record().mu);
  win::access_record().calls.push({std::move(call), std::move(object), access});
}

}  // namespace kv::winsim
