// The process calls' view of the machine's process table, shared by the files of platform/win
// that ask who a process handle stands for (process.cpp, processthreads.cpp,
// security_tokens.cpp). Not for callers outside platform/win and the simulated machine.
#pragma once

#include <optional>

#include "platform/sim/winsim_processes.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

// The identity of the process behind a process handle when the handle has `needed_access`
// (else *error is ERROR_ACCESS_DENIED, or ERROR_INVALID_HANDLE).
std::optional<winsim::ProcessIdentity> process_handle_identity(HANDLE process, DWORD needed_access, DWORD* error);

}  // namespace kv::win
