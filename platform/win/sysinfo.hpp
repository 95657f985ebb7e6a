// System information: the logical processors and the computer's name.
#pragma once

#include <cstddef>

#include "platform/win/types.hpp"

namespace kv::win {

struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    } s;
  } u;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
static_assert(sizeof(SYSTEM_INFO) == 48);
static_assert(offsetof(SYSTEM_INFO, dwNumberOfProcessors) == 32);

inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD ALL_PROCESSOR_GROUPS = 0xFFFF;

// GetSystemInfo: an x64 machine with 4 KiB pages, 64 KiB allocation granularity and the
// machine's logical processors (winsim_load.hpp). It cannot fail.
void GetSystemInfo(SYSTEM_INFO* info);
// GetActiveProcessorCount: the logical processors of group 0 or of ALL_PROCESSOR_GROUPS
// (the machine has one group); 0 with ERROR_INVALID_PARAMETER for another group. A fault
// rule on "GetActiveProcessorCount" makes it return 0 with its code as the last error.
DWORD GetActiveProcessorCount(WORD group);

enum COMPUTER_NAME_FORMAT : int {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
  ComputerNamePhysicalNetBIOS = 4,
  ComputerNamePhysicalDnsHostname = 5,
  ComputerNamePhysicalDnsDomain = 6,
  ComputerNamePhysicalDnsFullyQualified = 7,
  ComputerNameMax = 8,
};

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// GetComputerNameExW: the machine's name (winsim::computer_name) in the asked form. The
// DNS host name is the name as set; the NetBIOS name is it in upper case cut to 15
// characters; the machine is in no domain, so the domain is empty and the fully qualified
// name is the host name. The physical forms equal the others.
// `size` holds the buffer's capacity in characters. When the name and its terminating
// null fit, they are copied, *size becomes the name's length (without the null) and the
// call returns TRUE. Otherwise (a null buffer included) it returns FALSE with
// ERROR_MORE_DATA and *size becomes the capacity needed, the null included. A null `size`
// or an unknown format gives ERROR_INVALID_PARAMETER. A fault rule on
// "GetComputerNameExW" (object: the format's name, e.g. "ComputerNamePhysicalDnsHostname")
// fails the call with its code.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, DWORD* size);

// GetSystemDirectoryW: "C:\\Windows\\System32". The length copied without the NUL, or,
// when the buffer is too small, the size needed with the NUL (nothing copied).
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

}  // namespace kv::win
