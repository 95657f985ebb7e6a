// Reads a path's access list back as SDDL text, as an auditor of the store would.
#pragma once

#include <string>

#include "platform/base/utf.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/security.hpp"

namespace kv::test {

// Returns the DACL of a path as SDDL text, so that a test can compare access rules as one string.
// Failures come back as text too: "error " with the Win32 code, "conversion failed" or "not
// UTF-16". The path must be valid UTF-8.
inline std::string sddl_of(const std::string& windows_path) {
  const std::u16string w = *utf8_to_utf16(windows_path);
  win::ACL* dacl = nullptr;
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  const win::DWORD rc = win::GetNamedSecurityInfoW(w.c_str(), win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION,
                                                   nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != 0) return "error " + std::to_string(rc);
  win::LPWSTR text = nullptr;
  const bool converted = win::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, win::SDDL_REVISION_1, win::DACL_SECURITY_INFORMATION, &text, nullptr);
  // Freed ahead of the check so that both outcomes release the descriptor; dacl points into it and
  // needs no release.
  win::LocalFree(sd);
  if (!converted) return "conversion failed";
  std::string out = utf16_to_utf8(std::u16string_view(text)).value_or("not UTF-16");
  win::LocalFree(text);
  return out;
}

}  // namespace kv::test
