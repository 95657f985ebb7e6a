// Canonical path resolution: the final path of a file or folder, links resolved.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace kv::win {

// CreateFileW with FILE_FLAG_BACKUP_SEMANTICS, then GetFinalPathNameByHandleW with
// VOLUME_NAME_DOS: the absolute path with links resolved, in the extended form
// "\\?\C:\...". The path must exist (ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND
// otherwise). A relative path resolves against the current directory; a place outside
// the machine's drives comes back as its host path.
Result<std::string> final_path_name(std::string_view path);

}  // namespace kv::win
