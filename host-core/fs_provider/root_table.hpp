// The roots a viewer may reach and the paths it may never reach, and the rules every
// containment decision uses: component-wise prefixes, never whole-string comparisons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "proto/fs_messages.hpp"

namespace kv::fs_provider {

inline constexpr const char* kLogTarget = "kelvara_host_core::fs_provider";

using FsError = proto::FsErrorCode;
template <class T>
using FsResult = kv::Result<T, FsError>;

// One root of the table. `path` is the root's canonical path; every containment test
// compares against it.
struct RootRecord {
  std::string id;
  std::string display;
  std::string path;
  bool writable = true;
  proto::FsRootKind kind = proto::FsRootKind::Home;
  friend bool operator==(const RootRecord&, const RootRecord&) = default;
};

// The ordered roots and the deny list (canonical, or lexically normalised, paths).
struct RootTable {
  std::vector<RootRecord> roots;
  std::vector<std::string> deny;
};

// The first record with exactly this id (byte for byte), or null.
const RootRecord* find_root_record(const RootTable& table, std::string_view id);
// The listed form of every root, in table order (paths are never listed).
std::vector<proto::FsRoot> list_root_infos(const RootTable& table);

// Whether every component of `prefix` begins `path`, in order: a drive equals only the
// same drive (letters in either case), other components compare as the file system
// compares names (ordinal, without case: "C:\USERS" is "C:\Users"). "." is
// dropped and ".." removes the component before it, so a path that names no real entry
// compares in its lexical canonical form.
bool path_starts_with(std::string_view path, std::string_view prefix);
// Whether any deny-list entry is a component-wise prefix of the path.
bool path_has_denied_prefix(const std::vector<std::string>& deny, std::string_view path);

// The canonical form of an existing entry: links resolved, "\\?\C:\..." on a drive.
Result<std::string> canonicalize(std::string_view path);
// `canonicalize`, or the lexical canonical form when the entry does not exist.
std::string canonical_or_lexical(std::string_view path);
// "C:/a/./b/../c" -> "\\?\C:\a\c"; paths not on a drive keep their form with '\' and '/'
// folded to the first separator kind they use.
std::string lexical_canonical(std::string_view path);

// Not found (file, path, drive, network path) gives NotFound, access denied
// PermissionDenied, every other error IoError.
FsError fs_error_from_io(const Error& e);

// Windows file time to milliseconds since 1970 (negative before), saturating.
int64_t filetime_to_unix_ms(uint64_t filetime);

// The machine's own folders: C:\Windows, C:\Program Files, C:\Program Files (x86),
// C:\ProgramData, canonical or lexical.
std::vector<std::string> fixed_deny_prefixes();
// The host's stores: this process's state directory (left out when it cannot be
// determined) and the machine-wide one.
std::vector<std::string> state_deny_prefixes();
// The per-user stores of the user whose files are served, wherever the state directory
// is pinned: kelvara-agent (keys, token, roster) and app.kelvara.desktop (the desktop
// app's identity and its extra-roots file) under that user's roaming application data
// (%APPDATA%, and <home>\AppData\Roaming), and the per-user store recorded as the
// machine identity's origin.
std::vector<std::string> user_store_deny_prefixes(std::string_view home);

}  // namespace kv::fs_provider
