// Global memory: the blocks that carry clipboard data (winbase.h's GlobalAlloc family).
//
// On the simulated machine, as Windows documents them:
//   - GlobalAlloc(GMEM_MOVEABLE, n) gives a handle that is not a pointer; GlobalLock gives
//     the block's address and counts locks, GlobalUnlock takes one back: TRUE while the
//     block stays locked, FALSE with last error NO_ERROR when the count reaches 0, FALSE
//     with ERROR_NOT_LOCKED when it was not locked. A moveable block of 0 bytes is a
//     discarded block: GlobalLock gives NULL. GMEM_FIXED blocks are their own address.
//     GMEM_ZEROINIT zeroes the bytes.
//   - GlobalSize gives the size asked for (0 with ERROR_INVALID_HANDLE for a handle that
//     is not a live block); GlobalFree gives NULL, or the handle back with
//     ERROR_INVALID_HANDLE when it is not a live block of this process.
//   - A block handed to SetClipboardData belongs to the system once the call succeeds: it
//     leaves the process's blocks, and freeing it afterwards is refused as above. Blocks
//     that GetClipboardData gives out belong to the clipboard too (freeing one is refused)
//     and go when the process closes the clipboard.
// Fault rules on "GlobalAlloc" and "GlobalLock" make them fail (NULL, the rule's code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/win/types.hpp"

namespace kv::win {

using HGLOBAL = void*;

inline constexpr DWORD ERROR_NOT_LOCKED = 158;

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL mem);
BOOL GlobalUnlock(HGLOBAL mem);
SIZE_T GlobalSize(HGLOBAL mem);
HGLOBAL GlobalFree(HGLOBAL mem);

}  // namespace kv::win

namespace kv::winsim {

// This process's live global blocks (those the clipboard took over are not counted), and
// how many GlobalFree calls were refused (a handle that was not a live block of the
// process: freed twice, or owned by the clipboard).
int64_t global_blocks_outstanding();
uint64_t global_free_refusals();

// For the clipboard: a copy of a live block of this process (none for any other handle).
std::optional<std::vector<uint8_t>> global_block_copy(win::HGLOBAL mem);
// The block leaves the process's blocks: the system owns it now.
void global_block_give_to_system(win::HGLOBAL mem);
// A new block holding `bytes`, owned by the clipboard (GlobalFree refuses it).
win::HGLOBAL global_block_of_clipboard(std::span<const uint8_t> bytes);
// Frees every block that the clipboard gave this process.
void global_blocks_release_clipboard();

}  // namespace kv::winsim
