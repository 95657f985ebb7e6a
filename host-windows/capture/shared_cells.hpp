// The shared cells through which the capture thread and its consumers meet without a lock:
// the extent of the captured output and the picture height the rate policy asks the
// capture to scale to. The helper's media control block owns one of each and hands them to
// its capturer; the capture worker makes its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kv::capture {

// A width and a height packed as (width << 32) | height.
using ExtentCell = std::shared_ptr<std::atomic<uint64_t>>;
// An output height in lines; 0 means the output's native size.
using ScaleTargetCell = std::shared_ptr<std::atomic<uint32_t>>;

struct Extent {
  uint32_t width = 0;
  uint32_t height = 0;
  // True when either side is 0 (nothing known yet).
  constexpr bool empty() const { return width == 0 || height == 0; }
  friend constexpr bool operator==(const Extent&, const Extent&) = default;
};

constexpr uint64_t pack_extent(Extent e) { return (uint64_t{e.width} << 32) | e.height; }
constexpr uint64_t pack_extent(uint32_t width, uint32_t height) { return pack_extent(Extent{width, height}); }
constexpr Extent unpack_extent(uint64_t packed) {
  return Extent{static_cast<uint32_t>(packed >> 32), static_cast<uint32_t>(packed & 0xFFFF'FFFFu)};
}

inline ExtentCell new_extent_cell() { return std::make_shared<std::atomic<uint64_t>>(0); }
inline ScaleTargetCell new_scale_target_cell() { return std::make_shared<std::atomic<uint32_t>>(0); }

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

}  // namespace kv::capture
