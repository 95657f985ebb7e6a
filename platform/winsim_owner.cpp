/*
 * Keeps a file's owner as raw SID bytes in an extended attribute and weighs it when rights are
 * checked. The creator's SID is worked out from the calling thread's effective user and written by
 * record_creator_owner. owner_sid_of reads it back as text, and check_access_with_owner uses that
 * to drop the rights an owner has anyway before asking check_access about the rest.
 * check_may_set_owner builds on that check, then judges the proposed SID.
 */
#include "platform/winsim_owner.hpp"

#include <sys/xattr.h>

#include <algorithm>
#include <vector>

#include "platform/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security_internal.hpp"
#include "platform/winsim_access.hpp"
#include "platform/winsim_accounts.hpp"
#include "platform/winsim_impersonation.hpp"

namespace kv::winsim {

namespace {

// The attribute security.cpp keeps an owner in: the SID's bytes.
constexpr const char* kOwnerRecord = "user.winsim.owner";
constexpr uint32_t kOwnerImplicitRights = win::READ_CONTROL | win::WRITE_DAC;
constexpr win::DWORD kErrorInvalidOwner = 1307;

Status owner_refused(win::DWORD code) {
  win::SetLastError(code);
  return Error::os(code);
}

// Whether the calling thread acts with an elevated administrator's token (an impersonation
// token is not elevated).
bool elevated_administrator() {
  const std::string user = effective_user();
  if (thread_impersonated_user()) return false;
  return !is_local_system(user) && process_is_elevated() && is_administrator(user);
}

}  // namespace

std::string default_owner_sid() {
  const std::string user = effective_user();
  if (is_local_system(user)) return std::string(kLocalSystemSid);
  if (elevated_administrator()) return std::string(kAdministratorsSid);
  return account_sid(user);
}

// Best effort: when the SID does not parse or the attribute cannot be written, the caller is not
// told.
void record_creator_owner(const std::filesystem::path& host) {
  const auto sid = win::parse_sid_string(default_owner_sid());
  if (!sid) return;
  (void)::lsetxattr(host.c_str(), kOwnerRecord, sid->data(), sid->size(), 0);
}

std::optional<std::string> owner_sid_of(const std::filesystem::path& host) {
  // Room for the largest SID: 8 leading bytes and 15 sub-authorities of 4 bytes, 68 in all. A
  // longer attribute makes getxattr fail, and a short or inconsistent one is refused below, so a
  // damaged record reads as no owner.
  uint8_t buf[8 + 4 * 15];
  const ssize_t n = ::getxattr(host.c_str(), kOwnerRecord, buf, sizeof buf);
  if (n < 8 || !win::sid_ok(buf) || win::sid_length(buf) != size_t(n)) return std::nullopt;
  return win::sid_string(buf);
}

Status check_access_with_owner(const std::filesystem::path& host, uint32_t rights) {
  constexpr uint32_t kListRights = kOwnerImplicitRights | win::WRITE_OWNER;
  if (rights & kListRights) {
    if (const auto owner = owner_sid_of(host)) {
      const auto sids = effective_token_sids();
      // An owner asking for READ_CONTROL and WRITE_OWNER still needs WRITE_OWNER from the list;
      // asking for READ_CONTROL alone leaves 0 and succeeds without consulting it.
      if (std::find(sids.begin(), sids.end(), *owner) != sids.end()) rights &= ~kOwnerImplicitRights;
    } else {
      // Made outside the machine's calls (a test's own files): nobody's, and its list's
      // own rights are not weighed, as before owners were kept.
      rights &= ~kListRights;
    }
  }
  if (rights == 0) return ok();
  return check_access(host, rights);
}

Status check_may_set_owner(const std::filesystem::path& host, std::string_view sid) {
  KV_TRY(check_access_with_owner(host, win::WRITE_OWNER));
  if (privilege_held(effective_user(), "SeRestorePrivilege") || is_local_system(effective_user())) return ok();
  const std::string user = effective_user();
  if (sid == account_sid(user)) return ok();
  if (sid == kAdministratorsSid && elevated_administrator()) return ok();
  return owner_refused(kErrorInvalidOwner);
}

}  // namespace kv::winsim
