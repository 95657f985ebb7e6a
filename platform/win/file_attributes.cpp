#include "platform/win/file_attributes.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/winsim.hpp"
#include "platform/winsim_access.hpp"

namespace kv::win {

Result<DWORD> file_attributes(std::string_view path) {
  if (auto code = winsim::fault("GetFileAttributesW", path)) {
    SetLastError(*code);
    return Error::os(*code);
  }
  const auto host = winsim::host_path(path);
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) {
    const int e = errno;
    DWORD code = win32_from_errno(e);
    // A missing folder on the way reads as ERROR_PATH_NOT_FOUND.
    struct stat parent {};
    if (e == ENOENT && host.has_parent_path() && ::stat(host.parent_path().c_str(), &parent) != 0)
      code = ERROR_PATH_NOT_FOUND;
    SetLastError(code);
    return Error::os(code);
  }
  KV_TRY(winsim::check_access_or_parent(host, FILE_READ_ATTRIBUTES, FILE_LIST_DIRECTORY));
  DWORD attrs = 0;
  if (S_ISLNK(st.st_mode)) {
    attrs |= FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target {};
    if (::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attrs |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISDIR(st.st_mode)) {
    attrs |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    attrs |= FILE_ATTRIBUTE_ARCHIVE;
  }
  if (!(st.st_mode & S_IWUSR)) attrs |= FILE_ATTRIBUTE_READONLY;
  return attrs;
}

}  // namespace kv::win
