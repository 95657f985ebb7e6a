// The file-system calls of the host, with Windows semantics and Win32 error numbers,
// over Windows path text (UTF-8) that the simulated machine maps onto its root.
// Each call consults the fault switchboard under its Windows name with the path as object.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_APPEND_DATA = 0x00000004u;
inline constexpr DWORD DELETE = 0x00010000u;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
// CreateFileW's flags: open a symbolic link or junction itself instead of what it names,
// and open a folder (a handle that can set its access list, never read it).
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
// A handle for asynchronous calls (a pipe's, namedpipe.hpp; a file's oplock request, oplock.hpp).
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
// GetFileType.
inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD FILE_TYPE_DISK = 1;
inline constexpr DWORD FILE_TYPE_CHAR = 2;
inline constexpr DWORD FILE_TYPE_PIPE = 3;
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// The file-specific rights that access lists grant and file calls ask for.
inline constexpr DWORD FILE_READ_DATA = 0x0001u;         // a folder: FILE_LIST_DIRECTORY
inline constexpr DWORD FILE_LIST_DIRECTORY = 0x0001u;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002u;        // a folder: FILE_ADD_FILE
inline constexpr DWORD FILE_ADD_FILE = 0x0002u;
inline constexpr DWORD FILE_ADD_SUBDIRECTORY = 0x0004u;  // a file: FILE_APPEND_DATA
inline constexpr DWORD FILE_DELETE_CHILD = 0x0040u;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080u;
inline constexpr DWORD READ_CONTROL = 0x00020000u;
inline constexpr DWORD WRITE_DAC = 0x00040000u;
inline constexpr DWORD WRITE_OWNER = 0x00080000u;

// The Win32 error number that stands for a POSIX errno.
DWORD win32_from_errno(int e);
// An Error for the current errno, as the Win32 call would have failed.
Error last_os_error_from_errno();

// A file's identity on the machine, as GetFileInformationByHandle gives it: the serial
// number of its volume and its index there (nFileIndexHigh and nFileIndexLow). Two handles
// with the same identity are open on one file, whatever names it has or had. (The machine
// takes them from the host's device and inode numbers.)
struct FileId {
  DWORD volume_serial_number = 0;
  uint64_t file_index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileInfo {
  bool is_directory = false;
  uint64_t size = 0;
  int64_t modified_unix_ns = 0;
};

// Every call below checks the access list kept on the paths it touches against the calling
// process's token (ERROR_ACCESS_DENIED) and, where it opens a file, the share modes of the
// opens that any process of the machine holds on it (ERROR_SHARING_VIOLATION); see
// winsim_access.hpp and winsim_files.hpp.

// GetFileAttributesExW.
Result<FileInfo> file_metadata(std::string_view path);
// DeleteFileW.
Status delete_file(std::string_view path);
// MoveFileExW. Without MOVEFILE_REPLACE_EXISTING an existing target is never replaced,
// also when another process creates it during the call: ERROR_ALREADY_EXISTS.
Status move_file(std::string_view from, std::string_view to, DWORD flags);
// CreateDirectoryW; ERROR_ALREADY_EXISTS when the path exists.
Status create_directory(std::string_view path);
// Creates the folder and every missing ancestor (no error when it exists as a folder).
Status create_directory_all(std::string_view path);
// RemoveDirectoryW (the folder must be empty; a link to a folder or a junction is removed itself).
Status remove_directory(std::string_view path);
// Names in a folder (FindFirstFileW/FindNextFileW without "." and "..").
Result<std::vector<std::string>> list_directory(std::string_view path);

// For SetSecurityInfo on an open file (security.hpp).
enum SE_OBJECT_TYPE : int;
struct ACL;
// An oplock a handle asked for (oplock.hpp).
struct OplockRequest;
// What the machine records about an open handle: its share modes and the marks on the
// folders above it (file_target.hpp).
struct FileClaims;

// An open file (CreateFileW). Closing is done on destruction; a failing close is ignored.
class File {
 public:
  File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  Result<size_t> write(std::span<const uint8_t> data);    // WriteFile, all bytes
  Status write_all(std::string_view text);
  Result<size_t> read(std::span<uint8_t> buffer);         // ReadFile; 0 at the end
  // ReadFile with the offset in its OVERLAPPED record: reads at the offset without moving
  // the file pointer; 0 at or past the end.
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer);
  // GetFileInformationByHandle: the attributes, size, last-write time and identity of the
  // open file, whatever became of its name. A link opened itself (FILE_FLAG_OPEN_REPARSE_POINT) has
  // FILE_ATTRIBUTE_REPARSE_POINT, a folder FILE_ATTRIBUTE_DIRECTORY; a handle that is no
  // file of the disk (a pipe, a device) fails with ERROR_INVALID_FUNCTION.
  struct Information {
    DWORD attributes = 0;
    uint64_t size = 0;
    uint64_t last_write_time = 0;  // file time: 100-ns units since 1601-01-01 UTC
    FileId id;
  };
  Result<Information> information();
  // GetFileType: FILE_TYPE_DISK for a file, folder or link of the disk, FILE_TYPE_PIPE for
  // a pipe (on the simulated machine also a FIFO or socket that stands in the file
  // system), FILE_TYPE_CHAR for a character device.
  DWORD type() const;
  // GetFinalPathNameByHandleW with VOLUME_NAME_DOS: where the open file lies now, links
  // resolved, in the form final_path_name gives ("\\?\C:\...").
  Result<std::string> final_path();
  Status flush();                                         // FlushFileBuffers
  Result<uint64_t> size();
  // SetFileInformationByHandle with FileRenameInfo: renames the open file itself (the
  // handle needs DELETE access), whatever another process did with its old name; without
  // replace_if_exists an existing target stays and the call fails with
  // ERROR_ALREADY_EXISTS. The handle stays open on the renamed file.
  Status rename_to(std::string_view new_path, bool replace_if_exists);
  // The same with FILE_RENAME_INFO's RootDirectory: the new name is `name` in the folder
  // `folder` is open on, wherever that folder lies now (see the calls relative to an open
  // folder below).
  Status rename_to(const File& folder, std::string_view name, bool replace_if_exists);
  void close();

