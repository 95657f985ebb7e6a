/*
 * Reads and sets Win32 file attributes on host files, built from lstat data, the owner's write bit
 * and one extended attribute for the hidden flag. The entry points ask for an injected fault
 * before the lstat, then check access and only then build a result or change the file. Injected
 * faults and lstat failures both set the last error and return the same code. A symbolic link is
 * described as itself; its target is consulted just to learn whether it is a folder.
 */
#include "platform/win/file_attributes.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "platform/win/file_target.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_holds.hpp"

namespace kv::win {

namespace {

constexpr const char* kHiddenAttr = "user.winsim.hidden";

// True just for a value of exactly one byte, '1'. A missing attribute, a longer value or a file
// system without extended attributes makes the call fail or differ, and reads as not hidden.
bool hidden_mark(const std::filesystem::path& host) {
  char value = 0;
  return ::lgetxattr(host.c_str(), kHiddenAttr, &value, 1) == 1 && value == '1';
}

// The attributes of the entry itself (lstat in st).
DWORD attributes_of(const std::filesystem::path& host, const struct stat& st) {
  DWORD attrs = 0;
  // Links return early, without archive, read-only or hidden flags. A dangling link, whose stat
  // fails, has the reparse flag alone.
  if (S_ISLNK(st.st_mode)) {
    attrs |= FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target {};
    if (::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attrs |= FILE_ATTRIBUTE_DIRECTORY;
    return attrs;
  }
  attrs |= S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  // The owner's write bit alone decides: mode 0464 is read-only although the group may write.
  if (!(st.st_mode & S_IWUSR)) attrs |= FILE_ATTRIBUTE_READONLY;
  if (hidden_mark(host)) attrs |= FILE_ATTRIBUTE_HIDDEN;
  return attrs;
}

// lstat with the Win32 error of a failure (a missing folder on the way reads as
// ERROR_PATH_NOT_FOUND).
Status lstat_entry(const std::filesystem::path& host, struct stat* st) {
  if (::lstat(host.c_str(), st) == 0) return ok();
  // Saved at once, because the later stat can overwrite errno.
  const int e = errno;
  DWORD code = win32_from_errno(e);
  struct stat parent {};
  // ENOENT does not say which part is missing, so the parent is probed: for a/b/c, a missing a/b
  // gives ERROR_PATH_NOT_FOUND. A bare name has no parent to probe and keeps the first code.
  if (e == ENOENT && host.has_parent_path() && ::stat(host.parent_path().c_str(), &parent) != 0)
    code = ERROR_PATH_NOT_FOUND;
  SetLastError(code);
  return Error::os(code);
}

}  // namespace

// Counts 100 ns units from the FILETIME epoch, so 250 ns after the Unix epoch adds 2 units. Times
// before the FILETIME epoch become 0 and do not wrap around.
uint64_t filetime_from_unix_ns(int64_t unix_ns) {
  const int64_t units = unix_ns / 100 + kFileTimeUnixEpoch;
  return units < 0 ? 0 : static_cast<uint64_t>(units);
}

Result<EntryData> entry_data(std::string_view path) {
  if (winsim::hold_calls_weighed()) {
    // FindFirstFileW opens the folder that holds the entry to list it.
    const auto folder = winsim::host_path(path).parent_path();
    // Noted ahead of the fault check, so a call that is made to fail is noted too.
    winsim::note_list_call("FindFirstFileW", {folder, folder, path}, path);
  }
  if (auto code = winsim::fault("FindFirstFileW", path)) {
    SetLastError(*code);
    return Error::os(*code);
  }
  const auto host = winsim::host_path(path);
  struct stat st {};
  KV_TRY(lstat_entry(host, &st));
  // Follows the lstat, so a missing entry is reported as not found before access is considered.
  KV_TRY(winsim::check_access_or_parent(host, FILE_READ_ATTRIBUTES, FILE_LIST_DIRECTORY));
  EntryData d;
  d.attributes = attributes_of(host, st);
  if (S_ISLNK(st.st_mode)) d.reparse_tag = IO_REPARSE_TAG_SYMLINK;
  if (S_ISREG(st.st_mode)) d.size = static_cast<uint64_t>(st.st_size);
  // The seconds are widened before the multiplication, so it is done in 64 bits.
  d.last_write_time = filetime_from_unix_ns(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  return d;
}

// Acts on the read-only and hidden flags and ignores the others. The call replaces both: a flag
// left out of `attributes` is cleared.
Status set_file_attributes(std::string_view path, DWORD attributes) {
  if (auto code = winsim::fault("SetFileAttributesW", path)) {
    SetLastError(*code);
    return Error::os(*code);
  }
  const auto host = winsim::host_path(path);
  struct stat st {};
  KV_TRY(lstat_entry(host, &st));
  KV_TRY(winsim::check_access(host, 0x0100u));  // FILE_WRITE_ATTRIBUTES
  // chmod and setxattr follow links, so going on would change the target. A link reports success
  // and stays unchanged.
  if (S_ISLNK(st.st_mode)) return ok();
  // Setting read-only removes write permission for everyone, clearing it gives it back to the
  // owner alone: 0664 becomes 0444, then 0644. The mask in chmod drops the file type bits of
  // st_mode.
  const mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & ~mode_t(0222)) : (st.st_mode | S_IWUSR);
  if (::chmod(host.c_str(), mode & 07777) != 0) return last_os_error_from_errno();
  // Clearing a mark that was never set fails with ENODATA, which counts as success here.
  if (attributes & FILE_ATTRIBUTE_HIDDEN) {
    if (::setxattr(host.c_str(), kHiddenAttr, "1", 1, 0) != 0) return last_os_error_from_errno();
  } else if (::removexattr(host.c_str(), kHiddenAttr) != 0 && errno != ENODATA) {
    return last_os_error_from_errno();
  }
  return ok();
}

Result<EntryInformation> file_attributes_at(const File& folder, std::string_view name) {
  KV_TRY_ASSIGN(const detail::Target t, detail::folder_target(folder, name));
  if (auto code = winsim::fault("GetFileAttributesExW", t.windows)) {
    SetLastError(*code);
    return Error::os(*code);
  }
  struct stat st {};
  if (::lstat(t.reach.c_str(), &st) != 0) {
    // The folder the handle is open on is there (or was removed, and holds nothing): only
    // the name can be missing.
    const DWORD code = errno == ENOENT ? ERROR_FILE_NOT_FOUND : win32_from_errno(errno);
    SetLastError(code);
    return Error::os(code);
  }
  KV_TRY(winsim::check_access_or_parent(t.host, FILE_READ_ATTRIBUTES, FILE_LIST_DIRECTORY));
  EntryInformation info;
  // The file itself is read through t.reach, while the fault and access checks go by t.windows and
  // t.host.
  info.attributes = attributes_of(t.reach, st);
  if (S_ISREG(st.st_mode)) info.size = static_cast<uint64_t>(st.st_size);
  // Kept as Unix nanoseconds, unlike entry_data, which converts to FILETIME units.
  info.modified_unix_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

// Follows the same steps as entry_data but returns the flags alone and notes no list call.
Result<DWORD> file_attributes(std::string_view path) {
  if (auto code = winsim::fault("GetFileAttributesW", path)) {
    SetLastError(*code);
    return Error::os(*code);
  }
  const auto host = winsim::host_path(path);
  struct stat st {};
  KV_TRY(lstat_entry(host, &st));
  KV_TRY(winsim::check_access_or_parent(host, FILE_READ_ATTRIBUTES, FILE_LIST_DIRECTORY));
  return attributes_of(host, st);
}

}  // namespace kv::win
