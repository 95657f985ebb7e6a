// The recycle bin: SHFileOperationW with FO_DELETE and FOF_ALLOWUNDO | FOF_NO_UI, which
// moves a file or an empty folder into its drive's recycle bin instead of deleting it.
// On the simulated machine the bin of drive X: is the hidden folder X:\$Recycle.Bin and
// the entry goes there as "$R<n>-<name>", through MoveFileExW (so its access and sharing
// checks apply). The call never deletes anything: when the move fails, the entry stays.
#pragma once

#include <string_view>

#include "platform/base/error.hpp"

namespace kv::win {

// A fault rule on "SHFileOperationW" (object the path) fails the call with its code
// before anything moves. A missing entry gives ERROR_FILE_NOT_FOUND.
Status move_to_recycle_bin(std::string_view path);

}  // namespace kv::win
