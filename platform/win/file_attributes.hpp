// GetFileAttributesW: the attributes of a file or folder itself. A symbolic link or a
// junction is not followed: it answers for the link, with FILE_ATTRIBUTE_REPARSE_POINT
// (and FILE_ATTRIBUTE_DIRECTORY for a link to a folder or a junction).
//
// On the simulated machine a host symbolic link is a Windows symbolic link (a link to a
// folder stands for a junction as well); FILE_ATTRIBUTE_READONLY is a file without the
// owner's write bit, and FILE_ATTRIBUTE_HIDDEN is kept in the extended attribute
// "user.winsim.hidden" (a link itself is never hidden).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001u;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002u;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010u;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020u;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400u;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// The attribute bits, or the Win32 error that GetFileAttributesW reports with
// INVALID_FILE_ATTRIBUTES (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...).
Result<DWORD> file_attributes(std::string_view path);

// SetFileAttributesW: of the bits, FILE_ATTRIBUTE_READONLY and FILE_ATTRIBUTE_HIDDEN are
// kept; the others are ignored.
Status set_file_attributes(std::string_view path, DWORD attributes);

// Reparse tags (the high bit marks Microsoft's; 0x20000000 marks a name surrogate, a tag
// whose reparse point names another entry, as symbolic links and junctions do).
inline constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003u;
inline constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000Cu;
inline constexpr bool IsReparseTagNameSurrogate(DWORD tag) { return (tag & 0x20000000u) != 0; }

// Windows file time: 100-ns units since 1601-01-01 UTC.
inline constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;
// The file time of a host time (nanoseconds since 1970); before 1601 gives 0.
uint64_t filetime_from_unix_ns(int64_t unix_ns);

// What FindFirstFileW tells of one entry, the entry itself and not what a link names.
struct EntryData {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;  // with FILE_ATTRIBUTE_REPARSE_POINT; else 0
  uint64_t size = 0;      // 0 for folders and links
  uint64_t last_write_time = 0;  // file time
};
// FindFirstFileW on the path itself (no wildcard): a link answers for itself.
Result<EntryData> entry_data(std::string_view path);

}  // namespace kv::win
