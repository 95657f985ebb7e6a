// Classification of a sent frame by its header, the per-connection counters of written
// frames that the transports keep, and the microsecond clock of the accounting lines.
// Classification and accounting run once per frame: a few byte reads and saturating
// additions, no allocation. The functions take no lock; the owner of a WireFrameStats
// guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kv::proto {

enum class FrameKind : uint8_t { Video = 0, Audio = 1, Other = 2 };

struct FrameClass {
  uint64_t bytes = 0;  // the whole frame, header included
  FrameKind kind = FrameKind::Other;
  std::optional<uint16_t> seq;  // absent for frames shorter than the 8-byte header

  friend bool operator==(const FrameClass&, const FrameClass&) = default;
};

// The frames one transport connection has written. Counters saturate at 2^64 - 1.
struct WireFrameStats {
  uint64_t wire_video_bytes = 0;
  uint64_t wire_video_msgs = 0;
  uint64_t wire_audio_bytes = 0;
  uint64_t wire_audio_msgs = 0;
  uint64_t wire_other_bytes = 0;
  uint64_t wire_other_msgs = 0;
  std::optional<uint16_t> vseq_lo;  // sequence of the first video frame that had one
  std::optional<uint16_t> vseq_hi;  // sequence of the latest video frame that had one

  friend bool operator==(const WireFrameStats&, const WireFrameStats&) = default;
};

// Video when byte 0 is '!', audio when it is '"', else other; a frame shorter than 8
// bytes is other, without a sequence.
FrameClass classify_frame_header(std::span<const uint8_t> frame);

// Adds one written frame to the counters.
void account_frame_stats(WireFrameStats& stats, const FrameClass& frame);

// Microseconds since the process-wide base instant, taken on the first call from any
// thread (so the first call returns about 0). Reads the process clock; 0 should that clock
// ever read before the base instant.
uint64_t monotonic_micros();

}  // namespace kv::proto
