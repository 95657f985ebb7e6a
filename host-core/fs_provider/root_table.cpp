/*
 * Compares paths as lists of components and builds the deny lists those comparisons run against.
 * Text is split into a prefix and parts, which serve both the containment test and the lexical
 * form used when the system gives no real path. Deny entries go through `canonical_or_lexical`, so
 * they take the same shape as the canonical paths tested against them.
 */
#include "host-core/fs_provider/root_table.hpp"

#include <cstdlib>
#include <limits>

#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/pathapi.hpp"

namespace kv::fs_provider {

namespace {

// A path as its prefix ("C:" for a drive, "/" or "\\" for a rooted host path, "" for a
// relative one) and its normal components, "." dropped and ".." applied.
struct Components {
  std::string prefix;
  std::vector<std::string> parts;
};

Components components_of(std::string_view p) {
  Components c;
  // The verbatim prefix goes first, so "\\?\C:\a" and "C:\a" split into the same components.
  if (p.size() >= 4 && p.substr(0, 4) == "\\\\?\\") p.remove_prefix(4);
  if (const auto drive = storage::winpath::drive_letter(p)) {
    c.prefix = std::string(1, *drive) + ":";
    p.remove_prefix(2);
  } else if (!p.empty() && storage::winpath::is_separator(p[0])) {
    // Only the first separator is kept, so a path rooted with "/" and one rooted with "\" have
    // different prefixes and never contain each other.
    c.prefix = std::string(1, p[0]);
  }
  for (const std::string_view part : storage::winpath::components(p)) {
    if (part == ".") continue;
    if (part != "..") c.parts.emplace_back(part);
    else if (!c.parts.empty()) c.parts.pop_back();
  }
  return c;
}

}  // namespace

const RootRecord* find_root_record(const RootTable& table, std::string_view id) {
  for (const auto& r : table.roots)
    if (r.id == id) return &r;
  return nullptr;
}

std::vector<proto::FsRoot> list_root_infos(const RootTable& table) {
  std::vector<proto::FsRoot> out;
  out.reserve(table.roots.size());
  for (const auto& r : table.roots) out.push_back({r.id, r.display, r.kind, r.writable});
  return out;
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
  const Components p = components_of(path);
  const Components q = components_of(prefix);
  // Whole components are compared, so "C:\WindowsOld" is not under "C:\Windows" although the text
  // begins the same.
  if (p.prefix != q.prefix || q.parts.size() > p.parts.size()) return false;
  for (size_t i = 0; i < q.parts.size(); ++i)
    if (!ordinal_iequals(p.parts[i], q.parts[i])) return false;
  return true;
}

bool path_has_denied_prefix(const std::vector<std::string>& deny, std::string_view path) {
  for (const auto& d : deny)
    if (path_starts_with(path, d)) return true;
  return false;
}

Result<std::string> canonicalize(std::string_view path) { return win::final_path_name(path); }

std::string lexical_canonical(std::string_view path) {
  const Components c = components_of(path);
  const bool drive = c.prefix.size() == 2 && c.prefix[1] == ':';
  const char sep = drive ? '\\' : (c.prefix.empty() ? '\\' : c.prefix[0]);
  std::string out = drive ? "\\\\?\\" + c.prefix : c.prefix;
  for (size_t i = 0; i < c.parts.size(); ++i) {
    // On a drive each part needs a separator before it. Elsewhere the prefix already holds the
    // leading one, so "/a/b" is built as "/", "a", "/", "b".
    if (drive || i > 0) out.push_back(sep);
    out += c.parts[i];
  }
  // A bare drive keeps its separator and so names the root folder: "C:" becomes "\\?\C:\".
  if (drive && c.parts.empty()) out.push_back('\\');
  return out;
}

std::string canonical_or_lexical(std::string_view path) {
  auto r = canonicalize(path);
  // Any failure leads to the lexical form, not only a missing entry, so a deny entry is kept even
  // for a folder that cannot be opened.
  return r ? std::move(r).value() : lexical_canonical(path);
}

FsError fs_error_from_io(const Error& e) {
  const auto code = e.os_code();
  if (!code) return FsError::IoError;
  switch (*code) {
    case win::ERROR_FILE_NOT_FOUND:
    case win::ERROR_PATH_NOT_FOUND:
    case 15:  // ERROR_INVALID_DRIVE
    case 53:  // ERROR_BAD_NETPATH
    case 67:  // ERROR_BAD_NET_NAME
      return FsError::NotFound;
    case win::ERROR_ACCESS_DENIED: return FsError::PermissionDenied;
    default: return FsError::IoError;
  }
}

int64_t filetime_to_unix_ms(uint64_t filetime) {
  constexpr uint64_t kEpoch = 116444736000000000ull;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // File times count units of 100 ns, so 10,000 make a millisecond. The subtraction is turned
  // round below kEpoch because unsigned values would wrap: kEpoch + 10,000 gives 1 and kEpoch -
  // 10,000 gives -1.
  if (filetime >= kEpoch) {
    const uint64_t ms = (filetime - kEpoch) / 10'000;
    return ms > uint64_t(kMax) ? kMax : int64_t(ms);
  }
  return -int64_t((kEpoch - filetime) / 10'000);
}

std::vector<std::string> fixed_deny_prefixes() {
  std::vector<std::string> out;
  for (const char* p : {"C:\\Windows", "C:\\Program Files", "C:\\Program Files (x86)", "C:\\ProgramData"})
    out.push_back(canonical_or_lexical(p));
  return out;
}

std::vector<std::string> state_deny_prefixes() {
  std::vector<std::string> out;
  if (auto dir = storage::state_dir()) out.push_back(canonical_or_lexical(*dir));
  if (auto dir = storage::machine_state_dir()) out.push_back(canonical_or_lexical(*dir));
  return out;
}

std::vector<std::string> user_store_deny_prefixes(std::string_view home) {
  std::vector<std::string> roaming;
  // The environment is that of this process and may belong to a user other than the owner of
  // `home`, so both folders are covered.
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) roaming.emplace_back(appdata);
  if (!home.empty()) roaming.push_back(storage::winpath::join(storage::winpath::join(home, "AppData"), "Roaming"));
  std::vector<std::string> out;
  for (const auto& dir : roaming)
    for (const char* store : {"kelvara-agent", "app.kelvara.desktop"}) {
      std::string p = canonical_or_lexical(storage::winpath::join(dir, store));
      bool known = false;
      // Two paths that are each a prefix of the other have equal components. This finds duplicates
      // that differ only in case, which a string comparison would keep.
      for (const auto& o : out) known = known || (path_starts_with(o, p) && path_starts_with(p, o));
      if (!known) out.push_back(std::move(p));
    }
  // The per-user store the machine-wide identity came from.
  if (auto machine = storage::machine_state_dir()) {
    if (auto origin = win::read_file(storage::winpath::join(*machine, ".identity-origin-user"))) {
      const std::string_view text = trim_white_space(*origin);
      // This may repeat an entry from above; a duplicate changes no answer of the deny test.
      if (!text.empty()) out.push_back(canonical_or_lexical(text));
    }
  }
  return out;
}

}  // namespace kv::fs_provider
