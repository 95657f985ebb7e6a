/*
 * Keeps a process-wide table of memory blocks behind the Global* calls, guarded by one mutex.
 * GlobalAlloc and global_block_of_clipboard both enter blocks through insert_block, and the other
 * calls look the handle up there, so an unknown handle is refused rather than dereferenced. Blocks
 * marked clipboard_owned can be locked and measured like others, but GlobalFree refuses them and
 * they stay out of the outstanding count.
 */
#include "platform/win/globalmem.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

struct Block {
  std::vector<uint8_t> bytes;
  // The size asked for; bytes holds one padding byte more when this is 0, so sizes and copies must
  // come from here.
  SIZE_T size = 0;
  UINT lock_count = 0;
  bool moveable = true;
  bool clipboard_owned = false;
};

struct Blocks {
  std::mutex mu;
  // Keyed by the handle: a moveable block's handle is the address of its record, a fixed
  // block's handle is its data.
  std::map<void*, std::unique_ptr<Block>> live;
  std::atomic<int64_t> outstanding{0};
  std::atomic<uint64_t> refused_frees{0};
};

Blocks& blocks() {
  static Blocks* b = new Blocks();  // lives for the whole process, as its heap does
  return *b;
}

HGLOBAL insert_block(std::unique_ptr<Block> block) {
  Blocks& b = blocks();
  // Taken before the move below empties the pointer; moving the unique_ptr relocates neither the
  // record nor its data, so the handle stays valid.
  void* handle = block->moveable ? static_cast<void*>(block.get()) : static_cast<void*>(block->bytes.data());
  std::lock_guard lock(b.mu);
  if (!block->clipboard_owned) ++b.outstanding;
  b.live.emplace(handle, std::move(block));
  return handle;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  if (auto code = winsim::fault("GlobalAlloc")) {
    SetLastError(*code);
    return nullptr;
  }
  auto block = std::make_unique<Block>();
  block->moveable = (flags & GMEM_MOVEABLE) != 0;
  block->size = bytes;
  block->bytes.assign(bytes ? bytes : 1, 0);  // zeroed either way; a fixed block needs an address
  return insert_block(std::move(block));
}

LPVOID GlobalLock(HGLOBAL mem) {
  if (auto code = winsim::fault("GlobalLock")) {
    SetLastError(*code);
    return nullptr;
  }
  Blocks& b = blocks();
  std::lock_guard lock(b.mu);
  auto it = b.live.find(mem);
  if (it == b.live.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Block& block = *it->second;
  // A fixed block's data address is its handle, so locking returns the same value and counts
  // nothing.
  if (!block.moveable) return block.bytes.data();
  if (block.size == 0) {  // discarded
    SetLastError(ERROR_SUCCESS);
    return nullptr;
  }
  ++block.lock_count;
  return block.bytes.data();
}

BOOL GlobalUnlock(HGLOBAL mem) {
  Blocks& b = blocks();
  std::lock_guard lock(b.mu);
  auto it = b.live.find(mem);
  if (it == b.live.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Block& block = *it->second;
  if (!block.moveable || block.lock_count == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  // After two locks, the first unlock returns TRUE (count 1), the second FALSE with ERROR_SUCCESS
  // (count 0), and a third FALSE with ERROR_NOT_LOCKED; callers need the last error to tell the
  // latter two apart.
  if (--block.lock_count > 0) return TRUE;
  SetLastError(ERROR_SUCCESS);
  return FALSE;
}

SIZE_T GlobalSize(HGLOBAL mem) {
  Blocks& b = blocks();
  std::lock_guard lock(b.mu);
  auto it = b.live.find(mem);
  if (it == b.live.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return it->second->size;
}

HGLOBAL GlobalFree(HGLOBAL mem) {
  Blocks& b = blocks();
  std::lock_guard lock(b.mu);
  auto it = b.live.find(mem);
  if (it == b.live.end() || it->second->clipboard_owned) {
    ++b.refused_frees;
    SetLastError(ERROR_INVALID_HANDLE);
    // Failure hands the handle back, success gives null.
    return mem;
  }
  b.live.erase(it);
  --b.outstanding;
  return nullptr;
}

}  // namespace kv::win

namespace kv::winsim {

int64_t global_blocks_outstanding() { return win::blocks().outstanding.load(); }
uint64_t global_free_refusals() { return win::blocks().refused_frees.load(); }

std::optional<std::vector<uint8_t>> global_block_copy(win::HGLOBAL mem) {
  win::Blocks& b = win::blocks();
  std::lock_guard lock(b.mu);
  auto it = b.live.find(mem);
  if (it == b.live.end()) return std::nullopt;
  const auto& bytes = it->second->bytes;
  // Stops at size, so a zero-byte block gives an empty vector, distinct from the nullopt of an
  // unknown handle.
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(it->second->size));
}

void global_block_give_to_system(win::HGLOBAL mem) {
  win::Blocks& b = win::blocks();
  std::lock_guard lock(b.mu);
  auto it = b.live.find(mem);
  if (it == b.live.end()) return;
  // Clipboard blocks were never counted on insertion, so subtracting one here would skew the
  // balance.
  if (!it->second->clipboard_owned) --b.outstanding;
  b.live.erase(it);
}

win::HGLOBAL global_block_of_clipboard(std::span<const uint8_t> bytes) {
  auto block = std::make_unique<win::Block>();
  block->size = bytes.size();
  block->bytes.assign(bytes.begin(), bytes.end());
  if (block->bytes.empty()) block->bytes.push_back(0);
  block->clipboard_owned = true;
  return win::insert_block(std::move(block));
}

void global_blocks_release_clipboard() {
  win::Blocks& b = win::blocks();
  std::lock_guard lock(b.mu);
  // Destroys the blocks, so their handles and any pointers locked from them die here; outstanding
  // needs no change.
  std::erase_if(b.live, [](const auto& entry) { return entry.second->clipboard_owned; });
}

}  // namespace kv::winsim
