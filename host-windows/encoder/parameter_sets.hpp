// Splitting an H.264 access unit (Annex B) into its picture data and its sequence and
// picture parameter sets.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kv::host_windows::encoder {

// Scans for start codes (00 00 01, or 00 00 00 01); each NAL unit runs from its start code
// to the next one. Units of type 7 (SPS) or 8 (PPS) go, start code included, into the
// second result; every other unit (and one with nothing after its start code) into the
// first. Bytes before the first start code are dropped; without any start code both are
// empty.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> split_parameter_sets(std::span<const uint8_t> bytes);

}  // namespace kv::host_windows::encoder
