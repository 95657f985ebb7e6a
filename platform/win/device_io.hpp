// Opening a device by its interface path and sending it control codes (CreateFileW and
// DeviceIoControl on a device handle; files have platform/win/fileapi.hpp). On the
// simulated machine the devices are the virtual display driver's control interfaces
// (platform/sim/winsim_vdd.hpp). Failures return INVALID_HANDLE_VALUE or FALSE with the Win32
// error in GetLastError. Fault rules: "CreateFileW" (object: the path) and
// "DeviceIoControl" (object: the control code's name, e.g. PLUG).
#pragma once

#include "platform/win/file_attributes.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

inline constexpr DWORD FILE_READ_ACCESS = 1;   // a control code's required access, bits 14..15
inline constexpr DWORD FILE_WRITE_ACCESS = 2;
inline constexpr DWORD METHOD_BUFFERED = 0;

// CreateFileW on a device interface path (GENERIC_READ and GENERIC_WRITE, OPEN_EXISTING;
// no overlapped I/O). ERROR_FILE_NOT_FOUND when no present device has that path.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share_mode, void* security_attributes, DWORD disposition,
                   DWORD flags_and_attributes, HANDLE template_file);

// A synchronous DeviceIoControl (`overlapped` must be null). ERROR_ACCESS_DENIED when the
// handle lacks the access the code needs; on success *bytes_returned is the output length.
BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in_buffer, DWORD in_size, void* out_buffer,
                     DWORD out_size, DWORD* bytes_returned, void* overlapped);

}  // namespace kv::win
