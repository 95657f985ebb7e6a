/*
 * Makes a junction by removing an empty folder and putting a Linux symbolic link in its place,
 * after checking its type, the caller's access, sharing and emptiness. The variant that takes a
 * user runs the same path while the thread impersonates that account. Refusals built here also set
 * the thread's last error to the code they return.
 */
#include "platform/sim/winsim_reparse.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_files.hpp"
#include "platform/sim/winsim_impersonation.hpp"

namespace kv::winsim {

namespace {

constexpr win::DWORD kErrorReparseTagMismatch = 4394;

Status mount_point_refused(win::DWORD code) {
  win::SetLastError(code);
  return Error::os(code);
}

}  // namespace

Status make_mount_point(std::string_view folder, std::string_view target) {
  if (auto code = fault("FSCTL_SET_REPARSE_POINT", folder)) return mount_point_refused(*code);
  const std::filesystem::path host = host_path(folder);
  struct stat st {};
  // lstat looks at the name itself, so a folder that already is a link is seen as one instead of
  // being followed to its target.
  if (::lstat(host.c_str(), &st) != 0) return mount_point_refused(errno == ENOENT ? win::ERROR_FILE_NOT_FOUND : win::ERROR_PATH_NOT_FOUND);
  if (S_ISLNK(st.st_mode)) return mount_point_refused(kErrorReparseTagMismatch);
  if (!S_ISDIR(st.st_mode)) return mount_point_refused(win::ERROR_DIRECTORY);
  // The handle FSCTL_SET_REPARSE_POINT needs is opened for writing the folder: it takes part
  // in sharing, so an open of the folder that shares no writing refuses it.
  KV_TRY(check_access(host, win::FILE_WRITE_DATA));
  const NameLock names(host.parent_path());
  KV_TRY_ASSIGN(OpenClaim writer, claim_path(host, kUseWrite, kUseRead | kUseWrite | kUseDelete));
  std::error_code ec;
  // On an error is_empty returns false, so a folder that cannot be listed is refused as not empty.
  if (!std::filesystem::is_empty(host, ec)) return mount_point_refused(win::ERROR_DIR_NOT_EMPTY);
  if (::rmdir(host.c_str()) != 0) return mount_point_refused(win::win32_from_errno(errno));
  if (::symlink(host_path(target).c_str(), host.c_str()) != 0) return mount_point_refused(win::win32_from_errno(errno));
  return ok();
}

Status make_mount_point_as(std::string_view user, std::string_view folder, std::string_view target) {
  const auto before = thread_impersonated_user();
  set_thread_impersonation(std::string(user));
  Status st = ok();
  struct stat existing {};
  if (::lstat(host_path(folder).c_str(), &existing) != 0) st = win::create_directory(folder);
  if (st.ok()) st = make_mount_point(folder, target);
  // No return lies between the two impersonation calls, so the thread gets its former identity
  // back after a failed step too.
  set_thread_impersonation(before);
  return st;
}

}  // namespace kv::winsim
