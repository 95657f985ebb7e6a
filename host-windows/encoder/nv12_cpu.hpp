// BGRA to NV12 on the CPU, for the software encoder: BT.709 studio range (16-235 luma,
// 16-240 chroma) in integer arithmetic.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kv::host_windows::encoder {

// `bgra` holds width x height pixels of 4 bytes (B, G, R, A), rows packed without
// padding. The result is width x height luma bytes followed by width x height / 2 bytes
// of interleaved U, V pairs, one pair per 2 x 2 block (the average of its four pixels); an
// odd last row or column belongs to no block, and the chroma bytes a block does not reach
// stay zero. Empty when a side is 0 or the buffer is shorter than width x height x 4.
std::vector<uint8_t> bgra_to_nv12_cpu(std::span<const uint8_t> bgra, uint32_t width, uint32_t height);

// The same into `out`, which keeps its capacity from one frame to the next: a buffer of the
// right size is written over without being cleared first. False (and `out` empty) where the
// above gives an empty result.
bool bgra_to_nv12_cpu_into(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

}  // namespace kv::host_windows::encoder
