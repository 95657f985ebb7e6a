#include "platform/win/fileapi.hpp"
#include "platform/win/fileapi_security.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>  // renameat2

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/base/utf.hpp"
#include "platform/win/file_target.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/namedpipe.hpp"
#include "platform/win/processthreads.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_crash.hpp"
#include "platform/sim/winsim_files.hpp"
#include "platform/sim/winsim_holds.hpp"
#include "platform/sim/winsim_oplock.hpp"
#include "platform/sim/winsim_owner.hpp"

namespace kv::win {

namespace fs = std::filesystem;

DWORD win32_from_errno(int e) {
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC: return ERROR_DISK_FULL;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EPIPE: return ERROR_NO_DATA;
    case EIO: return ERROR_WRITE_FAULT;
    default: return ERROR_INVALID_FUNCTION;
  }
}

Error last_os_error_from_errno() {
  const DWORD code = win32_from_errno(errno);
  SetLastError(code);
  return Error::os(code);
}

namespace {

// ENOENT on a path whose folder is missing reads as ERROR_PATH_NOT_FOUND on Windows.
Error not_found_or(const fs::path& host, int e) {
  if (e == ENOENT) {
    std::error_code ec;
    if (host.has_parent_path() && !fs::exists(host.parent_path(), ec)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return Error::os(ERROR_PATH_NOT_FOUND);
    }
  }
  const DWORD code = win32_from_errno(e);
  SetLastError(code);
  return Error::os(code);
}

std::optional<Error> injected(std::string_view call, std::string_view path) {
  if (auto code = winsim::fault(call, path)) {
    SetLastError(*code);
    return Error::os(*code);
  }
  return std::nullopt;
}

Error win32_error(DWORD code) {
  SetLastError(code);
  return Error::os(code);
}

constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The folder that holds a host path ("." for a bare name).
fs::path folder_of(const fs::path& host) { return host.has_parent_path() ? host.parent_path() : fs::path("."); }

// The file rights that a CreateFileW access mask asks for.
uint32_t file_rights(DWORD access) {
  uint32_t out = access & 0x0FFFFFFFu;
  if (access & GENERIC_READ) out |= 0x00120089u;   // FILE_GENERIC_READ
  if (access & GENERIC_WRITE) out |= 0x00120116u;  // FILE_GENERIC_WRITE
  if (access & 0x20000000u) out |= 0x001200A0u;    // GENERIC_EXECUTE: FILE_GENERIC_EXECUTE
  if (access & 0x10000000u) out |= 0x001F01FFu;    // GENERIC_ALL: FILE_ALL_ACCESS
  return out;
}

// What the rights use the file for, as the share modes of other opens see it.
uint32_t uses_of(uint32_t rights) {
  uint32_t uses = 0;
  if (rights & (FILE_READ_DATA | 0x20u)) uses |= winsim::kUseRead;  // reading or executing
  if (rights & (FILE_WRITE_DATA | FILE_APPEND_DATA)) uses |= winsim::kUseWrite;
  if (rights & DELETE) uses |= winsim::kUseDelete;
  return uses;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Moves src to dst: replacing an existing dst, or failing with EEXIST when one exists,
// also when it appears during the call.
int rename_host(const fs::path& src, const fs::path& dst, bool replace) {
  if (replace) return ::rename(src.c_str(), dst.c_str());
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace rename: a file is linked (which never replaces)
  // and its old name dropped; a folder is moved after a look.
  struct stat st {};
  if (::lstat(src.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::link(src.c_str(), dst.c_str()) != 0) return -1;
    return ::unlink(src.c_str());
  }
  if (::lstat(dst.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(src.c_str(), dst.c_str());
}

// The checks of a rename of src (lstat in src_st) to dst: access on both sides, and the
// target's opens when it is replaced. The claim on the target is held by the caller for
// the length of the rename.
Result<winsim::OpenClaim> check_rename_target(const struct stat& src_st, const detail::Target& dst, bool replace) {
  KV_TRY(winsim::check_access(folder_of(dst.host),
                              S_ISDIR(src_st.st_mode) ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE));
  struct stat st {};
  if (::lstat(dst.reach.c_str(), &st) != 0) return winsim::OpenClaim();
  if (!replace) return win32_error(ERROR_ALREADY_EXISTS);
  if (S_ISDIR(st.st_mode)) return win32_error(ERROR_ACCESS_DENIED);
  KV_TRY(winsim::check_access_or_parent(dst.host, DELETE, FILE_DELETE_CHILD));
  return winsim::claim_path(dst.reach, winsim::kUseDelete, kShareAll);
}

constexpr uint32_t kBreaksWriteAndHandle = winsim::kOplockWrite | winsim::kOplockHandle;
constexpr uint32_t kBreaksAll = winsim::kOplockRead | kBreaksWriteAndHandle;

// Runs `attempt`, which takes the machine's locks it needs, until no oplock break stands in
// its way: an attempt that meets one names it in `*wait` and returns at once; the wait for
// it is made with the attempt's locks let go (another process's calls in the folder go
// on meanwhile), then the attempt is made again.
template <class Attempt>
auto past_oplock_breaks(Attempt&& attempt) {
  for (;;) {
    winsim::OplockCall wait;
    auto result = attempt(&wait);
    if (wait.breaks == 0) return result;
    winsim::wait_out_oplock_break(wait);
  }
}

// Whether the call may act on the file now; else `*wait` names the break it waits for.
bool oplocks_allow(winsim::OplockCall call, winsim::OplockCall* wait) {
  if (winsim::oplocks_let(call)) return true;
  *wait = std::move(call);
  return false;
}

// What an attempt that must wait returns: never seen, the attempt is made again.
Error waits_for_oplock() { return Error::os(ERROR_IO_PENDING); }

// Whether an open asks for more than a file's attributes: FILE_READ_ATTRIBUTES,
// FILE_WRITE_ATTRIBUTES and SYNCHRONIZE break no oplock, every other right (READ_CONTROL,
// WRITE_DAC and WRITE_OWNER among them) breaks write caching.
bool beyond_attributes(DWORD access) { return (access & ~(FILE_READ_ATTRIBUTES | 0x0100u | 0x00100000u)) != 0; }

}  // namespace

// The Win32 error of a failed look-up of the target: a name in an open folder is missing
// itself (the folder is there, or was removed and holds nothing), else as not_found_or.
Error not_found_at(const detail::Target& t, int e) {
  if (t.in_open_folder && e == ENOENT) return win32_error(ERROR_FILE_NOT_FOUND);
  return not_found_or(t.host, e);
}

// The error of a failed rename to the target.
Error rename_error(const detail::Target& dst, int e) {
  if (e == EEXIST) return win32_error(ERROR_ALREADY_EXISTS);
  return not_found_at(dst, e);
}

namespace detail {

Target path_target(std::string_view path) {
  Target t;
  t.host = winsim::host_path(path);
  t.reach = t.host;
  t.windows = std::string(path);
  return t;
}

Result<Target> folder_target(const File& folder, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return win32_error(ERROR_INVALID_NAME);
  const int fd = FileInternals::fd(folder);
  if (fd < 0) return win32_error(ERROR_INVALID_HANDLE);
  const fs::path self = "/proc/self/fd/" + std::to_string(fd);
  std::error_code ec;
  const fs::path here = fs::read_symlink(self, ec);  // where the folder lies now
  Target t;
  t.in_open_folder = true;
  t.reach = self / std::string(name);
  struct stat st {};
  if (::lstat(t.reach.c_str(), &st) != 0) {
    // NTFS compares names without case: an entry that equals the name that way is the one.
    if (DIR* d = ::opendir(self.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string_view entry(e->d_name);
        if (entry != "." && entry != ".." && ordinal_iequals(entry, name)) {
          t.reach = self / std::string(entry);
          break;
        }
      }
      ::closedir(d);
    }
  }
  t.host = (ec ? self : here) / t.reach.filename();
  std::string dir = ec ? std::string() : winsim::windows_path(here);
  if (!dir.empty() && dir.back() != '\\') dir.push_back('\\');
  t.windows = dir + t.reach.filename().string();
  return t;
}

}  // namespace detail

Result<FileInfo> file_metadata(std::string_view path) {
  if (auto e = injected("GetFileAttributesExW", path)) return std::move(*e);
  const fs::path host = winsim::host_path(path);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return not_found_or(host, errno);
  KV_TRY(winsim::check_access_or_parent(host, FILE_READ_ATTRIBUTES, FILE_LIST_DIRECTORY));
  FileInfo info;
  info.is_directory = S_ISDIR(st.st_mode);
  info.size = info.is_directory ? 0 : static_cast<uint64_t>(st.st_size);
  info.modified_unix_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

namespace {

// Whether a process runs the file as its image: Windows refuses to delete or replace it
// (ERROR_ACCESS_DENIED) and to open it for writing (ERROR_SHARING_VIOLATION).
bool running_image(const fs::path& host) {
  const int fd = ::open(host.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ETXTBSY;
}

}  // namespace

namespace {

Status delete_target(const detail::Target& t) {
  winsim::note_delete_call("DeleteFileW", {t.host, t.reach, t.windows}, false);
  return winsim::mutating_call("DeleteFileW", t.windows, [&]() -> Status {
    if (auto e = injected("DeleteFileW", t.windows)) return std::move(*e);
    return past_oplock_breaks([&](winsim::OplockCall* wait) -> Status {
      const winsim::NameLock names(folder_of(t.reach));
      struct stat st {};
      if (::lstat(t.reach.c_str(), &st) != 0) return not_found_at(t, errno);
      if (S_ISDIR(st.st_mode)) return win32_error(ERROR_ACCESS_DENIED);
      KV_TRY(winsim::check_access_or_parent(t.host, DELETE, FILE_DELETE_CHILD));
      // The open for delete breaks write caching, the delete handle caching.
      if (S_ISREG(st.st_mode) && !oplocks_allow({t.reach, kBreaksWriteAndHandle}, wait)) return waits_for_oplock();
      KV_TRY_ASSIGN(winsim::OpenClaim claim, winsim::claim_path(t.reach, winsim::kUseDelete, kShareAll));
      if (S_ISREG(st.st_mode) && running_image(t.reach)) return win32_error(ERROR_ACCESS_DENIED);
      if (::unlink(t.reach.c_str()) != 0) return not_found_at(t, errno);
      return ok();
    });
  });
}

Status move_targets(const detail::Target& src, const detail::Target& dst, DWORD flags) {
  winsim::note_rename_call("MoveFileExW", {src.host, src.reach, src.windows}, {dst.host, dst.reach, dst.windows});
  return winsim::mutating_call("MoveFileExW", src.windows, [&]() -> Status {
    if (auto e = injected("MoveFileExW", src.windows)) return std::move(*e);
    const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
    return past_oplock_breaks([&](winsim::OplockCall* wait) -> Status {
      const winsim::NameLock names(folder_of(src.reach), folder_of(dst.reach));
      struct stat st {};
      if (::lstat(src.reach.c_str(), &st) != 0) return not_found_at(src, errno);
      KV_TRY(winsim::check_access_or_parent(src.host, DELETE, FILE_DELETE_CHILD));
      KV_TRY_ASSIGN(winsim::OpenClaim target, check_rename_target(st, dst, replace));
      // A rename breaks write and handle caching on the file it moves and on one it replaces.
      if (S_ISREG(st.st_mode) && !oplocks_allow({src.reach, kBreaksWriteAndHandle}, wait)) return waits_for_oplock();
      if (replace && !oplocks_allow({dst.reach, kBreaksWriteAndHandle}, wait)) return waits_for_oplock();
      if (replace && running_image(dst.reach)) return win32_error(ERROR_ACCESS_DENIED);
      KV_TRY_ASSIGN(winsim::OpenClaim source, winsim::claim_path(src.reach, winsim::kUseDelete, kShareAll));
      if (S_ISDIR(st.st_mode) && winsim::has_open_below(src.reach)) return win32_error(ERROR_ACCESS_DENIED);
      if (rename_host(src.reach, dst.reach, replace) != 0) return rename_error(dst, errno);
      if (flags & MOVEFILE_WRITE_THROUGH) {
        int dfd = ::open(folder_of(dst.reach).c_str(), O_RDONLY | O_DIRECTORY);
        if (dfd >= 0) {
          ::fsync(dfd);
          ::close(dfd);
        }
      }
      return ok();
    });
  });
}

Status create_directory_target(const detail::Target& t) {
  return winsim::mutating_call("CreateDirectoryW", t.windows, [&]() -> Status {
    if (auto e = injected("CreateDirectoryW", t.windows)) return std::move(*e);
    struct stat st {};
    if (::lstat(t.reach.c_str(), &st) != 0 && ::stat(folder_of(t.reach).c_str(), &st) == 0)
      KV_TRY(winsim::check_access(folder_of(t.host), FILE_ADD_SUBDIRECTORY));
    if (::mkdir(t.reach.c_str(), 0755) != 0) return not_found_at(t, errno);
    return winsim::stamp_new_object(t.host);
  });
}

Status remove_directory_target(const detail::Target& t) {
  winsim::note_delete_call("RemoveDirectoryW", {t.host, t.reach, t.windows}, true);
  return winsim::mutating_call("RemoveDirectoryW", t.windows, [&]() -> Status {
    if (auto e = injected("RemoveDirectoryW", t.windows)) return std::move(*e);
    const winsim::NameLock names(folder_of(t.reach));
    struct stat st {};
    if (::lstat(t.reach.c_str(), &st) == 0) KV_TRY(winsim::check_access_or_parent(t.host, DELETE, FILE_DELETE_CHILD));
    // A link to a folder (a junction) is removed itself, whatever its target holds.
    struct stat target {};
    if (S_ISLNK(st.st_mode) && ::stat(t.reach.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      if (::unlink(t.reach.c_str()) != 0) return not_found_at(t, errno);
      return ok();
    }
    KV_TRY_ASSIGN(winsim::OpenClaim claim, winsim::claim_path(t.reach, winsim::kUseDelete, kShareAll));
    if (::rmdir(t.reach.c_str()) != 0) return not_found_at(t, errno);
    return ok();
  });
}

}  // namespace

Status delete_file(std::string_view path) { return delete_target(detail::path_target(path)); }

Status delete_file_at(const File& folder, std::string_view name) {
  KV_TRY_ASSIGN(const detail::Target t, detail::folder_target(folder, name));
  return delete_target(t);
}

Status move_file(std::string_view from, std::string_view to, DWORD flags) {
  return move_targets(detail::path_target(from), detail::path_target(to), flags);
}

Status move_file_at(const File& from_folder, std::string_view from_name, const File& to_folder,
                    std::string_view to_name, DWORD flags) {
  KV_TRY_ASSIGN(const detail::Target src, detail::folder_target(from_folder, from_name));
  KV_TRY_ASSIGN(const detail::Target dst, detail::folder_target(to_folder, to_name));
  return move_targets(src, dst, flags);
}

Status create_directory(std::string_view path) { return create_directory_target(detail::path_target(path)); }

Status create_directory_at(const File& folder, std::string_view name) {
  KV_TRY_ASSIGN(const detail::Target t, detail::folder_target(folder, name));
  return create_directory_target(t);
}

Status create_directory_all(std::string_view path) {
  return winsim::mutating_call("CreateDirectoryW", path, [&]() -> Status {
    if (auto e = injected("CreateDirectoryW", path)) return std::move(*e);
    const fs::path host = winsim::host_path(path);
    std::error_code ec;
    std::vector<fs::path> missing;  // the folders to make, the outermost last
    if (!fs::exists(host, ec)) {
      // Only the nearest existing folder gains an entry; what is made below it is ours.
      fs::path existing = host;
      while (existing.has_parent_path() && existing != existing.parent_path() && !fs::exists(existing, ec)) {
        missing.push_back(existing);
        existing = existing.parent_path();
      }
      if (fs::is_directory(existing, ec)) KV_TRY(winsim::check_access(existing, FILE_ADD_SUBDIRECTORY));
    }
    // Each folder is made on its own, so the ones this call made are the ones it stamps.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0755) != 0) {
        if (errno == EEXIST) continue;  // made by another meanwhile
        const DWORD code = win32_from_errno(errno);
        SetLastError(code);
        return Error::os(code);
      }
      KV_TRY(winsim::stamp_new_object(*it));
    }
    if (!fs::is_directory(host, ec)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return Error::os(ERROR_ALREADY_EXISTS);
    }
    return ok();
  });
}

Status remove_directory(std::string_view path) { return remove_directory_target(detail::path_target(path)); }

Status remove_directory_at(const File& folder, std::string_view name) {
  KV_TRY_ASSIGN(const detail::Target t, detail::folder_target(folder, name));
  return remove_directory_target(t);
}

Result<std::vector<std::string>> list_directory(std::string_view path) {
  const fs::path host = winsim::host_path(path);
  winsim::note_list_call("FindFirstFileW", {host, host, path}, path);
  if (auto e = injected("FindFirstFileW", path)) return std::move(*e);
  DIR* d = ::opendir(host.c_str());
  if (!d) {
    if (errno == ENOTDIR) {
      SetLastError(ERROR_DIRECTORY);
      return Error::os(ERROR_DIRECTORY);
    }
    return not_found_or(host, errno);
  }
  if (auto st = winsim::check_access(host, FILE_LIST_DIRECTORY); !st.ok()) {
    ::closedir(d);
    return std::move(st).error();
  }
  // FindFirstFileW opens the folder itself (FILE_LIST_DIRECTORY | SYNCHRONIZE, sharing read,
  // write and delete) for the length of the listing: an open of the folder that shares no
  // reading refuses it, as any open that wants to read it.
  auto claim = winsim::claim_open(::dirfd(d), winsim::kUseRead, kShareAll);
  if (!claim) {
    ::closedir(d);
    return std::move(claim).error();
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

Result<std::vector<std::string>> list_directory(File& folder) {
  if (auto e = injected("FindFirstFileW", FileInternals::path(folder))) return std::move(*e);
  const int folder_fd = FileInternals::fd(folder);
  if (folder_fd < 0) return win32_error(ERROR_INVALID_HANDLE);
  struct stat st {};
  if (::fstat(folder_fd, &st) != 0) return last_os_error_from_errno();
  if (!S_ISDIR(st.st_mode)) return win32_error(ERROR_DIRECTORY);
  if (!(file_rights(FileInternals::access(folder)) & FILE_LIST_DIRECTORY)) return win32_error(ERROR_ACCESS_DENIED);
  // A descriptor of its own, read from the folder's start: the handle's stays as it was.
  const int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error_from_errno();
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return last_os_error_from_errno();
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

File::File() = default;

File::File(File&& o) noexcept
    : fd_(o.fd_),
      access_(o.access_),
      overlapped_(o.overlapped_),
      path_(std::move(o.path_)),
      claims_(std::move(o.claims_)),
      oplock_(std::move(o.oplock_)) {
  o.fd_ = -1;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    access_ = o.access_;
    overlapped_ = o.overlapped_;
    path_ = std::move(o.path_);
    claims_ = std::move(o.claims_);
    oplock_ = std::move(o.oplock_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  oplock_.reset();  // closing the handle releases its oplock
  if (claims_) {
    claims_->claim.release();
    claims_->below.release();
    claims_.reset();
  }
}

Result<size_t> File::write(std::span<const uint8_t> data) {
  if (!data.empty()) winsim::note_write_call("WriteFile", fd_, path_);
  return winsim::mutating_call("WriteFile", path_, [&]() -> Result<size_t> {
    if (auto e = injected("WriteFile", path_)) return std::move(*e);
    // A write breaks every oplock of the other handles to none.
    if (!data.empty()) winsim::pass_oplocks({{}, kBreaksAll, FileInternals::own_oplock_fd(*this), fd_});
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_os_error_from_errno();
      }
      done += static_cast<size_t>(n);
    }
    if (done) winsim::note_content_written(fd_);
    winsim::note_file_write(done);
    return done;
  });
}

Status File::write_all(std::string_view text) {
  auto r = write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!r) return std::move(r).error();
  return ok();
}

Result<size_t> File::read(std::span<uint8_t> buffer) {
  if (auto e = injected("ReadFile", path_)) return std::move(*e);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error_from_errno();
    }
    winsim::note_file_read(static_cast<uint64_t>(n));
    return static_cast<size_t>(n);
  }
}

Result<size_t> File::read_at(uint64_t offset, std::span<uint8_t> buffer) {
  if (auto e = injected("ReadFile", path_)) return std::move(*e);
  if (offset > uint64_t(INT64_MAX)) return win32_error(ERROR_INVALID_PARAMETER);
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error_from_errno();
    }
    winsim::note_file_read(static_cast<uint64_t>(n));
    return static_cast<size_t>(n);
  }
}

Result<File::Information> File::information() {
  if (auto e = injected("GetFileInformationByHandle", path_)) return std::move(*e);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_os_error_from_errno();
  Information info;
  if (S_ISLNK(st.st_mode)) {
    info.attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    // A link to a folder (or a junction) is a folder's reparse point.
    char buf[4096];
    const ssize_t n = ::readlinkat(fd_, "", buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = 0;
      std::error_code ec;
      const fs::path link_at = fs::read_symlink(self, ec);
      const fs::path target_path = fs::path(buf).is_absolute() ? fs::path(buf) : link_at.parent_path() / buf;
      if (::stat(target_path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
        info.attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
  } else if (S_ISDIR(st.st_mode)) {
    info.attributes = FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISREG(st.st_mode)) {
    info.attributes = (st.st_mode & 0200) ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
  } else {
    return win32_error(ERROR_INVALID_FUNCTION);  // a pipe or device: no file of the disk
  }
  info.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  info.id = FileId{static_cast<DWORD>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  const int64_t ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const int64_t units = ns / 100 + 116444736000000000;
  info.last_write_time = units < 0 ? 0 : static_cast<uint64_t>(units);
  return info;
}

DWORD File::type() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  SetLastError(ERROR_SUCCESS);
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  return FILE_TYPE_UNKNOWN;
}

Result<std::string> File::final_path() {
  if (auto e = injected("GetFinalPathNameByHandleW", path_)) return std::move(*e);
  if (fd_ < 0) return win32_error(ERROR_INVALID_HANDLE);
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec);
  if (ec) return win32_error(ERROR_INVALID_HANDLE);
  std::string win = winsim::windows_path(target);
  if (win.size() >= 2 && win[1] == ':') win = "\\\\?\\" + win;
  return win;
}

Status File::flush() {
  return winsim::mutating_call("FlushFileBuffers", path_, [&]() -> Status {
    if (auto e = injected("FlushFileBuffers", path_)) return std::move(*e);
    if (::fsync(fd_) != 0) return last_os_error_from_errno();
    winsim::note_content_flushed(fd_);
    return ok();
  });
}

Result<uint64_t> File::size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_os_error_from_errno();
  return static_cast<uint64_t>(st.st_size);
}

namespace {

// SetFileInformationByHandle(FileRenameInfo) of the open file to the target.
Status rename_handle(int fd, DWORD access, int own_oplock_fd, std::string& path, const detail::Target& dst,
                     bool replace_if_exists) {
  winsim::note_handle_rename_call("SetFileInformationByHandle", fd, path, {dst.host, dst.reach, dst.windows});
  return winsim::mutating_call("SetFileInformationByHandle", path, [&]() -> Status {
    if (auto e = injected("SetFileInformationByHandle", path)) return std::move(*e);
    if (fd < 0) return win32_error(ERROR_INVALID_HANDLE);
    if (!(access & DELETE)) return win32_error(ERROR_ACCESS_DENIED);
    return past_oplock_breaks([&](winsim::OplockCall* wait) -> Status {
      // The handle's file is renamed where it lies now, whatever became of the name it was
      // opened by.
      std::error_code ec;
      const fs::path src = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      if (ec) return win32_error(ERROR_INVALID_HANDLE);
      const winsim::NameLock names(folder_of(src), folder_of(dst.reach));
      struct stat mine {}, named {};
      if (::fstat(fd, &mine) != 0) return last_os_error_from_errno();
      if (::lstat(src.c_str(), &named) != 0 || !same_file(mine, named)) return win32_error(ERROR_FILE_NOT_FOUND);
      KV_TRY_ASSIGN(winsim::OpenClaim target, check_rename_target(mine, dst, replace_if_exists));
      // The other handles' write and handle caching on the file, and on one it replaces.
      if (S_ISREG(mine.st_mode) && !oplocks_allow({{}, kBreaksWriteAndHandle, own_oplock_fd, fd}, wait))
        return waits_for_oplock();
      if (replace_if_exists && !oplocks_allow({dst.reach, kBreaksWriteAndHandle}, wait)) return waits_for_oplock();
      if (S_ISDIR(mine.st_mode) && winsim::has_open_below(src)) return win32_error(ERROR_ACCESS_DENIED);
      if (rename_host(src, dst.reach, replace_if_exists) != 0) return rename_error(dst, errno);
      path = dst.windows;
      return ok();
    });
  });
}

}  // namespace

Status File::rename_to(std::string_view new_path, bool replace_if_exists) {
  return rename_handle(fd_, access_, FileInternals::own_oplock_fd(*this), path_, detail::path_target(new_path),
                       replace_if_exists);
}

Status File::rename_to(const File& folder, std::string_view name, bool replace_if_exists) {
  KV_TRY_ASSIGN(const detail::Target dst, detail::folder_target(folder, name));
  return rename_handle(fd_, access_, FileInternals::own_oplock_fd(*this), path_, dst, replace_if_exists);
}

Result<File> create_file(std::string_view path, DWORD access, DWORD share, DWORD disposition,
                         DWORD flags_and_attributes) {
  if (is_pipe_path(path)) {  // a pipe client end (namedpipe.hpp)
    KV_TRY_ASSIGN(PipeHandle pipe, open_pipe_client(path, access, 0));
    File f;
    f.fd_ = pipe.release();
    f.path_ = std::string(path);
    return f;
  }
  return FileInternals::open(detail::path_target(path), access, share, disposition, flags_and_attributes);
}

Result<File> create_file(std::string_view path, DWORD access, DWORD share, DWORD disposition,
                         DWORD flags_and_attributes, const SECURITY_ATTRIBUTES* attributes) {
  if (!attributes || !attributes->lpSecurityDescriptor)
    return create_file(path, access, share, disposition, flags_and_attributes);
  if (attributes->nLength != sizeof(SECURITY_ATTRIBUTES) || is_pipe_path(path))
    return win32_error(ERROR_INVALID_PARAMETER);
  return FileInternals::open(detail::path_target(path), access, share, disposition, flags_and_attributes,
                             attributes->lpSecurityDescriptor);
}

Result<File> create_file_at(const File& folder, std::string_view name, DWORD access, DWORD share,
                            DWORD disposition, DWORD flags_and_attributes) {
  KV_TRY_ASSIGN(const detail::Target t, detail::folder_target(folder, name));
  return FileInternals::open(t, access, share, disposition, flags_and_attributes);
}

// One attempt of CreateFileW on the target (FileInternals::open). An attempt that meets an
// oplock break names it in `*wait` and returns; `handle_broken`: the holders of handle
// caching were made to let go after a sharing violation already, so one now stands.
Result<File> FileInternals::open_attempt(const detail::Target& t, DWORD access, DWORD share, DWORD disposition,
                          DWORD flags_and_attributes, const void* descriptor, bool handle_broken,
                          winsim::OplockCall* wait) {
  const fs::path& host = t.host;
  const fs::path& reach = t.reach;
  int flags = O_CLOEXEC;
  const bool wants_write = (access & (GENERIC_WRITE | FILE_APPEND_DATA)) != 0;
  const bool wants_read = (access & GENERIC_READ) != 0;
  flags |= wants_write ? (wants_read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if ((access & FILE_APPEND_DATA) && !(access & GENERIC_WRITE)) flags |= O_APPEND;
  bool truncates = false;
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT; truncates = true; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: truncates = true; break;
    default: return win32_error(ERROR_INVALID_PARAMETER);
  }
  // TRUNCATE_EXISTING is for a handle that may write; CREATE_ALWAYS truncates whatever the
  // handle asks, once the file's list grants the write right (checked below).
  if (disposition == TRUNCATE_EXISTING && !(access & (GENERIC_WRITE | FILE_WRITE_DATA | 0x10000000u)))
    return win32_error(ERROR_INVALID_PARAMETER);
  // The list's own rights are checked when asked for by name (the owner holds READ_CONTROL
  // and WRITE_DAC whatever the list says, winsim_owner.hpp); the generic rights' share of
  // READ_CONTROL is not.
  uint32_t rights = (file_rights(access) & ~(READ_CONTROL | WRITE_DAC | WRITE_OWNER)) |
                    (access & (READ_CONTROL | WRITE_DAC | WRITE_OWNER));
  const bool no_follow = (flags_and_attributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  const bool folders = (flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  const winsim::NameLock names(folder_of(reach));
  bool created = false;
  struct stat st {};
  const int found = no_follow ? ::lstat(reach.c_str(), &st) : ::stat(reach.c_str(), &st);
  if (found == 0 && no_follow && S_ISLNK(st.st_mode)) {
    // The link itself: a handle for its attributes, its access list or its deletion.
    if (disposition == CREATE_NEW) return win32_error(ERROR_FILE_EXISTS);
    // Its attributes and contents rights are weighed against what it holds from its folder;
    // its list rights and DELETE are left to the calls that use them.
    if (rights & FILE_READ_ATTRIBUTES) {
      KV_TRY(winsim::check_link_access(host, FILE_READ_ATTRIBUTES, FILE_LIST_DIRECTORY));
      rights &= ~FILE_READ_ATTRIBUTES;
    }
    if (rights & ~(READ_CONTROL | WRITE_DAC | WRITE_OWNER | DELETE)) KV_TRY(winsim::check_link_access(host, rights, 0));
    const int fd = ::open(reach.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return not_found_at(t, errno);
    File f;
    f.fd_ = fd;
    f.access_ = access;
    f.path_ = t.windows;
    f.claims_ = std::make_unique<FileClaims>(FileClaims{{}, winsim::mark_folders_above(fd)});
    return f;
  }
  if (found == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (!folders) return win32_error(ERROR_ACCESS_DENIED);
      flags = (flags & ~(O_CREAT | O_ACCMODE)) | O_RDONLY | O_DIRECTORY;
      truncates = false;
    }
    if (disposition == CREATE_NEW) return win32_error(ERROR_FILE_EXISTS);
    if (truncates) rights |= FILE_WRITE_DATA;
    // FILE_READ_ATTRIBUTES is also granted by FILE_LIST_DIRECTORY on the folder above; the
    // rest is weighed once more only when the whole ask was refused.
    if (!(rights & FILE_READ_ATTRIBUTES)) {
      KV_TRY(winsim::check_access_with_owner(host, rights));
    } else if (!winsim::check_access_with_owner(host, rights).ok()) {
      KV_TRY(winsim::check_access_or_parent(host, FILE_READ_ATTRIBUTES, FILE_LIST_DIRECTORY));
      rights &= ~FILE_READ_ATTRIBUTES;
      KV_TRY(winsim::check_access_with_owner(host, rights));
    }
    // Once access is granted: an open that overwrites breaks every level of the other
    // handles' oplocks, any other that asks for more than attributes write caching.
    const uint32_t breaks = truncates ? kBreaksAll : beyond_attributes(access) ? winsim::kOplockWrite : 0;
    if (S_ISREG(st.st_mode) && breaks && !oplocks_allow({reach, breaks, -1}, wait)) return waits_for_oplock();
  } else if (flags & O_CREAT) {
    struct stat folder {};
    if (::stat(folder_of(reach).c_str(), &folder) == 0) KV_TRY(winsim::check_access(folder_of(host), FILE_ADD_FILE));
    // Made by this call unless another made it meanwhile: then only opened.
    if (!(flags & O_EXCL)) {
      const int made = ::open(reach.c_str(), (flags & ~O_TRUNC) | O_EXCL | O_NONBLOCK | O_NOCTTY, 0644);
      if (made >= 0) {
        ::close(made);
        created = true;
      }
    } else {
      created = true;
    }
  }
  // Never waits for a peer (a FIFO opens at once); a link that took the name since the
  // look above is not followed either.
  if (no_follow) flags |= O_NOFOLLOW;
  // Opened without truncating: the share modes of the other opens are checked first.
  const int fd = ::open(reach.c_str(), flags | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return win32_error(ERROR_FILE_EXISTS);
    if (errno == ELOOP && no_follow) return win32_error(ERROR_CANT_ACCESS_FILE);
    if (errno == ENXIO) return win32_error(ERROR_PIPE_NOT_CONNECTED);
    return not_found_at(t, errno);
  }
  if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (created) {
    auto stamped = winsim::stamp_new_object(host, fd);
    if (stamped && descriptor) stamped = winsim::give_new_object_list(host, fd, descriptor);
    if (!stamped) {
      ::close(fd);
      return std::move(stamped).error();
    }
  }
  File f;
  f.fd_ = fd;
  f.access_ = access;
  f.overlapped_ = (flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0;
  f.path_ = t.windows;
  auto claim = winsim::claim_open(fd, uses_of(rights), share);
  if (!claim) {
    // A sharing violation breaks the handle caching of the holders, then is looked at
    // again: a holder that closed its handle no longer stands in the way.
    if (!handle_broken && claim.error().os_code() == ERROR_SHARING_VIOLATION &&
        winsim::others_hold_handle_caching(reach)) {
      *wait = winsim::OplockCall{reach, kBreaksWriteAndHandle, -1};
      return waits_for_oplock();
    }
    return std::move(claim).error();
  }
  f.claims_ = std::make_unique<FileClaims>(FileClaims{std::move(*claim), winsim::mark_folders_above(fd)});
  if (truncates) {
    // A handle opened for reading only still truncates: through a writable descriptor of
    // the same open file.
    int target = fd;
    if (!wants_write) target = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_CLOEXEC);
    const bool cut = target >= 0 && ::ftruncate(target, 0) == 0;
    const int e = errno;
    if (target >= 0 && target != fd) ::close(target);
    if (!cut) {
      errno = e;
      return last_os_error_from_errno();
    }
  }
  return f;
}

Result<File> FileInternals::open(const detail::Target& t, DWORD access, DWORD share, DWORD disposition,
                                 DWORD flags_and_attributes, const void* descriptor) {
  {
    // Whether another handle's oplock or share mode could hold the open up.
    const bool overwrites = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    winsim::HoldOpen hold;
    hold.breaks_oplock = overwrites || beyond_attributes(access);
    hold.shares = uses_of(file_rights(access) | (overwrites ? FILE_WRITE_DATA : 0)) != 0;
    hold.link_itself = (flags_and_attributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    hold.access = access;
    hold.disposition = disposition;
    winsim::note_open_call({t.host, t.reach, t.windows}, hold);
  }
  // Counted as mutating when the disposition may create or truncate the file.
  return winsim::mutating_call("CreateFileW", t.windows, [&]() -> Result<File> {
    if (auto e = injected("CreateFileW", t.windows)) return std::move(*e);
    bool handle_broken = false;
    return past_oplock_breaks([&](winsim::OplockCall* wait) {
      auto f = open_attempt(t, access, share, disposition, flags_and_attributes, descriptor, handle_broken, wait);
      if (wait->breaks & winsim::kOplockHandle) handle_broken = true;
      return f;
    });
  }, /*mutates=*/disposition != OPEN_EXISTING);
}

Result<std::string> read_up_to(File& f, uint64_t limit) {
  constexpr size_t kChunk = 65536;
  std::string out;
  uint64_t have = 0;
  while (have < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - have));
    out.resize(static_cast<size_t>(have) + want);
    KV_TRY_ASSIGN(const size_t n, f.read(std::span(reinterpret_cast<uint8_t*>(out.data()) + have, want)));
    if (n == 0) break;
    have += n;
  }
  out.resize(static_cast<size_t>(have));
  return out;
}

Result<std::string> read_file(std::string_view path) {
  KV_TRY_ASSIGN(File f, create_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING));
  return read_up_to(f, UINT64_MAX);
}

Status write_file(std::string_view path, std::string_view content, bool flush_to_disk) {
  KV_TRY_ASSIGN(File f, create_file(path, GENERIC_WRITE, 0, CREATE_ALWAYS));
  KV_TRY(f.write_all(content));
  if (flush_to_disk) KV_TRY(f.flush());
  return ok();
}

}  // namespace kv::win
