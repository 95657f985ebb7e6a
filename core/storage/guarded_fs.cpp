#include "core/storage/guarded_fs.hpp"

#include <algorithm>

#include "core/storage/win_path.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::storage::guarded {

namespace {

// What the walk asks of each folder it holds: its attributes and its access list, rights
// that take no part in sharing, and it shares everything. Nothing another account holds
// open on a folder of the path can fail the walk, and the walk keeps nobody from opening
// the folder as she likes. A folder whose list refuses the host even this is one it cannot
// check.
constexpr win::DWORD kSynchronize = 0x00100000u;
constexpr win::DWORD kHoldAccess = win::FILE_READ_ATTRIBUTES | win::READ_CONTROL | kSynchronize;
constexpr win::DWORD kShareAll = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;
constexpr win::DWORD kOpenItself = win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_BACKUP_SEMANTICS;
constexpr win::DWORD kErrorBadPathname = 161;

Error os_error(win::DWORD code) {
  win::SetLastError(code);
  return Error::os(code);
}

Error reparse_refusal(const std::string& at) {
  return os_error(ERROR_REPARSE_POINT_ENCOUNTERED)
      .context(at + " is a link or junction, which is not followed in a folder another account can change");
}

bool is_missing(const Error& e) {
  const auto code = e.os_code();
  return code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_PATH_NOT_FOUND;
}

// A path taken apart for the walk: the anchor opened by its path (the drive's root, the
// root of the current drive, or the current folder for a relative path), and the names
// below it, "." and ".." already applied to the text as Windows applies them.
struct Walk {
  std::string anchor;
  std::vector<std::string> names;
  // The path up to and including names[i], for the texts.
  std::string at(size_t i) const {
    std::string out = anchor;
    for (size_t k = 0; k <= i && k < names.size(); ++k) {
      if (!out.empty() && out.back() != '\\') out.push_back('\\');
      out += names[k];
    }
    return out;
  }
};

// A drive path in the extended form (\\?\C:\...) is walked as the drive path it names,
// keeping its form; any other path that begins with two separators (a share of another
// machine, a device namespace) is refused: no folder of it can be checked here.
Result<Walk> walk_of(std::string_view path) {
  Walk w;
  if (path.size() >= 2 && winpath::is_separator(path[0]) && winpath::is_separator(path[1])) {
    const std::string_view rest = path.substr(std::min<size_t>(path.size(), 4));
    const bool extended_drive = path.size() >= 4 && path[2] == '?' && winpath::is_separator(path[3]) &&
                                winpath::is_absolute(rest) && winpath::drive_letter(rest);
    if (!extended_drive)
      return os_error(kErrorBadPathname)
          .context(std::string(path) + " names a network share or a device, whose folders cannot be checked");
    w.anchor = "\\\\?\\";
    path = rest;
  }
  const auto parts = winpath::components(path);
  size_t first = 0;
  if (!parts.empty() && parts[0].size() == 2 && parts[0][1] == ':') {
    w.anchor += std::string(parts[0]) + "\\";
    first = 1;
  } else if (!path.empty() && winpath::is_separator(path[0])) {
    w.anchor += "\\";
  }
  const bool rooted = !w.anchor.empty();
  std::string relative_up;  // the leading ".." steps of a relative path: part of its anchor
  for (size_t i = first; i < parts.size(); ++i) {
    const std::string_view c = parts[i];
    if (c == ".") continue;
    if (c == "..") {
      if (!w.names.empty()) w.names.pop_back();
      else if (!rooted) relative_up += relative_up.empty() ? ".." : "\\..";
      continue;
    }
    w.names.emplace_back(c);
  }
  if (!rooted) w.anchor = relative_up.empty() ? "." : relative_up;
  return w;
}

// Opens the name in the held folder as the walk holds a folder, and checks it: a link is
// refused, a missing name is `missing`, and what is not a folder is `not_folder`
// (ERROR_SUCCESS: allowed, for the last name of a path).
Result<win::File> open_held(const win::File& folder, const std::string& name, const std::string& at,
                            win::DWORD missing, win::DWORD not_folder, bool* is_folder) {
  auto f = win::create_file_at(folder, name, kHoldAccess, kShareAll, win::OPEN_EXISTING, kOpenItself);
  if (!f.ok()) {
    // Missing: nothing below it can exist, and the call fails as the platform call would.
    // Anything else (refused, failed) is a folder the walk cannot check.
    if (is_missing(f.error())) return os_error(missing);
    return std::move(f).error().context(at + " cannot be opened to check it, so nothing is done through it");
  }
  if (f->type() != win::FILE_TYPE_DISK) {
    *is_folder = false;
    if (not_folder != win::ERROR_SUCCESS) return os_error(not_folder);
    return std::move(*f);
  }
  auto info = f->information();
  if (!info.ok()) return std::move(info).error().context("look at " + at);
  if (info->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) return reparse_refusal(at);
  *is_folder = info->attributes & win::FILE_ATTRIBUTE_DIRECTORY;
  if (!*is_folder && not_folder != win::ERROR_SUCCESS) return os_error(not_folder);
  return std::move(*f);
}

Result<win::File> open_anchor(const std::string& anchor) {
  auto f = win::create_file(anchor, kHoldAccess, kShareAll, win::OPEN_EXISTING, kOpenItself);
  if (!f.ok()) {
    if (is_missing(f.error())) return os_error(win::ERROR_PATH_NOT_FOUND);
    return std::move(f).error().context(anchor + " cannot be opened to check it, so nothing is done through it");
  }
  return f;
}

}  // namespace

