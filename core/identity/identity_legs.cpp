/*
 * Carries small store files from reading to publishing for the identity legs, and clears trees
 * they leave behind. Bytes read from one store travel as FileBytes to stage_files, which writes
 * flushed siblings, and then publish_staged_files renames those over the real names. Both calls
 * must get the same suffix, since the staged name is rebuilt from it rather than handed on. No
 * state is kept between calls except what lies in the directories.
 */
#include "core/identity/identity_legs.hpp"

#include <algorithm>
#include <optional>

#include "core/storage/guarded_fs.hpp"
#include "core/identity/identity.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/untrusted_read.hpp"
#include "core/storage/win_path.hpp"
#include "platform/base/log.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::storage::legs {

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(names[i]);
  }
  return out + "]";
}

std::string staged_name(std::string_view name, std::string_view suffix) {
  return "." + std::string(name) + std::string(suffix);
}

uint64_t store_file_cap(std::string_view name) { return state_key_cap(name); }

// The ranges are spelled out so that neither the locale nor a negative char matters. A
// 36-character UUID passes, while an empty id, 65 letters or "a.b" do not.
bool is_device_id_label(std::string_view id) {
  constexpr size_t kMaxLabel = 64;
  return !id.empty() && id.size() <= kMaxLabel && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Result<std::string> read_store_file(std::string_view dir, std::string_view name) {
  const std::string path = winpath::join(dir, name);
  auto bytes = read_untrusted_file(path, store_file_cap(name), name);
  if (bytes.ok()) return std::move(bytes).value();
  UntrustedReadError refused = std::move(bytes).error();
  // Unreadable covers the system's own errors, such as a missing file, which callers may expect,
  // so only the other refusals are logged.
  if (refused.kind != UntrustedReadError::Kind::Unreadable) {
    KV_WARN(kLogTarget, "refused a file of a store another account can write; it is neither followed nor copied",
            log::field("file", path), log::field("why", refused.error));
  }
  return std::move(refused.error);
}

Result<std::vector<FileBytes>> read_identity_files(std::string_view dir, const std::vector<std::string>& names,
                                                   std::string_view context_tail) {
  std::vector<FileBytes> files;
  for (const auto& name : names) {
    const std::string path = winpath::join(dir, name);
    auto bytes = read_store_file(dir, name);
    // All or nothing: the first failure drops the files read so far, and a listed file that has
    // since vanished is a failure too.
    if (!bytes.ok())
      return std::move(bytes).error().context("reading identity file " + debug_quote(name) + " from " + path +
                                              std::string(context_tail));
    files.push_back({name, std::move(bytes).value()});
  }
  return files;
}

Status write_new_file_synced(std::string_view path, std::string_view bytes) {
  KV_TRY_ASSIGN(win::File f, create_new_file(path, win::GENERIC_WRITE,
                                             win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE));
  KV_TRY(f.write_all(bytes));
  // Flushed before any rename, so that the final name cannot come to point at data that never
  // reached the disk.
  return f.flush();
}

Status replace_file_synced(std::string_view dir, std::string_view name, std::string_view bytes,
                           std::string_view suffix) {
  const std::string staged = winpath::join(dir, staged_name(name, suffix));
  KV_TRY(write_new_file_synced(staged, bytes));
  // Write-through makes the call wait until the rename itself is on disk.
  if (auto st = guarded::move_file(staged, winpath::join(dir, name),
                                   win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH);
      !st.ok()) {
    (void)guarded::delete_file(staged);
    return st;
  }
  return ok();
}

Status stage_files(std::string_view dir, const std::vector<FileBytes>& files, std::string_view suffix) {
  for (const auto& f : files) KV_TRY(write_new_file_synced(winpath::join(dir, staged_name(f.name, suffix)), f.bytes));
  return ok();
}

Status publish_staged_files(std::string_view dir, const std::vector<FileBytes>& files, std::string_view suffix) {
  // Relies on the device id being the first entry of IDENTITY_FILES; reordering that array would
  // change which file is published last.
  constexpr std::string_view kDeviceId = IDENTITY_FILES[0];
  auto publish = [&](const std::string& name) {
    return guarded::move_file(winpath::join(dir, staged_name(name, suffix)), winpath::join(dir, name),
                          win::MOVEFILE_REPLACE_EXISTING);
  };
  // Two passes make the order independent of the caller's: given device-id then noise-private-key,
  // the key is renamed first.
  for (const auto& f : files)
    if (f.name != kDeviceId) KV_TRY(publish(f.name));
  for (const auto& f : files)
    if (f.name == kDeviceId) KV_TRY(publish(f.name));
  return ok();
}

Status remove_tree_checked(std::string_view path) {
  auto attrs = guarded::file_attributes(path);
  if (!attrs.ok()) return std::move(attrs).error();
  // Tested before the directory bit because a junction carries both, and listing it would delete
  // the contents of its target.
  const bool is_link = *attrs & win::FILE_ATTRIBUTE_REPARSE_POINT;
  if (is_link || !(*attrs & win::FILE_ATTRIBUTE_DIRECTORY)) {
    // A file, or a link of any kind: remove the entry itself. A link to a folder goes
    // with RemoveDirectoryW on Windows and with DeleteFileW where links are files.
    if (is_link && (*attrs & win::FILE_ATTRIBUTE_DIRECTORY) && guarded::remove_directory(path).ok()) return ok();
    return guarded::delete_file(path);
  }
  std::optional<Error> first;
  if (auto names = guarded::list_directory(path); names.ok()) {
    for (const auto& name : *names)
      if (auto st = remove_tree_checked(winpath::join(path, name)); !st && !first) first = std::move(st).error();
  } else {
    first = std::move(names).error();
  }
  // Tried even after a child failed; the child's error is then returned, as it names the cause
  // better than a folder that is not empty.
  auto removed = guarded::remove_directory(path);
  if (first) return std::move(*first);
  return removed;
}

void remove_tree(std::string_view path) { (void)remove_tree_checked(path); }

}  // namespace kv::storage::legs
