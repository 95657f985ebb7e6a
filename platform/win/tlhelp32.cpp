/*
 * Lists the machine's processes the way the Tool Help functions do. Taking a snapshot copies pid,
 * parent and name of each process into a kernel object behind a handle, so later starts and exits
 * do not change what a walk sees. The First and Next calls share one walk function and one
 * position stored in the snapshot, so two callers walking the same handle advance each other.
 */
#include "platform/win/tlhelp32.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_processes.hpp"

namespace kv::win {

namespace {

struct SnapshotEntry {
  DWORD pid;
  DWORD parent;
  std::u16string name;
};

class Snapshot : public KernelObject {
 public:
  explicit Snapshot(std::vector<SnapshotEntry> entries) : entries_(std::move(entries)) {}
  // The entry at the walk's position, which then moves on; nothing past the end.
  const SnapshotEntry* take(bool first) {
    // Guards the position alone. The entries do not change after construction, so the returned
    // pointer stays valid for as long as the caller holds the snapshot.
    std::lock_guard lock(mu_);
    if (first) next_ = 0;
    if (next_ >= entries_.size()) return nullptr;
    return &entries_[next_++];
  }

 private:
  std::mutex mu_;
  std::vector<SnapshotEntry> entries_;
  size_t next_ = 0;
};

BOOL walk(HANDLE snapshot, PROCESSENTRY32W* entry, bool first) {
  if (auto code = winsim::fault(first ? "Process32FirstW" : "Process32NextW")) {
    SetLastError(*code);
    return FALSE;
  }
  // This shared pointer keeps the snapshot, and with it the entry read below, alive until the call
  // returns.
  auto s = lookup_handle_as<Snapshot>(snapshot);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  const SnapshotEntry* e = s->take(first);
  if (!e) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  // The clearing would wipe the caller's dwSize, so it is saved and put back; the next call checks
  // it again. Just the known structure is cleared, even if dwSize claims more.
  const DWORD size = entry->dwSize;
  std::memset(entry, 0, sizeof(PROCESSENTRY32W));
  entry->dwSize = size;
  entry->cntUsage = 0;
  entry->th32ProcessID = e->pid;
  entry->cntThreads = 1;
  entry->th32ParentProcessID = e->parent;
  entry->pcPriClassBase = 8;
  // Leaves room for the terminating zero: at most 259 of the 260 characters are copied and a
  // longer name is cut.
  const size_t n = std::min<size_t>(e->name.size(), MAX_PATH - 1);
  std::memcpy(entry->szExeFile, e->name.data(), n * sizeof(WCHAR));
  entry->szExeFile[n] = 0;
  return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id) {
  if (auto code = winsim::fault("CreateToolhelp32Snapshot")) {
    SetLastError(*code);
    return INVALID_HANDLE_VALUE;
  }
  if (flags != TH32CS_SNAPPROCESS || process_id != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<SnapshotEntry> entries;
  for (const auto& p : winsim::machine_process_list()) {
    DWORD parent = 0;
    // Synthetic processes report parent 0, as does a process whose table row can no longer be
    // read.
    if (!p.synthetic) {
      if (auto row = winsim::read_process_row(p.pid)) parent = row->parent;
    }
    entries.push_back({p.pid, parent, utf8_to_utf16(p.name).value_or(u"")});
  }
  return insert_handle(std::make_shared<Snapshot>(std::move(entries)));
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) { return walk(snapshot, entry, true); }
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) { return walk(snapshot, entry, false); }

}  // namespace kv::win