Result<HeldFolders> hold_path(std::string_view path, Last last) {
  HeldFolders out;
  KV_TRY_ASSIGN(const Walk w, walk_of(path));
  KV_TRY_ASSIGN(win::File anchor, open_anchor(w.anchor));
  out.held_.push_back(std::move(anchor));
  out.last_is_folder_ = true;
  for (size_t i = 0; i < w.names.size(); ++i) {
    const bool is_last = i + 1 == w.names.size();
    if (is_last) {
      out.folder_ = out.held_.size() - 1;
      out.name_ = w.names[i];
      if (last == Last::Skip) break;
    }
    bool is_folder = false;
    KV_TRY_ASSIGN(win::File f, open_held(out.held_.back(), w.names[i], w.at(i),
                                         is_last ? win::ERROR_FILE_NOT_FOUND : win::ERROR_PATH_NOT_FOUND,
                                         is_last ? win::ERROR_SUCCESS : win::ERROR_PATH_NOT_FOUND, &is_folder));
    out.last_is_folder_ = is_folder;
    out.held_.push_back(std::move(f));
  }
  return out;
}

bool is_reparse_refusal(const Error& e) { return e.os_code() == ERROR_REPARSE_POINT_ENCOUNTERED; }

namespace {

// The path's last name, held as the walk holds a folder above it; none when the path
// names the drive's root.
Result<HeldFolders> hold_above(std::string_view path) { return hold_path(path, Last::Skip); }

}  // namespace

Result<win::FileInfo> file_metadata(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_above(path));
  if (held.name().empty()) return win::file_metadata(path);
  KV_TRY_ASSIGN(const win::EntryInformation entry, win::file_attributes_at(held.folder(), held.name()));
  if (entry.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) return reparse_refusal(std::string(path));
  win::FileInfo info;
  info.is_directory = entry.attributes & win::FILE_ATTRIBUTE_DIRECTORY;
  info.size = entry.size;
  info.modified_unix_ns = entry.modified_unix_ns;
  return info;
}

Result<win::DWORD> file_attributes(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_above(path));
  if (held.name().empty()) return win::file_attributes(path);
  KV_TRY_ASSIGN(const win::EntryInformation entry, win::file_attributes_at(held.folder(), held.name()));
  return entry.attributes;
}

Status delete_file(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_above(path));
  if (held.name().empty()) return win::delete_file(path);
  return win::delete_file_at(held.folder(), held.name());
}

Status move_file(std::string_view from, std::string_view to, win::DWORD flags) {
  KV_TRY_ASSIGN(HeldFolders from_held, hold_above(from));
  KV_TRY_ASSIGN(HeldFolders to_held, hold_above(to));
  if (from_held.name().empty() || to_held.name().empty()) return win::move_file(from, to, flags);
  return win::move_file_at(from_held.folder(), from_held.name(), to_held.folder(), to_held.name(), flags);
}

