// The file-system calls of the host, with Windows semantics and Win32 error numbers,
// over Windows path text (UTF-8) that the simulated machine maps onto its root.
// Each call consults the fault switchboard under its Windows name with the path as object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_APPEND_DATA = 0x00000004u;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// The Win32 error number that stands for a POSIX errno.
DWORD win32_from_errno(int e);
// An Error for the current errno, as the Win32 call would have failed.
Error last_os_error_from_errno();

struct FileInfo {
  bool is_directory = false;
  uint64_t size = 0;
  int64_t modified_unix_ns = 0;
};

// GetFileAttributesExW.
Result<FileInfo> file_metadata(std::string_view path);
// DeleteFileW.
Status delete_file(std::string_view path);
// MoveFileExW.
Status move_file(std::string_view from, std::string_view to, DWORD flags);
// CreateDirectoryW; ERROR_ALREADY_EXISTS when the path exists.
Status create_directory(std::string_view path);
// Creates the folder and every missing ancestor (no error when it exists as a folder).
Status create_directory_all(std::string_view path);
// RemoveDirectoryW (the folder must be empty).
Status remove_directory(std::string_view path);
// Names in a folder (FindFirstFileW/FindNextFileW without "." and "..").
Result<std::vector<std::string>> list_directory(std::string_view path);

// An open file (CreateFileW). Closing is done on destruction; a failing close is ignored.
class File {
 public:
  File() = default;
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  Result<size_t> write(std::span<const uint8_t> data);    // WriteFile, all bytes
  Status write_all(std::string_view text);
  Result<size_t> read(std::span<uint8_t> buffer);         // ReadFile; 0 at the end
  Status flush();                                         // FlushFileBuffers
  Result<uint64_t> size();
  void close();

 private:
  friend Result<File> create_file(std::string_view, DWORD, DWORD, DWORD);
  int fd_ = -1;
  std::string path_;
};

// CreateFileW with the access (GENERIC_READ, GENERIC_WRITE, FILE_APPEND_DATA), the sharing
// mode and the creation disposition. On a pipe path (\\.\pipe\NAME) it connects as the
// pipe's client, without FILE_FLAG_OVERLAPPED (platform/win/namedpipe.hpp).
Result<File> create_file(std::string_view path, DWORD access, DWORD share, DWORD disposition);

// Whole-file helpers over create_file.
Result<std::string> read_file(std::string_view path);
Status write_file(std::string_view path, std::string_view content, bool flush_to_disk);

}  // namespace kv::win
