/*
 * Turns a root id and a relative path into a canonical path, and lists a folder that was resolved
 * beforehand. Both judge containment on canonical names, after links are followed, with the same
 * two tests: the root must be a component-wise prefix, and no deny entry may be one. Nothing is
 * kept between calls; the listing takes `dir` as given and does not test it against the root
 * again.
 */
#include "host-core/fs_provider/resolve.hpp"

#include <algorithm>

#include "core/storage/win_path.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::fs_provider {

FsResult<std::string> resolve_rooted_path(const RootTable& table, std::string_view root_id,
                                          std::string_view rel_path) {
  if (!proto::validate_fs_rel_path(rel_path).ok() || !proto::validate_fs_root_id(root_id).ok())
    return FsError::OutsideRoot;
  const RootRecord* root = find_root_record(table, root_id);
  if (!root) return FsError::NotFound;
  std::string joined = root->path;
  size_t start = 0;
  // An empty segment adds nothing, so an empty path leaves the root's own path. At the last
  // segment `find` gives npos, `min` turns that into the size, and `start` becomes size + 1, which
  // ends the loop.
  while (start <= rel_path.size()) {
    const size_t end = std::min(rel_path.find('/', start), rel_path.size());
    if (end > start) joined = storage::winpath::join(joined, rel_path.substr(start, end - start));
    start = end + 1;
  }
  auto canonical = canonicalize(joined);
  if (!canonical) return fs_error_from_io(canonical.error());
  if (!path_starts_with(*canonical, root->path)) {
    KV_INFO(kLogTarget, "[KL-HOST-FS] refused: resolves outside its root", log::field("root_id", root_id));
    return FsError::OutsideRoot;
  }
  if (path_has_denied_prefix(table.deny, *canonical)) {
    KV_INFO(kLogTarget, "[KL-HOST-FS] refused: deny-listed prefix", log::field("root_id", root_id));
    return FsError::PermissionDenied;
  }
  return std::move(canonical).value();
}

FsResult<std::vector<proto::FsEntry>> list_rooted_directory(const RootRecord& root,
                                                            const std::vector<std::string>& deny,
                                                            std::string_view dir) {
  namespace flag = proto::fs_entry_flags;
  auto names = win::list_directory(dir);
  if (!names) return fs_error_from_io(names.error());
  std::vector<proto::FsEntry> out;
  for (const auto& name : *names) {
    if (!utf8_valid(name) || !proto::validate_fs_rel_path(name).ok() || name.find('/') != std::string::npos)
      continue;
    const std::string path = storage::winpath::join(dir, name);
    auto data = win::entry_data(path);
    if (!data) continue;
    proto::FsEntry e;
    e.name = name;
    if (name.front() == '.' || (data->attributes & win::FILE_ATTRIBUTE_HIDDEN)) e.flags |= flag::kHidden;
    if (data->attributes & win::FILE_ATTRIBUTE_READONLY) e.flags |= flag::kReadOnly;
    // Only name surrogates, such as symbolic links and junctions, count as links. Other reparse
    // points are listed as the folder or file their attributes say.
    if ((data->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) && win::IsReparseTagNameSurrogate(data->reparse_tag)) {
      e.kind = proto::FsEntryKind::Link;
      auto target = canonicalize(path);
      if (!target || !path_starts_with(*target, root.path) || path_has_denied_prefix(deny, *target))
        e.flags |= flag::kBadLink;
    } else if (data->attributes & win::FILE_ATTRIBUTE_DIRECTORY) {
      e.kind = proto::FsEntryKind::Directory;
    } else {
      e.kind = proto::FsEntryKind::File;
      e.size = data->size;
    }
    // Tests the entry's own name, not a link's target: a link in an allowed folder that leads into
    // a denied one carries kBadLink without this flag.
    if (path_has_denied_prefix(deny, path)) e.flags |= flag::kDenyListed;
    e.mtime_ms = filetime_to_unix_ms(data->last_write_time);
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const proto::FsEntry& a, const proto::FsEntry& b) {
    const bool ad = a.kind == proto::FsEntryKind::Directory, bd = b.kind == proto::FsEntryKind::Directory;
    if (ad != bd) return ad;
    return a.name < b.name;
  });
  return out;
}

}  // namespace kv::fs_provider
