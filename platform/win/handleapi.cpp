/*
 * Keeps one process-wide table from numeric handle values to shared kernel objects, guarded by a
 * single mutex. Inserting stores a reference and returns its value; a lookup hands out a further
 * shared reference, so an object found before a close stays usable after it. Closing moves the
 * value to the free set, from which the next insertion draws first.
 */
#include "platform/win/handleapi.hpp"

#include <map>
#include <mutex>
#include <set>

#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

struct HandleTable {
  std::mutex mu;
  uintptr_t next = 0x100;
  std::set<uintptr_t> freed;  // closed values, handed out again lowest first
  std::map<uintptr_t, std::shared_ptr<KernelObject>> objects;
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;  // never destroyed: handles may close at exit
  return *t;
}

}  // namespace

HANDLE insert_handle(std::shared_ptr<KernelObject> object) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  uintptr_t value = t.next;
  // With 0x100 and 0x104 open, closing 0x100 makes the next insertion return 0x100; the one after
  // takes 0x108 from the counter.
  if (!t.freed.empty()) {
    value = *t.freed.begin();
    t.freed.erase(t.freed.begin());
  } else {
    t.next += 4;
  }
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> lookup_handle(HANDLE handle) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

BOOL CloseHandle(HANDLE handle) {
  if (auto code = winsim::fault("CloseHandle")) {
    SetLastError(*code);
    return FALSE;
  }
  if (handle == GetCurrentProcess() || handle == GetCurrentThread()) return TRUE;
  std::shared_ptr<KernelObject> dropped;  // released outside the lock
  {
    auto& t = table();
    std::lock_guard lock(t.mu);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Moving the reference out keeps the object's destructor from running inside erase, where
    // closing another handle would lock the same non-recursive mutex again.
    dropped = std::move(it->second);
    t.objects.erase(it);
    t.freed.insert(reinterpret_cast<uintptr_t>(handle));
  }
  return TRUE;
}

size_t open_handle_count() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  return t.objects.size();
}

std::vector<std::shared_ptr<KernelObject>> open_handle_objects() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  std::vector<std::shared_ptr<KernelObject>> out;
  out.reserve(t.objects.size());
  for (const auto& [value, object] : t.objects) out.push_back(object);
  return out;
}

void OwnedHandle::reset(HANDLE h) {
  // The old handle is closed before the new one is stored, so h must not be the handle already
  // held.
  if (valid()) (void)CloseHandle(h_);
  h_ = h;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

}  // namespace kv::win
