#include "platform/base/allocator.hpp"

#include <malloc.h>

namespace kv {

namespace {
constexpr int kTrimThresholdBytes = 64 << 20;
constexpr int kMmapThresholdBytes = 8 << 20;
}  // namespace

void keep_freed_memory_for_reuse() {
  // Fixed thresholds also turn off the allocator's own adjustment of them.
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

}  // namespace kv
