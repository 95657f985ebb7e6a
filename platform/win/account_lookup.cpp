/*
 * Resolves a SID by searching forwards: it gathers the user names the machine knows, derives a SID
 * for each and compares that with the one asked for. LookupAccountSidW settles faults and bad
 * arguments first, then converts the match to UTF-16 and writes it out only if both strings fit.
 * The names are gathered again for each lookup that gets past LocalSystem, so no list is kept
 * between calls.
 */
#include "platform/win/account_lookup.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security_internal.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_machine.hpp"
#include "platform/sim/winsim_sessions.hpp"

namespace kv::win {

namespace {

struct Account {
  std::string domain;
  std::string name;
  SID_NAME_USE use = SidTypeUser;
};

// The users this machine knows by name.
std::vector<std::string> known_users() {
  // A name may be listed more than once, which is harmless because account_of stops at the first
  // match.
  std::vector<std::string> users{winsim::process_user()};
  for (const auto& s : winsim::read_sessions().sessions)
    if (!s.user.empty()) users.push_back(s.user);
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty range instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(winsim::host_path("C:\\Users"), ec))
    if (e.is_directory(ec)) users.push_back(e.path().filename().string());
  return users;
}

std::optional<Account> account_of(const std::string& sid) {
  if (sid == winsim::kLocalSystemSid) return Account{"NT AUTHORITY", "SYSTEM", SidTypeWellKnownGroup};
  for (const auto& user : known_users()) {
    // LocalSystem was answered above under its own domain, so it must not be paired with the
    // computer name here.
    if (winsim::is_local_system(user)) continue;
    if (winsim::account_sid(user) == sid) return Account{winsim::netbios_computer_name(), user, SidTypeUser};
  }
  return std::nullopt;
}

// Copies `text` and its zero when it fits; the needed or written length either way.
bool copy_out(const std::u16string& text, LPWSTR out, DWORD* length) {
  const bool fits = out && *length > text.size();
  if (fits) {
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
  }
  return fits;
}

}  // namespace

BOOL LookupAccountSidW(LPCWSTR system_name, PSID sid, LPWSTR name, DWORD* name_length, LPWSTR domain,
                       DWORD* domain_length, SID_NAME_USE* use) {
  if (auto code = winsim::fault("LookupAccountSidW", {})) {
    SetLastError(*code);
    return FALSE;
  }
  if (system_name || !sid_ok(sid) || !name_length || !domain_length || !use) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto account = account_of(sid_string(static_cast<const uint8_t*>(sid)));
  if (!account) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const std::u16string wname = utf8_to_utf16(account->name).value_or(u"");
  const std::u16string wdomain = utf8_to_utf16(account->domain).value_or(u"");
  // Both buffers are checked before either is written, so a short one leaves the other untouched.
  // The strict comparison reserves room for the zero: "SYSTEM" and "NT AUTHORITY" have 6 and 12
  // characters, so null buffers report 7 and 13, and success reports 6 and 12.
  const bool name_fits = name && *name_length > wname.size();
  const bool domain_fits = domain && *domain_length > wdomain.size();
  if (!name_fits || !domain_fits) {
    *name_length = static_cast<DWORD>(wname.size() + 1);
    *domain_length = static_cast<DWORD>(wdomain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // copy_out reads the lengths as capacities, so they may be overwritten only after both copies.
  copy_out(wname, name, name_length);
  copy_out(wdomain, domain, domain_length);
  *name_length = static_cast<DWORD>(wname.size());
  *domain_length = static_cast<DWORD>(wdomain.size());
  *use = account->use;
  return TRUE;
}

}  // namespace kv::win
