// The choices a viewer makes on the blob channel, read from a fuzz input, for the targets
// that play a viewer against the host's transfers (clipboard images, files): chunk sizes,
// how time moves between steps, which chunks a run sends and how a chunk is damaged, and a
// blob message decoded from the input's bytes as they come.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "proto/blob_messages.hpp"

namespace kv::fuzzing {

// The chunk size of an offer: the host's two, tiny ones, any 16-bit one, one over the
// maximum, or any.
inline uint32_t blob_chunk_bytes(FuzzInput& in) {
  switch (in.byte() % 6) {
    case 0: return 16'000;
    case 1: return 64'000;
    case 2: return 1 + in.byte() % 64;
    case 3: return in.raw<uint16_t>();
    case 4: return 64'001;
    default: return in.raw<uint32_t>();
  }
}

// The time after a step: the rules' edges (a resend at 1,500 ms, the timeouts at 30,000 ms),
// small steps, a video-meter step, or back (a clock that seems to run backwards).
inline uint64_t advanced(FuzzInput& in, uint64_t now) {
  switch (in.byte() % 9) {
    case 0: return now + 10;
    case 1: return now + 1'500;
    case 2: return now + 29'999;
    case 3: return now + 30'000;
    case 4: return now + in.raw<uint16_t>();
    case 5: return now - std::min<uint64_t>(now, in.byte());
    case 6: return now + 1;
    case 7: return now + 1'499;
    default: return now + 250;
  }
}

// The chunks a run sends of a transfer of `count` chunks, `stored` those the host holds:
// those not yet held from the lowest (at most 128, or as the mode byte says), the first
// left out (a gap) or the order reversed as it says; `damage` is what befalls the last one.
template <class Held>
std::vector<uint32_t> chunk_run(FuzzInput& in, uint32_t count, const Held& stored, uint8_t& damage) {
  const uint8_t mode = in.byte();
  damage = in.byte() % 24 == 0 ? in.byte() : 0;
  // At most 128 chunks a run (a transfer of 1-byte chunks would take millions).
  const uint32_t n = (mode & 0x0F) == 0 ? std::min<uint32_t>(count, 128) : (mode & 0x0F);
  std::vector<uint32_t> indices;
  for (uint32_t i = 0; i < count && indices.size() < n + 1; ++i)
    if (!stored.count(i)) indices.push_back(i);
  if ((mode & 0x10) && !indices.empty()) indices.erase(indices.begin());
  if (indices.size() > n) indices.resize(n);
  if (mode & 0x20) std::reverse(indices.begin(), indices.end());
  return indices;
}

// One index of a transfer of `count` chunks: the first past the end, any, or one within.
inline uint32_t chunk_index(FuzzInput& in, uint32_t count) {
  switch (in.byte() % 4) {
    case 0: return count;
    case 1: return in.raw<uint32_t>();
    default: return in.raw<uint16_t>() % (count + 1);
  }
}

// A chunk's bytes as `damage` leaves them: a bit flipped, one byte short, one too many.
inline void damage_chunk(std::vector<uint8_t>& data, uint8_t damage) {
  switch (damage & 0x07) {
    case 1: data[0] ^= 0x01; break;
    case 2: if (data.size() > 1) data.pop_back(); break;
    case 3: data.push_back(0); break;
    default: break;
  }
}

// Bytes copied with memcpy (a payload of megabytes, not a byte at a time).
inline std::vector<uint8_t> copy_of(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> v(bytes.size());
  if (!bytes.empty()) std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

// Bytes from the input decoded as one blob message of a kind the input chooses; none when
// they do not decode.
inline std::optional<proto::BlobMessage> decoded_blob_message(FuzzInput& in) {
  const uint8_t which = in.byte() % 6;
  const std::vector<uint8_t> bytes = in.bytes(160);
  switch (which) {
    case 0: if (auto v = proto::decode_blob_offer(bytes)) return *v; break;
    case 1: if (auto v = proto::decode_blob_offer_response(bytes)) return *v; break;
    case 2: if (auto v = proto::decode_blob_chunk(bytes)) return *v; break;
    case 3: if (auto v = proto::decode_blob_ack(bytes)) return *v; break;
    case 4: if (auto v = proto::decode_blob_verdict(bytes)) return *v; break;
    default: if (auto v = proto::decode_blob_cancel(bytes)) return *v; break;
  }
  return std::nullopt;
}

}  // namespace kv::fuzzing
