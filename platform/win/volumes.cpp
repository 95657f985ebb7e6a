/*
 * Classifies a drive by its root path: the path's form is checked first, then the simulator is
 * asked about the letter and its answer is mapped to the DRIVE_ constants.
 */
#include "platform/win/volumes.hpp"

#include <string>

#include "platform/base/utf.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_drives.hpp"

namespace kv::win {

UINT GetDriveTypeW(LPCWSTR root_path) {
  std::string path = "C:\\";
  if (root_path) path = utf16_to_utf8_lossy(std::u16string_view(root_path));
  // This call has no error channel, so the rule's code itself becomes the returned type.
  if (auto code = winsim::fault("GetDriveTypeW", path)) return *code;
  // The length is tested before any character is read, so an empty path is refused without
  // indexing it; "C:\Users" fails by its length.
  const bool root_form = (path.size() == 2 || (path.size() == 3 && (path[2] == '\\' || path[2] == '/'))) &&
                         path[1] == ':';
  if (!root_form) return DRIVE_NO_ROOT_DIR;
  const auto kind = winsim::drive_kind(path[0]);
  if (!kind) return DRIVE_NO_ROOT_DIR;
  switch (*kind) {
    case winsim::DriveKind::fixed: return DRIVE_FIXED;
    case winsim::DriveKind::removable: return DRIVE_REMOVABLE;
    case winsim::DriveKind::remote: return DRIVE_REMOTE;
    case winsim::DriveKind::cdrom: return DRIVE_CDROM;
    case winsim::DriveKind::ramdisk: return DRIVE_RAMDISK;
  }
  return DRIVE_UNKNOWN;
}

}  // namespace kv::win
