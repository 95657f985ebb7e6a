/*
 * Answers who an account is on the simulated machine: its SIDs, privileges, administrator standing
 * and profile paths, all derived from the account name. The process user and its elevation come
 * from the environment, administrators from a file under the machine's root, and a thread-local
 * name, when set, takes the place of the process user in the effective_ calls. Nearly every answer
 * branches first on is_local_system, so both spellings of LocalSystem get the same token.
 * Environment and file are read again at each ask, so a change shows in the next answer.
 */
#include "platform/sim/winsim_accounts.hpp"

#include "platform/sim/winsim_impersonation.hpp"
#include "platform/sim/winsim_systools.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "platform/base/utf.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_machine.hpp"

namespace kv::winsim {

// An empty variable counts as unset and falls through to the next one. Either name for LocalSystem
// is folded to kLocalSystem: on a computer named BOX, USERNAME=BOX$ gives "SYSTEM".
std::string process_user() {
  for (const char* var : {"WINSIM_PROCESS_USER", "USERNAME"}) {
    const char* v = std::getenv(var);
    if (v && *v) return is_local_system(v) ? std::string(kLocalSystem) : std::string(v);
  }
  return std::string(kLocalSystem);
}

bool is_local_system(std::string_view user) {
  if (ascii_iequals(user, kLocalSystem)) return true;
  // Strips the trailing "$" before comparing; the size test keeps a lone "$" from being compared
  // as an empty computer name.
  return user.size() > 1 && user.back() == '$' && ascii_iequals(user.substr(0, user.size() - 1), netbios_computer_name());
}

// Only the LocalSystem test picks the table, so being listed as an administrator does not change
// the answer. A privilege in neither table is simply not held.
bool privilege_held(std::string_view user, std::string_view privilege) {
  static constexpr std::string_view kSystem[] = {"SeTcbPrivilege",         "SeAssignPrimaryTokenPrivilege",
                                                 "SeIncreaseQuotaPrivilege", "SeDebugPrivilege",
                                                 "SeChangeNotifyPrivilege",  "SeImpersonatePrivilege"};
  static constexpr std::string_view kUser[] = {"SeChangeNotifyPrivilege", "SeShutdownPrivilege"};
  if (is_local_system(user)) {
    for (auto p : kSystem)
      if (ascii_iequals(p, privilege)) return true;
    return false;
  }
  for (auto p : kUser)
    if (ascii_iequals(p, privilege)) return true;
  return false;
}

namespace {

std::filesystem::path administrators_file() { return root() / "machine" / "administrators"; }

// The group's members, a name a line, read afresh at each ask (another process may have
// changed them). Read with plain calls: a stream object costs more than the read itself.
std::vector<std::string> administrators() {
  std::vector<std::string> names;
  const std::string path = root().native() + "/machine/administrators";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Without a readable file the group has no listed members; that is the state of a fresh machine,
  // not an error.
  if (fd < 0) return names;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    // An interrupted read is tried again; any other failure ends the loop and keeps the text
    // gathered so far.
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, size_t(n));
  }
  ::close(fd);
  // Empty lines are skipped and a last line without its newline still counts: "ann\n\nbob" gives
  // ann and bob.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) names.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

}  // namespace

bool is_administrator(std::string_view user) {
  if (is_local_system(user)) return true;
  for (const auto& n : administrators())
    if (ascii_iequals(n, user)) return true;
  return false;
}

Status set_administrator(std::string_view user, bool member) {
  // The file holds one name a line, so a newline inside a name would turn into a second member.
  if (user.empty() || user.find('\n') != std::string_view::npos) return Error("invalid account name");
  std::vector<std::string> names;
  // Dropping the name in any letter case before adding it back keeps it from being listed twice,
  // and the latest spelling wins. Removing a name that is not listed succeeds.
  for (auto& n : administrators())
    if (!ascii_iequals(n, user)) names.push_back(std::move(n));
  if (member) names.emplace_back(user);
  const auto target = administrators_file();
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  // The list is written beside the target and renamed over it, so a concurrent reader finds the
  // old list or the new one, not half of one.
  const auto tmp = target.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& n : names) out << n << "\n";
    // Closing flushes the buffer, so the test below also catches a write that fails only then,
    // before the old list is replaced.
    out.close();
    if (!out) return Error("could not write " + tmp);
  }
  std::filesystem::rename(tmp, target, ec);
  if (ec) return Error(ec.message()).context("replace " + target.string());
  return ok();
}

