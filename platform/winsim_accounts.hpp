// The accounts of the simulated machine: which user's token runs this process, the SID of
// each account and each user's roaming application-data folder.
//
// The token's user is $WINSIM_PROCESS_USER when it is set (a user name, or "SYSTEM" for
// LocalSystem as the service roles run), else $USERNAME (the Windows environment names
// the user it was made for; a test's machine sets it to its default user), else
// LocalSystem.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace kv::winsim {

inline constexpr std::string_view kLocalSystem = "SYSTEM";
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";

// The user whose token runs this process ("SYSTEM" for LocalSystem).
std::string process_user();
bool is_local_system(std::string_view user);

// Whether the account is an administrator: LocalSystem always; a user when the machine
// lists it in the Administrators group (<root>/machine/administrators, one name a line,
// set with `winsim admin add|remove NAME`). A fresh machine's users are not
// administrators.
bool is_administrator(std::string_view user);
Status set_administrator(std::string_view user, bool member);

// The account's string SID: S-1-5-18 for LocalSystem; for a user, the machine's account
// domain S-1-5-21-2818413311-1830425271-3012004717 and a relative id of 1000 or more drawn
// from the user name (case-insensitively), the same on every run.
std::string account_sid(std::string_view user);

// The user's roaming application-data folder as a Windows path: C:\Users\<name>\AppData\Roaming,
// or LocalSystem's under C:\Windows\System32\config\systemprofile.
std::string roaming_app_data_folder(std::string_view user);

}  // namespace kv::winsim
