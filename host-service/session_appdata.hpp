// The application-data folders of the user logged on to a session, looked up through the
// session's user token and that user's profile folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv::service {

// <profile of the session's user>\AppData\Roaming; none when nobody is logged on there,
// the token or the profile cannot be had, or the profile path is empty.
std::optional<std::string> session_user_roaming_appdata_dir(uint32_t session);
// The roaming folder's parent joined with "Local"; none when the roaming folder is none or
// has no parent.
std::optional<std::string> session_user_local_appdata_dir(uint32_t session);

}  // namespace kv::service
