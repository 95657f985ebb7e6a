// Path resolution and listing: a viewer's (root id, relative path) becomes a canonical
// path inside its root, or a refusal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host-core/fs_provider/root_table.hpp"

namespace kv::fs_provider {

// Validates the relative path and the root id (OutsideRoot), finds the root (NotFound),
// joins the segments to the root's path, canonicalises (links followed; errors mapped),
// and refuses a result outside the root (OutsideRoot) or under a deny-listed prefix
// (PermissionDenied).
FsResult<std::string> resolve_rooted_path(const RootTable& table, std::string_view root_id,
                                          std::string_view rel_path);

// The entries of a canonical folder inside `root`: folders first, then files and links,
// each group by name bytes. Entries whose names a viewer could not name back, or whose
// metadata cannot be read, are left out.
FsResult<std::vector<proto::FsEntry>> list_rooted_directory(const RootRecord& root,
                                                            const std::vector<std::string>& deny,
                                                            std::string_view dir);

}  // namespace kv::fs_provider
