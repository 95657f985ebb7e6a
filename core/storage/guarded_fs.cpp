#include "core/storage/guarded_fs.hpp"

#include "core/storage/win_path.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::storage::guarded {

namespace {

Error reparse_refusal(const std::string& at) {
  win::SetLastError(ERROR_REPARSE_POINT_ENCOUNTERED);
  return Error::os(ERROR_REPARSE_POINT_ENCOUNTERED)
      .context(at + " is a link or junction, which is not followed in a folder another account can change");
}

}  // namespace

Result<HeldFolders> hold_path(std::string_view path, bool including_last) {
  HeldFolders out;
  const auto parts = winpath::components(path);
  const size_t n = including_last ? parts.size() : (parts.empty() ? 0 : parts.size() - 1);
  const bool rooted = winpath::is_absolute(path);
  std::string at;
  if (!rooted && !path.empty() && (path[0] == '\\' || path[0] == '/')) at = "\\";
  for (size_t i = 0; i < n; ++i) {
    const std::string_view c = parts[i];
    if (i == 0 && c.size() == 2 && c[1] == ':') {
      at = std::string(c) + "\\";
      continue;  // the drive's root is no folder another account can change
    }
    if (!at.empty() && at.back() != '\\') at.push_back('\\');
    at.append(c);
    if (c == "." || c == "..") continue;  // the process's own current folder, or a step back up
    auto f = win::create_file(at, win::FILE_READ_ATTRIBUTES, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                              win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_BACKUP_SEMANTICS);
    if (!f.ok()) break;  // missing or refused: the call that follows says which
    auto info = f->information();
    if (!info.ok()) return std::move(info).error().context("look at " + at);
    if (info->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) return reparse_refusal(at);
    out.held_.push_back(std::move(*f));
  }
  return out;
}

bool is_reparse_refusal(const Error& e) { return e.os_code() == ERROR_REPARSE_POINT_ENCOUNTERED; }

Result<win::FileInfo> file_metadata(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, true));
  return win::file_metadata(path);
}

Result<win::DWORD> file_attributes(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, false));
  return win::file_attributes(path);
}

Status delete_file(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, false));
  return win::delete_file(path);
}

Status move_file(std::string_view from, std::string_view to, win::DWORD flags) {
  KV_TRY_ASSIGN(HeldFolders from_held, hold_path(from, false));
  KV_TRY_ASSIGN(HeldFolders to_held, hold_path(to, false));
  return win::move_file(from, to, flags);
}

Status create_directory(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, false));
  return win::create_directory(path);
}

Status create_directory_all(std::string_view path) {
  const auto parts = winpath::components(path);
  std::string at;
  if (!winpath::is_absolute(path) && !path.empty() && (path[0] == '\\' || path[0] == '/')) at = "\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == 0 && parts[i].size() == 2 && parts[i][1] == ':') {
      at = std::string(parts[i]) + "\\";
      continue;
    }
    if (!at.empty() && at.back() != '\\') at.push_back('\\');
    at.append(parts[i]);
    KV_TRY_ASSIGN(HeldFolders held, hold_path(at, true));
    auto meta = win::file_metadata(at);
    if (meta.ok() && meta->is_directory) continue;
    if (auto st = win::create_directory(at); !st.ok() && st.error().os_code() != win::ERROR_ALREADY_EXISTS)
      return st;
  }
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, true));
  auto meta = win::file_metadata(path);
  if (!meta.ok()) return std::move(meta).error();
  if (!meta->is_directory) {
    win::SetLastError(win::ERROR_ALREADY_EXISTS);
    return Error::os(win::ERROR_ALREADY_EXISTS);
  }
  return ok();
}

Status remove_directory(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, false));
  return win::remove_directory(path);
}

Result<std::vector<std::string>> list_directory(std::string_view path) {
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, true));
  return win::list_directory(path);
}

Result<win::File> create_file(std::string_view path, win::DWORD access, win::DWORD share, win::DWORD disposition,
                              win::DWORD flags_and_attributes) {
  KV_TRY_ASSIGN(HeldFolders held, hold_path(path, false));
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
  KV_TRY_ASSIGN(HeldFolders held, hold_path(new_path, false));
  return file.rename_to(new_path, replace_if_exists);
}

}  // namespace kv::storage::guarded
