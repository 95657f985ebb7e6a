// The roots a provider finds once, at construction: the user's home folder and the fixed
// and removable drives; and the order of the whole table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host-core/fs_provider/root_table.hpp"

namespace kv::files {

// USERPROFILE, else HOME; none when neither is set (or both are empty).
std::optional<std::string> home_directory();

// A drive that may serve as a root: its path ("C:\") and its kind (Volume for a fixed
// disk, Removable). Drives whose root cannot be read, and network, optical and RAM
// drives, are not listed.
struct ScannedDrive {
  std::string path;
  proto::FsRootKind kind = proto::FsRootKind::Volume;
};
std::vector<ScannedDrive> scan_drives();

// "home" (when the home folder canonicalises), then "vol<n>" for the n-th scanned drive
// counted from 0 (a drive that does not canonicalise gets no root but keeps its number).
std::vector<fs_provider::RootRecord> build_base_root_table(const std::optional<std::string>& home,
                                                           const std::vector<ScannedDrive>& drives);

// Home first (when the base roots start with it), then the extra roots, then the other
// base roots; no de-duplication (lookups take the first record of an id).
fs_provider::RootTable merge_root_table(const std::vector<fs_provider::RootRecord>& base,
                                        std::vector<fs_provider::RootRecord> extras, std::vector<std::string> deny);

// The state stores, the per-user stores of `home`'s user, then the machine's own folders.
std::vector<std::string> build_deny_list(const std::optional<std::string>& home);

}  // namespace kv::files
