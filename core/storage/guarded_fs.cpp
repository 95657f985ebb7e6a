#include "core/storage/guarded_fs.hpp"

#include <algorithm>

#include "core/storage/win_path.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::storage::guarded {

namespace {

// What the walk asks of each folder it holds: its attributes, and traversing it, which takes
// part in sharing as reading it does; it shares reading only, so while the call runs no
// other open may take the folder for delete (to rename, move or remove it) or for writing
// (to turn it into a mount point).
constexpr win::DWORD kFileTraverse = 0x0020u;
constexpr win::DWORD kSynchronize = 0x00100000u;
constexpr win::DWORD kHoldAccess = win::FILE_READ_ATTRIBUTES | kFileTraverse | kSynchronize;
constexpr win::DWORD kHoldShare = win::FILE_SHARE_READ;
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

// One name of the path to open: the path up to it, and whether it is the path's last.
struct Step {
  std::string at;
  bool is_last;
};

// The names of the path from its top down, without the drive's root (no folder another
// account can change) and without "." and ".." (the process's own current folder, or a
// step back up to a folder already checked). A drive path in the extended form
// (\\?\C:\...) is walked as the drive path it names, keeping its form; any other path
// that begins with two separators (a share of another machine, a device namespace) is
// refused: no folder of it can be checked here.
Result<std::vector<Step>> steps_of(std::string_view path) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  std::string at;
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
    const std::string_view rest = path.substr(std::min<size_t>(path.size(), 4));
    const bool extended_drive = path.size() >= 4 && path[2] == '?' && sep(path[3]) && winpath::is_absolute(rest) &&
                                rest.size() >= 2 && rest[1] == ':';
    if (!extended_drive)
      return os_error(kErrorBadPathname)
          .context(std::string(path) + " names a network share or a device, whose folders cannot be checked");
    at = "\\\\?\\";
    path = rest;
  }
  const auto parts = winpath::components(path);
  std::vector<Step> steps;
  if (!path.empty() && sep(path[0])) at = "\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view c = parts[i];
    if (i == 0 && c.size() == 2 && c[1] == ':') {
      at += std::string(c) + "\\";
      continue;
    }
    if (!at.empty() && at.back() != '\\') at.push_back('\\');
    at.append(c);
    if (c != "." && c != "..") steps.push_back({at, i + 1 == parts.size()});
  }
  return steps;
}

}  // namespace

Result<HeldFolders> hold_path(std::string_view path, Last last) {
  HeldFolders out;
  KV_TRY_ASSIGN(const std::vector<Step> steps, steps_of(path));
  for (const Step& step : steps) {
    if (step.is_last && last == Last::Skip) break;
    auto f = win::create_file(step.at, kHoldAccess, kHoldShare, win::OPEN_EXISTING, kOpenItself);
    if (!f.ok()) {
      // Missing: nothing below it can exist, and the call fails as the platform call would.
      // Anything else (refused, shared, failed) is a folder the walk cannot check.
      if (is_missing(f.error()))
        return os_error(step.is_last ? win::ERROR_FILE_NOT_FOUND : win::ERROR_PATH_NOT_FOUND);
      return std::move(f).error().context(step.at + " cannot be opened to check it, so nothing is done through it");
    }
    auto info = f->information();
    if (!info.ok()) return std::move(info).error().context("look at " + step.at);
    if (info->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) return reparse_refusal(step.at);
    const bool is_folder = info->attributes & win::FILE_ATTRIBUTE_DIRECTORY;
    if (!step.is_last && !is_folder) return os_error(win::ERROR_PATH_NOT_FOUND);  // nothing lies below a file
    out.last_is_folder_ = is_folder;
    out.held_.push_back(std::move(*f));
  }
  return out;
}

bool is_reparse_refusal(const Error& e) { return e.os_code() == ERROR_REPARSE_POINT_ENCOUNTERED; }

Result<win::FileInfo> file_metadata(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, Last::Skip));
  KV_TRY_ASSIGN(win::FileInfo info, win::file_metadata(path));
  // GetFileAttributesW answers for a link at the name itself.
  KV_TRY_ASSIGN(win::DWORD attrs, win::file_attributes(path));
  if (attrs & win::FILE_ATTRIBUTE_REPARSE_POINT) return reparse_refusal(std::string(path));
  return info;
}

Result<win::DWORD> file_attributes(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, Last::Skip));
  return win::file_attributes(path);
}

Status delete_file(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, Last::Skip));
  return win::delete_file(path);
}

Status move_file(std::string_view from, std::string_view to, win::DWORD flags) {
  KV_TRY_ASSIGN(HeldFolders from_held, hold_path(from, Last::Skip));
  KV_TRY_ASSIGN(HeldFolders to_held, hold_path(to, Last::Skip));
  return win::move_file(from, to, flags);
}

Status create_directory(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, Last::Skip));
  return win::create_directory(path);
}

Status create_directory_all(std::string_view path) {
  KV_TRY_ASSIGN(const std::vector<Step> steps, steps_of(path));
  for (const Step& step : steps) {
    // An existing folder is held and checked; a missing one is made with the folders above
    // it held, then checked as any other (a link that took its name meanwhile is refused).
    for (bool made = false;; made = true) {
      auto held = hold_path(step.at, Last::Hold);
      if (held.ok()) {
        if (!held->last_is_folder()) return os_error(win::ERROR_ALREADY_EXISTS);
        break;
      }
      if (made || !is_missing(held.error())) return std::move(held).error();
      KV_TRY_ASSIGN(HeldFolders above, hold_path(step.at, Last::Skip));
      if (auto st = win::create_directory(step.at); !st.ok() && st.error().os_code() != win::ERROR_ALREADY_EXISTS)
        return st;
    }
  }
  return ok();
}

Status remove_directory(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, Last::Skip));
  return win::remove_directory(path);
}

Result<std::vector<std::string>> list_directory(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, Last::Hold));
  return win::list_directory(path);
}

Result<win::File> create_file(std::string_view path, win::DWORD access, win::DWORD share, win::DWORD disposition,
                              win::DWORD flags_and_attributes) {
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, Last::Skip));
  const bool link_itself = flags_and_attributes & win::FILE_FLAG_OPEN_REPARSE_POINT;
  KV_TRY_ASSIGN(win::File f, win::create_file(path, access, share, disposition,
                                              flags_and_attributes | win::FILE_FLAG_OPEN_REPARSE_POINT));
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
  KV_TRY_ASSIGN(HeldFolders held, hold_path(new_path, Last::Skip));
  return file.rename_to(new_path, replace_if_exists);
}

}  // namespace kv::storage::guarded
