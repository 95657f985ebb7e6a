#include "host-runtime/media_ctl.hpp"

namespace kv::runtime {

std::string_view media_run_reason_text(uint8_t stored) {
  switch (stored) {
    case 1: return "session_established";
    case 2: return "session_ended";
    case 3: return "stop_host";
    case 4: return "teardown";
    default: return "unwritten";
  }
}

bool publish_extent(MediaCtl& ctl, capture::Extent extent) {
  const uint64_t packed = capture::pack_extent(extent);
  // The store comes before the raise, so a reader that took the generation first never
  // pairs a new generation with an old extent.
  if (ctl.extent.exchange(packed) == packed) return false;
  ctl.extent_generation.fetch_add(1);
  return true;
}

ExtentReading read_extent(const MediaCtl& ctl) {
  ExtentReading r;
  r.generation = ctl.extent_generation.load();
  r.extent = capture::unpack_extent(ctl.extent.load());
  return r;
}

}  // namespace kv::runtime
