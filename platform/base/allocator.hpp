// The process's heap policy.
#pragma once

namespace kv {

// Keeps freed heap memory for reuse instead of handing it back to the system after every
// large free. The media and connection paths allocate and free buffers of 64 KiB to a few
// MiB many times a second on different threads (a frame is built on one thread and freed by
// the writer of another); with the allocator's defaults each such free can shrink the heap
// and the next allocation fault the pages back in, stalling every thread of the process on
// the page-table flushes. Up to 64 MiB of free heap is kept; blocks of 8 MiB and more still
// come from and go back to the system directly. Call once, early in main().
void keep_freed_memory_for_reuse();

}  // namespace kv
