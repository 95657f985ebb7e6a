// The writer side of a direct connection's outbound queue, apart from the socket: which
// queued frames are dropped as stale, when a keyframe is asked for, and the counters kept
// around each write. The WebSocket writer (lan_server.cpp) calls these for every item.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "host-core/transport/lan/lan_registry.hpp"

namespace kv::transport {

// The writer's drop state: the generation of the last keyframe it wrote, and whether it is
// dropping video until the next keyframe proper is written or a configuration frame comes.
struct StaleVideoState {
  std::optional<std::uint64_t> last_sent_key_generation;
  bool dropping = false;
  bool operator==(const StaleVideoState&) const = default;
};

// True when the writer drops this frame. `generation` is the frame's, `current` the
// connection's newest key generation; the state changes as described on StaleVideoState:
// - non-video: kept, state unchanged;
// - keyframe proper: dropped (and dropping begins) when a newer key run is queued and this
//   run has not started going out; else kept, its generation noted, dropping ends;
// - delta: dropped while dropping, or when it waited longer than 250 ms (dropping begins);
// - configuration: kept, dropping ends.
bool should_drop_stale_video(std::span<const std::uint8_t> frame, std::chrono::nanoseconds age,
                             std::uint64_t generation, std::uint64_t current, StaleVideoState& state);

// Everything the writer decides about one queue item before writing it.
class LanWriterPolicy {
 public:
  LanWriterPolicy(std::shared_ptr<LanConnCells> cells, Clock::MonoTime created_at)
      : cells_(std::move(cells)), created_at_(created_at) {}

  // Notes the item's queue age (peak delay) and applies the stale rule: false when the
  // item was dropped (its bytes leave the queue count, the drop is counted, logged at
  // powers of two, and the first drop of a run with no newer key run queued raises the
  // keyframe request); true when it is to be written.
  bool admit(const LanOutboundFrame& item, Clock::MonoTime now);

  // Around one write of admitted items (one, or several written together, in queue order):
  // the in-flight stamps of the oldest, then the counters of every item; the write's time
  // counts once. A clock reply among them no longer waits once the write is over.
  void write_started(const LanOutboundFrame& oldest, Clock::MonoTime now);
  void write_finished(std::span<const LanOutboundFrame> items, Clock::MonoTime started, Clock::MonoTime now, bool ok);
  void write_finished(const LanOutboundFrame& item, Clock::MonoTime started, Clock::MonoTime now, bool ok) {
    write_finished(std::span<const LanOutboundFrame>(&item, 1), started, now, ok);
  }
  // The writer has ended (queue closed or a failed write): nothing is queued any more.
  void writer_ended();

  const StaleVideoState& state() const { return state_; }
  std::uint64_t dropped_total() const { return dropped_total_; }

 private:
  std::shared_ptr<LanConnCells> cells_;
  Clock::MonoTime created_at_;
  StaleVideoState state_;
  std::uint64_t dropped_total_ = 0;
};

// The writer puts the frames waiting in the queue into one write, up to these bounds (a
// single frame larger than the byte bound still goes alone).
inline constexpr std::size_t kLanGatherBytes = 256 * 1024;
inline constexpr std::size_t kLanGatherFrames = 64;

// The header of one whole unmasked binary WebSocket message (FIN and opcode 2, then the
// payload length in 7, 16 or 64 bits), as a server sends it: fills `out` and answers how
// many of its bytes the header takes (2, 4 or 10).
std::size_t ws_binary_message_header(std::uint64_t payload_len, std::array<std::uint8_t, 10>& out);

// Whole milliseconds of a duration (0 for a negative one).
std::uint64_t lan_whole_ms(std::chrono::nanoseconds d);

}  // namespace kv::transport
