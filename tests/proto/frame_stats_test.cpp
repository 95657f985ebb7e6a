// Frame classification, the per-connection wire counters and the microsecond clock.
#include "proto/frame_stats.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/base/clock.hpp"
#include "tests/proto/proto_test_util.hpp"

namespace kv::proto {
namespace {

using test::unhex;

TEST(ClassifyFrameHeader, Table) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    FrameClass want;
  };
  // 65008 bytes are the eight-byte header and 65000 of payload. Bytes 2 and 3 hold the sequence,
  // high byte first, so this frame has 0xFFFE.
  std::vector<uint8_t> big(65008, 0);
  big[0] = '!';
  big[2] = 0xFF;
  big[3] = 0xFE;
  // The size counts the whole frame, header included. Below eight bytes the kind is Other and
  // there is no sequence, even when the first byte is '!' (0x21), which marks video in a full
  // header. Other frames with a full header keep their sequence.
  const Case cases[] = {
      {"empty", {}, {0, FrameKind::Other, std::nullopt}},
      {"7 bytes starting with '!'", unhex("21000a0b000000"), {7, FrameKind::Other, std::nullopt}},
      {"8-byte video", unhex("21000a0b00000000"), {8, FrameKind::Video, 0x0A0B}},
      {"audio", unhex("220c12340000000199"), {9, FrameKind::Audio, 0x1234}},
      {"other keeps its sequence", unhex("400c00070000000155"), {9, FrameKind::Other, 7}},
      {"large video frame", big, {65008, FrameKind::Video, 0xFFFE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_frame_header(c.frame), c.want);
  }
}

TEST(AccountFrameStats, CountsByKindAndTracksVideoSequences) {
  WireFrameStats st;
  account_frame_stats(st, classify_frame_header(unhex("21000a0a00000002aabb")));  // seq 10
  account_frame_stats(st, classify_frame_header(unhex("21000a0b00000000")));      // seq 11 (0x0a0b)
  EXPECT_EQ(st.vseq_lo, uint16_t{0x0A0A});
  EXPECT_EQ(st.vseq_hi, uint16_t{0x0A0B});
  // The sequences of audio frames must not touch vseq_lo and vseq_hi, which follow video alone.
  account_frame_stats(st, classify_frame_header(unhex("22000063000000011f")));  // audio, seq 99
  account_frame_stats(st, classify_frame_header(unhex("21")));                  // too short: other
  account_frame_stats(st, FrameClass{100, FrameKind::Video, std::nullopt});     // video without a seq

  WireFrameStats want;
  // The video frame without a sequence adds its 100 bytes and one message, but leaves both
  // sequence fields as they were.
  want.wire_video_bytes = 10 + 8 + 100;
  want.wire_video_msgs = 3;
  want.wire_audio_bytes = 9;
  want.wire_audio_msgs = 1;
  want.wire_other_bytes = 1;
  want.wire_other_msgs = 1;
  want.vseq_lo = 0x0A0A;
  want.vseq_hi = 0x0A0B;
  EXPECT_EQ(st, want);

  // The latest sequence wins even when it goes backwards; the first stays.
  account_frame_stats(st, FrameClass{8, FrameKind::Video, 3});
  EXPECT_EQ(st.vseq_lo, uint16_t{0x0A0A});
  EXPECT_EQ(st.vseq_hi, uint16_t{3});
}

TEST(AccountFrameStats, CountersSaturate) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  WireFrameStats st;
  // Each counter starts at or just below its limit, so plain addition would wrap: kMax - 5 plus 10
  // would come out as 4.
  st.wire_video_bytes = kMax - 5;
  st.wire_video_msgs = kMax;
  st.wire_audio_bytes = kMax;
  st.wire_audio_msgs = kMax;
  st.wire_other_bytes = kMax;
  // One below the limit: the first Other frame reaches it exactly, and the second, further down,
  // must leave it there.
  st.wire_other_msgs = kMax - 1;
  account_frame_stats(st, FrameClass{10, FrameKind::Video, 1});
  account_frame_stats(st, FrameClass{kMax, FrameKind::Audio, 2});
  account_frame_stats(st, FrameClass{1, FrameKind::Other, std::nullopt});
  EXPECT_EQ(st.wire_video_bytes, kMax);
  EXPECT_EQ(st.wire_video_msgs, kMax);
  EXPECT_EQ(st.wire_audio_bytes, kMax);
  EXPECT_EQ(st.wire_audio_msgs, kMax);
  EXPECT_EQ(st.wire_other_bytes, kMax);
  EXPECT_EQ(st.wire_other_msgs, kMax);
  account_frame_stats(st, FrameClass{1, FrameKind::Other, std::nullopt});
  EXPECT_EQ(st.wire_other_msgs, kMax);
}

// The clock follows the process clock in whole microseconds, rounded down.
TEST(MonotonicMicros, FollowsTheProcessClock) {
  ManualClock clock;
  // Well past any base instant an earlier test of this process may have taken.
  clock.advance(std::chrono::hours(24 * 365 * 100));
  // The installed pointer refers to a local variable, so it must be cleared before this test
  // returns.
  set_process_clock(&clock);
  const uint64_t a = monotonic_micros();
  clock.advance(std::chrono::microseconds(2'000'001));
  const uint64_t b = monotonic_micros();
  // 999 ns is less than one tick, but together with a fraction already there it may complete one.
  // The difference may therefore be 0 or 1.
  clock.advance(std::chrono::nanoseconds(999));
  const uint64_t c = monotonic_micros();
  // Cleared ahead of the checks, so the process clock no longer points to the local one whatever
  // they find.
  set_process_clock(nullptr);
  EXPECT_EQ(b - a, 2'000'001u);
  EXPECT_LE(c - b, 1u);
  EXPECT_GE(c, b);
}

}  // namespace
}  // namespace kv::proto
