// GetDriveTypeW: what kind of drive a root path ("C:\") names.
#pragma once

#include "platform/win/types.hpp"

namespace kv::win {

inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;
inline constexpr UINT DRIVE_RAMDISK = 6;

// The type of the drive whose root the path names ("C:\", "C:" or "C:/"; a null path is
// the current drive, C:); DRIVE_NO_ROOT_DIR for anything else or a drive the machine does
// not have. A fault rule on "GetDriveTypeW" (object the path) answers its code as the type.
UINT GetDriveTypeW(LPCWSTR root_path);

}  // namespace kv::win
