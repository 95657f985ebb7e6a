// The hardware H.264 backend over the simulated asynchronous transforms (libx264): the
// candidate walk, the event loop (inputs wanted ahead of output, a stalled transform), the
// stream-change renegotiation and the transforms that cannot be used.
#include <gtest/gtest.h>

#include <chrono>

#include "host-windows/encoder/hardware.hpp"
#include "tests/host-windows/encoder/encoder_fixture.hpp"
#include "tests/host-windows/encoder/video_check.hpp"

namespace kv::host_windows::encoder {
namespace {

// Both sides are even, as NV12 requires. The fixture gives the simulated display this same size,
// so the pictures fed here match the desktop it shows.
constexpr uint32_t kW = 320, kH = 180;

// Only the name is set and the other settings keep their defaults, so a test that changes one
// switch afterwards exercises just that deviation.
winsim::HardwareH264Settings named(const std::string& name) {
  winsim::HardwareH264Settings s;
  s.name = name;
  return s;
}

// A test first installs its simulated transforms with set_hardware, then calls open(), then
// encode() with rising picture numbers. The order matters because open() picks from the transforms
// installed at that moment; changing them later takes a new open() to show.
class HardwareH264 : public test::EncoderTest {
 protected:
  // The base SetUp has to run first: it prepares the simulated machine and resets the encoder's
  // process-wide state, and only then can the display mode be changed.
  void SetUp() override {
    EncoderTest::SetUp();
    set_display_size(kW, kH);
  }

  Result<std::unique_ptr<HardwareH264Encoder>> open() { return open_hardware_h264_encoder(kW, kH, 8'000'000, 30, 30); }

  // Picture n is stamped n * 1000 us, so an output's pts_us tells which input it came from: 5000
  // means picture 5. The pixels live in a member rather than a local, so they outlast the call,
  // but the next call replaces them.
  Result<BackendFrame, HardwareFrameError> encode(HardwareH264Encoder& enc, uint64_t n) {
    pixels_ = desktop_bgra(kW, kH, n);
    HardwareFrameInput in;
    in.pixels = pixels_;
    in.width = kW;
    in.height = kH;
    in.captured_at_us = n * 1000;
    return encode_hardware_frame(enc, in, false);
  }

  std::vector<uint8_t> pixels_;
};

TEST_F(HardwareH264, Open) {
  winsim::HardwareH264Settings null_entry;
  null_entry.null_entry = true;
  winsim::HardwareH264Settings refusing = named("Refusing MFT");
  refusing.refuse_d3d_manager = true;
  refusing.luid = 0xa1b2c3;
  // One list of transforms and what opening with it must give. The two counts are log lines added
  // by that case alone: candidates reported unusable, and successful opens that had to skip
  // candidate 0.
  struct Case {
    const char* name;
    std::vector<winsim::HardwareH264Settings> hardware;
    std::string error;  // empty: opens
    std::string selected;
    size_t unusable_lines;
    size_t fall_through_lines;
  };
  // Null entries are passed over without a log line, hence the zeros. A refusing transform
  // followed by a good one logs one unusable line and one fall-through; a refusing transform alone
  // logs the unusable line but no fall-through, because nothing was left to select.
  const Case cases[] = {
      {"null entries are no candidates", {null_entry, named("Second MFT"), null_entry}, "", "Second MFT", 0, 0},
      {"none at all", {}, "no hardware H.264 encoder MFT enumerated", "", 0, 0},
      {"only null entries", {null_entry, null_entry}, "no hardware H.264 encoder MFT enumerated", "", 0, 0},
      {"candidate 0 refuses the Direct3D manager", {refusing, named("Good MFT")}, "", "Good MFT", 1, 1},
      {"every candidate unusable",
       {refusing},
       "no usable hardware H.264 MFT — candidate 0: MFT_MESSAGE_SET_D3D_MANAGER — the hardware MFT rejected the D3D11 "
       "device manager",
       "",
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log lines pile up over the whole test, so the checks compare differences. The last case, for
    // instance, starts with one unusable line already logged by the case before it.
    const size_t unusable_before = count_lines("[KL-HOST] hardware MFT candidate unusable");
    const size_t fall_before = count_lines("candidate 0 was unusable; fell through");
    set_hardware(c.hardware);
    auto enc = open();
    if (c.error.empty()) {
      ASSERT_TRUE(enc.ok()) << enc.error().one_line();
      EXPECT_NE((*enc)->label.find(c.selected), std::string::npos) << (*enc)->label;
    } else {
      ASSERT_FALSE(enc.ok());
      // rfind with position 0 matches only at the start, so the error must begin with the expected
      // text but may go on after it.
      EXPECT_EQ(enc.error().one_line().rfind(c.error, 0), 0u) << enc.error().one_line();
    }
    EXPECT_EQ(count_lines("[KL-HOST] hardware MFT candidate unusable") - unusable_before, c.unusable_lines);
    EXPECT_EQ(count_lines("candidate 0 was unusable; fell through") - fall_before, c.fall_through_lines);
  }
  // The fall-through names the candidate it took and how many it skipped; the unusable
  // candidate's label carries its adapter LUID.
  const auto warn = lines_with("candidate 0 was unusable; fell through");
  // Exactly one line for the whole table, since only one case opens after skipping a candidate.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("candidate=1"), std::string::npos) << warn[0];
  EXPECT_NE(warn[0].find("skipped=1"), std::string::npos) << warn[0];
  EXPECT_FALSE(lines_with("Refusing MFT (adapter_luid=0x0000000000a1b2c3)").empty());

  // An index beyond the candidates (null entries not counted, but the count is MFTEnumEx's).
  set_hardware({named("Only MFT"), null_entry});
  auto beyond = activate_hardware_h264_candidate(1, kW, kH, 8'000'000, 30, 30);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().one_line(), "no enumerated hardware H.264 MFT at index 1 (found 2)");

  // A transform that publishes no LUID.
  auto unpublished = named("Quiet MFT");
  unpublished.luid_published = false;
  set_hardware({unpublished});
  auto quiet = open();
  ASSERT_TRUE(quiet.ok()) << quiet.error().one_line();
  EXPECT_EQ((*quiet)->label, "Quiet MFT (adapter_luid=<unpublished>)");
}

TEST_F(HardwareH264, WithoutCodecApiKeyframesAreSilentAndBitrateIsRefused) {
  auto s = named("Bare MFT");
  s.codec_api = false;
  set_hardware({s});
  auto enc = open();
  ASSERT_TRUE(enc.ok()) << enc.error().one_line();
  // The request has no result to check. What matters is that it does no harm without a codec API:
  // the encode below still succeeds, and its first picture is a keyframe.
  force_hardware_keyframe(**enc);
  auto st = set_hardware_mean_bitrate(**enc, 4'000'000);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().one_line().find("hardware MFT has no ICodecAPI"), std::string::npos);
  auto f = encode(**enc, 1);
  ASSERT_TRUE(f.ok()) << f.error().error.one_line();
  EXPECT_TRUE(f->keyframe);

