// The video encoder facade: backend selection by environment and by the one-way switch,
// the runtime fallback from hardware to software, extent and bitrate rebuilds, keyframe
// requests that survive calls without output, transient hardware input errors, and the
// pixel-rate limit it reports.
#include <gtest/gtest.h>

#include "host-windows/encoder/video_encoder.hpp"
#include "tests/host-windows/encoder/encoder_fixture.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-windows/encoder/video_check.hpp"

namespace kv::host_windows::encoder::facade_tests {
namespace {

using test::append_access_unit;
// SetUp gives the simulated display the kW x kH size; tests in which hardware encodes the small
// size set the display to match.
constexpr uint32_t kW = 640, kH = 360;
constexpr uint32_t kSmallW = 320, kSmallH = 180;

class VideoEncoder : public test::EncoderTest {
 protected:
  void SetUp() override {
    EncoderTest::SetUp();
    set_display_size(kW, kH);
  }
  // Only the name differs from the default settings. A fault rule that puts the same name in its
  // object field hits this transform alone.
  static winsim::HardwareH264Settings hardware_named(const std::string& name) {
    winsim::HardwareH264Settings s;
    s.name = name;
    return s;
  }
};

using Encoder = kv::host_windows::encoder::VideoEncoder;

// Feeds 56 frames while the hardware fails once in the middle. Frames 1 to 49 come from hardware,
// frame 50 is taken over by software within the same call, and 51 to 56 stay there. No call may
// fail or come back empty.
TEST_F(VideoEncoder, Fallback) {
  set_hardware({hardware_named("Failing MFT")});
  winsim::FaultRule rule;
  rule.call = "IMFTransform::ProcessInput";
  // Without the object name the rule could also count or hit the ProcessInput calls of the
  // software transform that takes over.
  rule.object = "Failing MFT";
  rule.code = 0x8000FFFF;  // E_UNEXPECTED
  // The 50th ProcessInput call fails, once. Hardware gets one such call per frame here, so that is
  // frame 50.
  rule.first = 50;
  rule.count = 1;
  ASSERT_TRUE(winsim::add_fault_rule(rule).ok());

  Encoder enc = new_video_encoder();
  // Before the first frame there is no backend yet: the kind already reads SoftwareSync, but the
  // limit is unlimited. Only together with kSoftwarePixelRateCap, as after the fallback, does the
  // pair mean that software is at work.
  EXPECT_EQ(video_encoder_pixel_rate_limit(enc), std::make_pair(kUnlimitedPixelRate, EncoderBackendKind::SoftwareSync));
  std::vector<uint8_t> stream;
  std::vector<uint32_t> fed;
  for (uint32_t n = 1; n <= 56; ++n) {
    auto frame = cpu_frame(kW, kH, n, n * 33'333);
    auto out = encode_video_frame(enc, frame.view, false);
    ASSERT_TRUE(out.ok()) << n << ": " << out.error().one_line();
    ASSERT_FALSE(out->data.empty()) << n;
    if (n < 50) {
      EXPECT_EQ(video_encoder_pixel_rate_limit(enc).second, EncoderBackendKind::HardwareD3d11);
    } else if (n == 50) {
      // The failing call goes on with software for the same frame: a keyframe with the
      // software stream's parameter sets.
      EXPECT_TRUE(out->keyframe);
      ASSERT_TRUE(out->codec_config);
      EXPECT_EQ(test::nal_types(*out->codec_config), (std::vector<int>{7, 8}));
    } else {
      EXPECT_FALSE(out->codec_config) << n;
    }
    append_access_unit(stream, *out);
    fed.push_back(n);
  }
  const auto warn = lines_with("[KL-HOST] encoder fell back to the software backend (one-way)");
  ASSERT_EQ(warn.size(), 1u);
  // LiveFailure marks an encoder that broke while running; the later rebuild logs Unavailable,
  // because there hardware was never tried.
  EXPECT_NE(warn[0].find("LiveFailure(\""), std::string::npos) << warn[0];
  EXPECT_NE(warn[0].find("IMFTransform::ProcessInput"), std::string::npos) << warn[0];
  EXPECT_TRUE(hardware_encoder_disabled());
  EXPECT_EQ(video_encoder_pixel_rate_limit(enc), std::make_pair(kSoftwarePixelRateCap, EncoderBackendKind::SoftwareSync));

  // ffmpeg decodes across the switch.
  const auto c = test::check_h264_stream(work_dir("fallback"), stream, kW, kH, false);
  // A check that did not run leaves counters empty, so its error has to be shown before the
  // comparison.
  ASSERT_TRUE(c.ran) << c.error;
  // Equality with the fed numbers 1 to 56 means that no picture was lost, repeated or moved at the
  // switch.
  EXPECT_EQ(c.counters, fed);

  // A later extent change stays on software.
  auto small = cpu_frame(kSmallW, kSmallH, 1, 99);
  auto out = encode_video_frame(enc, small.view, false);
  ASSERT_TRUE(out.ok()) << out.error().one_line();
  const auto later = lines_with("[KL-HOST] encoder fell back to the software backend (one-way)");
  // The log is cumulative: one line from the live failure and one from the rebuild for the new
  // size.
  ASSERT_EQ(later.size(), 2u);
  EXPECT_NE(later[1].find("Unavailable(\"hardware disabled for this process by an earlier fallback\")"),
            std::string::npos)
      << later[1];
  EXPECT_EQ(video_encoder_pixel_rate_limit(enc), std::make_pair(kSoftwarePixelRateCap, EncoderBackendKind::SoftwareSync));
}

// The hardware takes GPU frame 1 and fails on frame 2. Software cannot take over a GPU frame, so
// that call succeeds with no data and the frame's own pts, and the owed keyframe waits in
// keyframe_pending through GPU frame 3 until CPU frame 4 delivers it.
TEST_F(VideoEncoder, RuntimeFallbackOnAGpuFrameKeepsTheKeyframeForTheNextCpuFrame) {
  set_hardware({hardware_named("Failing MFT")});
  winsim::FaultRule rule;
  rule.call = "IMFTransform::ProcessInput";
  rule.object = "Failing MFT";
  rule.code = 0x8000FFFF;
  rule.first = 2;
  rule.count = 1;
  ASSERT_TRUE(winsim::add_fault_rule(rule).ok());
  test::SharedRing ring(kW, kH);
  Encoder enc = new_video_encoder();
  ASSERT_TRUE(encode_video_frame(enc, ring.put(0, desktop_bgra(kW, kH, 1), 10), false).ok());
  auto failed = encode_video_frame(enc, ring.put(1, desktop_bgra(kW, kH, 2), 20), false);
  ASSERT_TRUE(failed.ok()) << failed.error().one_line();
  EXPECT_TRUE(failed->data.empty());
  EXPECT_EQ(failed->pts, 20u);
  EXPECT_TRUE(enc.keyframe_pending);
  // Software takes CPU frames only: GPU frames give nothing, and the keyframe stays owed.
  auto gpu = encode_video_frame(enc, ring.put(0, desktop_bgra(kW, kH, 3), 30), false);
  ASSERT_TRUE(gpu.ok());
  EXPECT_TRUE(gpu->data.empty());
  EXPECT_TRUE(enc.keyframe_pending);
  auto cpu = cpu_frame(kW, kH, 4, 40);
  auto first = encode_video_frame(enc, cpu.view, false);
  ASSERT_TRUE(first.ok()) << first.error().one_line();
  EXPECT_TRUE(first->keyframe);
  EXPECT_TRUE(first->codec_config);
  EXPECT_FALSE(enc.keyframe_pending);
}

TEST_F(VideoEncoder, BackendSelectionByEnvironment) {
  struct Case {
    const char* value;
    bool software;
  };
  // Surrounding white space and letter case do not matter, so " SoftwareSync " and
  // "\tsoftwaresync\n" both select software.
  const Case cases[] = {{" SoftwareSync ", true}, {"sw", true},  {"SOFTWARE", true},     {"\tsoftwaresync\n", true},
                        {"hw", false},            {"Auto", false}, {"HardwareD3D11", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.value + "'");
    // Choosing software also sets the process-wide one-way switch. Without the reset, the hardware
    // rows that follow the software rows would start with hardware already disabled.
    reset_encoder_process_state_for_tests();
    set_backend_env(c.value);
    auto set = select_encoder_backend(EncoderConfig{}, kSmallW, kSmallH);
    ASSERT_TRUE(set.ok()) << set.error().one_line();
    EXPECT_EQ(set->hardware == nullptr, c.software);
    EXPECT_EQ(hardware_encoder_disabled(), c.software);
    if (c.software) {
      ASSERT_TRUE(set->fallback_reason);
      // The reason has one fixed text with "software" in it, whichever accepted spelling the
      // environment holds.
      EXPECT_EQ(set->fallback_reason->debug_form(),
                "Unavailable(\"KELVARA_ENCODER_BACKEND=software forces the software backend\")");
    }
  }
}

// When hardware is demanded, its failure is returned as an error and software does not step in.
// The failure is remembered for a second on the manual clock, so three calls make one attempt, and
// a call 1001 ms later makes the second.
TEST_F(VideoEncoder, ForcedHardwareThatFailsIsRetriedAtMostOnceASecond) {
  use_manual_clock();
  auto refusing = hardware_named("Refusing MFT");
  refusing.refuse_d3d_manager = true;
  set_hardware({refusing});
  set_backend_env("hardware");
  Encoder enc = new_video_encoder();
  auto frame = cpu_frame(kSmallW, kSmallH, 1, 1);
  for (int i = 0; i < 3; ++i) {
    auto out = encode_video_frame(enc, frame.view, false);
    ASSERT_FALSE(out.ok());
    // rfind with position 0 looks at the start of the string only, so this is a prefix test; what
    // follows the name of the failed step is left open.
    EXPECT_EQ(out.error().one_line().rfind("KELVARA_ENCODER_BACKEND=hardware but hardware init failed: no usable "
                                           "hardware H.264 MFT — candidate 0: MFT_MESSAGE_SET_D3D_MANAGER",
                                           0),
              0u)
        << out.error().one_line();
    EXPECT_FALSE(enc.backend);
  }
  EXPECT_EQ(count_lines("[KL-HOST] hardware MFT candidate unusable"), 1u) << "answered from memory within 1 s";
  // A demanded backend that fails must not trip the one-way switch, or the later retries would
  // have no hardware to try.
  EXPECT_FALSE(hardware_encoder_disabled());
  clock_.advance(std::chrono::milliseconds(1001));
  EXPECT_FALSE(encode_video_frame(enc, frame.view, false).ok());
  EXPECT_EQ(count_lines("[KL-HOST] hardware MFT candidate unusable"), 2u);
  // With no hardware at all.
  set_hardware({});
  // The remembered failure has to expire first; within the second this call would repeat the
  // refusal above and never notice that the list is now empty.
  clock_.advance(std::chrono::seconds(2));
  auto none = encode_video_frame(enc, frame.view, false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().one_line(),
            "KELVARA_ENCODER_BACKEND=hardware but hardware init failed: no hardware H.264 encoder MFT enumerated");
}

TEST_F(VideoEncoder, ExtentChangeRebuildsAndTheNextKeyframeCarriesTheParameterSets) {
  set_backend_env("software");
  Encoder enc = new_video_encoder();
  std::vector<proto::EncodedVideoPacket> outs;
  // One change of size, between the second and the third frame, so keyframes with parameter sets
  // are expected at positions one and three only.
  const std::pair<uint32_t, uint32_t> sizes[] = {{kSmallW, kSmallH}, {kSmallW, kSmallH}, {kW, kH}, {kW, kH}, {kW, kH}};
  uint64_t n = 1;
  for (auto [w, h] : sizes) {
    auto f = cpu_frame(w, h, n, n);
    auto out = encode_video_frame(enc, f.view, false);
    ASSERT_TRUE(out.ok()) << out.error().one_line();
    outs.push_back(std::move(*out));
    ++n;
  }
  std::vector<bool> key, config;
  for (auto& o : outs) key.push_back(o.keyframe), config.push_back(o.codec_config.has_value());
  // A set built without hardware clears the keyframe the change asked for (its own first
  // picture is one); with hardware the call after the change is forced as well (VideoE2E).
  EXPECT_EQ(key, (std::vector<bool>{true, false, true, false, false}));
  EXPECT_EQ(config, (std::vector<bool>{true, false, true, false, false}));
  const auto lines = lines_with("[KL-HOST] capture extent changed — rebuilding the encoder backend selector");
  // The first frame sets the extent without counting as a change, so five frames with one real
  // change log one line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("from=Some((320, 180))"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("to=(640, 360)"), std::string::npos) << lines[0];
}

TEST_F(VideoEncoder, KeyframeRequestSurvivesACallWithoutOutput) {
  set_backend_env("software");
  Encoder enc = new_video_encoder();
  // Three frames get the opening keyframe out of the way, so that a keyframe seen later answers
  // the request.
  for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(encode_video_frame(enc, cpu_frame(kW, kH, n, n).view, false).ok());
  request_encoder_keyframe(enc);
  winsim::FaultRule rule;
  rule.call = "IMFTransform::ProcessOutput";
  rule.code = 0xC00D6D72;  // MF_E_TRANSFORM_NEED_MORE_INPUT
  // Only the call for frame 4 is left without output. The request must not be cleared by having
  // been passed on; it counts as met when a keyframe comes out.
  rule.count = 1;
  ASSERT_TRUE(winsim::add_fault_rule(rule).ok());
  auto empty = encode_video_frame(enc, cpu_frame(kW, kH, 4, 4).view, false);
  ASSERT_TRUE(empty.ok()) << empty.error().one_line();
  EXPECT_TRUE(empty->data.empty());
  EXPECT_EQ(count_lines("[KL-HOST-ENC] forced keyframe requested → no output packet this call"), 1u);
  EXPECT_TRUE(enc.keyframe_pending) << "the request is kept until a keyframe comes out";
  bool delivered = false;
  // The keyframe may come with frame 5 or frame 6, and the loop stops at the first one it sees.
  for (uint64_t n = 5; n <= 6 && !delivered; ++n) {
    auto out = encode_video_frame(enc, cpu_frame(kW, kH, n, n).view, false);
    ASSERT_TRUE(out.ok());
    if (out->keyframe) {
      delivered = true;
      EXPECT_TRUE(out->codec_config) << "a requested keyframe carries the parameter sets";
    }
  }
  EXPECT_TRUE(delivered);
  EXPECT_FALSE(enc.keyframe_pending);
}

// Both passes change the bitrate after three frames. A writable transform takes the new value in
// place; otherwise the next encode call builds a new encoder, whose first picture is a keyframe
// with parameter sets.
TEST_F(VideoEncoder, LiveBitrateOrRebuild) {
  set_backend_env("software");
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable);
    change_software([&](auto& s) { s.mean_bitrate_writable = writable; });
    // Log lines add up over both passes, so constructions are counted as a difference from here:
    // one for a live change, two when the encoder is rebuilt.
    const size_t built_before = count_lines("software MFT constructed");
    Encoder enc = new_video_encoder();
    for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(encode_video_frame(enc, cpu_frame(kW, kH, n, n).view, false).ok());
    set_encoder_bitrate(enc, 2'000'000);
    auto out = encode_video_frame(enc, cpu_frame(kW, kH, 4, 4).view, false);
    ASSERT_TRUE(out.ok()) << out.error().one_line();
    EXPECT_FALSE(enc.bitrate_dirty);
    EXPECT_EQ(count_lines("software MFT constructed") - built_before, writable ? 1u : 2u);
    EXPECT_EQ(out->keyframe, !writable) << "a rebuild starts with a keyframe in the same call";
    EXPECT_EQ(out->codec_config.has_value(), !writable);
  }
  const auto info = lines_with("[KL-HOST-ENC] live bitrate unavailable; reconfiguring encoder");
  // One line over both passes: the writable pass must not log it.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("commanded_bps=2000000"), std::string::npos) << info[0];
  EXPECT_NE(info[0].find("software mean bitrate is not writable"), std::string::npos) << info[0];
}

TEST_F(VideoEncoder, SoftwarePathInputs) {
  set_backend_env("software");
  Encoder enc = new_video_encoder();
  // A GPU frame: nothing, no error.
  test::SharedRing ring(kW, kH);
  auto gpu = encode_video_frame(enc, ring.put(0, desktop_bgra(kW, kH, 1), 77), false);
  ASSERT_TRUE(gpu.ok());
  EXPECT_TRUE(gpu->data.empty());
  EXPECT_EQ(gpu->pts, 77u);
  EXPECT_FALSE(gpu->keyframe);
  // Unusable CPU frames.
  struct Case {
    uint32_t w, h;
    size_t bytes;
    const char* text;
  };
  // A 640x360 BGRA picture needs 640 * 360 * 4 = 921,600 bytes, so 1000 bytes is a short frame.
  // Unlike a GPU frame, which gives an empty success, an unusable CPU frame is an error.
  for (const Case c : {Case{0, 0, 0, "BGRA→NV12 conversion produced no output (zero/short frame 0x0, 0 bytes)"},
                       Case{kW, kH, 1000, "BGRA→NV12 conversion produced no output (zero/short frame 640x360, 1000 bytes)"}}) {
    std::vector<uint8_t> px(c.bytes);
    FrameView v;
    v.kind = FrameView::Kind::cpu;
    v.pixels = px;
    v.width = c.w;
    v.height = c.h;
    auto out = encode_video_frame(enc, v, false);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().one_line(), c.text);
  }
  // HEVC is refused, H.264 changes nothing.
  apply_codec_request(enc, VideoCodec::Hevc);
  apply_codec_request(enc, VideoCodec::H264);
  EXPECT_EQ(count_lines("[KL-HOST] ignoring HEVC codec request — Windows host encodes H.264 only"), 1u);
}

