// GetFileAttributesW: the attributes of a file or folder itself. A symbolic link or a
// junction is not followed: it answers for the link, with FILE_ATTRIBUTE_REPARSE_POINT
// (and FILE_ATTRIBUTE_DIRECTORY for a link to a folder or a junction).
#pragma once

#include <string_view>

#include "platform/error.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001u;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010u;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020u;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400u;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// The attribute bits, or the Win32 error that GetFileAttributesW reports with
// INVALID_FILE_ATTRIBUTES (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...).
Result<DWORD> file_attributes(std::string_view path);

}  // namespace kv::win