Status create_directory(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_above(path));
  if (held.name().empty()) return win::create_directory(path);
  return win::create_directory_at(held.folder(), held.name());
}

Status create_directory_all(std::string_view path) {
  KV_TRY_ASSIGN(const Walk w, walk_of(path));
  KV_TRY_ASSIGN(win::File at, open_anchor(w.anchor));
  for (size_t i = 0; i < w.names.size(); ++i) {
    // An existing folder is held and checked; a missing one is made in the held folder
    // above it, then held and checked as any other (a link that took its name meanwhile is
    // refused).
    for (bool made = false;; made = true) {
      bool is_folder = false;
      auto next = open_held(at, w.names[i], w.at(i), win::ERROR_FILE_NOT_FOUND, win::ERROR_SUCCESS, &is_folder);
      if (next.ok()) {
        if (!is_folder) return os_error(win::ERROR_ALREADY_EXISTS);
        at = std::move(*next);
        break;
      }
      if (made || !is_missing(next.error())) return std::move(next).error();
      if (auto st = win::create_directory_at(at, w.names[i]); !st.ok() && st.error().os_code() != win::ERROR_ALREADY_EXISTS)
        return st;
    }
  }
  return ok();
}

Status remove_directory(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_above(path));
  if (held.name().empty()) return win::remove_directory(path);
  return win::remove_directory_at(held.folder(), held.name());
}

Result<std::vector<std::string>> list_directory(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_above(path));
  if (held.name().empty()) return win::list_directory(path);
  // Opened to list it (a use that takes part in sharing, as any listing's), itself.
  auto folder = win::create_file_at(held.folder(), held.name(), win::FILE_LIST_DIRECTORY | kHoldAccess, kShareAll,
                                    win::OPEN_EXISTING, kOpenItself);
  if (!folder.ok()) return std::move(folder).error();
  if (folder->type() != win::FILE_TYPE_DISK) return os_error(win::ERROR_DIRECTORY);
  KV_TRY_ASSIGN(const auto info, folder->information());
  if (info.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) return reparse_refusal(std::string(path));
  return win::list_directory(*folder);
}

Result<win::File> create_file(std::string_view path, win::DWORD access, win::DWORD share, win::DWORD disposition,
                              win::DWORD flags_and_attributes) {
  KV_TRY_ASSIGN(HeldFolders held, hold_above(path));
  const bool link_itself = flags_and_attributes & win::FILE_FLAG_OPEN_REPARSE_POINT;
  const win::DWORD flags = flags_and_attributes | win::FILE_FLAG_OPEN_REPARSE_POINT;
  auto opened = held.name().empty() ? win::create_file(path, access, share, disposition, flags)
                                    : win::create_file_at(held.folder(), held.name(), access, share, disposition, flags);
  KV_TRY_ASSIGN(win::File f, std::move(opened));
  if (!link_itself && f.type() == win::FILE_TYPE_DISK) {
    auto info = f.information();
    if (info.ok() && (info->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT)) return reparse_refusal(std::string(path));
  }
  return f;
}

Result<std::string> read_file(std::string_view path, uint64_t cap) {
  KV_TRY_ASSIGN(win::File f, create_file(path, win::GENERIC_READ,
                                         win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                         win::OPEN_EXISTING));
  const std::string head = "read " + std::string(path) + ": the file";
  if (f.type() != win::FILE_TYPE_DISK) return Error(head + " is not a regular file");
  const auto too_large = [&] { return Error(head + " is too large (more than " + std::to_string(cap) + " bytes)"); };
  KV_TRY_ASSIGN(const uint64_t size, f.size());
  if (size > cap) return too_large();  // the open file's own size: nothing read
  KV_TRY_ASSIGN(std::string out, win::read_up_to(f, cap + 1));
  if (out.size() > cap) return too_large();
  return out;
}

Status rename_open_file(win::File& file, std::string_view new_path, bool replace_if_exists) {
  KV_TRY_ASSIGN(HeldFolders held, hold_above(new_path));
  if (held.name().empty()) return file.rename_to(new_path, replace_if_exists);
  return file.rename_to(held.folder(), held.name(), replace_if_exists);
}

}  // namespace kv::storage::guarded