TEST_F(VideoEncoder, TransientHardwareInputErrorsDropFramesUntilThirtyInARow) {
  use_manual_clock();
  set_hardware({hardware_named("Patient MFT")});
  test::SharedRing ring(kSmallW, kSmallH);
  set_display_size(kSmallW, kSmallH);
  Encoder enc = new_video_encoder();
  auto first = encode_video_frame(enc, ring.put(0, desktop_bgra(kSmallW, kSmallH, 1), 1), false);
  ASSERT_TRUE(first.ok()) << first.error().one_line();
  ASSERT_FALSE(first->data.empty());
  // The capture side holds slot 1: its frames are dropped, the hardware stays.
  ASSERT_EQ(ring.mutex(1)->AcquireSync(0, 0), win::S_OK);
  // One failure short of the limit: 29 frames are dropped as empty successes, and hardware has to
  // survive them.
  for (uint32_t i = 0; i < kInputFailuresBeforeFallback - 1; ++i) {
    auto out = encode_video_frame(enc, ring.view(1, 100 + i), false);
    ASSERT_TRUE(out.ok()) << out.error().one_line();
    EXPECT_TRUE(out->data.empty());
  }
  EXPECT_EQ(video_encoder_pixel_rate_limit(enc).second, EncoderBackendKind::HardwareD3d11);
  EXPECT_EQ(count_lines("encoder fell back"), 0u);
  // A good frame resets the count.
  auto good = encode_video_frame(enc, ring.view(0, 200), false);
  ASSERT_TRUE(good.ok());
  EXPECT_FALSE(good->data.empty());
  EXPECT_EQ(enc.input_failures, 0u);
  // Thirty in a row: the hardware is given up.
  for (uint32_t i = 0; i < kInputFailuresBeforeFallback; ++i)
    ASSERT_TRUE(encode_video_frame(enc, ring.view(1, 300 + i), false).ok());
  ASSERT_EQ(ring.mutex(1)->ReleaseSync(0), win::S_OK);
  const auto warn = lines_with("encoder fell back to the software backend (one-way)");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("30 hardware input failures in a row"), std::string::npos) << warn[0];
  EXPECT_NE(warn[0].find("shared-texture AcquireSync timed out/failed: "), std::string::npos) << warn[0];
  EXPECT_TRUE(hardware_encoder_disabled());
}

