/*
 * Sorts frames by opcode and adds their sizes to per-kind counters, and supplies elapsed
 * microseconds. A frame is classified first, and the result is then passed to the accounting step.
 */
#include "proto/frame_stats.hpp"

#include <chrono>
#include <limits>

#include "platform/base/clock.hpp"
#include "proto/media_frames.hpp"

namespace kv::proto {

namespace {

constexpr size_t kHeaderSize = 8;

// Compares with the remaining room before adding, so the sum cannot wrap: a counter 2 below the
// maximum that gains 5 stops at the maximum.
void add_saturating(uint64_t& counter, uint64_t n) {
  counter = n > std::numeric_limits<uint64_t>::max() - counter ? std::numeric_limits<uint64_t>::max() : counter + n;
}

}  // namespace

FrameClass classify_frame_header(std::span<const uint8_t> frame) {
  FrameClass c;
  c.bytes = frame.size();
  if (frame.size() < kHeaderSize) return c;
  c.kind = frame[0] == kVideoOpcode ? FrameKind::Video : frame[0] == kAudioOpcode ? FrameKind::Audio : FrameKind::Other;
  c.seq = static_cast<uint16_t>(frame[2] << 8 | frame[3]);
  return c;
}

void account_frame_stats(WireFrameStats& stats, const FrameClass& frame) {
  switch (frame.kind) {
    case FrameKind::Video:
      add_saturating(stats.wire_video_bytes, frame.bytes);
      add_saturating(stats.wire_video_msgs, 1);
      if (frame.seq) {
        // The low mark is set once while the high mark follows the latest frame, so after a wrap
        // from 65535 to 0 it can be the smaller one.
        if (!stats.vseq_lo) stats.vseq_lo = frame.seq;
        stats.vseq_hi = frame.seq;
      }
      break;
    case FrameKind::Audio:
      add_saturating(stats.wire_audio_bytes, frame.bytes);
      add_saturating(stats.wire_audio_msgs, 1);
      break;
    case FrameKind::Other:
      add_saturating(stats.wire_other_bytes, frame.bytes);
      add_saturating(stats.wire_other_msgs, 1);
      break;
  }
}

uint64_t monotonic_micros() {
  // Initialised once, thread-safely, by the first caller.
  static const Clock::MonoTime base = process_clock().mono_now();
  const auto now = process_clock().mono_now();
  if (now <= base) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - base);
  // For 1,234,567,890 ns this gives 1 s and 234,567,890 ns, hence 1,234,567 microseconds.
  const auto secs = static_cast<uint64_t>(elapsed.count() / 1'000'000'000);
  const auto sub_ns = static_cast<uint64_t>(elapsed.count() % 1'000'000'000);
  return secs * 1'000'000 + sub_ns / 1'000;
}

}  // namespace kv::proto
