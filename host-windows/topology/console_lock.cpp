/*
 * Derives display presence from the lock flag of the active console session. The session query
 * fills a buffer that Windows allocates, a guard struct releases it, and the flag is copied out
 * only after the size check. The presence functions then turn locked, unlocked or failed into one
 * of three values.
 */
#include "host-windows/topology/console_lock.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/base/log.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/wtsapi.hpp"

namespace kv::topology {

namespace {

// Frees the buffer of WTSQuerySessionInformationW on every way out.
struct WtsBuffer {
  win::LPWSTR data = nullptr;
  WtsBuffer() = default;
  // Copying is disabled because two owners would free the same buffer twice.
  WtsBuffer(const WtsBuffer&) = delete;
  WtsBuffer& operator=(const WtsBuffer&) = delete;
  ~WtsBuffer() {
    if (data) win::WTSFreeMemory(data);
  }
};

constexpr size_t kSessionFlagsOffset = 16;

}  // namespace

Result<bool> query_console_locked() {
  const win::DWORD session = win::WTSGetActiveConsoleSessionId();
  WtsBuffer buffer;
  win::DWORD bytes = 0;
  if (!win::WTSQuerySessionInformationW(win::WTS_CURRENT_SERVER_HANDLE, session, win::WTSSessionInfoEx,
                                        &buffer.data, &bytes)) {
    if (const win::DWORD code = win::GetLastError(); code != 0)
      return Error::os(code).context("WTSQuerySessionInformation");
  }
  // A failure without an error code is judged by what came back, like a success.
  const size_t size = buffer.data ? bytes : 0;
  // Also guards the copy below, which reads 4 bytes at offset 16; a null buffer counts as size 0
  // and ends here too.
  if (size < sizeof(win::WTSINFOEXW))
    return Error("WTSSessionInfoEx returned " + std::to_string(size) + " bytes \u2014 too small");
  int32_t flags = 0;
  std::memcpy(&flags, reinterpret_cast<const uint8_t*>(buffer.data) + kSessionFlagsOffset, sizeof flags);
  switch (flags) {
    case win::WTS_SESSIONSTATE_LOCK: return true;
    case win::WTS_SESSIONSTATE_UNLOCK: return false;
    default: return Error("unrecognized WTS SessionFlags " + std::to_string(flags));
  }
}

displays::DisplayPresence presence_with_lock_state() {
  auto locked = query_console_locked();
  // This tests whether the query succeeded; the lock state itself is *locked, so an unlocked
  // console does not take this branch.
  if (!locked) {
    KV_WARN(kTopologyLogTarget, "[KL-HOST-TOPOLOGY] handover: lock-state query failed",
            log::field("error", locked.error().one_line()));
    return displays::DisplayPresence::Unknown;
  }
  return *locked ? displays::DisplayPresence::Absent : displays::DisplayPresence::Present;
}

displays::DisplayPresence query_display_presence() { return presence_with_lock_state(); }

}  // namespace kv::topology
