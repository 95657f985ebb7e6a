#include "platform/win/fileapi.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/win/kernel32.hpp"
#include "platform/win/namedpipe.hpp"
#include "platform/winsim.hpp"
#include "platform/winsim_crash.hpp"
#include "platform/winsim_files.hpp"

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

}  // namespace

Result<FileInfo> file_metadata(std::string_view path) {
  if (auto e = injected("GetFileAttributesExW", path)) return std::move(*e);
  const fs::path host = winsim::host_path(path);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return not_found_or(host, errno);
  FileInfo info;
  info.is_directory = S_ISDIR(st.st_mode);
  info.size = info.is_directory ? 0 : static_cast<uint64_t>(st.st_size);
  info.modified_unix_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

Status delete_file(std::string_view path) {
  return winsim::mutating_call("DeleteFileW", path, [&]() -> Status {
    if (auto e = injected("DeleteFileW", path)) return std::move(*e);
    const fs::path host = winsim::host_path(path);
    struct stat st {};
    if (::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return Error::os(ERROR_ACCESS_DENIED);
    }
    if (::unlink(host.c_str()) != 0) return not_found_or(host, errno);
    return ok();
  });
}

Status move_file(std::string_view from, std::string_view to, DWORD flags) {
  return winsim::mutating_call("MoveFileExW", from, [&]() -> Status {
    if (auto e = injected("MoveFileExW", from)) return std::move(*e);
    const fs::path src = winsim::host_path(from);
    const fs::path dst = winsim::host_path(to);
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return not_found_or(src, errno);
    if (::lstat(dst.c_str(), &st) == 0) {
      if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return Error::os(ERROR_ALREADY_EXISTS);
      }
      if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return Error::os(ERROR_ACCESS_DENIED);
      }
    }
    if (::rename(src.c_str(), dst.c_str()) != 0) return not_found_or(dst, errno);
    if (flags & MOVEFILE_WRITE_THROUGH) {
      int dfd = ::open(dst.has_parent_path() ? dst.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY);
      if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
      }
    }
    return ok();
  });
}

Status create_directory(std::string_view path) {
  return winsim::mutating_call("CreateDirectoryW", path, [&]() -> Status {
    if (auto e = injected("CreateDirectoryW", path)) return std::move(*e);
    const fs::path host = winsim::host_path(path);
    if (::mkdir(host.c_str(), 0755) != 0) return not_found_or(host, errno);
    return ok();
  });
}

Status create_directory_all(std::string_view path) {
  return winsim::mutating_call("CreateDirectoryW", path, [&]() -> Status {
    if (auto e = injected("CreateDirectoryW", path)) return std::move(*e);
    const fs::path host = winsim::host_path(path);
    std::error_code ec;
    fs::create_directories(host, ec);
    if (ec) {
      const DWORD code = win32_from_errno(ec.value());
      SetLastError(code);
      return Error::os(code);
    }
    if (!fs::is_directory(host, ec)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return Error::os(ERROR_ALREADY_EXISTS);
    }
    return ok();
  });
}

Status remove_directory(std::string_view path) {
  return winsim::mutating_call("RemoveDirectoryW", path, [&]() -> Status {
    if (auto e = injected("RemoveDirectoryW", path)) return std::move(*e);
    const fs::path host = winsim::host_path(path);
    if (::rmdir(host.c_str()) != 0) return not_found_or(host, errno);
    return ok();
  });
}

Result<std::vector<std::string>> list_directory(std::string_view path) {
  if (auto e = injected("FindFirstFileW", path)) return std::move(*e);
  const fs::path host = winsim::host_path(path);
  DIR* d = ::opendir(host.c_str());
  if (!d) {
    if (errno == ENOTDIR) {
      SetLastError(ERROR_DIRECTORY);
      return Error::os(ERROR_DIRECTORY);
    }
    return not_found_or(host, errno);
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

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<size_t> File::write(std::span<const uint8_t> data) {
  return winsim::mutating_call("WriteFile", path_, [&]() -> Result<size_t> {
    if (auto e = injected("WriteFile", path_)) return std::move(*e);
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
    return static_cast<size_t>(n);
  }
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

Result<File> create_file(std::string_view path, DWORD access, DWORD share, DWORD disposition) {
  if (is_pipe_path(path)) {  // a pipe client end (namedpipe.hpp)
    KV_TRY_ASSIGN(PipeHandle pipe, open_pipe_client(path, access, 0));
    File f;
    f.fd_ = pipe.release();
    f.path_ = std::string(path);
    return f;
  }
  // Counted as mutating when the disposition may create or truncate the file.
  return winsim::mutating_call("CreateFileW", path, [&]() -> Result<File> {
    if (auto e = injected("CreateFileW", path)) return std::move(*e);
    const fs::path host = winsim::host_path(path);
    int flags = O_CLOEXEC;
    const bool wants_write = (access & (GENERIC_WRITE | FILE_APPEND_DATA)) != 0;
    const bool wants_read = (access & GENERIC_READ) != 0;
    flags |= wants_write ? (wants_read ? O_RDWR : O_WRONLY) : O_RDONLY;
    if ((access & FILE_APPEND_DATA) && !(access & GENERIC_WRITE)) flags |= O_APPEND;
    switch (disposition) {
      case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
      case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
      case OPEN_EXISTING: break;
      case OPEN_ALWAYS: flags |= O_CREAT; break;
      case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
      default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return Error::os(ERROR_INVALID_PARAMETER);
    }
    struct stat st {};
    if (::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return Error::os(ERROR_ACCESS_DENIED);
    }
    const int fd = ::open(host.c_str(), flags, 0644);
    if (fd < 0) {
      if (errno == EEXIST) {
        SetLastError(ERROR_FILE_EXISTS);
        return Error::os(ERROR_FILE_EXISTS);
      }
      return not_found_or(host, errno);
    }
    (void)share;  // sharing conflicts are raised through the fault switchboard
    File f;
    f.fd_ = fd;
    f.path_ = std::string(path);
    return f;
  }, /*mutates=*/disposition != OPEN_EXISTING);
}

Result<std::string> read_file(std::string_view path) {
  KV_TRY_ASSIGN(File f, create_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING));
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    KV_TRY_ASSIGN(size_t n, f.read(buf));
    if (n == 0) break;
    out.append(reinterpret_cast<char*>(buf), n);
  }
  return out;
}

Status write_file(std::string_view path, std::string_view content, bool flush_to_disk) {
  KV_TRY_ASSIGN(File f, create_file(path, GENERIC_WRITE, 0, CREATE_ALWAYS));
  KV_TRY(f.write_all(content));
  if (flush_to_disk) KV_TRY(f.flush());
  return ok();
}

}  // namespace kv::win
