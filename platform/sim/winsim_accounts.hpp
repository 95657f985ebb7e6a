// The accounts of the simulated machine: which user's token runs this process, the SID of
// each account and each user's roaming application-data folder.
//
// The token's user is $WINSIM_PROCESS_USER when it is set (a user name, or "SYSTEM" for
// LocalSystem as the service roles run), else $USERNAME (the Windows environment names
// the user it was made for; a test's machine sets it to its default user), else
// LocalSystem.
//
// The token's groups follow from its user: LocalSystem is a member of BUILTIN\Administrators,
// Everyone and Authenticated Users; a user of BUILTIN\Users, Everyone, Authenticated Users
// and INTERACTIVE, and of BUILTIN\Administrators when the machine lists the user as an
// administrator (`winsim admin add`) or the process runs elevated ($WINSIM_PROCESS_ELEVATED
// is "1", an administrator's full token as an elevated prompt has). The filtered token of
// an administrator under UAC is not simulated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

inline constexpr std::string_view kLocalSystem = "SYSTEM";
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";

// The user whose token runs this process ("SYSTEM" for LocalSystem).
std::string process_user();
// "SYSTEM", or the machine account's name (the NetBIOS computer name followed by "$",
// which LocalSystem's own environment gives as USERNAME).
bool is_local_system(std::string_view user);

// The privileges a token for the account holds: LocalSystem holds SeTcbPrivilege,
// SeAssignPrimaryTokenPrivilege, SeIncreaseQuotaPrivilege and SeDebugPrivilege (besides
// SeChangeNotifyPrivilege and SeImpersonatePrivilege); a user token holds none of those
// four, only SeChangeNotifyPrivilege and SeShutdownPrivilege. Which of them are enabled is
// state of the token (platform/win/security.hpp).
bool privilege_held(std::string_view user, std::string_view privilege);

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

inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kUsersSid = "S-1-5-32-545";
inline constexpr std::string_view kEveryoneSid = "S-1-1-0";
inline constexpr std::string_view kAuthenticatedUsersSid = "S-1-5-11";
inline constexpr std::string_view kInteractiveSid = "S-1-5-4";

// Whether this process runs with an elevated token (LocalSystem always does).
bool process_is_elevated();
// The string SIDs of this process's token: its user first, then its groups.
std::vector<std::string> process_token_sids();
// The SIDs of a token for `user`, elevated or not (the rule above); pipe servers use it
// for their clients.
std::vector<std::string> token_sids_for(std::string_view user, bool elevated);

// The user's roaming application-data folder as a Windows path: C:\Users\<name>\AppData\Roaming,
// or LocalSystem's under C:\Windows\System32\config\systemprofile.
std::string roaming_app_data_folder(std::string_view user);

// The user's profile folder as a Windows path: C:\Users\<name>, or LocalSystem's
// systemprofile.
std::string profile_folder(std::string_view user);
// Makes a user's profile as the first logon makes it: the folder with its roaming and
// local application data, and the list Windows gives a profile (the user, SYSTEM and
// Administrators full control, inherited by everything inside, nothing from above), so
// no other standard user reaches what it holds. A profile that already has its own list
// keeps it. Nothing to do for LocalSystem.
Status ensure_user_profile(std::string_view user);

}  // namespace kv::winsim
