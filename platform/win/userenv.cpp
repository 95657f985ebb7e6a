/*
 * Builds environment blocks and profile paths for the user of an access token. Both calls resolve
 * the token to a user first, because that name is the object of the fault rule, and need
 * TOKEN_QUERY on a token they are given. The environment block is plain heap memory that passes to
 * the caller and comes back through DestroyEnvironmentBlock, while the profile path is copied into
 * the caller's own buffer.
 */
#include "platform/win/userenv.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"

extern char** environ;

namespace kv::win {

namespace {

std::string profile_directory(const std::string& user) {
  if (winsim::is_local_system(user)) return std::string(winsim::kSystemProfile);
  return "C:\\Users\\" + user;
}

}  // namespace

BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) {
  std::shared_ptr<AccessToken> t;
  if (token) t = lookup_handle_as<AccessToken>(token);
  // Without a token the block is built for LocalSystem.
  const std::string user = t ? t->user() : std::string(winsim::kLocalSystem);
  if (auto code = winsim::fault("CreateEnvironmentBlock", user)) {
    SetLastError(*code);
    return FALSE;
  }
  if (!environment || (token && !t)) {
    SetLastError(token ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (t && !t->has_access(TOKEN_QUERY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::vector<std::pair<std::string, std::string>> vars;
  if (inherit) {
    for (char** e = environ; e && *e; ++e) {
      const std::string entry(*e);
      const size_t eq = entry.find('=');
      // Entries without "=" have no name to replace, and the ones that begin with "WINSIM_" are
      // kept out of the new process's environment.
      if (eq == std::string::npos || entry.compare(0, 7, "WINSIM_") == 0) continue;
      vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  for (auto& [name, value] : winsim::default_environment(user)) {
    bool replaced = false;
    for (auto& v : vars) {
      // Names match without regard to ASCII case, so a user's "Path" overrides an inherited
      // "PATH". The inherited spelling and place stay and just the value changes.
      if (ascii_iequals(v.first, name)) {
        v.second = value;
        replaced = true;
      }
    }
    if (!replaced) vars.emplace_back(name, value);
  }
  std::u16string block;
  for (const auto& [name, value] : vars) {
    block += utf8_to_utf16(name + "=" + value).value_or(u"");
    block.push_back(0);
  }
  // Ends the block: A=1 and B=2 become "A=1", zero, "B=2", zero, zero.
  block.push_back(0);
  // Must stay malloc, since DestroyEnvironmentBlock releases the block with free.
  auto* p = static_cast<WCHAR*>(std::malloc(block.size() * sizeof(WCHAR)));
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(p, block.data(), block.size() * sizeof(WCHAR));
  *environment = p;
  return TRUE;
}

BOOL DestroyEnvironmentBlock(LPVOID environment) {
  std::free(environment);
  return TRUE;
}

BOOL GetUserProfileDirectoryW(HANDLE token, LPWSTR profile_dir, DWORD* size) {
  auto t = lookup_handle_as<AccessToken>(token);
  // With a handle that names no token the rule is consulted with an empty object, before the
  // handle error is reported.
  if (auto code = winsim::fault("GetUserProfileDirectoryW", t ? t->user() : std::string())) {
    SetLastError(*code);
    return FALSE;
  }
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!t->has_access(TOKEN_QUERY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const std::u16string w = utf8_to_utf16(profile_directory(t->user())).value_or(u"");
  // For user "ann" the path "C:\Users\ann" has 12 characters, so 13 are needed. The same count,
  // zero included, is stored on success too.
  const DWORD need = static_cast<DWORD>(w.size() + 1);
  if (!profile_dir || *size < need) {
    *size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(profile_dir, w.data(), w.size() * sizeof(WCHAR));
  profile_dir[w.size()] = 0;
  *size = need;
  return TRUE;
}

}  // namespace kv::win
