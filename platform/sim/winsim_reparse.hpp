// Mount points (junctions) as any account of the machine may make them: a standard user
// turns an empty folder she may write into a mount point with FSCTL_SET_REPARSE_POINT on
// a handle opened for writing, no privilege needed (unlike a symbolic link). On this
// machine a mount point is a Linux symbolic link to the target folder's host path, which
// the file calls treat as Windows treats a junction (win/fileapi.hpp).
#pragma once

#include <string_view>

#include "platform/base/error.hpp"

namespace kv::winsim {

// Turns the folder into a mount point naming `target` (an absolute Windows path; it need
// not exist), with the rights of the calling thread's token (its impersonation token when
// it impersonates, win/impersonation.hpp): the folder must exist and be a folder
// (ERROR_DIRECTORY), its list must grant that token FILE_WRITE_DATA (ERROR_ACCESS_DENIED),
// no open of it may refuse to share writing (the handle opened for writing takes part in
// sharing: ERROR_SHARING_VIOLATION), and it must be empty (ERROR_DIR_NOT_EMPTY); a folder
// that already is a reparse point fails with ERROR_REPARSE_TAG_MISMATCH. What the target's
// list allows is not checked here: it is checked when a name through the mount point is
// used.
Status make_mount_point(std::string_view folder, std::string_view target);

// Makes the folder as the account `user` would (a new folder of hers, created under her
// token's rights) and turns it into a mount point naming `target`, impersonating her for
// both steps; an existing empty folder of hers is used as it is.
Status make_mount_point_as(std::string_view user, std::string_view folder, std::string_view target);

}  // namespace kv::winsim
