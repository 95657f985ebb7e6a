/*
 * Keeps the machine's record of open files in the kernel, as extended attributes and locks on
 * descriptors, so that separate processes see the same state. claim_open and claim_path each open
 * the file anew and hand that descriptor to record_open, which checks for conflicts and takes the
 * byte locks. mark_folders_above counts opens per folder in one table of the process, guarded by
 * its mutex, and OpenBelowMarks counts them down again. NameLock covers the folders while a caller
 * works on a name.
 */
#include "platform/sim/winsim_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_holds.hpp"
#include "platform/sim/winsim_lock_bytes.hpp"

namespace kv::winsim {

namespace {

constexpr const char* kUnflushedAttribute = "user.winsim.unflushed";

}  // namespace

void note_content_written(int fd) { ::fsetxattr(fd, kUnflushedAttribute, "1", 1, 0); }

void note_content_flushed(int fd) { ::fremovexattr(fd, kUnflushedAttribute); }

bool has_unflushed_content(std::string_view windows_path) {
  char v;
  // The attribute's presence is the answer and its value is ignored. One byte of room is enough
  // because note_content_written stores one byte; a missing file reads as having nothing
  // unflushed.
  return ::getxattr(host_path(windows_path).c_str(), kUnflushedAttribute, &v, 1) >= 0;
}

OpenClaim& OpenClaim::operator=(OpenClaim&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void OpenClaim::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Takes over lock_fd (a read-only descriptor of the file with its own open file
// description) and returns it holding the open's record, or -1 when the file system keeps
// no such locks and the open goes unrecorded.
Result<int> record_open(int lock_fd, uint32_t uses, uint32_t share) {
  // Without this lock two conflicting opens could both find no conflict and then both record
  // themselves.
  flock_retrying(lock_fd, LOCK_EX);
  bool conflict = false;
  // Conflicts are looked for in both directions. An open with uses 1 (read) and share 1 checks the
  // deny byte for read (k = 0), then the use bytes for write and delete (k = 1 and 2), since its
  // share mode lacks bits 2 and 4.
  for (int k = 0; k < 3 && !conflict; ++k) {
    const uint32_t bit = 1u << k;
    if ((uses & bit) && held_by_another(lock_fd, kDenyByte + k)) conflict = true;
    if (!(share & bit) && held_by_another(lock_fd, kUseByte + k)) conflict = true;
  }
  if (conflict) {
    ::close(lock_fd);  // drops the flock too
    win::SetLastError(win::ERROR_SHARING_VIOLATION);
    return Error::os(win::ERROR_SHARING_VIOLATION);
  }
  bool recorded = true;
  for (int k = 0; k < 3; ++k) {
    const uint32_t bit = 1u << k;
    // Shared locks let several opens hold the same byte, and a read-only descriptor can take them.
    if (uses & bit) recorded = recorded && set_byte(lock_fd, kUseByte + k, F_RDLCK);
    if (!(share & bit)) recorded = recorded && set_byte(lock_fd, kDenyByte + k, F_RDLCK);
  }
  flock_retrying(lock_fd, LOCK_UN);
  if (!recorded) {
    ::close(lock_fd);
    return -1;
  }
  return lock_fd;
}

}  // namespace

Result<OpenClaim> claim_open(int fd, uint32_t uses, uint32_t share) {
  OpenClaim claim;
  if (uses == 0) return claim;  // no data access: no part in sharing
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // Opening through /proc gives a new open file description, which dup would not, so the locks
  // belong to this claim alone. O_NONBLOCK keeps a pipe without a writer from blocking here.
  const int lock_fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (lock_fd < 0) return claim;
  KV_TRY_ASSIGN(claim.fd_, record_open(lock_fd, uses, share));
  return claim;
}

Result<OpenClaim> claim_path(const std::filesystem::path& host, uint32_t uses, uint32_t share) {
  OpenClaim claim;
  struct stat st {};
  if (uses == 0 || ::lstat(host.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return claim;
  // O_NOFOLLOW covers a link put at the name after the lstat: the open then fails and nothing is
  // recorded.
  const int lock_fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (lock_fd < 0) return claim;
  KV_TRY_ASSIGN(claim.fd_, record_open(lock_fd, uses, share));
  return claim;
}

namespace {

// This process's descriptors of the folders that have an open of it below them, by device
// and inode: each holds the folder's mark for as many opens as it counts.
struct MarkedFolder {
  int fd = -1;
  size_t opens = 0;
};
struct MarkedFolders {
  std::mutex mu;
  std::map<std::pair<uint64_t, uint64_t>, MarkedFolder> folders;
  std::string root;  // the machine root last asked for, and where it lies with links resolved
  std::filesystem::path canonical_root;
};
MarkedFolders& marked_folders() {
  static auto* table = new MarkedFolders;  // kept until the process ends
  return *table;
}

}  // namespace

OpenBelowMarks& OpenBelowMarks::operator=(OpenBelowMarks&& o) noexcept {
  if (this != &o) {
    release();
    folders_ = std::move(o.folders_);
    o.folders_.clear();
  }
  return *this;
}

void OpenBelowMarks::release() {
  if (folders_.empty()) return;
  auto& table = marked_folders();
  std::lock_guard lock(table.mu);
  for (const auto& key : folders_) {
    auto it = table.folders.find(key);
    // With two opens below a folder, the first release leaves a count of 1 and keeps the mark; the
    // second reaches 0 and closes the descriptor.
    if (it == table.folders.end() || --it->second.opens > 0) continue;
    ::close(it->second.fd);  // drops the mark
    table.folders.erase(it);
  }
  folders_.clear();
}

OpenBelowMarks mark_folders_above(int fd) {
  OpenBelowMarks marks;
  std::error_code ec;
  const std::filesystem::path opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // A pipe or socket reads as something like "pipe:[7]", which is no absolute path, so it marks
  // nothing.
  if (ec || !opened.is_absolute()) return marks;
  // The drive's own folder (<root>/drive_c) is no folder anyone can rename: the marks end
  // one level below it.
  auto& table = marked_folders();
  std::lock_guard lock(table.mu);
  const std::string machine = root().string();
  if (machine != table.root) {
    table.root = machine;
    table.canonical_root = std::filesystem::weakly_canonical(machine, ec);
  }
  const auto in_machine = opened.lexically_relative(table.canonical_root);
  if (in_machine.empty() || *in_machine.begin() == "..") return marks;
  const size_t depth = static_cast<size_t>(std::distance(in_machine.begin(), in_machine.end()));
  std::filesystem::path at = opened;
  // For drive_c/a/b.txt the depth is 3, so the loop runs once and marks a. A file directly in
  // drive_c has depth 2 and marks nothing.
  for (size_t level = depth; level > 2; --level) {
    at = at.parent_path();
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    const std::pair<uint64_t, uint64_t> key{st.st_dev, st.st_ino};
    auto it = table.folders.find(key);
    if (it == table.folders.end()) {
      const int folder_fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder_fd < 0) break;
      struct stat opened_st {};
      struct flock fl = one_byte(F_RDLCK, kBelowByte);
      // The name may have come to mean another folder between the stat and the open, so the
      // descriptor must match the key it is filed under.
      if (::fstat(folder_fd, &opened_st) != 0 || opened_st.st_dev != st.st_dev || opened_st.st_ino != st.st_ino ||
          ::fcntl(folder_fd, F_OFD_SETLK, &fl) != 0) {
        ::close(folder_fd);
        break;
      }
      it = table.folders.emplace(key, MarkedFolder{folder_fd, 0}).first;
    }
    ++it->second.opens;
    marks.folders_.push_back(key);
  }
  return marks;
}

bool has_open_below(const std::filesystem::path& folder) {
  // A fresh descriptor has its own open file description, so marks held by this same process are
  // seen too.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool marked = held_by_another(fd, kBelowByte);
  ::close(fd);
  return marked;
}

namespace {

int lock_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) flock_retrying(fd, LOCK_EX);
  return fd;
}

}  // namespace

NameLock::NameLock(const std::filesystem::path& folder, const std::filesystem::path& other) {
  struct stat a {}, b {};
  const bool has_a = ::stat(folder.empty() ? "." : folder.c_str(), &a) == 0;
  const bool has_b = !other.empty() && ::stat(other.c_str(), &b) == 0;
  // Two descriptors of one folder would conflict even within this process, and the second flock
  // would wait forever on the first.
  if (has_a && has_b && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    fds_[0] = lock_folder(folder);
    return;
  }
  // The lower device and inode pair is locked first, so two renames in opposite directions cannot
  // each hold the folder the other waits for. With folder at (1, 20) and other at (1, 10), other
  // goes into fds_[0] and folder into fds_[1].
  const bool other_first = has_a && has_b && std::pair(b.st_dev, b.st_ino) < std::pair(a.st_dev, a.st_ino);
  if (other_first) fds_[0] = lock_folder(other);
  if (has_a) fds_[other_first ? 1 : 0] = lock_folder(folder);
  if (has_b && !other_first) fds_[1] = lock_folder(other);
}

NameLock::~NameLock() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);  // drops the flock
}

Status hold_file_open(std::string_view windows_path) {
  const MachineOwnCalls machine;  // another party's handle, which the machine plays
  static std::mutex* mu = new std::mutex;
  static std::vector<win::File>* held = new std::vector<win::File>;  // kept until the process ends
  KV_TRY_ASSIGN(win::File f, win::create_file(windows_path, win::GENERIC_READ,
                                              win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING));
  // The mutex guards just the list; a failed open has already returned and adds nothing to it.
  std::lock_guard lock(*mu);
  held->push_back(std::move(f));
  return ok();
}

}  // namespace kv::winsim
