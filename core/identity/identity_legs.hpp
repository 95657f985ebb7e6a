// What is shared by the two identity legs (up into the machine-wide store and back down
// into a user's store): reading the identity files whole, staging them as flushed
// siblings, publishing them by rename with the device id last, and removing a staging
// tree without ever leaving it through a link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/state_store.hpp"
#include "platform/base/error.hpp"

namespace kv::storage::legs {

struct FileBytes {
  std::string name;
  std::string bytes;
};

// The debug form of a list of names: ["device-id", "noise-private-key"].
std::string debug_list(const std::vector<std::string>& names);

// "." + name + suffix, the sibling that stages a file (".device-id.migrating").
std::string staged_name(std::string_view name, std::string_view suffix);

// The most bytes read from one file of a store another account can write: the state
// keys' caps (state_store.hpp). The device id, the keys, the agent token, the companion
// settings and the marker files are a few dozen bytes each; the roster grows by a couple
// of hundred bytes a pairing.
inline constexpr uint64_t kMaxSmallStoreFileBytes = kMaxStateKeyBytes;
inline constexpr uint64_t kMaxRosterFileBytes = kMaxStoredListBytes;
// The cap of a store file by its name (state_key_cap): the roster's for "paired-clients",
// else the small one.
uint64_t store_file_cap(std::string_view name);

// Whether a device id may stand in the name of a folder that sets an identity aside: 1 to
// 64 ASCII letters, digits and hyphens (a minted id is a UUID). Any other id was written by
// hand or by another account, and could step out of the store ("..\"), name another
// drive or a stream (':') or be too long for a path: such a folder is named "unknown".
bool is_device_id_label(std::string_view id);

// dir\<name> whole, read as a file another account may have planted (read_untrusted_file
// with store_file_cap(name)): a link is never followed, and a special file, a file over
// the cap or one that does not answer in time is refused with a WARN that names it and
// why. Other failures keep the system's error, so that a missing file is still not-found.
Result<std::string> read_store_file(std::string_view dir, std::string_view name);

// Reads dir\<name> whole for each name, in order, with read_store_file. A failure is
// returned with the context "reading identity file "<name>" from <dir\name>" followed by
// `context_tail`.
Result<std::vector<FileBytes>> read_identity_files(std::string_view dir, const std::vector<std::string>& names,
                                                   std::string_view context_tail);

// Writes a new file, flushed, in place of whatever entry holds the name (create_new_file):
// the write never lands where a link planted by another account points. Used for every
// file the legs write inside a store (staged siblings and markers) and for a device id
// being minted; a store, above all a user's, may hold entries the elevated process did not
// put there.
Status write_new_file_synced(std::string_view path, std::string_view bytes);

// Replaces dir\<name> whole: the bytes go to the flushed sibling dir\.<name><suffix>
// (write_new_file_synced), which is then renamed over the name, so the file is never seen
// cut short or empty, even after a power loss. On failure the old file stays as it was.
Status replace_file_synced(std::string_view dir, std::string_view name, std::string_view bytes,
                           std::string_view suffix);

// Writes each file's bytes with write_new_file_synced to dir\.<name><suffix>. A failure is
// returned as is; the files staged so far stay.
Status stage_files(std::string_view dir, const std::vector<FileBytes>& files, std::string_view suffix);

// Renames each dir\.<name><suffix> over dir\<name>: every file but the device id first,
// in the order given, and the device id last, so that a store caught half-way never holds
// a device id without the rest of its identity. A failure is returned as is.
Status publish_staged_files(std::string_view dir, const std::vector<FileBytes>& files, std::string_view suffix);

// Removes path with everything below it. A symbolic link or junction, the path itself
// included, is removed as a link: what it points to is never entered. Every entry is
// tried; the first failure is returned (not-found when path itself does not exist).
Status remove_tree_checked(std::string_view path);
// remove_tree_checked, ignoring errors.
void remove_tree(std::string_view path);

}  // namespace kv::storage::legs
