// What the simulated machine records about files beyond their bytes.
//
// Flushed versus unflushed content: every WriteFile marks the file as holding content not
// yet flushed to stable storage, FlushFileBuffers clears the mark. The mark lives with the
// file (an extended attribute), so it follows a rename and goes with a delete; a power
// loss on this machine empties the files that carry it.
//
// Sharing: every open of a file or folder by any process of the machine records what it
// uses the file for (read, write, delete) and what it lets other opens do (its share
// mode). An open that wants a use another open does not share, or that refuses to share a
// use another open already has, fails with ERROR_SHARING_VIOLATION, as on Windows.
// DeleteFileW, RemoveDirectoryW and a rename open the file or folder for delete with full
// sharing for the length of the call, so they fail the same way while an open lacks
// FILE_SHARE_DELETE.
//
// The record is a set of open-file-description locks (fcntl F_OFD_SETLK) on bytes far past
// any content of the file, taken through a descriptor of its own that the open keeps: one
// byte per use held, one per use refused to others, shared-locked by every open that holds
// or refuses it. A whole-file flock on that descriptor serialises the check and the taking
// of the locks, and a flock on the folder (NameLock below) keeps the name from changing
// between an open and its record. The locks follow the file (not its name) across
// renames, are released when the open is closed, and go with a process that dies, so a
// crashed process never leaves a file locked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

void note_content_written(int fd);
void note_content_flushed(int fd);
// Whether the file holds written content that was never flushed.
bool has_unflushed_content(std::string_view windows_path);

// What an open uses a file for; the share mode uses the FILE_SHARE_* bits (read 1,
// write 2, delete 4) for the same three.
inline constexpr uint32_t kUseRead = 0x1;
inline constexpr uint32_t kUseWrite = 0x2;
inline constexpr uint32_t kUseDelete = 0x4;

// The machine's record of one open of a file: released when destroyed.
class OpenClaim {
 public:
  OpenClaim() = default;
  OpenClaim(OpenClaim&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenClaim& operator=(OpenClaim&& o) noexcept;
  OpenClaim(const OpenClaim&) = delete;
  OpenClaim& operator=(const OpenClaim&) = delete;
  ~OpenClaim() { release(); }
  void release();
  // The descriptor that holds the record (-1 when none): its own locks are no other open's.
  int fd() const { return fd_; }

 private:
  friend Result<OpenClaim> claim_open(int, uint32_t, uint32_t);
  friend Result<OpenClaim> claim_path(const std::filesystem::path&, uint32_t, uint32_t);
  int fd_ = -1;
};

// Records an open of the file or folder behind the descriptor, with its uses and share mode;
// fails with ERROR_SHARING_VIOLATION when it conflicts with an open that any process of the
// machine holds. An open that uses the file for nothing (no reading, executing or
// traversing, writing, appending or deleting: only its attributes, its access list or
// SYNCHRONIZE) takes no part in sharing, as on Windows: it is neither checked nor recorded,
// so its share mode refuses nothing.
Result<OpenClaim> claim_open(int fd, uint32_t uses, uint32_t share);
// The same for the regular file or folder at a host path (a link itself or a missing path
// records nothing and succeeds).
Result<OpenClaim> claim_path(const std::filesystem::path& host, uint32_t uses, uint32_t share);

// Open handles below a folder. Windows refuses to rename or move a folder while any file or
// folder below it, at any depth, is open by any process (ERROR_ACCESS_DENIED), whatever
// access and sharing that open asked for: every open of the machine's file calls marks each
// folder above what it opened, from the drive's top folders down, as having an open below
// it, and a rename of a folder fails while any mark is on it. The mark is a shared
// open-file-description lock on a byte of the folder, far past the bytes of the share
// modes, taken through one descriptor of the folder per process that every open below it
// in that process counts on; it goes with the last of those opens, or with the process.
class OpenBelowMarks {
 public:
  OpenBelowMarks() = default;
  OpenBelowMarks(OpenBelowMarks&& o) noexcept : folders_(std::move(o.folders_)) { o.folders_.clear(); }
  OpenBelowMarks& operator=(OpenBelowMarks&& o) noexcept;
  OpenBelowMarks(const OpenBelowMarks&) = delete;
  OpenBelowMarks& operator=(const OpenBelowMarks&) = delete;
  ~OpenBelowMarks() { release(); }
  void release();

 private:
  friend OpenBelowMarks mark_folders_above(int);
  std::vector<std::pair<uint64_t, uint64_t>> folders_;  // device and inode of each folder marked
};

// Marks every folder above the open file, folder or link behind the descriptor, up to the
// machine's drive folder (the folders of a path outside the machine are left alone).
OpenBelowMarks mark_folders_above(int fd);
// Whether any open of any process lies below the folder at the host path.
bool has_open_below(const std::filesystem::path& folder);

// The machine's lock on the names of one folder or two (taken in a fixed order, once when
// they are the same): file calls that create, open, delete or rename a name hold it from
// their look at the name to the end of their work, so no other call can remove or replace
// a file between its opening and the recording of that open, or between the checks of a
// delete or rename and the act. A folder that cannot be opened is not locked.
class NameLock {
 public:
  explicit NameLock(const std::filesystem::path& folder, const std::filesystem::path& other = {});
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;
  ~NameLock();

 private:
  int fds_[2] = {-1, -1};
};

// Another handle of this process holds the file open for reading, sharing read and write
// but not delete, until the process ends: every process of the machine then fails to
// delete it, rename it or replace it with ERROR_SHARING_VIOLATION.
Status hold_file_open(std::string_view windows_path);

}  // namespace kv::winsim
