// Owners of files and folders as Windows gives and weighs them.
//
// Every object has an owner, kept where SetNamedSecurityInfoW and SetSecurityInfo keep one
// (win/security.cpp keeps the only record). A new file or folder made by the machine's file
// calls is owned by its creator (stamp_new_object, winsim_access.hpp): LocalSystem for a
// LocalSystem token, the Administrators group for a token that holds it, the user herself
// otherwise; the token is the calling thread's impersonation token when it impersonates. A
// path whose owner was never recorded (laid down outside the machine's file calls, as
// Windows' own folders are) is owned by the Administrators group.
//
// What Windows checks with it: the owner may always read and change the object's access
// list (READ_CONTROL and WRITE_DAC are granted to it whatever the list says); anyone else
// needs them granted by the list. Taking ownership needs WRITE_OWNER, and the new owner
// must be the caller's own user or the Administrators group its token holds, else
// ERROR_INVALID_OWNER (no account of this machine holds SeRestorePrivilege, which would
// allow any owner).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace kv::winsim {

// The SID (as text) that the calling thread's token gives the objects it creates.
std::string default_owner_sid();
// The SID (as text) owning the path (links followed).
std::string owner_sid_of(const std::filesystem::path& host);
// Whether the calling thread's token may name `sid` as an object's owner.
bool owner_assignable(std::string_view sid);
// Whether the calling thread may have `rights` on the path, counting the owner's implicit
// READ_CONTROL and WRITE_DAC; ERROR_ACCESS_DENIED otherwise.
Status check_access_with_owner(const std::filesystem::path& host, uint32_t rights);
// Whether the calling thread may make `sid` the path's owner: WRITE_OWNER on it
// (ERROR_ACCESS_DENIED), then an owner it may name (ERROR_INVALID_OWNER).
Status check_may_set_owner(const std::filesystem::path& host, std::string_view sid);

}  // namespace kv::winsim
