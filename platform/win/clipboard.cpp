/*
 * Runs each clipboard call as one pass over machine-wide state: consult the fault switchboard,
 * take the machine lock, read the state, check the holder, change it and write it back. The state
 * record carries the holder's process and thread, the formats in placing order and the sequence
 * number, while the data of each format is stored apart from it. Calls that touch the contents
 * need a prior OpenClipboard on the same thread; asking for availability, the sequence number or a
 * format's name does not.
 */
#include "platform/win/clipboard.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_clipboard.hpp"

namespace kv::win {

namespace {

uint32_t this_pid() { return static_cast<uint32_t>(::getpid()); }
uint32_t this_tid() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// Both ids must match, so another thread of the same process counts as a stranger.
bool held_by_caller(const winsim::ClipboardMachineState& st) {
  return st.open_pid == this_pid() && st.open_tid == this_tid();
}

// Consults the switchboard; true (with the last error set) when the call is to fail.
bool faulted(const char* call) {
  if (auto code = winsim::fault(call)) {
    SetLastError(*code);
    return true;
  }
  return false;
}

}  // namespace

BOOL OpenClipboard(HWND) {
  if (faulted("OpenClipboard")) return FALSE;
  winsim::ClipboardMachineLock lock;
  winsim::ClipboardMachineState st = winsim::read_clipboard_state();
  if (st.open_pid != 0 && !held_by_caller(st)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // No count of opens is kept: after two opens by one thread, a single CloseClipboard gives the
  // clipboard up.
  st.open_pid = this_pid();
  st.open_tid = this_tid();
  if (!winsim::write_clipboard_state(st)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

BOOL CloseClipboard() {
  if (faulted("CloseClipboard")) return FALSE;
  winsim::ClipboardMachineLock lock;
  winsim::ClipboardMachineState st = winsim::read_clipboard_state();
  if (!held_by_caller(st)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return FALSE;
  }
  st.open_pid = st.open_tid = 0;
  (void)winsim::write_clipboard_state(st);
  // Blocks handed out by GetClipboardData end here, so a caller must copy what it needs before
  // closing.
  winsim::global_blocks_release_clipboard();
  return TRUE;
}

BOOL EmptyClipboard() {
  if (faulted("EmptyClipboard")) return FALSE;
  winsim::ClipboardMachineLock lock;
  winsim::ClipboardMachineState st = winsim::read_clipboard_state();
  if (!held_by_caller(st)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return FALSE;
  }
  winsim::remove_clipboard_formats();
  st.formats.clear();
  // Advances even if there was nothing to remove, so a watcher of the number sees each emptying.
  ++st.sequence;
  if (!winsim::write_clipboard_state(st)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

UINT EnumClipboardFormats(UINT format) {
  if (faulted("EnumClipboardFormats")) return 0;
  winsim::ClipboardMachineLock lock;
  const winsim::ClipboardMachineState st = winsim::read_clipboard_state();
  if (!held_by_caller(st)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return 0;
  }
  // Zero is also the failure result, so the last error is cleared to let the caller tell the end
  // of the walk from a failure.
  SetLastError(ERROR_SUCCESS);
  // With formats 13 and 8 placed in that order, 0 gives 13, 13 gives 8 and 8 gives 0. A format
  // that is not there also gives 0.
  if (format == 0) return st.formats.empty() ? 0 : st.formats.front();
  auto it = std::find(st.formats.begin(), st.formats.end(), format);
  if (it == st.formats.end() || ++it == st.formats.end()) return 0;
  return *it;
}

int GetClipboardFormatNameW(UINT format, LPWSTR name, int max_count) {
  if (faulted("GetClipboardFormatNameW")) return 0;
  const auto utf8 = winsim::clipboard_format_name(format);
  if (!utf8 || !name || max_count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string units = utf8_to_utf16(*utf8).value_or(std::u16string());
  // One unit is kept for the NUL: a name of 10 units and a max_count of 5 copy 4 units and return
  // 4.
  const size_t n = std::min(units.size(), static_cast<size_t>(max_count - 1));
  std::copy_n(units.begin(), n, name);
  name[n] = 0;
  return static_cast<int>(n);
}

HANDLE GetClipboardData(UINT format) {
  if (faulted("GetClipboardData")) return nullptr;
  std::optional<std::vector<uint8_t>> bytes;
  {
    // The lock covers only the reading of the state and bytes; the block is made after it is
    // released.
    winsim::ClipboardMachineLock lock;
    const winsim::ClipboardMachineState st = winsim::read_clipboard_state();
    if (!held_by_caller(st)) {
      SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
      return nullptr;
    }
    if (std::find(st.formats.begin(), st.formats.end(), format) != st.formats.end())
      bytes = winsim::read_clipboard_format(format);
  }
  if (!bytes) {
    // A missing format is no failure: null comes with ERROR_SUCCESS, unlike the null for a
    // clipboard that is not open.
    SetLastError(ERROR_SUCCESS);
    return nullptr;
  }
  return winsim::global_block_of_clipboard(*bytes);
}

HANDLE SetClipboardData(UINT format, HANDLE mem) {
  if (faulted("SetClipboardData")) return nullptr;
  if (!mem || format == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The bytes are copied before the lock is taken, so a bad handle is reported even when the
  // clipboard is not open.
  const auto bytes = winsim::global_block_copy(mem);
  if (!bytes) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  winsim::ClipboardMachineLock lock;
  winsim::ClipboardMachineState st = winsim::read_clipboard_state();
  if (!held_by_caller(st)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return nullptr;
  }
  if (!winsim::write_clipboard_format(format, *bytes)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A format set again keeps its place in the enumeration order.
  if (std::find(st.formats.begin(), st.formats.end(), format) == st.formats.end()) st.formats.push_back(format);
  ++st.sequence;
  if (!winsim::write_clipboard_state(st)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Ownership passes only after both writes succeeded; on each earlier return the block still
  // belongs to the caller.
  winsim::global_block_give_to_system(mem);
  return mem;
}

BOOL IsClipboardFormatAvailable(UINT format) {
  if (faulted("IsClipboardFormatAvailable")) return FALSE;
  winsim::ClipboardMachineLock lock;
  const winsim::ClipboardMachineState st = winsim::read_clipboard_state();
  return std::find(st.formats.begin(), st.formats.end(), format) != st.formats.end() ? TRUE : FALSE;
}

DWORD GetClipboardSequenceNumber() {
  if (faulted("GetClipboardSequenceNumber")) return 0;
  winsim::ClipboardMachineLock lock;
  return winsim::read_clipboard_state().sequence;
}

UINT RegisterClipboardFormatW(LPCWSTR name) {
  if (faulted("RegisterClipboardFormatW")) return 0;
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string_view units(name);
  const auto utf8 = utf16_to_utf8(units);
  if (!utf8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Id 0 stands for failure and is passed on to the caller as such.
  const uint32_t id = winsim::register_clipboard_name(*utf8);
  if (id == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return id;
}

}  // namespace kv::win