  // Now the codec API is there but the bitrate cannot be written, which must give a different
  // error from the missing API.
  s.codec_api = true;
  s.mean_bitrate_writable = false;
  set_hardware({s});
  auto fixed = open();
  ASSERT_TRUE(fixed.ok());
  auto refused = set_hardware_mean_bitrate(**fixed, 4'000'000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().one_line(), "hardware mean bitrate is not writable: 0x00000001");
}

TEST_F(HardwareH264, Async) {
  // A transform that wants two inputs before its first output: every frame still comes out
  // (one call late), and no call waits for an event that cannot come.
  auto k2 = named("Lookahead MFT");
  k2.inputs_before_output = 2;
  set_hardware({k2});
  auto enc = open();
  ASSERT_TRUE(enc.ok()) << enc.error().one_line();
  std::vector<uint8_t> stream;
  size_t outputs = 0;
  const auto start = std::chrono::steady_clock::now();
  constexpr uint64_t kFrames = 12;
  for (uint64_t n = 1; n <= kFrames; ++n) {
    auto f = encode(**enc, n);
    ASSERT_TRUE(f.ok()) << n << ": " << f.error().error.one_line();
    if (n == 1) {
      EXPECT_FALSE(f->has_output()) << "the transform holds the first input";
    }
    if (!f->has_output()) continue;
    ++outputs;
    // Call 2 returns picture 1 with pts 1000, call 3 returns picture 2 with 2000, and so on.
    EXPECT_EQ(f->pts_us, (n - 1) * 1000) << "one frame behind";
    // The parameter sets go in front of each access unit, so every output here has to carry a
    // codec_config.
    stream.insert(stream.end(), f->codec_config->begin(), f->codec_config->end());
    stream.insert(stream.end(), f->payload.begin(), f->payload.end());
  }
  // Twelve inputs give eleven outputs: the transform still holds picture 12 when the loop ends,
  // and nothing drains it.
  EXPECT_EQ(outputs, kFrames - 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const auto c = test::check_h264_stream(work_dir("async"), stream, kW, kH, false);
  ASSERT_TRUE(c.ran) << c.error;
  // The counters must be 1 to 11 in order, which shows that no picture was lost, repeated or
  // swapped, even though pixels_ was overwritten while the transform held an earlier input.
  std::vector<uint32_t> want;
  for (uint32_t n = 1; n < kFrames; ++n) want.push_back(n);
  EXPECT_EQ(c.counters, want);

  // A transform that stops posting events after two outputs: the call gives up within its
  // bound with a stall (the facade rebuilds the transform), instead of hanging.
  auto stalling = named("Stalling MFT");
  stalling.stall_after = 2;
  set_hardware({stalling});
  auto st = open();
  ASSERT_TRUE(st.ok());
  // Starts as a success so that the loop condition lets the first call through; afterwards it
  // keeps the result of the call that ended the loop.
  Result<BackendFrame, HardwareFrameError> last = BackendFrame{};
  uint64_t n = 1;
  for (; n <= 6 && last.ok(); ++n) {
    const auto t0 = std::chrono::steady_clock::now();
    last = encode(**st, n);
    // The limit applies to the successful calls too, and the time includes drawing the picture, so
    // it leaves a margin above the event wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kEventWaitMs + 1500));
  }
  ASSERT_FALSE(last.ok()) << "a stalled transform must fail the call";
  EXPECT_EQ(last.error().kind, HardwareFrameError::Kind::stall);
  EXPECT_NE(last.error().error.one_line().find("stalled transform"), std::string::npos);
  // n has already moved past the failing call: a stall on call 3 leaves n at 4. At most 5
  // therefore means that call 4 was the latest that could fail.
  EXPECT_LE(n, 5u);
}

// The same pictures give the same stream from every new encoder: nothing in a small
// picture's encoding depends on how its threads happen to be scheduled (slice threads did
// so, and starved a slice of bits on some runs).
TEST_F(HardwareH264, ASmallPictureComesOutTheSameEveryTime) {
  set_hardware({named("Repeatable MFT")});
  std::vector<uint8_t> first;
  for (int run = 0; run < 16; ++run) {
    SCOPED_TRACE(run);
    auto enc = open();
    ASSERT_TRUE(enc.ok()) << enc.error().one_line();
    std::vector<uint8_t> stream;
    for (uint64_t n = 1; n <= 3; ++n) {
      auto f = encode(**enc, n);
      ASSERT_TRUE(f.ok()) << n << ": " << f.error().error.one_line();
      ASSERT_TRUE(f->has_output());
      stream.insert(stream.end(), f->payload.begin(), f->payload.end());
    }
    // Run 0 sets the reference for the other fifteen. Comparing inside EXPECT_TRUE keeps a
    // mismatch from printing both byte vectors; the sizes are reported instead.
    if (run == 0) first = stream;
    else EXPECT_TRUE(stream == first) << stream.size() << " bytes against " << first.size() << " from the first run";
  }
}

TEST_F(HardwareH264, StreamChangeRenegotiates) {
  struct Case {
    winsim::StreamChangeOffer offer;
    bool works;
  };
  // Renegotiation must succeed when H.264 is offered, even behind another type, and must fail the
  // call when no type is offered.
  for (const Case c : {Case{winsim::StreamChangeOffer::h264, true}, Case{winsim::StreamChangeOffer::other_then_h264, true},
                       Case{winsim::StreamChangeOffer::none, false}}) {
    SCOPED_TRACE(static_cast<int>(c.offer));
    auto s = named("Changing MFT");
    s.stream_change_after = 2;
    s.stream_change_offer = c.offer;
    set_hardware({s});
    const size_t before = count_lines("hardware MFT signalled a stream change — output type renegotiated");
    auto enc = open();
    ASSERT_TRUE(enc.ok());
    Result<BackendFrame, HardwareFrameError> f = BackendFrame{};
    // Stops at the first failure so that f still holds that error for the checks below. The change
    // comes after two outputs, so four calls reach past it.
    for (uint64_t n = 1; n <= 4 && f.ok(); ++n) {
      f = encode(**enc, n);
      if (f.ok() && c.works) {
        EXPECT_TRUE(f->has_output()) << n;
      }
    }
    if (c.works) {
      ASSERT_TRUE(f.ok()) << f.error().error.one_line();
      EXPECT_EQ((*enc)->stream_changes, 1u);
      const auto lines = lines_with("hardware MFT signalled a stream change — output type renegotiated");
      // The log grows over the cases while the encoder's own count starts again: in the second
      // case there are two lines, yet the newest still says total=1.
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_NE(lines.back().find("total=1"), std::string::npos);
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_NE(f.error().error.one_line().find("renegotiating the hardware MFT output type after a stream change: "
                                                "the MFT offered no output type after signalling a stream change"),
                std::string::npos)
          << f.error().error.one_line();
    }
  }
}

TEST_F(HardwareH264, TransformThatDoesNotProvideSamplesIsRefused) {
  auto s = named("Needy MFT");
  s.provides_samples = false;
  set_hardware({s});
  auto enc = open();
  // Opening succeeds and only records that the transform provides no samples; the refusal comes
  // with the first frame. Its kind is transform, not stall, so a caller can tell it from a
  // transform that stopped responding.
  ASSERT_TRUE(enc.ok());
  EXPECT_FALSE((*enc)->provides_samples);
  auto f = encode(**enc, 1);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().error.one_line(), "hardware MFT does not provide output samples; unsupported input path");
  EXPECT_EQ(f.error().kind, HardwareFrameError::Kind::transform);
}

}  // namespace
}  // namespace kv::host_windows::encoder
