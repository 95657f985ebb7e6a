/*
 * Keeps the simulated machine's thread priorities and file I/O totals, and answers the process and
 * system time queries. SetThreadPriority writes the calling thread's own value and then appends
 * the call to a process-wide record, which the winsim functions read, wait on and clear under its
 * mutex. The file calls add to atomic totals through note_file_read and note_file_write, and
 * GetProcessIoCounters copies those out. The Win32 entry points consult the fault switchboard
 * before they do their work, and report failure through the last error.
 */
#include "platform/win/processthreads.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/sim/bounded_record.hpp"
#include "platform/base/thread.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/process_internal.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_load.hpp"

namespace kv::winsim {
namespace {

// `mu` guards `calls`; `changed` is notified after each push, so a waiter must test its condition
// again under `mu`.
struct PriorityRecord {
  std::mutex mu;
  std::condition_variable changed;
  BoundedRecord<ThreadPriorityCall> calls{kThreadPriorityCallRecordCap};
};

PriorityRecord& record() {
  static PriorityRecord* r = new PriorityRecord;  // threads may still call at exit
  return *r;
}

// One value for each thread, so it needs no lock. That works because both priority calls accept
// only the calling thread's pseudo handle.
thread_local int t_priority = win::THREAD_PRIORITY_NORMAL;

struct IoTotals {
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> read_bytes{0};
  std::atomic<uint64_t> written_bytes{0};
};

IoTotals& io_totals() {
  static IoTotals* t = new IoTotals;  // threads may still call at exit
  return *t;
}

}  // namespace

std::vector<ThreadPriorityCall> thread_priority_calls() {
  std::lock_guard lock(record().mu);
  return record().calls.entries();
}

// The predicate is tested before the first sleep, so calls made earlier satisfy the wait at once.
// It reads the running total, not the number of entries held, which could not pass the cap.
bool wait_for_thread_priority_calls(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(record().mu);
  return record().changed.wait_for(lock, timeout, [&] { return record().calls.added() >= count; });
}

// Walks from the newest entry back and skips refused calls: after a successful 1 and a refused 99
// from the same thread, the answer is 1.
std::optional<int> thread_priority_set_by(std::string_view thread_name) {
  std::lock_guard lock(record().mu);
  const auto& calls = record().calls.held();
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->thread_name == thread_name && it->error == 0) return it->priority;
  return std::nullopt;
}

void clear_thread_priority_calls() {
  std::lock_guard lock(record().mu);
  record().calls.clear();
}

// Relaxed order is enough because the totals are only summed and guard no other data.
void note_file_read(uint64_t bytes) {
  io_totals().reads.fetch_add(1, std::memory_order_relaxed);
  io_totals().read_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void note_file_write(uint64_t bytes) {
  io_totals().writes.fetch_add(1, std::memory_order_relaxed);
  io_totals().written_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace kv::winsim

namespace kv::win {

namespace {

// The range is not continuous: -2 to 2 pass, as do -15 and 15, but 3 or -14 is refused.
bool valid_priority(int p) {
  return p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL ||
         (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST);
}

}  // namespace

// The first failing check decides the code: the handle, then a fault rule, then the value. Refused
// calls are recorded too, with their error, so they also count for wait_for_thread_priority_calls.
BOOL SetThreadPriority(HANDLE thread, int priority) {
  const std::string name = current_thread_name();
  DWORD error = ERROR_SUCCESS;
  if (thread != GetCurrentThread()) error = ERROR_INVALID_HANDLE;
  else if (auto code = winsim::fault("SetThreadPriority", name)) error = *code;
  else if (!valid_priority(priority)) error = ERROR_INVALID_PARAMETER;
  if (error == ERROR_SUCCESS) winsim::t_priority = priority;
  auto& r = winsim::record();
  {
    std::lock_guard lock(r.mu);
    r.calls.push({std::this_thread::get_id(), name, priority, error});
  }
  // Notified after the lock is released, so that a woken thread can take the mutex at once. All
  // waiters are woken because each may wait for a different count.
  r.changed.notify_all();
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  if (thread != GetCurrentThread()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  if (auto code = winsim::fault("GetThreadPriority", current_thread_name())) {
    SetLastError(*code);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return winsim::t_priority;
}

BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  // Stays empty for the pseudo handle, which needs no access check and selects the reading of this
  // process below.
  std::optional<DWORD> other;
  if (process != GetCurrentProcess()) {
    DWORD error = ERROR_SUCCESS;
    if (!process_handle_identity(process, PROCESS_QUERY_INFORMATION, &error)) {
      SetLastError(error);
      return FALSE;
    }
    other = process_handle_pid(process);
  }
  if (!creation || !exit || !kernel || !user) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (auto code = winsim::fault("GetProcessTimes")) {
    SetLastError(*code);
    return FALSE;
  }
  auto times = other ? winsim::read_process_times_of(*other) : winsim::read_process_times();
  if (!times.ok()) {
    // A reading can fail without an operating system code; the caller then sees ERROR_READ_FAULT.
    SetLastError(times.error().os_code().value_or(ERROR_READ_FAULT));
    return FALSE;
  }
  *creation = to_filetime(times->creation);
  *exit = to_filetime(times->exit);
  *kernel = to_filetime(times->kernel);
  *user = to_filetime(times->user);
  return TRUE;
}

BOOL GetProcessIoCounters(HANDLE process, IO_COUNTERS* counters) {
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!counters) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (auto code = winsim::fault("GetProcessIoCounters")) {
    SetLastError(*code);
    return FALSE;
  }
  // The four loads are separate, so a read or write under way in another thread may show in the
  // operation count and not yet in the byte count.
  const auto& t = winsim::io_totals();
  *counters = IO_COUNTERS{};
  counters->ReadOperationCount = t.reads.load(std::memory_order_relaxed);
  counters->WriteOperationCount = t.writes.load(std::memory_order_relaxed);
  counters->ReadTransferCount = t.read_bytes.load(std::memory_order_relaxed);
  counters->WriteTransferCount = t.written_bytes.load(std::memory_order_relaxed);
  return TRUE;
}

BOOL GetSystemTimes(FILETIME* idle, FILETIME* kernel, FILETIME* user) {
  if (auto code = winsim::fault("GetSystemTimes")) {
    SetLastError(*code);
    return FALSE;
  }
  auto times = winsim::read_system_times();
  if (!times.ok()) {
    SetLastError(times.error().os_code().value_or(ERROR_READ_FAULT));
    return FALSE;
  }
  if (idle) *idle = to_filetime(times->idle);
  if (kernel) *kernel = to_filetime(times->kernel);
  if (user) *user = to_filetime(times->user);
  return TRUE;
}

}  // namespace kv::win
