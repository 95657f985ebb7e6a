/*
 * Weighs the calling thread's rights on a path with ownership counted in, and hands whatever
 * rights are left to check_access.
 */
#include "platform/sim/winsim_owner.hpp"

#include <algorithm>
#include <vector>

#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_impersonation.hpp"

namespace kv::winsim {

namespace {

constexpr uint32_t kOwnerImplicitRights = win::READ_CONTROL | win::WRITE_DAC;

Status owner_refused(win::DWORD code) {
  win::SetLastError(code);
  return Error::os(code);
}

}  // namespace

Status check_access_with_owner(const std::filesystem::path& host, uint32_t rights) {
  TokenOfCall token;  // one token for the whole check
  if (rights & kOwnerImplicitRights) {
    const auto& sids = token.sids();
    // An owner's two implicit rights are struck from the request, so one for READ_CONTROL alone
    // ends with nothing left to check against the list.
    if (std::find(sids.begin(), sids.end(), owner_sid_of(host)) != sids.end()) rights &= ~kOwnerImplicitRights;
  }
  if (rights == 0) return ok();
  return check_access(host, rights, token);
}

Status check_may_set_owner(const std::filesystem::path& host, std::string_view sid) {
  // The right is checked first, so a caller without WRITE_OWNER gets that refusal even when sid is
  // not assignable.
  KV_TRY(check_access_with_owner(host, win::WRITE_OWNER));
  if (!owner_assignable(sid)) return owner_refused(win::ERROR_INVALID_OWNER);
  return ok();
}

}  // namespace kv::winsim
