// Changes a viewer asks for: a new folder or empty file, and removal into the recycle bin
// (nothing is ever deleted for good).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host-core/fs_provider/root_table.hpp"

namespace kv::fs_provider {

// How a requested name is made safe: as a received file's name (leading dots dropped),
// or keeping one leading dot.
enum class NameSanitiser : uint8_t { ReceivedFile, KeepLeadingDot };

// Creates the entry that the last component of `rel_path` names in its parent folder:
// kind 1 a folder (an existing folder is used as it is), any other kind an empty file
// under a free name. Answers the final name.
FsResult<std::string> create_rooted_entry(const RootTable& table, std::string_view root_id,
                                          std::string_view rel_path, uint8_t kind, NameSanitiser sanitiser);

// Moves a file or an empty folder into the recycle bin. A link is refused and left alone;
// a folder with entries is refused (RefusedNotEmpty); a bin that fails leaves everything
// in place (RefusedTrashUnavailable).
FsResult<proto::FsDeleteOutcome> remove_rooted_entry(const RootTable& table, std::string_view root_id,
                                                     std::string_view rel_path);

// Hands a canonical path to the recycle bin; false (logged) when the bin refused it.
bool move_to_trash(std::string_view path);

}  // namespace kv::fs_provider
