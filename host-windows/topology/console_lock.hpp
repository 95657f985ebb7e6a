// The console session's lock state, and whether a local user may be looking at the desktop
// because of it.
#pragma once

#include <string_view>

#include "host-windows/displays.hpp"
#include "platform/base/error.hpp"

namespace kv::topology {

inline constexpr std::string_view kTopologyLogTarget = "host_windows::topology";

// Whether the active console session is locked (true) or unlocked, read from the session's
// WTSSessionInfoEx record. Errors: the query's own failure, a missing or short record, or
// a lock flag that is neither locked nor unlocked.
Result<bool> query_console_locked();

// Absent while the console is locked, Present while it is unlocked, Unknown (logged) when
// the lock state cannot be read.
displays::DisplayPresence presence_with_lock_state();

// The presence that callers outside the topology layer ask for: only whether the console
// is known to be locked (Absent) matters to them.
displays::DisplayPresence query_display_presence();

}  // namespace kv::topology
