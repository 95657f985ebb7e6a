/*
 * Reads and writes the fixed-size clock probes byte by byte, so the machine's byte order and
 * alignment play no part. Both parsers pass has_head before they load any time, and the reply
 * builder writes the layout that the reply parser reads.
 */
#include "proto/clock_sync.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace kv::proto {

namespace {

constexpr uint8_t kMagic[4] = {'K', 'L', 'C', 'T'};
constexpr uint8_t kVersion = 1;
constexpr uint8_t kKindPing = 1;
constexpr uint8_t kKindReply = 2;

// The size test must stay first: it short-circuits, so a shorter payload is never read up to index
// 5.
bool has_head(std::span<const uint8_t> bytes, size_t size, uint8_t kind) {
  return bytes.size() == size && std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()) &&
         bytes[4] == kVersion && bytes[5] == kind;
}

uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  // Earlier bytes move up: six zeros, then 1 and 2, give 1 * 256 + 2 = 258.
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void store_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

std::optional<uint64_t> parse_clock_ping(std::span<const uint8_t> bytes) {
  if (!has_head(bytes, kClockPingSize, kKindPing)) return std::nullopt;
  return load_be64(bytes.data() + 6);
}

std::optional<ClockPingReply> parse_clock_ping_reply(std::span<const uint8_t> bytes) {
  if (!has_head(bytes, kClockPingReplySize, kKindReply)) return std::nullopt;
  // Each time takes 8 bytes after the 6-byte head: 6, 14 and 22, ending at 30.
  return ClockPingReply{load_be64(bytes.data() + 6), load_be64(bytes.data() + 14), load_be64(bytes.data() + 22)};
}

std::array<uint8_t, kClockPingReplySize> build_clock_ping_reply(uint64_t t0, uint64_t t1, uint64_t t2) {
  std::array<uint8_t, kClockPingReplySize> out{};
  std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
  out[4] = kVersion;
  out[5] = kKindReply;
  store_be64(out.data() + 6, t0);
  store_be64(out.data() + 14, t1);
  store_be64(out.data() + 22, t2);
  return out;
}

bool media_trace_enabled() {
  // Read from the process environment, as the Windows interface's get_environment_variable
  // reads it: the protocol needs nothing of the machine.
  const char* value = std::getenv("KELVARA_MEDIA_TRACE");
  // The null test comes first because a string_view must not be built from a null pointer.
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace kv::proto
