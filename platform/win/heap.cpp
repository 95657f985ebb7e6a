#include "platform/win/heap.hpp"

#include <atomic>
#include <cstdlib>

#include "platform/win/kernel32.hpp"

namespace kv::win {

HLOCAL LocalAlloc(UINT flags, size_t bytes) {
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}

namespace {
std::atomic<uint64_t> g_task_frees{0};
std::atomic<int64_t> g_task_blocks{0};
}  // namespace

// A zero-byte request still gives a block of its own, as the task allocator does.
LPVOID CoTaskMemAlloc(size_t bytes) {
  void* p = std::malloc(bytes ? bytes : 1);
  if (p) ++g_task_blocks;
  return p;
}

void CoTaskMemFree(LPVOID block) {
  ++g_task_frees;
  if (!block) return;
  --g_task_blocks;
  std::free(block);
}

}  // namespace kv::win

namespace kv::winsim {
uint64_t co_task_mem_free_calls() { return win::g_task_frees.load(); }
int64_t co_task_mem_outstanding() { return win::g_task_blocks.load(); }
}  // namespace kv::winsim
