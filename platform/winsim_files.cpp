/*
 * Stores the unflushed mark as an extended attribute whose presence alone counts: a missing file
 * or attribute makes the lookup fail and reads as flushed.
 */
#include "platform/winsim_files.hpp"

#include <sys/xattr.h>

#include "platform/win/types.hpp"
#include "platform/winsim.hpp"

namespace kv::winsim {

namespace {
constexpr const char* kUnflushedAttribute = "user.winsim.unflushed";
}

void note_content_written(int fd) { ::fsetxattr(fd, kUnflushedAttribute, "1", 1, 0); }

void note_content_flushed(int fd) { ::fremovexattr(fd, kUnflushedAttribute); }

bool has_unflushed_content(std::string_view windows_path) {
  char v;
  return ::getxattr(host_path(windows_path).c_str(), kUnflushedAttribute, &v, 1) >= 0;
}

// First attempt 1 with count 0 makes both calls fail on every attempt, until the rules are
// cleared.
Status hold_file_open(std::string_view windows_path) {
  for (const char* call : {"DeleteFileW", "MoveFileExW"})
    KV_TRY(add_fault_rule({call, std::string(windows_path), win::ERROR_SHARING_VIOLATION, 1, 0}));
  return ok();
}

}  // namespace kv::winsim
