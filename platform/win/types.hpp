// The Windows types, constants and error numbers that the host uses, declared from their
// documented definitions. On Windows these come from the SDK; here the simulated machine
// implements the calls (platform/win/*.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::win {

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using BOOL = int32_t;
using UINT = uint32_t;
using INT = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using HRESULT = int32_t;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;
using HANDLE = void*;
using LPVOID = void*;
using SIZE_T = size_t;
using DWORD_PTR = uintptr_t;

// Typed constants, not macros. A Win32 BOOL counts as true for any nonzero value, so test results
// against FALSE or directly, not for equality with TRUE.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
// Not constexpr, because a reinterpret_cast is not allowed in a constant expression. It differs
// from a null handle, so a check for null does not catch it.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Two views of the same 8 bytes. On a little-endian machine the low half comes first: QuadPart
// 0x100000002 reads as HighPart 1 and LowPart 2. The sign sits in HighPart.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);

// Two 32-bit halves, so it needs just 4-byte alignment; convert with the helpers below and do not
// cast its address to a 64-bit integer pointer.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

// A count of 100-ns units as a FILETIME, and back.
constexpr FILETIME to_filetime(uint64_t hundred_ns) {
  // Splits at bit 32: 0x123456789 gives a low half of 0x23456789 and a high half of 1.
  return FILETIME{static_cast<DWORD>(hundred_ns & 0xFFFFFFFFu), static_cast<DWORD>(hundred_ns >> 32)};
}
constexpr uint64_t from_filetime(const FILETIME& t) {
  // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

// Win32 error numbers.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
// Also the answer of read_data_stream when the file is there but the stream is not.
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_BAD_LENGTH = 24;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_DISK_FULL = 112;
// Unlike ERROR_MORE_DATA, this is what GetUserProfileDirectoryW sets for a short buffer;
// GetComputerNameExW uses the other one, so size-then-retry code must test for the right number.
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_OPLOCK_NOT_GRANTED = 300;
inline constexpr DWORD ERROR_CANNOT_GRANT_REQUESTED_OPLOCK = 801;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
// ConnectNamedPipe reports this when the client got there first; the pipe is usable, so it is not
// a real failure.
inline constexpr DWORD ERROR_PIPE_CONNECTED = 535;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
// An overlapped call that reports this has started and completes later, so its buffers must stay
// alive until then.
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_CANT_ACCESS_FILE = 1920;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr DWORD ERROR_BAD_TOKEN_TYPE = 1349;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
// The normal end of a process walk, not a fault.
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;

// HRESULTs.
inline constexpr HRESULT S_OK = 0;
// A success code: SUCCEEDED is true for it, so callers that care must compare with S_OK.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
// The wrapped form of ERROR_INVALID_PARAMETER: 87 is 0x57.
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// Its low half is 14, so it does not equal HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), which is
// 0x80070008.
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);

constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  // Sets the failure bit and facility 7 (Win32) around the low 16 bits: 2 becomes 0x80070002 and 5
  // becomes E_ACCESSDENIED. Higher bits of the input are dropped, so pass a plain Win32 number and
  // not an HRESULT. Zero stays S_OK.
  return code == 0 ? 0 : static_cast<HRESULT>((code & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}
// The top bit marks failure, so the sign of the 32-bit value decides.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

}  // namespace kv::win
