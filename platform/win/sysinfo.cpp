/*
 * Answers questions about the simulated machine: its processors, its computer name and its system
 * directory. The processor count and the name come from the simulator at each call, while the
 * memory layout and the system directory are fixed here. The two calls that can fail consult a
 * fault rule and report through the last error; the two text calls let a caller ask for the needed
 * size first and then call again.
 */
#include "platform/win/sysinfo.hpp"

#include <algorithm>
#include <string>

#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_load.hpp"
#include "platform/sim/winsim_machine.hpp"

namespace kv::win {

void GetSystemInfo(SYSTEM_INFO* info) {
  if (!info) return;
  const DWORD n = winsim::read_processor_count();
  *info = SYSTEM_INFO{};
  info->u.s.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwPageSize = 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x10000});
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x7FFFFFFEFFFF});
  // One bit per processor: 8 processors give 0xFF. From 64 up every bit is set directly, because
  // shifting a 64-bit value by 64 is undefined.
  info->dwActiveProcessorMask = n >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << n) - 1;
  info->dwNumberOfProcessors = n;
  info->dwProcessorType = 8664;  // PROCESSOR_AMD_X8664
  info->dwAllocationGranularity = 65536;
  info->wProcessorLevel = 6;
}

DWORD GetActiveProcessorCount(WORD group) {
  if (auto code = winsim::fault("GetActiveProcessorCount")) {
    SetLastError(*code);
    return 0;
  }
  if (group != 0 && group != ALL_PROCESSOR_GROUPS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const DWORD n = winsim::read_processor_count();
  // A count of 0 is also this call's failure value, so it gets an error code of its own for
  // callers that look at the last error.
  if (n == 0) SetLastError(ERROR_READ_FAULT);
  return n;
}

namespace {

// Gives the text that fault rules match on. The null result for ComputerNameMax or an out-of-range
// value doubles as the caller's check for a valid format.
const char* format_name(COMPUTER_NAME_FORMAT format) {
  switch (format) {
    case ComputerNameNetBIOS: return "ComputerNameNetBIOS";
    case ComputerNameDnsHostname: return "ComputerNameDnsHostname";
    case ComputerNameDnsDomain: return "ComputerNameDnsDomain";
    case ComputerNameDnsFullyQualified: return "ComputerNameDnsFullyQualified";
    case ComputerNamePhysicalNetBIOS: return "ComputerNamePhysicalNetBIOS";
    case ComputerNamePhysicalDnsHostname: return "ComputerNamePhysicalDnsHostname";
    case ComputerNamePhysicalDnsDomain: return "ComputerNamePhysicalDnsDomain";
    case ComputerNamePhysicalDnsFullyQualified: return "ComputerNamePhysicalDnsFullyQualified";
    default: return nullptr;
  }
}

}  // namespace

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, DWORD* size) {
  const char* name_of_format = format_name(format);
  if (!size || !name_of_format) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto code = winsim::fault("GetComputerNameExW", name_of_format)) {
    SetLastError(*code);
    return FALSE;
  }
  std::string name;
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS: name = winsim::netbios_computer_name(); break;
    case ComputerNameDnsDomain:
    // The name stays empty here, which is still a success: the caller needs room for one
    // character, the null, and gets length 0.
    case ComputerNamePhysicalDnsDomain: break;
    default: name = winsim::computer_name(); break;
  }
  const std::u16string wide = utf8_to_utf16(name).value_or(u"");
  // Counted in UTF-16 units with the null: "HOST" needs 5, so a capacity of 4 fails and sets *size
  // to 5, while a capacity of 5 succeeds and sets it to 4.
  const DWORD needed = static_cast<DWORD>(wide.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = u'\0';
  *size = static_cast<DWORD>(wide.size());
  return TRUE;
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  static constexpr std::u16string_view kSystemDirectory = u"C:\\Windows\\System32";
  // The path has 19 characters, so a buffer under 20 gets the answer 20 and a large enough one
  // gets 19. A result not below `size` therefore tells the caller that nothing was copied.
  if (!buffer || size < kSystemDirectory.size() + 1) return static_cast<UINT>(kSystemDirectory.size() + 1);
  std::copy(kSystemDirectory.begin(), kSystemDirectory.end(), buffer);
  buffer[kSystemDirectory.size()] = 0;
  return static_cast<UINT>(kSystemDirectory.size());
}

}  // namespace kv::win