 private:
  friend Result<File> create_file(std::string_view, DWORD, DWORD, DWORD, DWORD);
  friend struct FileInternals;  // the calls relative to an open folder (fileapi.cpp, file_attributes.cpp)
  friend DWORD SetSecurityInfo(File&, SE_OBJECT_TYPE, DWORD, void*, void*, ACL*, ACL*);
  friend DWORD GetSecurityInfo(File&, SE_OBJECT_TYPE, DWORD, void**, void**, ACL**, ACL**, void**);
  int fd_ = -1;
  DWORD access_ = 0;
  bool overlapped_ = false;  // opened with FILE_FLAG_OVERLAPPED
  std::string path_;
  std::unique_ptr<FileClaims> claims_;  // what the machine records about the open (file_target.hpp)
  std::unique_ptr<OplockRequest> oplock_;  // an oplock requested on the handle (oplock.hpp)
};

// CreateFileW with the access (GENERIC_READ, GENERIC_WRITE, FILE_APPEND_DATA, DELETE,
// READ_CONTROL, WRITE_DAC, WRITE_OWNER), the sharing mode, the creation disposition and
// the flags FILE_FLAG_OPEN_REPARSE_POINT, FILE_FLAG_BACKUP_SEMANTICS and
// FILE_FLAG_OVERLAPPED (which only the oplock request of oplock.hpp uses: reads and writes
// stay synchronous). An open of a file another handle holds an oplock on may break it and
// then waits, with no deadline, until the holder lets go (winsim_oplock.hpp); so do a
// write, a delete and a rename. On a pipe path
// (\\.\pipe\NAME) it connects as the pipe's client, without FILE_FLAG_OVERLAPPED
// (platform/win/namedpipe.hpp). Opening never waits for another party: a pipe that stands
// in the file system opens at once (and reads as FILE_TYPE_PIPE).
//
// With FILE_FLAG_OPEN_REPARSE_POINT a symbolic link or junction at the path's last
// component is opened itself, never followed (an existing link is opened whatever the
// disposition; its data can be neither read nor written). A folder opens only with
// FILE_FLAG_BACKUP_SEMANTICS (else ERROR_ACCESS_DENIED), for its attributes and access list.
Result<File> create_file(std::string_view path, DWORD access, DWORD share, DWORD disposition,
                         DWORD flags_and_attributes = 0);

