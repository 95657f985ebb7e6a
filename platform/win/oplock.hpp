// Opportunistic locks on an open file: FSCTL_REQUEST_OPLOCK through DeviceIoControl, and
// the wait for its completion (GetOverlappedResult, GetOverlappedResultEx). What breaks
// which level, and how the machine keeps them across its processes, is in
// platform/sim/winsim_oplock.hpp.
//
// The request is asynchronous, as on Windows: the handle is opened with
// FILE_FLAG_OVERLAPPED and the call is given an OVERLAPPED record (its hEvent is not used
// here: the caller waits with GetOverlappedResult[Ex]). A granted request answers FALSE
// with ERROR_IO_PENDING and completes when another handle's call breaks the oplock; its
// REQUEST_OPLOCK_OUTPUT_BUFFER then gives the level held before and the level to go to,
// with REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED when the holder must acknowledge. The
// holder acknowledges with another request that carries REQUEST_OPLOCK_INPUT_FLAG_ACK and
// the new level (or a lower one): it is itself pending on that level until the next
// break, or succeeds at once when the level is 0. Closing the handle releases the oplock.
// Refusals: ERROR_OPLOCK_NOT_GRANTED (winsim_oplock.hpp says when), ERROR_INVALID_PARAMETER
// for a handle without FILE_FLAG_OVERLAPPED, a missing OVERLAPPED, a record of another
// version or length, a level that is not R, RH, RW or RWH, or an acknowledgement above
// the level the break named; ERROR_CANNOT_GRANT_REQUESTED_OPLOCK for a request on a handle
// whose oplock is still held or being broken; ERROR_INVALID_OPLOCK_PROTOCOL (301) for an
// acknowledgement when no break is waiting for one.
// Fault rules: "DeviceIoControl" with the object FSCTL_REQUEST_OPLOCK.
#pragma once

#include <cstdint>

#include "platform/win/fileapi.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

// The record of an asynchronous call (minwinbase.h).
struct OVERLAPPED {
  uintptr_t Internal;      // the call's status: STATUS_PENDING (0x103) while it runs
  uintptr_t InternalHigh;  // the bytes it returned
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
static_assert(sizeof(OVERLAPPED) == 32);

inline constexpr DWORD ERROR_INVALID_OPLOCK_PROTOCOL = 301;

// CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 144, METHOD_BUFFERED, FILE_ANY_ACCESS).
inline constexpr DWORD FSCTL_REQUEST_OPLOCK = 0x00090240u;

inline constexpr DWORD OPLOCK_LEVEL_CACHE_READ = 0x00000001u;
inline constexpr DWORD OPLOCK_LEVEL_CACHE_HANDLE = 0x00000002u;
inline constexpr DWORD OPLOCK_LEVEL_CACHE_WRITE = 0x00000004u;

inline constexpr WORD REQUEST_OPLOCK_CURRENT_VERSION = 1;
inline constexpr DWORD REQUEST_OPLOCK_INPUT_FLAG_REQUEST = 0x00000001u;
inline constexpr DWORD REQUEST_OPLOCK_INPUT_FLAG_ACK = 0x00000002u;
inline constexpr DWORD REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED = 0x00000001u;

struct REQUEST_OPLOCK_INPUT_BUFFER {
  WORD StructureVersion;
  WORD StructureLength;
  DWORD RequestedOplockLevel;
  DWORD Flags;
};
static_assert(sizeof(REQUEST_OPLOCK_INPUT_BUFFER) == 12);

struct REQUEST_OPLOCK_OUTPUT_BUFFER {
  WORD StructureVersion;
  WORD StructureLength;
  DWORD OriginalOplockLevel;
  DWORD NewOplockLevel;
  DWORD Flags;
  DWORD AccessMode;  // ACCESS_MASK
  WORD ShareMode;
};
static_assert(sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER) == 24);

// DeviceIoControl on an open file; FSCTL_REQUEST_OPLOCK is the one code it takes
// (ERROR_INVALID_FUNCTION for another). The output record is written when the request
// completes, so it must stay valid until then.
BOOL DeviceIoControl(File& file, DWORD code, const void* in_buffer, DWORD in_size, void* out_buffer, DWORD out_size,
                     DWORD* bytes_returned, OVERLAPPED* overlapped);

// GetOverlappedResultEx: waits up to `milliseconds` (INFINITE: no limit; real time) for
// the request `overlapped` started on the file. TRUE once it completed (the output record
// written, *bytes its length); FALSE with WAIT_TIMEOUT (258) when the time ran out, with
// ERROR_IO_INCOMPLETE when `milliseconds` is 0 and it has not completed, with
// ERROR_INVALID_PARAMETER when no request of the file uses that record.
BOOL GetOverlappedResultEx(File& file, OVERLAPPED* overlapped, DWORD* bytes, DWORD milliseconds, BOOL alertable);
// GetOverlappedResult: with `wait`, until the request completes; without, as a look.
BOOL GetOverlappedResult(File& file, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait);

}  // namespace kv::win
