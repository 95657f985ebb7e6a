// Clock-sync probes, carried raw (not MessagePack) in the encrypted session opcodes 'u'
// (viewer to host) and 'v' (host to viewer), and the switch that decides whether the host
// answers them with its own timestamps. All integers are unsigned 64-bit big-endian.
//
//   ping   14 bytes: "KLCT", version 1, kind 1, t0 (the viewer's send time)
//   reply  30 bytes: "KLCT", version 1, kind 2, t0 echoed, t1 (host receive time),
//                    t2 (host send time), in microseconds
//
// A payload that is not a well-formed ping is never an error: the host echoes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kv::proto {

inline constexpr uint8_t kOpcodeClockPing = 'u';
inline constexpr uint8_t kOpcodeClockPong = 'v';

inline constexpr size_t kClockPingSize = 14;
inline constexpr size_t kClockPingReplySize = 30;

struct ClockPingReply {
  uint64_t t0 = 0;
  uint64_t t1 = 0;
  uint64_t t2 = 0;
  friend bool operator==(const ClockPingReply&, const ClockPingReply&) = default;
};

// t0 of an exact 14-byte ping; nothing for anything else.
std::optional<uint64_t> parse_clock_ping(std::span<const uint8_t> bytes);

// The three times of an exact 30-byte reply; nothing for anything else.
std::optional<ClockPingReply> parse_clock_ping_reply(std::span<const uint8_t> bytes);

std::array<uint8_t, kClockPingReplySize> build_clock_ping_reply(uint64_t t0, uint64_t t1, uint64_t t2);

// Whether media tracing is on: the environment variable KELVARA_MEDIA_TRACE is set to
// exactly "1". Read again at every call; nothing is cached.
bool media_trace_enabled();

}  // namespace kv::proto
