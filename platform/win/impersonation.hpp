// A thread acting as another account: ImpersonateLoggedOnUser and SetThreadToken give the
// calling thread a token of its own, RevertToSelf takes it away again. While a thread
// holds a token, the access checks of every file call it makes (win/fileapi.hpp,
// winsim_access.hpp) weigh that token's user and groups instead of the process's; other
// threads of the process keep the process token. A junction followed while impersonating
// therefore reaches only what the impersonated account may reach itself.
#pragma once

#include "platform/win/handleapi.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

// ImpersonateLoggedOnUser: the calling thread takes an impersonation copy of the token (a
// primary token needs TOKEN_QUERY and TOKEN_DUPLICATE, an impersonation token
// TOKEN_QUERY and TOKEN_IMPERSONATE; ERROR_ACCESS_DENIED otherwise). A process that
// holds SeImpersonatePrivilege may impersonate any account; one without it only its own
// (ERROR_PRIVILEGE_NOT_HELD).
BOOL ImpersonateLoggedOnUser(HANDLE token);
// SetThreadToken: the current thread (thread nullptr) takes the impersonation token, or,
// with token nullptr, drops the one it holds. A primary token fails with
// ERROR_BAD_TOKEN_TYPE; the handle needs TOKEN_IMPERSONATE.
BOOL SetThreadToken(HANDLE* thread, HANDLE token);
// RevertToSelf: the calling thread acts as the process again (also when it was not
// impersonating).
BOOL RevertToSelf();
}  // namespace kv::win
