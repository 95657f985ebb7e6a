// Owners of files and folders as Windows gives and weighs them.
//
// A new file or folder is owned by its creator's default owner: LocalSystem for a
// LocalSystem token, BUILTIN\Administrators for an elevated administrator's token, the user
// herself otherwise (the calling thread's impersonation token when it impersonates). The
// owner is kept where security.cpp keeps an owner set with SetNamedSecurityInfoW, so
// GetNamedSecurityInfoW reads it back.
//
// What Windows checks with it: the owner may always read and change the object's access
// list (READ_CONTROL and WRITE_DAC are granted to it whatever the list says); anyone else
// needs them granted by the list. Taking ownership needs WRITE_OWNER, and the new owner
// must be the caller's own user or the Administrators group of an administrator's token,
// unless the caller holds SeRestorePrivilege (LocalSystem does): else ERROR_INVALID_OWNER.
// A path made outside the machine's calls has no owner; the list's own rights
// (READ_CONTROL, WRITE_DAC, WRITE_OWNER) are not weighed on it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace kv::winsim {

// The SID (as text) that the calling thread's token gives the objects it creates.
std::string default_owner_sid();
// Records the creator's owner on a file or folder just made.
void record_creator_owner(const std::filesystem::path& host);
// The owner kept for the path (its own record, links followed); none when none was kept.
std::optional<std::string> owner_sid_of(const std::filesystem::path& host);
// Whether the calling thread may have `rights` on the path, counting the owner's implicit
// READ_CONTROL and WRITE_DAC; ERROR_ACCESS_DENIED otherwise.
Status check_access_with_owner(const std::filesystem::path& host, uint32_t rights);
// Whether the calling thread may make `sid` the path's owner.
Status check_may_set_owner(const std::filesystem::path& host, std::string_view sid);

}  // namespace kv::winsim
