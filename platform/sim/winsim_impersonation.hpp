// The calling thread's impersonation, as the file calls' access checks see it
// (platform/win/impersonation.hpp sets it; winsim_access.hpp weighs it).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kv::winsim {

// The account the calling thread impersonates; none while it acts as the process. Kept
// per thread: no other thread sees it.
std::optional<std::string> thread_impersonated_user();
void set_thread_impersonation(std::optional<std::string> user);
// The user whose token the calling thread's access checks weigh: the impersonated one,
// else the process's.
std::string effective_user();
// That token's SIDs: the impersonated user's (an impersonation token is not elevated),
// else process_token_sids().
std::vector<std::string> effective_token_sids();

}  // namespace kv::winsim
