// LookupAccountSidW on the local system: the account name and domain of a SID.
//
// The simulated machine knows LocalSystem (domain "NT AUTHORITY", name "SYSTEM") and its
// users: this process's token user, the users of its sessions and the profile folders
// under C:\Users; a user's domain is the computer's NetBIOS name. A SID of nobody it knows
// fails with ERROR_NONE_MAPPED (1332). A buffer too short for the name or the domain
// (counting the terminating zero) fails with ERROR_INSUFFICIENT_BUFFER, and both lengths
// then hold the characters needed, zero included; on success they hold the characters
// written, zero excluded. Fault rules: "LookupAccountSidW".
#pragma once

#include "platform/win/security.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

enum SID_NAME_USE : int { SidTypeUser = 1, SidTypeGroup = 2, SidTypeDomain = 3, SidTypeWellKnownGroup = 5 };

BOOL LookupAccountSidW(LPCWSTR system_name, PSID sid, LPWSTR name, DWORD* name_length, LPWSTR domain,
                       DWORD* domain_length, SID_NAME_USE* use);

}  // namespace kv::win
