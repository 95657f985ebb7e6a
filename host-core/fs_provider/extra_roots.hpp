// The operator's extra roots: the state key "host-extra-roots", a JSON array whose items
// are {"id": ..., "path": ...} (other members ignored) or [id, path].
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host-core/fs_provider/root_table.hpp"

namespace kv::fs_provider {

struct ExtraRoot {
  std::string id;
  std::string path;
  friend bool operator==(const ExtraRoot&, const ExtraRoot&) = default;
};

// The list in the text; empty when any item is malformed (a missing or repeated member,
// a value that is not a string, anything after the array but white space).
std::vector<ExtraRoot> parse_extra_roots_json(std::string_view text);
// The list in this process's "host-extra-roots"; empty when it is missing or unreadable.
std::vector<ExtraRoot> load_extra_roots_setting();
// The same read from the file "host-extra-roots" in a given folder.
std::vector<ExtraRoot> load_extra_roots_file(std::string_view dir);

// The last component of the path, or "Folder" when there is none usable.
std::string root_display_name(std::string_view path);

// The records a roots reply can carry, in order, at most `room` of them: a record
// `proto::check_fs_root_entry` refuses (an empty id, one with a separator, a display over
// 512 bytes, ...) and each one past `room` is left out with a WARN naming its id.
std::vector<RootRecord> keep_sendable_roots(std::vector<RootRecord> records, size_t room);

// One WellKnown root per usable extra root, in list order: the canonical path must be a
// folder and not under a deny-listed prefix (other entries are dropped silently); then
// `keep_sendable_roots`.
std::vector<RootRecord> build_extra_root_records(const std::vector<ExtraRoot>& extras,
                                                 const std::vector<std::string>& deny,
                                                 size_t room = proto::kFsMaxRoots);

}  // namespace kv::fs_provider
