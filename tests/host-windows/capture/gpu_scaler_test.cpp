// The GPU scaler on its own and inside the capture loop: rotation of a turned panel,
// scaling for the resolution ladder, and the ladder going inert after repeated failures.
#include "host-windows/capture/scale.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sim/sim_display.hpp"
#include "platform/win/d3d11_video.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-windows/capture/capture_fixture.hpp"
#include "tests/host-windows/capture/loop_harness.hpp"

namespace kv::capture::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using win::ComPtr;

// Holds what both suites share: a clean record of video processor calls for each test, and a way
// to run the capture loop for a given number of frames.
class GpuScaler : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    (void)winsim::take_video_processor_calls();
  }
  // Taking the calls empties the record, including those that do not match. A second query in the
  // same test sees just what was recorded since, so ask once for each phase.
  static std::vector<winsim::VideoProcessorCall> calls_named(const std::string& name) {
    std::vector<winsim::VideoProcessorCall> out;
    for (auto& c : winsim::take_video_processor_calls())
      if (c.call == name) out.push_back(c);
    return out;
  }
  // Runs the loop over the world's first output until `frames` frames were taken.
  std::vector<CapturedFrame> capture(LoopHarness& h, size_t frames) {
    std::vector<CapturedFrame> got;
    // The mailbox holds one frame, so it is emptied before each acquire; otherwise a newer frame
    // would replace the older one. The hook refers to locals of this method and must not run after
    // it returns.
    h.backend->before_acquire = [&](int) {
      CapturedFrame f = take_latest_frame(h.consumer, 0ns);
      if (f.is_frame()) got.push_back(std::move(f));
      if (got.size() >= frames) h.stop = true;
    };
    h.run();
    return got;
  }
};

TEST_F(GpuScaler, Rotate90TurnsThePanelUprightWithOneRotationCall) {
  auto out = sim_output(kDisplay1, 128, 72);
  out.rotation = winsim::kRotation90;
  make_world({gpu()}, {out});
  // The harness comes after the world, so that resolving finds the turned output.
  LoopHarness h;
  ASSERT_TRUE(h.resolve());
  ASSERT_EQ(h.backend->rotation(), CaptureRotation::Rotate90);
  const auto frames = capture(h, 4);
  ASSERT_EQ(frames.size(), 4u);
  for (const auto& f : frames) {
    // The frames arrive as CPU pixels, so they can be decoded without a read-back.
    ASSERT_EQ(f.kind, FrameKind::Cpu);
    EXPECT_EQ(f.width, 128u);
    EXPECT_EQ(f.height, 72u);
    // Upright: the strips read at the top of the picture.
    const Strips s = decode_strips(f.pixels.data(), f.width, f.height, size_t(f.width) * 4);
    EXPECT_EQ(s.output_id, 1u);
    // The time drawn into the picture equals the frame's own stamp, so neither the rotation nor
    // the copy paired a picture with another frame's time.
    EXPECT_EQ(s.qpc_us, f.captured_at_us);
  }
  EXPECT_EQ(unpack_extent(h.cells.source_extent->load()), (Extent{128, 72})) << "desktop orientation";
  const auto rotations = calls_named("VideoProcessorSetStreamRotation");
  // The call belongs to building the scaler and not to each blit, so four frames on one scaler
  // give a single call.
  ASSERT_EQ(rotations.size(), 1u) << "one scaler, reused for every frame";
  EXPECT_TRUE(rotations[0].enable);
  EXPECT_EQ(rotations[0].value, 1u);
  EXPECT_EQ(lines_containing("scaler stood up 72x128 -> 128x72 rotation=Rotate90 (D3D11 video processor)").size(), 1u);
}

