/*
 * Carries an oplock request through its life in one OplockRequest kept with the file:
 * DeviceIoControl obtains the oplock and leaves the request pending, and GetOverlappedResultEx
 * polls until a break completes it. No background work is started, so a break reaches the caller's
 * OVERLAPPED and output buffer only during a GetOverlappedResult[Ex] call. An acknowledgement then
 * either drops the request (level 0) or makes it pending again at the new level.
 */
#include "platform/win/oplock.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/win/file_target.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/windef.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

constexpr uintptr_t kStatusPending = 0x103;

BOOL oplock_call_failed(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Starts waiting for the next break of the handle's oplock on `overlapped`.
BOOL pend_for_break(OplockRequest& r, OVERLAPPED* overlapped, void* out, DWORD out_size) {
  // Only the pointers are kept, so the caller's OVERLAPPED and output buffer must both stay valid
  // until the request completes.
  r.pending = overlapped;
  r.out = out;
  r.out_size = out_size;
  // GetOverlappedResultEx looks at Internal first: a reused record still holding 0 from an earlier
  // break would count as finished at once.
  overlapped->Internal = kStatusPending;
  overlapped->InternalHigh = 0;
  return oplock_call_failed(ERROR_IO_PENDING);
}

// Completes the pending request when another handle's call broke the oplock.
bool complete_on_break(OplockRequest& r) {
  if (!r.pending) return false;
  // Read ahead of poll() so that the output reports the level held before the break.
  const DWORD before = r.oplock.level();
  const auto broken = r.oplock.poll();
  if (!broken) return false;
  REQUEST_OPLOCK_OUTPUT_BUFFER out{};
  out.StructureVersion = REQUEST_OPLOCK_CURRENT_VERSION;
  out.StructureLength = sizeof out;
  out.OriginalOplockLevel = before;
  out.NewOplockLevel = broken->new_level;
  out.Flags = broken->ack_required ? REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED : 0;
  std::memcpy(r.out, &out, sizeof out);
  r.pending->Internal = 0;  // STATUS_SUCCESS
  r.pending->InternalHigh = sizeof out;
  // Clearing this makes the completion happen once; later waits on the same record are answered
  // from its Internal and InternalHigh.
  r.pending = nullptr;
  // These two fields govern the acknowledgement: without `breaking` it is refused, and
  // `break_level` caps the level it may ask for.
  r.breaking = broken->ack_required;
  r.break_level = broken->new_level;
  return true;
}

}  // namespace

BOOL DeviceIoControl(File& file, DWORD code, const void* in_buffer, DWORD in_size, void* out_buffer, DWORD out_size,
                     DWORD* bytes_returned, OVERLAPPED* overlapped) {
  if (code != FSCTL_REQUEST_OPLOCK) return oplock_call_failed(ERROR_INVALID_FUNCTION);
  if (auto fault = winsim::fault("DeviceIoControl", "FSCTL_REQUEST_OPLOCK")) return oplock_call_failed(*fault);
  if (!file.is_open()) return oplock_call_failed(ERROR_INVALID_HANDLE);
  if (!overlapped || !FileInternals::overlapped(file) || !in_buffer || in_size < sizeof(REQUEST_OPLOCK_INPUT_BUFFER) ||
      !out_buffer || out_size < sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER))
    return oplock_call_failed(ERROR_INVALID_PARAMETER);
  REQUEST_OPLOCK_INPUT_BUFFER in{};
  std::memcpy(&in, in_buffer, sizeof in);
  if (in.StructureVersion != REQUEST_OPLOCK_CURRENT_VERSION || in.StructureLength != sizeof in)
    return oplock_call_failed(ERROR_INVALID_PARAMETER);
  if (bytes_returned) *bytes_returned = 0;
  auto& r = FileInternals::oplock(file);
  // Tested before the request flag, so a call carrying both flags counts as an acknowledgement.
  if (in.Flags & REQUEST_OPLOCK_INPUT_FLAG_ACK) {
    if (!r || !r->breaking) return oplock_call_failed(ERROR_INVALID_OPLOCK_PROTOCOL);
    // Levels are bit sets. After a break to RH (3), acknowledging R (1) gives 1 & ~3 = 0 and
    // passes; RW (5) gives 5 & ~3 = 4 and is refused.
    if (in.RequestedOplockLevel & ~r->break_level) return oplock_call_failed(ERROR_INVALID_PARAMETER);
    if (auto st = r->oplock.acknowledge(in.RequestedOplockLevel); !st)
      return oplock_call_failed(st.error().os_code().value_or(ERROR_INVALID_PARAMETER));
    // Reached only once the acknowledgement is accepted; after a refusal the break still waits for
    // one.
    r->breaking = false;
    if (in.RequestedOplockLevel == 0) {
      r.reset();
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    return pend_for_break(*r, overlapped, out_buffer, out_size);
  }
  if (!(in.Flags & REQUEST_OPLOCK_INPUT_FLAG_REQUEST)) return oplock_call_failed(ERROR_INVALID_PARAMETER);
  // A leftover request that is neither held nor breaking does not stand in the way; it is replaced
  // below.
  if (r && (r->oplock.held() || r->breaking)) return oplock_call_failed(ERROR_CANNOT_GRANT_REQUESTED_OPLOCK);
  auto granted = winsim::Oplock::request(FileInternals::fd(file), FileInternals::claim_fd(file),
                                         in.RequestedOplockLevel);
  if (!granted) return oplock_call_failed(granted.error().os_code().value_or(ERROR_OPLOCK_NOT_GRANTED));
  r = std::make_unique<OplockRequest>();
  r->oplock = std::move(*granted);
  return pend_for_break(*r, overlapped, out_buffer, out_size);
}

BOOL GetOverlappedResultEx(File& file, OVERLAPPED* overlapped, DWORD* bytes, DWORD milliseconds, BOOL) {
  if (!overlapped) return oplock_call_failed(ERROR_INVALID_PARAMETER);
  auto finished = [&] {
    if (bytes) *bytes = static_cast<DWORD>(overlapped->InternalHigh);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  };
  // A completed record is answered without consulting the file, so asking again gives the same
  // byte count.
  if (overlapped->Internal != kStatusPending) return finished();
  auto& r = FileInternals::oplock(file);
  if (!r || r->pending != overlapped) return oplock_call_failed(ERROR_INVALID_PARAMETER);
  // A break is another process's act: looked for on real time, whatever the process clock.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    // Polled before the time checks, so even a zero or expired wait notices a break that has
    // already happened.
    if (complete_on_break(*r)) return finished();
    if (milliseconds == 0) return oplock_call_failed(ERROR_IO_INCOMPLETE);
    if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= until) return oplock_call_failed(WAIT_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

BOOL GetOverlappedResult(File& file, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) {
  return GetOverlappedResultEx(file, overlapped, bytes, wait ? INFINITE : 0, FALSE);
}

}  // namespace kv::win
