// The writer side of a direct connection's outbound queue, apart from the socket: which
// queued frames are dropped as stale, when a keyframe is asked for, and the counters kept
// around each write. The WebSocket writer (lan_server.cpp) calls these for every item.
#pragma once

#include <chrono>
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

  // A clock-reply item takes the reply waiting now; false when there is none (skip it).
  bool take_clock_reply(LanOutboundFrame& item);

  // Around the write of an admitted item: the in-flight stamps, then the counters.
  void write_started(const LanOutboundFrame& item, Clock::MonoTime now);
  void write_finished(const LanOutboundFrame& item, Clock::MonoTime started, Clock::MonoTime now, bool ok);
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

// Whole milliseconds of a duration (0 for a negative one).
std::uint64_t lan_whole_ms(std::chrono::nanoseconds d);

}  // namespace kv::transport