TEST_F(GpuScaler, FiveBltFaultsMakeTheLadderInert) {
  make_world({gpu()}, {sim_output(kDisplay1, 256, 144)});
  LoopHarness h;
  ASSERT_TRUE(h.resolve());
  // Asks for half the height of 144, so a working scaler would deliver 128 by 72 and not the
  // native 256 by 144.
  h.cells.scale_target_height->store(72);
  // Fails blits 1 to 5 and then stops. Blits 6 to 8 would work if they were tried, so native
  // frames up to the eighth show that the loop has really given up.
  ASSERT_TRUE(winsim::add_fault_rule({"VideoProcessorBlt", "", 0x887A0005u, 1, 5}).ok());
  // The counter of created processors runs on across tests, so the difference is checked and not
  // the value.
  const uint64_t processors = winsim::video_processors_created();
  const auto frames = capture(h, 8);
  ASSERT_EQ(frames.size(), 8u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.width, 256u) << "native from the first failure on, and after the fifth for good";
    EXPECT_EQ(f.height, 144u);
  }
  const auto inert = lines_containing("the resolution ladder is now INERT");
  ASSERT_EQ(inert.size(), 1u);
  EXPECT_THAT(inert[0], HasSubstr("WARN KL-HOST-CAPTURE: scale blt failed repeatedly (VideoProcessorBlt: "));
  EXPECT_THAT(inert[0], HasSubstr("(0x887A0005)) — the resolution ladder is now INERT for this run; streaming native"));
  // A failed blit discards its scaler and the next frame builds another: five failures, five
  // processors, and none for frames 6 to 8.
  EXPECT_EQ(winsim::video_processors_created() - processors, 5u) << "no scaler is built once the ladder is inert";
  EXPECT_EQ(unpack_extent(h.cells.source_extent->load()), (Extent{256, 144}));
}

TEST_F(GpuScaler, WithoutVideoSupportTheLadderGoesInertWithTheReason) {
  // The GPU has no video support, so the scaler fails while being built, before any blit.
  make_world({gpu(false)}, {sim_output(kDisplay1, 256, 144)});
  LoopHarness h;
  ASSERT_TRUE(h.resolve());
  h.cells.scale_target_height->store(72);
  const uint64_t processors = winsim::video_processors_created();
  const auto frames = capture(h, 6);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames.back().width, 256u);
  const auto inert = lines_containing("scaler unavailable on this device");
  // One line for six frames: the missing support is reported once and not for each frame.
  ASSERT_EQ(inert.size(), 1u);
  EXPECT_THAT(inert[0], HasSubstr("WARN KL-HOST-CAPTURE: scaler unavailable on this device (device does not expose "
                                  "ID3D11VideoDevice (no video support): "));
  EXPECT_THAT(inert[0], HasSubstr(") — the resolution ladder is now INERT for this run; streaming native 256x144 "
                                  "(rotation Identity NOT applied)"));
  // The count has not moved, since the build ends at the missing video device before it reaches a
  // processor.
  EXPECT_EQ(winsim::video_processors_created(), processors);
}

// Tests the scaler directly on a device, without the capture loop, so that single calls and errors
// can be seen.
class GpuScalerDevice : public GpuScaler {
 protected:
  void SetUp() override {
    GpuScaler::SetUp();
    // The world has to exist before the device, which is created on its GPU.
    make_world({gpu()}, {sim_output(kDisplay1, 64, 32)});
    auto created = create_capture_device(nullptr, "dxgi");
    ASSERT_TRUE(created.ok());
    device_ = created->device;
    context_ = created->context;
  }
  void TearDown() override {
    // The references are let go before the base class tears down, so no device outlives the
    // fixture's own clean-up.
    device_.reset();
    context_.reset();
    GpuScaler::TearDown();
  }
  // Draws a desktop picture with `n` as its present counter, so a test can tell from the pixels
  // which picture it got.
  ComPtr<win::ID3D11Texture2D> picture(uint32_t w, uint32_t h, uint64_t n) {
    std::vector<uint8_t> bgra(size_t(w) * h * 4);
    winsim::draw_desktop(1, n, 1000 + n, w, h, bgra.data(), size_t(w) * 4);
    const win::D3D11_TEXTURE2D_DESC desc{w, h, 1, 1, win::DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0},
                                         win::D3D11_USAGE_DEFAULT, win::D3D11_BIND_SHADER_RESOURCE, 0, 0};
    const win::D3D11_SUBRESOURCE_DATA init{bgra.data(), w * 4, 0};
    ComPtr<win::ID3D11Texture2D> t;
    // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(device_->CreateTexture2D(&desc, &init, t.put()), win::S_OK);
    return t;
  }
  ComPtr<win::ID3D11Device> device_;
  ComPtr<win::ID3D11DeviceContext> context_;
};

