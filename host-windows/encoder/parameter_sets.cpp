/*
 * Finds the start codes in one pass, then copies each unit to its destination in a second, so
 * parameter sets and the other units both keep their stream order.
 */
#include "host-windows/encoder/parameter_sets.hpp"

namespace kv::host_windows::encoder {

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> split_parameter_sets(std::span<const uint8_t> b) {
  std::vector<size_t> starts;
  const size_t n = b.size();
  for (size_t p = 0; p + 2 < n;) {
    if (b[p] == 0 && b[p + 1] == 0) {
      if (b[p + 2] == 1) {
        starts.push_back(p);
        p += 3;
        continue;
      }
      if (b[p + 2] == 0 && p + 3 < n && b[p + 3] == 1) {
        starts.push_back(p);
        p += 4;
        continue;
      }
    }
    ++p;
  }
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> out;
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t begin = starts[i];
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : n;
    const size_t code = (b[begin + 2] == 0) ? 4 : 3;
    // The low five bits give the type: 0x67 & 0x1F is 7, an SPS. The length test comes first,
    // since a start code ending the input has no type byte.
    const bool parameter_set = begin + code < end && ((b[begin + code] & 0x1F) == 7 || (b[begin + code] & 0x1F) == 8);
    auto& dest = parameter_set ? out.second : out.first;
    dest.insert(dest.end(), b.begin() + static_cast<ptrdiff_t>(begin), b.begin() + static_cast<ptrdiff_t>(end));
  }
  return out;
}

}  // namespace kv::host_windows::encoder
