/*
 * Builds a session user's roaming and local application-data paths as text: the session's token
 * gives the profile folder, the fixed folder names are joined to it, and the local folder is found
 * from the roaming one.
 */
#include "host-service/session_appdata.hpp"

#include <vector>

#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/userenv.hpp"
#include "platform/win/wtsapi.hpp"

namespace kv::service {

namespace {

std::optional<std::string> session_user_profile_dir(uint32_t session) {
  win::HANDLE raw = nullptr;
  // Windows grants this token only to a caller holding SeTcbPrivilege, so without it the lookup
  // ends in none.
  if (!win::WTSQueryUserToken(session, &raw)) return std::nullopt;
  win::OwnedHandle token(raw);  // closed on every path; a failing close is ignored
  win::DWORD size = 0;
  (void)win::GetUserProfileDirectoryW(token.get(), nullptr, &size);  // learns the size; its failure is expected
  // At least one unit, so that an unanswered size query still leaves a real buffer for the second
  // call.
  std::vector<win::WCHAR> buf(size ? size : 1);
  size = static_cast<win::DWORD>(buf.size());
  if (!win::GetUserProfileDirectoryW(token.get(), buf.data(), &size)) return std::nullopt;
  std::u16string_view units(buf.data(), buf.size());
  // The buffer includes the terminating NUL, which must not reach the path.
  units = units.substr(0, units.find(u'\0'));
  std::string path = utf16_to_utf8_lossy(units);
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> session_user_roaming_appdata_dir(uint32_t session) {
  auto profile = session_user_profile_dir(session);
  if (!profile) return std::nullopt;
  return storage::winpath::join(storage::winpath::join(*profile, "AppData"), "Roaming");
}

std::optional<std::string> session_user_local_appdata_dir(uint32_t session) {
  auto roaming = session_user_roaming_appdata_dir(session);
  if (!roaming) return std::nullopt;
  auto split = storage::winpath::split_last(*roaming);
  if (!split.parent || split.parent->empty()) return std::nullopt;
  return storage::winpath::join(*split.parent, "Local");
}

}  // namespace kv::service
