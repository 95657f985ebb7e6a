// Known folders: SHGetKnownFolderPath for the roaming application-data folder of the
// token's user and for the program-data folder.
#pragma once

#include "platform/win/guiddef.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

using KNOWNFOLDERID = GUID;
using PWSTR = WCHAR*;

// {3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}
inline constexpr KNOWNFOLDERID FOLDERID_RoamingAppData = {
    0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
// {62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramData = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

// SHGetKnownFolderPath: the folder's path (freed with CoTaskMemFree; nullptr on failure).
// `token` nullptr means the current process's user; an access token handle names another
// user. Without flags the folder must exist: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// otherwise. A fault rule on "SHGetKnownFolderPath" (object "RoamingAppData" or
// "ProgramData") fails the call with its code as an HRESULT (a Win32 number is wrapped).
HRESULT SHGetKnownFolderPath(const KNOWNFOLDERID& id, DWORD flags, HANDLE token, PWSTR* path);

}  // namespace kv::win
