/*
 * Creates and removes single entries below a root. Both operations split the relative path,
 * resolve only the parent folder through the root table and join the last component themselves, so
 * the entry's own name can be sanitised or tested as a link first. The canonical path is then
 * judged against the root and the deny list: after the fact for a creation, which is undone on
 * refusal, and beforehand for a removal. No state is kept between calls.
 */
#include "host-core/fs_provider/changes.hpp"

#include <optional>

#include "core/storage/win_path.hpp"
#include "host-core/fs_provider/resolve.hpp"
#include "host-core/fs_provider/transfers.hpp"
#include "platform/base/log.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/recycle_bin.hpp"
#include "proto/received_names.hpp"

namespace kv::fs_provider {

namespace {

// Both views point into the caller's path text and live only as long as it does. An empty parent
// means the entry lies directly in the root.
struct SplitPath {
  std::string_view parent;
  std::string_view name;
};

// The parent and the last component of a valid relative path; none for the empty path or
// a trailing '/'.
std::optional<SplitPath> split_rel_path(std::string_view rel_path) {
  if (!proto::validate_fs_rel_path(rel_path).ok() || rel_path.empty() || rel_path.back() == '/')
    return std::nullopt;
  // "a/b/c" cuts at 3 and gives parent "a/b" and name "c"; a plain "c" has no cut and gives an
  // empty parent.
  const size_t cut = rel_path.rfind('/');
  if (cut == std::string_view::npos) return SplitPath{{}, rel_path};
  return SplitPath{rel_path.substr(0, cut), rel_path.substr(cut + 1)};
}

// A parent whose metadata cannot be read answers NotADirectory as well, so that code does not
// prove a file is there.
FsResult<std::string> resolve_folder(const RootTable& table, std::string_view root_id, std::string_view rel) {
  KV_TRY_ASSIGN(std::string dir, resolve_rooted_path(table, root_id, rel));
  auto meta = win::file_metadata(dir);
  if (!meta || !meta->is_directory) return FsError::NotADirectory;
  return dir;
}

// The tag counts only when the reparse attribute is set. Name surrogates are entries that stand
// for another path, such as symbolic links and junctions; other reparse points are not links here
// and stay removable.
bool is_link(const win::EntryData& d) {
  return (d.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) && win::IsReparseTagNameSurrogate(d.reparse_tag);
}

// The entry, canonicalised, must lie in its root and under no deny-listed prefix; each
// refusal is logged with its own text. Answers the canonical path.
FsResult<std::string> check_changed_entry(const RootTable& table, std::string_view root_id, std::string_view path,
                                          std::string_view outside_text, std::string_view denied_text) {
  auto canonical = canonicalize(path);
  if (!canonical) return fs_error_from_io(canonical.error());
  const RootRecord* root = find_root_record(table, root_id);
  if (!root) return FsError::NotFound;
  if (!path_starts_with(*canonical, root->path)) {
    KV_INFO(kLogTarget, outside_text, log::field("root_id", root_id));
    return FsError::OutsideRoot;
  }
  if (path_has_denied_prefix(table.deny, *canonical)) {
    KV_INFO(kLogTarget, denied_text, log::field("root_id", root_id));
    return FsError::PermissionDenied;
  }
  return std::move(canonical).value();
}

}  // namespace

FsResult<std::string> create_rooted_entry(const RootTable& table, std::string_view root_id,
                                          std::string_view rel_path, uint8_t kind, NameSanitiser sanitiser) {
  const auto split = split_rel_path(rel_path);
  // A path that cannot be split is reported as OutsideRoot, the same code as a real escape from
  // the root.
  if (!split) return FsError::OutsideRoot;
  KV_TRY_ASSIGN(const std::string parent, resolve_folder(table, root_id, split->parent));
  const std::string name = sanitiser == NameSanitiser::ReceivedFile
                               ? proto::sanitize_received_file_name(split->name, 0)
                               : proto::sanitize_name_keeping_dot(split->name, 0);
  // The name is tested again after sanitising because it is about to be joined to the parent: a
  // separator in it would make it more than one component.
  if (name.find_first_of("/\\") != std::string::npos || !proto::validate_fs_rel_path(name).ok())
    return FsError::OutsideRoot;
  const bool directory = kind == static_cast<uint8_t>(proto::FsCreateKind::Dir);
  std::string final_name = name;
  std::string path = storage::winpath::join(parent, name);
  // False only when a folder that was already there is reused; the rollback below depends on it.
  bool created = true;
  if (directory) {
    auto made = win::create_directory(path);
    if (!made) {
      const bool exists = made.error().os_code() == win::ERROR_ALREADY_EXISTS ||
                          made.error().os_code() == win::ERROR_FILE_EXISTS;
      if (!exists) return fs_error_from_io(made.error());
      // The name is taken. A folder there is accepted, so repeating a folder request succeeds,
      // while a file there gives NotADirectory.
      auto meta = win::file_metadata(path);
      if (!meta || !meta->is_directory) return FsError::NotADirectory;
      created = false;
    }
  } else {
    KV_TRY_ASSIGN(path, reserve_unique_file(parent, name));
    // The reserved file may carry another name than the one asked for, so the answer is read back
    // from its path.
    final_name = storage::winpath::last_component(path);
  }
  auto verified = check_changed_entry(table, root_id, path,
                                      "[KL-HOST-FS] refused: created entry resolves outside its root",
                                      "[KL-HOST-FS] refused: created entry is under a deny-listed prefix");
  if (!verified) {
    // Only what this call made is undone; a reused folder must survive the refusal. The result of
    // the undo is ignored, and the caller gets the refusal either way.
    if (created) (void)(directory ? win::remove_directory(path) : win::delete_file(path));
    return verified.error();
  }
  // A reused folder is logged here too, with created=false.
  KV_INFO(kLogTarget, "[KL-HOST-FS] entry created", log::field("root_id", root_id),
          log::display("kind", directory ? "dir" : "empty_file"), log::field("created", created));
  KV_DEBUG(kLogTarget, "[KL-HOST-FS] entry created (names at DEBUG only)", log::field("root_id", root_id),
           log::field("rel_path", rel_path), log::field("final_name", final_name));
  return final_name;
}

FsResult<proto::FsDeleteOutcome> remove_rooted_entry(const RootTable& table, std::string_view root_id,
                                                     std::string_view rel_path) {
  const auto split = split_rel_path(rel_path);
  if (!split) return FsError::OutsideRoot;
  KV_TRY_ASSIGN(const std::string parent, resolve_folder(table, root_id, split->parent));
  // Unlike in a creation, the name is used as given: a sanitised name could point at a different
  // entry from the one requested.
  const std::string path = storage::winpath::join(parent, split->name);
  auto data = win::entry_data(path);
  if (!data) return fs_error_from_io(data.error());
  // This test must come before canonicalisation, which follows links: the bin would otherwise
  // receive the link's target instead of being refused.
  if (is_link(*data)) {
    KV_INFO(kLogTarget, "[KL-HOST-FS] refused: a removal named a link", log::field("root_id", root_id));
    return FsError::OutsideRoot;
  }
  KV_TRY_ASSIGN(const std::string canonical,
                check_changed_entry(table, root_id, path,
                                    "[KL-HOST-FS] refused: removal target resolves outside its root",
                                    "[KL-HOST-FS] refused: removal target is under a deny-listed prefix"));
  // The entry is not a link, so the attributes read before canonicalisation still describe what is
  // listed and moved.
  if (data->attributes & win::FILE_ATTRIBUTE_DIRECTORY) {
    auto names = win::list_directory(canonical);
    if (!names) return fs_error_from_io(names.error());
    if (!names->empty()) {
      KV_INFO(kLogTarget, "[KL-HOST-FS] removal refused", log::field("root_id", root_id),
              log::display("outcome", "refused_not_empty"));
      // A folder with entries and a failing bin are outcomes, returned as values; bad paths, links
      // and denied places are errors. Callers have to look at both.
      return proto::FsDeleteOutcome::RefusedNotEmpty;
    }
  }
  if (!move_to_trash(canonical)) {
    KV_INFO(kLogTarget, "[KL-HOST-FS] removal refused", log::field("root_id", root_id),
            log::display("outcome", "refused_trash_unavailable"));
    return proto::FsDeleteOutcome::RefusedTrashUnavailable;
  }
  KV_INFO(kLogTarget, "[KL-HOST-FS] removal done", log::field("root_id", root_id), log::display("outcome", "deleted"),
          log::field("count", 1));
  KV_DEBUG(kLogTarget, "[KL-HOST-FS] removal done (names at DEBUG only)", log::field("root_id", root_id),
           log::field("rel_path", rel_path));
  return proto::FsDeleteOutcome::Deleted;
}

bool move_to_trash(std::string_view path) {
  auto moved = win::move_to_recycle_bin(path);
  if (moved) return true;
  // Logs the bin's error without the path, which keeps names out of the INFO log.
  KV_INFO(kLogTarget, "[KL-HOST-FS] trash unavailable — nothing removed", log::field("kind", moved.error()));
  return false;
}

}  // namespace kv::fs_provider
