// Local and COM task memory: the allocators whose blocks Windows calls hand to the caller
// (access lists, security descriptors and SID strings are freed with LocalFree, known
// folder paths with CoTaskMemFree).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win/types.hpp"

namespace kv::win {

using HLOCAL = void*;
using LPVOID = void*;
using PVOID = void*;

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// LocalAlloc: a fixed block (zeroed with LMEM_ZEROINIT), or nullptr with
// ERROR_NOT_ENOUGH_MEMORY.
HLOCAL LocalAlloc(UINT flags, size_t bytes);
// LocalFree: nullptr on success (freeing nullptr is a no-op).
HLOCAL LocalFree(HLOCAL block);

// The COM task allocator. CoTaskMemFree(nullptr) does nothing (but is counted as a call).
LPVOID CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(LPVOID block);

}  // namespace kv::win

namespace kv::winsim {
// Task-allocator counters of this process, for leak checks: CoTaskMemFree calls (null
// included), and the blocks allocated and not yet freed.
uint64_t co_task_mem_free_calls();
int64_t co_task_mem_outstanding();
}  // namespace kv::winsim
