// The drives of the simulated machine: drive X: is the folder <root>/drive_x, and its type
// (what GetDriveTypeW answers) is recorded in <root>/drive-types, one "X kind" a line. C:,
// which init_machine lays down, and any drive folder without a record are fixed disks.
// `winsim drive add D: cdrom` adds a drive.
#pragma once

#include <optional>
#include <string_view>

#include "platform/base/error.hpp"

namespace kv::winsim {

enum class DriveKind { fixed, removable, remote, cdrom, ramdisk };

// "fixed", "removable", "remote", "cdrom", "ramdisk".
std::string_view drive_kind_text(DriveKind kind);
std::optional<DriveKind> parse_drive_kind(std::string_view text);

// Lays down the drive's folder and records its type (replacing an earlier record).
// `letter` is A..Z in either case.
Status add_drive(char letter, DriveKind kind);

// The drive's type, or nothing when the machine has no such drive.
std::optional<DriveKind> drive_kind(char letter);

}  // namespace kv::winsim