// A stalled hardware transform (silent past the event bound) is replaced by a new
// hardware encoder that takes the same frame as a keyframe with its parameter sets; only
// the third stall within a minute (on the process clock) gives hardware up for good, and
// after that no hardware encoder is opened again.
TEST_F(VideoEncoder, OneStallRebuildsHardware) {
  use_manual_clock();
  auto stalling = hardware_named("Stalling MFT");
  // Each new transform manages two frames, so with a rebuild at every stall the stalls fall on
  // frames 3, 5, 7 and 9.
  stalling.stall_after = 2;  // each transform instance goes silent after two outputs
  set_hardware({stalling});
  const std::string rebuilt = "[KL-HOST-ENC] hardware encoder stalled; rebuilding it";
  const std::string opened = "hardware H.264 MFT initialised";
  Encoder enc = new_video_encoder();
  std::vector<uint8_t> stream;
  std::vector<uint32_t> fed;
  auto encode = [&](uint32_t n) {
    auto frame = cpu_frame(kSmallW, kSmallH, n, n * 33'333);
    auto out = encode_video_frame(enc, frame.view, false);
    // ASSERT macros return void and cannot be used in a lambda that returns a packet. A failed
    // call is recorded here and answered with an empty packet, so that nothing dereferences a
    // missing result.
    EXPECT_TRUE(out.ok()) << n << ": " << out.error().one_line();
    if (!out.ok()) return proto::EncodedVideoPacket{};
    EXPECT_FALSE(out->data.empty()) << n;
    // The frame that meets the stall is encoded again by the new transform and must keep its own
    // time.
    EXPECT_EQ(out->pts, n * 33'333u) << n;
    append_access_unit(stream, *out);
    fed.push_back(n);
    return std::move(*out);
  };
  set_display_size(kSmallW, kSmallH);

  // Frames 1 and 2 from the first transform; frame 3 stalls it and goes to a new one.
  for (uint32_t n = 1; n <= 2; ++n) EXPECT_EQ(encode(n).keyframe, n == 1);
  auto third = encode(3);
  EXPECT_TRUE(third.keyframe);
  ASSERT_TRUE(third.codec_config) << "the new encoder's parameter sets travel with its first keyframe";
  EXPECT_EQ(test::nal_types(*third.codec_config), (std::vector<int>{7, 8}));
  ASSERT_EQ(lines_with(rebuilt).size(), 1u);
  EXPECT_NE(lines_with(rebuilt)[0].find("stalled transform"), std::string::npos) << lines_with(rebuilt)[0];
  EXPECT_NE(lines_with(rebuilt)[0].find("stalls_in_window=1"), std::string::npos) << lines_with(rebuilt)[0];
  // One opening for frame 1 and one for the rebuild at frame 3.
  EXPECT_EQ(lines_with(opened).size(), 2u);
  EXPECT_FALSE(hardware_encoder_disabled());
  EXPECT_EQ(video_encoder_pixel_rate_limit(enc).second, EncoderBackendKind::HardwareD3d11);
  EXPECT_FALSE(encode(4).codec_config);

  // A minute later the first stall no longer counts: two more are rebuilt too.
  clock_.advance(std::chrono::seconds(61));
  // Frames 5 and 7 stall and are rebuilt, as stalls 1 and 2 of the new window; frames 6 and 8 are
  // the second outputs of those transforms and carry no parameter sets.
  for (uint32_t n = 5; n <= 8; ++n) {
    auto out = encode(n);
    EXPECT_EQ(out.codec_config.has_value(), n == 5 || n == 7) << n;
  }
  ASSERT_EQ(lines_with(rebuilt).size(), 3u);
  EXPECT_NE(lines_with(rebuilt)[2].find("stalls_in_window=2"), std::string::npos) << lines_with(rebuilt)[2];
  EXPECT_FALSE(hardware_encoder_disabled());
  EXPECT_EQ(lines_with("encoder fell back").size(), 0u);

  // The third stall within the minute: software for good, from this frame on.
  auto ninth = encode(9);
  EXPECT_TRUE(ninth.keyframe);
  EXPECT_TRUE(ninth.codec_config);
  EXPECT_TRUE(hardware_encoder_disabled());
  // The third stall goes straight to software, so it adds a fallback line and no rebuild line.
  EXPECT_EQ(lines_with(rebuilt).size(), 3u);
  const auto fell = lines_with("[KL-HOST] encoder fell back to the software backend (one-way)");
  ASSERT_EQ(fell.size(), 1u);
  EXPECT_NE(fell[0].find("LiveFailure(\"3 hardware encoder stalls within 60 s: "), std::string::npos) << fell[0];
  EXPECT_EQ(video_encoder_pixel_rate_limit(enc), std::make_pair(kSoftwarePixelRateCap, EncoderBackendKind::SoftwareSync));
  // Hardware was opened for frames 1, 3, 5 and 7. The count must still be four after the change of
  // size below.
  EXPECT_EQ(lines_with(opened).size(), 4u);

  // A later set opens no hardware encoder only to release it.
  auto big = cpu_frame(kW, kH, 10, 10 * 33'333);
  set_display_size(kW, kH);
  // Encoded without the lambda, so this larger picture enters neither stream nor fed, and the
  // stream checked below keeps one size.
  ASSERT_TRUE(encode_video_frame(enc, big.view, false).ok());
  EXPECT_EQ(lines_with(opened).size(), 4u);
  EXPECT_EQ(lines_with("hardware H.264 MFT candidate (SELECTED)").size(), 4u);

  // The stream decodes across every rebuild and the switch, every picture in order.
  const auto c = test::check_h264_stream(work_dir("stalls"), stream, kSmallW, kSmallH, false);
  ASSERT_TRUE(c.ran) << c.error;
  // The counters must read 1 to 9, across three hardware rebuilds and the move to software.
  EXPECT_EQ(c.counters, fed);
}

}  // namespace
}  // namespace kv::host_windows::encoder::facade_tests