TEST_F(GpuScalerDevice, IdentityIssuesNoRotationAndTwoBlitsShareTheTarget) {
  auto built = build_gpu_scaler(device_.get(), context_.get(), 256, 128, 128, 64, CaptureRotation::Identity);
  ASSERT_TRUE(built.ok()) << built.error().one_line();
  auto& scaler = **built;
  // The names are compared as a complete, ordered list, so a rotation call at Identity would fail
  // the test.
  const auto calls = winsim::take_video_processor_calls();
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.call);
  EXPECT_THAT(names, ::testing::ElementsAre("VideoProcessorSetStreamSourceRect", "VideoProcessorSetStreamDestRect",
                                            "VideoProcessorSetOutputTargetRect",
                                            "VideoProcessorSetStreamAutoProcessingMode"));
  EXPECT_EQ(calls[0].rect.right, 256);
  EXPECT_EQ(calls[1].rect.bottom, 64);
  EXPECT_FALSE(calls[3].enable);
  auto a = picture(256, 128, 11), b = picture(256, 128, 12);
  auto first = scale_frame_blt(scaler, a.get());
  auto second = scale_frame_blt(scaler, b.get());
  ASSERT_TRUE(first.ok() && second.ok());
  // Both blits return the scaler's one target texture, so the second overwrites the first. A
  // caller must use or copy a result before the next blit.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*second, scaler.target.get());
  const Pixels px = read_pixels(device_.get(), context_.get(), *second);
  EXPECT_EQ(px.width, 128u);
  // Reads 12 and not 11, so the shared target holds the second picture.
  EXPECT_EQ(decode_strips(px.bytes.data(), px.width, px.height, size_t(px.width) * 4).counter, 12u);
  EXPECT_EQ(lines_containing("INFO kelvara_host_windows::scale::win: scaler stood up 256x128 -> 128x64 "
                             "rotation=Identity (D3D11 video processor)")
                .size(),
            1u);
}

TEST_F(GpuScalerDevice, EachFailedStepNamesItself) {
  struct Case {
    winsim::FaultRule rule;
    std::string text;
  };
  // There are two kinds of failure: an error code, and the effect "null", where the call reports
  // success with code 0 but gives no object.
  const Case cases[] = {
      {{"CreateVideoProcessorEnumerator", "", 0x80070057u, 1, 1}, "CreateVideoProcessorEnumerator: "},
      {{"CreateVideoProcessor", "", 0x80070057u, 1, 1}, "CreateVideoProcessor: "},
      {{"CreateVideoProcessor", "", 0, 1, 1, "null"}, "CreateVideoProcessor: "},
      {{"CreateTexture2D", "", 0x8007000Eu, 1, 1}, "CreateTexture2D for the scaler destination: "},
      {{"CreateVideoProcessorOutputView", "", 0x80070057u, 1, 1}, "CreateVideoProcessorOutputView: "},
      {{"CreateVideoProcessorOutputView", "", 0, 1, 1, "null"}, "CreateVideoProcessorOutputView returned null: "},
  };
  for (const auto& c : cases) {
    // The effect is part of the trace because the two cases for CreateVideoProcessor expect the
    // same text.
    SCOPED_TRACE(c.text + c.rule.effect);
    // Removes the rule of the case before, so that one fault is in force at a time.
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    ASSERT_TRUE(winsim::add_fault_rule(c.rule).ok());
    auto built = build_gpu_scaler(device_.get(), context_.get(), 64, 32, 32, 16, CaptureRotation::Rotate180);
    ASSERT_FALSE(built.ok());
    EXPECT_THAT(built.error().one_line(), HasSubstr(c.text));
    if (c.rule.effect == "null") {
      // A null result comes with a success code, which would make no sense in an error, so the
      // builder reports this fixed code instead.
      EXPECT_THAT(built.error().one_line(), HasSubstr("(0x80004003)"));
    }
  }
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  auto built = build_gpu_scaler(device_.get(), context_.get(), 64, 32, 32, 16, CaptureRotation::Rotate180);
  ASSERT_TRUE(built.ok());
  auto t = picture(64, 32, 5);
  // Added after the build, because the input view is made for the source texture when it is
  // blitted.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateVideoProcessorInputView", "", 0, 1, 1, "null"}).ok());
  auto blt = scale_frame_blt(**built, t.get());
  ASSERT_FALSE(blt.ok());
  EXPECT_THAT(blt.error().one_line(), HasSubstr("CreateVideoProcessorInputView null: "));
  // The rule covered one call and is used up. The same scaler and texture now work, so a failed
  // blit does not by itself force a rebuild.
  EXPECT_TRUE(scale_frame_blt(**built, t.get()).ok()) << "the scaler keeps no error state";
}

}  // namespace
}  // namespace kv::capture::test
