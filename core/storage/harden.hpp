// The protected access list of a store directory: full access for LocalSystem, the
// Administrators group and the user whose token runs the process, nothing inherited.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/win/types.hpp"

namespace kv::storage {

// Puts the protected three-entry list on the directory and then on every regular file
// directly inside it (subfolders and their contents are left alone; files created later
// are covered by the next call). Each is looked at and given the list through a handle on
// the entry itself, never through a link: a directory that is a link or junction is
// refused, and a link or junction inside it is deleted with a warning while what it names
// keeps its list; a pipe or device is passed over. Fails with "SetEntriesInAclW failed:
// <code>", with "SetNamedSecurityInfoW failed for <quoted path>: <code>" when the directory
// cannot be opened (2 or 3 when it is missing) or a list cannot be set (the pass stops at
// the first file that fails), or, once the directory itself is protected, with an error
// naming what stayed unprotected when the directory cannot be listed or a file in it
// cannot be examined. Does not create the directory.
Status harden_state_dir(std::string_view dir);

// The product's shared data folder (%PROGRAMDATA%\Kelvara: logs, host-status.json):
// created when missing, then given a protected list (LocalSystem and Administrators full
// access, BUILTIN\Users read and execute, inherited by what is created inside), which is
// also put on every regular file directly inside it. Users can read what the service
// publishes there but can neither add, replace nor delete a name in it.
Status protect_shared_data_folder(std::string_view dir);
// Puts the shared data folder's list on one file in it.
Status protect_shared_data_file(std::string_view path);
// The list of a file in the shared data folder that one user's process writes (a log the
// service made for it): LocalSystem and Administrators full access, the token's user
// read and write of the contents only (it can neither delete nor rename the file nor
// change its list), nothing inherited. The token needs TOKEN_QUERY.
Status protect_user_writable_file(std::string_view path, win::HANDLE user_token);

// The string SID of the user whose token runs this process ("S-1-5-18" for LocalSystem):
// the third principal of the protected list.
Result<std::string> process_token_user_sid();
// The string SID of a token's user (the token needs TOKEN_QUERY).
Result<std::string> token_user_sid(win::HANDLE token);

}  // namespace kv::storage
