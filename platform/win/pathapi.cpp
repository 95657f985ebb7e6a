/*
 * Resolves a path by mapping it to the host, letting realpath follow the links and mapping the
 * result back.
 */
#include "platform/win/pathapi.hpp"

#include <climits>
#include <cstdlib>

#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

Result<std::string> final_path_name(std::string_view path) {
  // A fault rule on either call fails the whole lookup, with CreateFileW asked first.
  for (const char* call : {"CreateFileW", "GetFinalPathNameByHandleW"}) {
    if (auto code = winsim::fault(call, path)) {
      SetLastError(*code);
      return Error::os(*code);
    }
  }
  const auto host = winsim::host_path(path);
  char buf[PATH_MAX];
  if (!::realpath(host.c_str(), buf)) {
    const int e = errno;
    if (e == ENOENT) {
      // With no folder C:\a, C:\a\b.txt gives ERROR_PATH_NOT_FOUND; if only b.txt is missing,
      // ERROR_FILE_NOT_FOUND.
      std::error_code ec;
      const DWORD code = host.has_parent_path() && !std::filesystem::exists(host.parent_path(), ec)
                             ? ERROR_PATH_NOT_FOUND
                             : ERROR_FILE_NOT_FOUND;
      SetLastError(code);
      return Error::os(code);
    }
    const DWORD code = win32_from_errno(e);
    SetLastError(code);
    return Error::os(code);
  }
  std::string win = winsim::windows_path(buf);
  // C:\x becomes \\?\C:\x; a result without a drive letter stays unprefixed.
  if (win.size() >= 2 && win[1] == ':') win = "\\\\?\\" + win;
  return win;
}

}  // namespace kv::win
