/*
 * Resolves the roaming application data folder of a user, or the shared ProgramData folder, to a
 * path the caller must free as CoTaskMemAlloc memory.
 */
#include "platform/win/shlobj.hpp"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/base/utf.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"

namespace kv::win {

HRESULT SHGetKnownFolderPath(const KNOWNFOLDERID& id, DWORD flags, HANDLE token, PWSTR* path) {
  if (!path) return E_INVALIDARG;
  *path = nullptr;
  const bool roaming = id == FOLDERID_RoamingAppData;
  const bool program_data = id == FOLDERID_ProgramData;
  // An injected code with the top bit set is already an HRESULT and passes unchanged; a plain
  // Win32 code is wrapped, so 5 becomes 0x80070005.
  if (auto code = winsim::fault("SHGetKnownFolderPath", roaming ? "RoamingAppData" : program_data ? "ProgramData" : "")) {
    return (*code & 0x80000000u) ? static_cast<HRESULT>(*code) : HRESULT_FROM_WIN32(*code);
  }
  if (!roaming && !program_data) return E_INVALIDARG;
  std::string user = winsim::process_user();
  // Without a token the process's own user decides the roaming folder.
  if (token) {
    auto t = lookup_handle_as<AccessToken>(token);
    if (!t) return E_INVALIDARG;
    user = t->user();
  }
  const std::string folder = roaming ? winsim::roaming_app_data_folder(user) : "C:\\ProgramData";
  (void)flags;  // KF_FLAG_* are not used by the host
  struct stat st {};
  // The folder must exist on the host; it is not created here.
  if (::stat(winsim::host_path(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const std::u16string w = *utf8_to_utf16(folder);
  // One extra unit holds the terminator.
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((w.size() + 1) * sizeof(WCHAR)));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, w.data(), w.size() * sizeof(WCHAR));
  p[w.size()] = 0;
  *path = p;
  return S_OK;
}

}  // namespace kv::win