// ---- Calls relative to an open folder ----
//
// NtCreateFile takes, besides a name, the handle of an open folder (RootDirectory in its
// OBJECT_ATTRIBUTES): the name is then looked up in the folder that handle is open on,
// wherever that folder lies now. Renaming the folder, or any folder above it, moving it
// elsewhere, or putting a link or another folder at its old name changes nothing for such
// an open; a folder emptied and made a mount point after it was opened holds no names any
// more, so no name is found in it (the mount point's target is never reached through the
// handle). The handle needs no access right for this: one opened for its attributes only
// (FILE_READ_ATTRIBUTES | SYNCHRONIZE, which take no part in sharing) serves.
//
// The calls below are the file calls of this header made that way (the Win32 calls are
// NtCreateFile and the handle calls without a root): each takes the open folder and one
// name in it. The name is a single component; an empty name, ".", ".." or a name with a
// separator fails with ERROR_INVALID_NAME. Names are compared without case, as NTFS
// compares them. The last component follows the same rule as the call's path form: with
// FILE_FLAG_OPEN_REPARSE_POINT (FILE_OPEN_REPARSE_POINT) a link or junction at the name is
// opened itself, never followed. Each checks access lists and sharing as its path form
// does, and consults the fault rules under the name of the Win32 call it stands for, with
// the folder's present path joined with the name as object.

// CreateFileW relative to the open folder (NtCreateFile with RootDirectory).
Result<File> create_file_at(const File& folder, std::string_view name, DWORD access, DWORD share,
                            DWORD disposition, DWORD flags_and_attributes = 0);
// GetFileAttributesExW relative to the open folder (NtQueryFullAttributesFile): the entry
// itself, a link or junction answering for itself with FILE_ATTRIBUTE_REPARSE_POINT.
struct EntryInformation {
  DWORD attributes = 0;
  uint64_t size = 0;             // 0 for folders and links
  int64_t modified_unix_ns = 0;  // last write
};
Result<EntryInformation> file_attributes_at(const File& folder, std::string_view name);
// DeleteFileW, RemoveDirectoryW and CreateDirectoryW relative to the open folder.
Status delete_file_at(const File& folder, std::string_view name);
Status remove_directory_at(const File& folder, std::string_view name);
Status create_directory_at(const File& folder, std::string_view name);
// MoveFileExW of one name in an open folder to another (the open of the source for DELETE,
// then FILE_RENAME_INFO with the target's folder as RootDirectory); the entry at the
// source name is moved itself, a link included.
Status move_file_at(const File& from_folder, std::string_view from_name, const File& to_folder,
                    std::string_view to_name, DWORD flags);
// The names in the open folder (NtQueryDirectoryFile, FindFirstFileW's query, without "."
// and ".."): the handle must have been opened with FILE_LIST_DIRECTORY (or GENERIC_READ),
// else ERROR_ACCESS_DENIED; a handle that is no folder fails with ERROR_DIRECTORY. Fault
// rules as FindFirstFileW.
Result<std::vector<std::string>> list_directory(File& folder);

// Reads the open file from where it stands to its end, but never more than `limit` bytes:
// a longer file gives its first `limit`. A caller that takes at most n bytes asks for
// n + 1, so one byte past n tells it a file over its bound (also one that grew while it
// was read) without ever reading or holding the rest. The one loop that reads a file whole.
Result<std::string> read_up_to(File& f, uint64_t limit);

// Whole-file helpers over create_file.
Result<std::string> read_file(std::string_view path);
Status write_file(std::string_view path, std::string_view content, bool flush_to_disk);

}  // namespace kv::win