bool process_is_elevated() {
  if (is_local_system(process_user())) return true;
  const char* v = std::getenv("WINSIM_PROCESS_ELEVATED");
  // Only the exact text "1" elevates; "true" or "01" does not.
  return v && std::string_view(v) == "1";
}

// The account's own SID must stay first, as callers are promised user before groups. For
// LocalSystem the elevated flag makes no difference.
std::vector<std::string> token_sids_for(std::string_view user, bool elevated) {
  std::vector<std::string> sids = {account_sid(user)};
  if (is_local_system(user)) {
    for (auto g : {kAdministratorsSid, kEveryoneSid, kAuthenticatedUsersSid}) sids.emplace_back(g);
    return sids;
  }
  for (auto g : {kUsersSid, kEveryoneSid, kAuthenticatedUsersSid, kInteractiveSid}) sids.emplace_back(g);
  // Elevation adds the group without asking the machine's list, so an elevated user need not be in
  // the administrators file.
  if (elevated || is_administrator(user)) sids.emplace_back(kAdministratorsSid);
  return sids;
}

std::vector<std::string> process_token_sids() {
  return token_sids_for(process_user(), process_is_elevated());
}

namespace {
// One value per thread: impersonating on one thread leaves the others on the process token, and a
// new thread starts with none.
thread_local std::optional<std::string> t_impersonated;
}  // namespace

std::optional<std::string> thread_impersonated_user() { return t_impersonated; }

void set_thread_impersonation(std::optional<std::string> user) { t_impersonated = std::move(user); }

std::string effective_user() { return t_impersonated ? *t_impersonated : process_user(); }

std::vector<std::string> effective_token_sids() {
  // The process's elevation belongs to its own token and is not lent to the impersonated user, who
  // gets the Administrators group only through the machine's list or by being LocalSystem.
  if (t_impersonated) return token_sids_for(*t_impersonated, false);
  return process_token_sids();
}

std::string account_sid(std::string_view user) {
  if (is_local_system(user)) return std::string(kLocalSystemSid);
  uint32_t h = 2166136261u;  // FNV-1a over the lower-cased name
  for (char c : user) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // non-ASCII bytes would be where char is signed.
    h ^= static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(c)));
    h *= 16777619u;
  }
  // The remainder is 0 to 999999, so the relative id lies between 1000 and 1000999. An empty name
  // leaves the start value 2166136261, which gives 136261 + 1000 = 137261. Changing the hash would
  // change the SIDs already written into access lists and ProfileList.
  return "S-1-5-21-2818413311-1830425271-3012004717-" + std::to_string(1000 + h % 1000000);
}

std::string roaming_app_data_folder(std::string_view user) {
  if (is_local_system(user)) return "C:\\Windows\\System32\\config\\systemprofile\\AppData\\Roaming";
  return "C:\\Users\\" + std::string(user) + "\\AppData\\Roaming";
}

std::string profile_folder(std::string_view user) {
  if (is_local_system(user)) return std::string(kSystemProfile);
  return "C:\\Users\\" + std::string(user);
}

Status ensure_user_profile(std::string_view user) {
  if (is_local_system(user)) return ok();
  const std::string profile = profile_folder(user);
  std::error_code ec;
  for (const char* sub : {"\\AppData\\Roaming", "\\AppData\\Local\\Temp"}) {
    std::filesystem::create_directories(host_path(profile + sub), ec);
    if (ec) return Error(ec.message()).context("create the profile of " + std::string(user));
  }
  // Windows records each profile it makes under ProfileList, by the account's SID.
  KV_TRY(set_registry_value("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + account_sid(user),
                            "ProfileImagePath", {"REG_EXPAND_SZ", "%SystemDrive%\\Users\\" + std::string(user)})
             .context("record the profile of " + std::string(user)));
  // Tested last, so a repeated call still restores missing folders and the registry value but
  // leaves a list the profile already has.
  if (has_own_access_list(profile)) return ok();
  return set_machine_folder_list(profile, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + account_sid(user) + ")");
}

}  // namespace kv::winsim
