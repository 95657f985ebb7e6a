// User profiles and environment blocks. Fault rules: the call's name, with the token's
// user as object.
#pragma once

#include "platform/win/types.hpp"

namespace kv::win {

// The default environment of the token's user (winsim::default_environment; LocalSystem's
// own for LocalSystem) as a UTF-16 block: "NAME=value" entries, each ended by a zero, and
// one more zero. With inherit, the calling process's variables come first and the user's
// replace them. Free it with DestroyEnvironmentBlock. The token needs TOKEN_QUERY.
BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
BOOL DestroyEnvironmentBlock(LPVOID environment);
// C:\Users\<name>, or C:\Windows\System32\config\systemprofile for LocalSystem. *size counts
// characters with the terminating zero; a buffer too small fails with
// ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL GetUserProfileDirectoryW(HANDLE token, LPWSTR profile_dir, DWORD* size);

}  // namespace kv::win
