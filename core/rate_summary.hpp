// Nearest-rank percentiles of rate samples.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kv {

struct P50P90Max {
  uint32_t p50 = 0;
  uint32_t p90 = 0;
  uint32_t max = 0;
  bool operator==(const P50P90Max&) const = default;
};

// Of an ascending sorted copy of n samples: p50 is the ceil(n/2)-th smallest, p90 the
// ceil(9n/10)-th smallest (1-based, at least the first), max the largest. Nothing for no
// samples. The samples are not changed.
std::optional<P50P90Max> summarize_p50_p90_max(std::span<const uint32_t> samples);

}  // namespace kv
