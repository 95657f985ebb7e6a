#include "core/rate_summary.hpp"

#include <algorithm>
#include <vector>

namespace kv {

namespace {

// The k-th smallest (1-based) for k = ceil(n * percent / 100), at least 1 and at most n,
// in integer arithmetic so no rounding of 0.9 * n can move the rank.
uint32_t nearest_rank(const std::vector<uint32_t>& sorted, uint64_t percent) {
  const uint64_t n = sorted.size();
  uint64_t k = (n * percent + 99) / 100;
  k = std::clamp<uint64_t>(k, 1, n);
  return sorted[k - 1];
}

}  // namespace

std::optional<P50P90Max> summarize_p50_p90_max(std::span<const uint32_t> samples) {
  if (samples.empty()) return std::nullopt;
  std::vector<uint32_t> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  return P50P90Max{nearest_rank(sorted, 50), nearest_rank(sorted, 90), sorted.back()};
}

}  // namespace kv
