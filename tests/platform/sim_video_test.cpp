// The simulated Direct3D 11 video processor: enumerator, processor, views, the recorded
// state calls, and VideoProcessorBlt's crop, bilinear scale, rotation and conversions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/base/clock.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/win/d3d11.hpp"
#include "platform/win/d3d11_video.hpp"
#include "platform/win/dxgi.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::win {
namespace {

using winsim::VideoProcessorCall;

// Paints small known pictures through the simulated processor and compares the bytes that come
// back. A case builds a pipeline for one pair of sizes, uploads a texture, sets state through the
// video context and blits through fresh views; the output is then copied to a staging texture and
// mapped. State set on a processor stays for its later blits, so a case that wants the defaults
// builds a new pipeline. Live-object and violation counts taken before a case are compared after
// it, so a leak or a misuse of the device fails the case even when its pictures are right.
D3D11_TEXTURE2D_DESC tex_desc(UINT w, UINT h, DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM,
                              UINT bind = D3D11_BIND_RENDER_TARGET, D3D11_USAGE usage = D3D11_USAGE_DEFAULT,
                              UINT cpu = 0, UINT misc = 0) {
  return D3D11_TEXTURE2D_DESC{w, h, 1, 1, format, {1, 0}, usage, bind, cpu, misc};
}

D3D11_VIDEO_PROCESSOR_CONTENT_DESC content(UINT iw, UINT ih, UINT ow, UINT oh) {
  return D3D11_VIDEO_PROCESSOR_CONTENT_DESC{D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE, {60, 1}, iw, ih, {60, 1}, ow, oh,
                                            D3D11_VIDEO_USAGE_PLAYBACK_NORMAL};
}

D3D11_VIDEO_PROCESSOR_COLOR_SPACE bt709_studio() {
  // Matrix 1 selects BT.709 (0 is BT.601) and the range is 16-235; the remaining fields stay zero.
  // The full-range case changes Nominal_Range alone.
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE cs{};
  cs.YCbCr_Matrix = 1;
  cs.Nominal_Range = D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235;
  return cs;
}

class SimVideo : public kv::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    set_process_clock(&clock_);
    // These counters belong to the process, so the case is compared with the values found here.
    // They are read before the device exists, so that a device that outlives TearDown counts as a
    // leak, and calls recorded by earlier cases are thrown away.
    com_before_ = winsim::live_com_objects();
    violations_before_ = winsim::d3d_violations();
    (void)winsim::take_video_processor_calls();
    device_ = make_device(D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT);
    ASSERT_TRUE(device_);
    device_->GetImmediateContext(context_.put());
    ASSERT_EQ(device_.as(&video_), S_OK);
    ASSERT_EQ(context_.as(&vctx_), S_OK);
  }
  void TearDown() override {
    video_.reset();
    vctx_.reset();
    context_.reset();
    device_.reset();
    EXPECT_EQ(winsim::live_com_objects(), com_before_) << "simulated COM objects leaked";
    // Equality, not a limit: a case that misuses the device on purpose sets expected_violations_,
    // and fails if the misuse is not noticed.
    EXPECT_EQ(winsim::d3d_violations(), violations_before_ + expected_violations_) << winsim::last_d3d_violation();
    // clock_ dies with the fixture, so the process must not keep a pointer to it.
    set_process_clock(nullptr);
    MachineTest::TearDown();
  }

  static ComPtr<ID3D11Device> make_device(UINT flags) {
    ComPtr<ID3D11Device> d;
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, flags, nullptr, 0, D3D11_SDK_VERSION,
                                d.put(), nullptr, nullptr),
              S_OK);
    return d;
  }

  // A texture holding `bgra` (tight rows), or zeros.
  ComPtr<ID3D11Texture2D> texture(UINT w, UINT h, const std::vector<uint8_t>* bgra = nullptr,
                                  DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM,
                                  UINT bind = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, UINT misc = 0) {
    auto d = tex_desc(w, h, format, bind, D3D11_USAGE_DEFAULT, 0, misc);
    // The row pitch w * 4 fits four-byte pixels; the NV12 textures of these tests are made without
    // initial bytes, so it is not used for them.
    D3D11_SUBRESOURCE_DATA init{bgra ? bgra->data() : nullptr, w * 4, 0};
    ComPtr<ID3D11Texture2D> t;
    EXPECT_EQ(device_->CreateTexture2D(&d, bgra ? &init : nullptr, t.put()), S_OK);
    return t;
  }

  // The bytes of a texture (tight rows; NV12: the Y rows then the UV rows).
  std::vector<uint8_t> read(ID3D11Texture2D* t) {
    D3D11_TEXTURE2D_DESC d{};
    t->GetDesc(&d);
    // The textures under test have no CPU access, so their bytes go through a staging copy, which
    // CopyResource needs in the same size and format.
    auto sd = tex_desc(d.Width, d.Height, d.Format, 0, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
    ComPtr<ID3D11Texture2D> staging;
    EXPECT_EQ(device_->CreateTexture2D(&sd, nullptr, staging.put()), S_OK);
    context_->CopyResource(staging.get(), t);
    D3D11_MAPPED_SUBRESOURCE m{};
    EXPECT_EQ(context_->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m), S_OK);
    const bool nv12 = d.Format == DXGI_FORMAT_NV12;
    // NV12 has one byte per pixel in a luma row and half as many chroma rows of the same width:
    // 4x2 gives 4 * (2 + 1) = 12 bytes, against 32 for BGRA.
    const size_t row = nv12 ? d.Width : size_t(d.Width) * 4;
    const uint32_t rows = nv12 ? d.Height * 3 / 2 : d.Height;
    std::vector<uint8_t> out(row * rows);
    // RowPitch may be larger than the row, so rows are copied one at a time and the padding is
    // left behind.
    for (uint32_t y = 0; y < rows; ++y)
      std::memcpy(out.data() + y * row, static_cast<uint8_t*>(m.pData) + size_t(y) * m.RowPitch, row);
    context_->Unmap(staging.get(), 0);
    return out;
  }

  struct Pipeline {
    ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
    ComPtr<ID3D11VideoProcessor> processor;
  };
  Pipeline pipeline(UINT iw, UINT ih, UINT ow, UINT oh) {
    Pipeline p;
    const auto cd = content(iw, ih, ow, oh);
    EXPECT_EQ(video_->CreateVideoProcessorEnumerator(&cd, p.enumerator.put()), S_OK);
    EXPECT_EQ(video_->CreateVideoProcessor(p.enumerator.get(), 0, p.processor.put()), S_OK);
    return p;
  }

  // One blit of `in` into `out` with the processor's current state.
  HRESULT blt(const Pipeline& p, ID3D11Texture2D* in, ID3D11Texture2D* out) {
    // A refused view ends the call with its HRESULT, so a failure may come from before the blit.
    // Both views are made anew for each call and released on return, while state set on the
    // processor stays.
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC ivd{};
    ivd.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    ComPtr<ID3D11VideoProcessorInputView> iv;
    HRESULT hr = video_->CreateVideoProcessorInputView(in, p.enumerator.get(), &ivd, iv.put());
    if (FAILED(hr)) return hr;
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC ovd{};
    ovd.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    ComPtr<ID3D11VideoProcessorOutputView> ov;
    hr = video_->CreateVideoProcessorOutputView(out, p.enumerator.get(), &ovd, ov.put());
    if (FAILED(hr)) return hr;
    D3D11_VIDEO_PROCESSOR_STREAM s{};
    s.Enable = TRUE;
    s.pInputSurface = iv.get();
    return vctx_->VideoProcessorBlt(p.processor.get(), ov.get(), 0, 1, &s);
  }

  ManualClock clock_;
  int64_t com_before_ = 0;
  uint64_t violations_before_ = 0;
  uint64_t expected_violations_ = 0;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11VideoDevice> video_;
  ComPtr<ID3D11VideoContext> vctx_;
};

std::vector<uint8_t> solid(UINT w, UINT h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> v(size_t(w) * h * 4);
  for (size_t i = 0; i < v.size(); i += 4) {
    v[i] = b;
    v[i + 1] = g;
    v[i + 2] = r;
    v[i + 3] = 255;
  }
  return v;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  // Equal inputs would divide by zero, so they get 99 dB, more than the thresholds used here.
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (se / double(n)));
}

TEST_F(SimVideo, EnumeratorAnswersFormatsAndRefusesBadContent) {
  auto p = pipeline(64, 32, 32, 16);
  UINT flags = 99;
  EXPECT_EQ(p.enumerator->CheckVideoProcessorFormat(DXGI_FORMAT_B8G8R8A8_UNORM, &flags), S_OK);
  EXPECT_EQ(flags, 0x3u);
  EXPECT_EQ(p.enumerator->CheckVideoProcessorFormat(DXGI_FORMAT_NV12, &flags), S_OK);
  EXPECT_EQ(flags, D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT);
  // A format the processor cannot handle is an answer, not an error: S_OK with no flags set.
  EXPECT_EQ(p.enumerator->CheckVideoProcessorFormat(static_cast<DXGI_FORMAT>(28), &flags), S_OK);
  EXPECT_EQ(flags, 0u);
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC back{};
  p.processor->GetContentDesc(&back);
  EXPECT_EQ(back.InputWidth, 64u);
  EXPECT_EQ(back.OutputHeight, 16u);

  // A processor that cannot write NV12, and a failing check.
  ASSERT_TRUE(winsim::add_fault_rule({"CheckVideoProcessorFormat", "NV12", 0, 1, 1, "null"}).ok());
  // The two rules hit the first and the second NV12 check made after they were added; the check
  // further up does not count. The first gives S_OK with no flags, the second the failure code.
  ASSERT_TRUE(winsim::add_fault_rule({"CheckVideoProcessorFormat", "NV12", 0x80004005u, 2, 1}).ok());
  EXPECT_EQ(p.enumerator->CheckVideoProcessorFormat(DXGI_FORMAT_NV12, &flags), S_OK);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(p.enumerator->CheckVideoProcessorFormat(DXGI_FORMAT_NV12, &flags), static_cast<HRESULT>(0x80004005u));

  const auto zero = content(0, 32, 32, 16);
  ComPtr<ID3D11VideoProcessorEnumerator> e;
  EXPECT_EQ(video_->CreateVideoProcessorEnumerator(&zero, e.put()), E_INVALIDARG);
  ComPtr<ID3D11VideoProcessor> vp;
  EXPECT_EQ(video_->CreateVideoProcessor(p.enumerator.get(), 1, vp.put()), E_INVALIDARG);
  const uint64_t made = winsim::video_processors_created();
  // The "null" rule yields S_OK without an object, so callers cannot rely on the HRESULT alone,
  // and the count of created processors must not move.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateVideoProcessor", "", 0, 1, 1, "null"}).ok());
  EXPECT_EQ(video_->CreateVideoProcessor(p.enumerator.get(), 0, vp.put()), S_OK);
  EXPECT_FALSE(vp);
  EXPECT_EQ(winsim::video_processors_created(), made);

  // Without video support the device and its context have no video interfaces.
  auto plain = make_device(D3D11_CREATE_DEVICE_BGRA_SUPPORT);
  ComPtr<ID3D11VideoDevice> none;
  EXPECT_EQ(plain.as(&none), E_NOINTERFACE);
  ComPtr<ID3D11DeviceContext> plain_ctx;
  plain->GetImmediateContext(plain_ctx.put());
  ComPtr<ID3D11VideoContext> none_ctx;
  EXPECT_EQ(plain_ctx.as(&none_ctx), E_NOINTERFACE);
}

TEST_F(SimVideo, ViewsCheckTheirTextures) {
  auto p = pipeline(16, 16, 16, 16);
  auto other_device = make_device(D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT);
  auto od = tex_desc(16, 16);
  ComPtr<ID3D11Texture2D> foreign;
  ASSERT_EQ(other_device->CreateTexture2D(&od, nullptr, foreign.put()), S_OK);
  struct Case {
    const char* what;
    ComPtr<ID3D11Texture2D> t;
    HRESULT input, output;
  };
  auto staging_desc = tex_desc(16, 16, DXGI_FORMAT_B8G8R8A8_UNORM, 0, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
  ComPtr<ID3D11Texture2D> staging;
  ASSERT_EQ(device_->CreateTexture2D(&staging_desc, nullptr, staging.put()), S_OK);
  // An input view takes BGRA, an output view BGRA or NV12, as the enumerator's flags say; the
  // render-target bind flag matters for output alone.
  const Case cases[] = {
      {"bgra render target", texture(16, 16), S_OK, S_OK},
      {"bgra without render target", texture(16, 16, nullptr, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE),
       S_OK, E_INVALIDARG},
      {"nv12 render target", texture(16, 16, nullptr, DXGI_FORMAT_NV12), E_INVALIDARG, S_OK},
      {"staging", staging, E_INVALIDARG, E_INVALIDARG},
      {"another device's texture", foreign, E_INVALIDARG, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC ivd{};
    ivd.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    ComPtr<ID3D11VideoProcessorInputView> iv;
    EXPECT_EQ(video_->CreateVideoProcessorInputView(c.t.get(), p.enumerator.get(), &ivd, iv.put()), c.input);
    EXPECT_EQ(bool(iv), c.input == S_OK);
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC ovd{};
    ovd.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    ComPtr<ID3D11VideoProcessorOutputView> ov;
    EXPECT_EQ(video_->CreateVideoProcessorOutputView(c.t.get(), p.enumerator.get(), &ovd, ov.put()), c.output);
    if (ov) {
      // Both sides are asked for as ID3D11Resource, since pointers to different interfaces of one
      // object need not be equal.
      ComPtr<ID3D11Resource> r;
      ov->GetResource(r.put());
      ComPtr<ID3D11Resource> expected;
      ASSERT_EQ(c.t.as(&expected), S_OK);
      EXPECT_EQ(r.get(), expected.get());
    }
  }
  // A view with a FourCC or a mip slice is refused; a "null" rule gives S_OK and no view.
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC fourcc{};
  // The other fields match the descriptor accepted in the loop above, so FourCC is the cause of
  // the refusal.
  fourcc.FourCC = 0x3231564E;
  fourcc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  auto t = texture(16, 16);
  ComPtr<ID3D11VideoProcessorInputView> iv;
  EXPECT_EQ(video_->CreateVideoProcessorInputView(t.get(), p.enumerator.get(), &fourcc, iv.put()), E_INVALIDARG);
  ASSERT_TRUE(winsim::add_fault_rule({"CreateVideoProcessorOutputView", "", 0, 1, 1, "null"}).ok());
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC ovd{};
  ovd.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  ComPtr<ID3D11VideoProcessorOutputView> ov;
  EXPECT_EQ(video_->CreateVideoProcessorOutputView(t.get(), p.enumerator.get(), &ovd, ov.put()), S_OK);
  EXPECT_FALSE(ov);
}

// The record keeps the newest calls when nobody takes them (a capture that runs for days).
TEST_F(SimVideo, TheCallRecordKeepsItsNewestCalls) {
  auto p = pipeline(64, 32, 32, 16);
  // Eleven more than the record holds. Call i carries i + 1 as its right edge, so a surviving
  // entry can be told by its number.
  const size_t made = winsim::kVideoProcessorCallRecordCap + 11;
  for (size_t i = 0; i < made; ++i) {
    const RECT src{0, 0, static_cast<LONG>(i + 1), 32};
    vctx_->VideoProcessorSetStreamSourceRect(p.processor.get(), 0, TRUE, &src);
  }
  const auto calls = winsim::take_video_processor_calls();
  ASSERT_EQ(calls.size(), winsim::kVideoProcessorCallRecordCap);
  // The first 11 calls are gone: entry 0 must have the right edge 12, and the last one the number
  // of calls made.
  for (size_t k = 0; k < calls.size(); ++k)
    ASSERT_EQ(calls[k].rect.right, static_cast<LONG>(made - calls.size() + k + 1)) << k;
}

TEST_F(SimVideo, StateCallsAreRecordedInOrder) {
  auto p = pipeline(64, 32, 32, 16);
  const RECT src{0, 0, 64, 32}, dst{0, 0, 32, 16};
  vctx_->VideoProcessorSetStreamSourceRect(p.processor.get(), 0, TRUE, &src);
  vctx_->VideoProcessorSetStreamDestRect(p.processor.get(), 0, TRUE, &dst);
  vctx_->VideoProcessorSetOutputTargetRect(p.processor.get(), TRUE, &dst);
  vctx_->VideoProcessorSetStreamAutoProcessingMode(p.processor.get(), 0, FALSE);
  vctx_->VideoProcessorSetStreamRotation(p.processor.get(), 0, TRUE, D3D11_VIDEO_PROCESSOR_ROTATION_90);
  const auto cs = bt709_studio();
  vctx_->VideoProcessorSetOutputColorSpace(p.processor.get(), &cs);
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE zero{};
  vctx_->VideoProcessorSetStreamColorSpace(p.processor.get(), 0, &zero);
  // Ids follow the creation count, so the count read now is the id of p, the newest processor.
  // Creating another one before this line would break the match.
  const uint64_t id = winsim::video_processors_created();
  // One entry per call, in call order. The last value carries the rotation (1 for 90 degrees) or
  // the packed colour space and is 0 for the rest; calls without a rectangle record an empty one.
  const std::vector<VideoProcessorCall> expected = {
      {id, "VideoProcessorSetStreamSourceRect", 0, true, src, 0},
      {id, "VideoProcessorSetStreamDestRect", 0, true, dst, 0},
      {id, "VideoProcessorSetOutputTargetRect", 0, true, dst, 0},
      {id, "VideoProcessorSetStreamAutoProcessingMode", 0, false, {}, 0},
      {id, "VideoProcessorSetStreamRotation", 0, true, {}, 1},
      {id, "VideoProcessorSetOutputColorSpace", 0, false, {}, 0x14},  // matrix bit 2, range 1 in bits 4-5
      {id, "VideoProcessorSetStreamColorSpace", 0, false, {}, 0},
  };
  EXPECT_EQ(winsim::take_video_processor_calls(), expected);
  // Taking the calls also clears the record, which SetUp relies on.
  EXPECT_TRUE(winsim::take_video_processor_calls().empty());
  EXPECT_EQ(winsim::live_video_processors() >= 1, true);
}

TEST_F(SimVideo, ScalesBilinearlyCropsAndFillsOutsideTheDestination) {
  // 8x4 input: each 2x2 block has one value, a different one per block, plus noise inside
  // the block so the 2:1 reduction must average the four pixels.
  std::vector<uint8_t> in(8 * 4 * 4);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      uint8_t* px = &in[(y * 8 + x) * 4];
      // Block (1, 0) has base 40 and holds 52 and 68 twice each, which average to 60 = 40 + 20.
      // The greatest value, 120 + 100 + 20 + 8 = 248, still fits a byte.
      const int base = int(40 * (x / 2) + 100 * (y / 2));
      const int jitter = ((x + y) % 2) ? 8 : -8;
      px[0] = px[1] = px[2] = static_cast<uint8_t>(base + 20 + jitter);
      px[3] = 255;
    }
  auto src = texture(8, 4, &in);
  auto half = texture(4, 2);
  auto p = pipeline(8, 4, 4, 2);
  ASSERT_EQ(blt(p, src.get(), half.get()), S_OK);
  const auto out = read(half.get());
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      EXPECT_EQ(out[(y * 4 + x) * 4 + 1], 40 * x + 100 * y + 20);
      EXPECT_EQ(out[(y * 4 + x) * 4 + 3], 255);
    }

  // Upscaling a black-white pair: clamped at the ends, interpolated between.
  std::vector<uint8_t> pair = solid(2, 1, 0, 0, 0);
  pair[4] = pair[5] = pair[6] = 255;
  auto two = texture(2, 1, &pair);
  auto four = texture(4, 1);
  auto up = pipeline(2, 1, 4, 1);
  ASSERT_EQ(blt(up, two.get(), four.get()), S_OK);
  const auto row = read(four.get());
  // Output pixel x has its centre at (x + 0.5) * 2 / 4 - 0.5 in the source: -0.25, 0.25, 0.75 and
  // 1.25. The outer two clamp to 0 and 255; the inner two give 63.75 and 191.25, rounded to 64 and
  // 191.
  EXPECT_EQ(row[0], 0);
  EXPECT_EQ(row[4], 64);
  EXPECT_EQ(row[8], 191);
  EXPECT_EQ(row[12], 255);

  // A crop copied to the same size is exact; outside the destination rectangle the target
  // rectangle is black, and outside the target the output keeps its bytes.
  std::vector<uint8_t> grey = solid(6, 4, 0x55, 0x55, 0x55);
  auto canvas = texture(6, 4, &grey);
  // Source columns 2 to 5 land on output columns 1 to 4, hence x + 1 below. Column 0 is in the
  // target but outside the destination and turns black; column 5 is outside the target and keeps
  // 0x55.
  const RECT crop{2, 0, 6, 4}, dest{1, 0, 5, 4}, target{0, 0, 5, 4};
  vctx_->VideoProcessorSetStreamSourceRect(p.processor.get(), 0, TRUE, &crop);
  vctx_->VideoProcessorSetStreamDestRect(p.processor.get(), 0, TRUE, &dest);
  vctx_->VideoProcessorSetOutputTargetRect(p.processor.get(), TRUE, &target);
  // p was made for a 4x2 output but paints a 6x4 one: here the rectangles, not the content
  // description, decide what is painted.
  ASSERT_EQ(blt(p, src.get(), canvas.get()), S_OK);
  const auto c = read(canvas.get());
  for (uint32_t y = 0; y < 4; ++y) {
    EXPECT_EQ(c[(y * 6 + 0) * 4], 0) << "left of the destination";
    for (uint32_t x = 1; x < 5; ++x) EXPECT_EQ(c[(y * 6 + x) * 4], in[(y * 8 + x + 1) * 4]) << x << "," << y;
    EXPECT_EQ(c[(y * 6 + 5) * 4], 0x55) << "outside the target";
  }
}

TEST_F(SimVideo, RotationTurnsThePanelImageUpright) {
  const uint32_t dw = 96, dh = 54;  // desktop orientation
  std::vector<uint8_t> upright(size_t(dw) * dh * 4);
  // The same first arguments go to draw_panel below, so both calls draw one picture, here upright
  // and there turned for the panel.
  winsim::draw_desktop(3, 77, 123456, dw, dh, upright.data(), dw * 4);
  struct Case {
    uint32_t dxgi;
    D3D11_VIDEO_PROCESSOR_ROTATION rotation;
  };
  for (const Case c : {Case{winsim::kRotation90, D3D11_VIDEO_PROCESSOR_ROTATION_90},
                       Case{winsim::kRotation180, D3D11_VIDEO_PROCESSOR_ROTATION_180},
                       Case{winsim::kRotation270, D3D11_VIDEO_PROCESSOR_ROTATION_270}}) {
    SCOPED_TRACE(c.rotation);
    const bool quarter = c.dxgi != winsim::kRotation180;
    // A quarter turn swaps the sides: the 96x54 desktop is a 54x96 panel, while a half turn keeps
    // 96x54.
    const uint32_t pw = quarter ? dh : dw, ph = quarter ? dw : dh;
    std::vector<uint8_t> panel(size_t(pw) * ph * 4);
    winsim::draw_panel(3, 77, 123456, dw, dh, c.dxgi, panel.data(), pw * 4);
    auto in = texture(pw, ph, &panel);
    auto out = texture(dw, dh);
    auto p = pipeline(pw, ph, dw, dh);
    vctx_->VideoProcessorSetStreamRotation(p.processor.get(), 0, TRUE, c.rotation);
    ASSERT_EQ(blt(p, in.get(), out.get()), S_OK);
    // The turned input is as large as the output, so no pixel is interpolated and the bytes must
    // match exactly.
    EXPECT_EQ(read(out.get()), upright);
  }
}

TEST_F(SimVideo, Nv12FollowsTheColourSpaceThatWasSet) {
  struct Case {
    const char* what;
    uint8_t b, g, r;
    bool set_709;
    bool full;
    uint8_t y, cb, cr;
  };
  // Red under BT.709 studio: Y = 16 + 219 * 0.2126 = 62.6, so 63; Cb = 128 - 224 * 0.2126 / 1.8556
  // = 102.3, so 102; Cr = 128 + 112 = 240. BT.601 weighs red with 0.299, which gives Y = 81.48, so
  // 81.
  const Case cases[] = {
      {"white, BT.709 studio", 255, 255, 255, true, false, 235, 128, 128},
      {"black, BT.709 studio", 0, 0, 0, true, false, 16, 128, 128},
      {"red, BT.709 studio", 0, 0, 255, true, false, 63, 102, 240},
      {"red, nothing set (BT.601 studio)", 0, 0, 255, false, false, 81, 90, 240},
      {"white, BT.709 full", 255, 255, 255, true, true, 255, 128, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pixels = solid(4, 2, c.b, c.g, c.r);
    auto in = texture(4, 2, &pixels);
    auto out = texture(4, 2, nullptr, DXGI_FORMAT_NV12);
    auto p = pipeline(4, 2, 4, 2);
    // Colour state stays on a processor, so each case has its own pipeline, and a case with
    // set_709 false shows the default.
    if (c.set_709) {
      auto cs = bt709_studio();
      if (c.full) cs.Nominal_Range = D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_0_255;
      vctx_->VideoProcessorSetOutputColorSpace(p.processor.get(), &cs);
    }
    ASSERT_EQ(blt(p, in.get(), out.get()), S_OK);
    const auto nv12 = read(out.get());
    // Eight luma bytes for 4x2 pixels, then one chroma row with two Cb, Cr pairs, one for each 2x2
    // block.
    ASSERT_EQ(nv12.size(), 12u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(nv12[i], c.y) << i;
    EXPECT_EQ(nv12[8], c.cb);
    EXPECT_EQ(nv12[9], c.cr);
    EXPECT_EQ(nv12[10], c.cb);
    EXPECT_EQ(nv12[11], c.cr);
  }
}

// The luma of a desktop picture converted by ffmpeg's own converter (BT.709, studio
// range) agrees with the simulated processor set to BT.709 16-235, and not with one left
// at its default.
TEST_F(SimVideo, Nv12LumaAgreesWithAnIndependentConverter) {
  // The size is written out again as 320x180 in the ffmpeg command, so the two must change
  // together.
  const uint32_t w = 320, h = 180;
  std::vector<uint8_t> frame(size_t(w) * h * 4);
  winsim::draw_desktop(1, 4242, 99, w, h, frame.data(), w * 4);
  const auto bgra = root_ / "frame.bgra";
  const auto nv12 = root_ / "frame.nv12";
  kv::test::write_host_file(bgra, std::string(frame.begin(), frame.end()));
  // Needs ffmpeg on the host. It neither crops nor resizes; out_range=tv is its name for 16-235,
  // and timeout ends a run that hangs after 60 seconds.
  const auto r = kv::test::run_command(
      "timeout 60 ffmpeg -nostdin -v error -f rawvideo -pix_fmt bgra -s 320x180 -i '" + bgra.string() +
      "' -vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt nv12 -f rawvideo -y '" + nv12.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string reference = kv::test::read_host_file(nv12);
  // 320 * 180 * 3 / 2 = 86,400 bytes; checked first because psnr() reads through a bare pointer.
  ASSERT_EQ(reference.size(), size_t(w) * h * 3 / 2);
  const auto* ref = reinterpret_cast<const uint8_t*>(reference.data());

  auto in = texture(w, h, &frame);
  double set_psnr = 0, default_psnr = 0;
  for (bool set : {true, false}) {
    auto out = texture(w, h, nullptr, DXGI_FORMAT_NV12);
    auto p = pipeline(w, h, w, h);
    if (set) {
      const auto cs = bt709_studio();
      vctx_->VideoProcessorSetOutputColorSpace(p.processor.get(), &cs);
    }
    ASSERT_EQ(blt(p, in.get(), out.get()), S_OK);
    // The comparison covers the first w * h bytes, the luma plane; chroma is left out.
    const auto mine = read(out.get());
    (set ? set_psnr : default_psnr) = psnr(mine.data(), ref, size_t(w) * h);
  }
  // 45 dB is a mean squared error of about 2, 35 dB one of about 21, so the set processor may
  // differ by rounding while the default one must be clearly off.
  EXPECT_GE(set_psnr, 45.0);
  EXPECT_LT(default_psnr, 35.0);
}

// A large picture is painted by several threads at once; it comes out byte for byte as
// the same blit painted strip by strip (each strip small enough to be painted alone), for
// NV12 and BGRA outputs, unscaled and scaled, with the strips' edges off the bands' edges.
TEST_F(SimVideo, ALargePictureComesOutAsItsStripsDo) {
  const uint32_t iw = 700, ih = 502;
  std::vector<uint8_t> frame(size_t(iw) * ih * 4);
  winsim::draw_desktop(2, 9090, 31, iw, ih, frame.data(), iw * 4);
  auto in = texture(iw, ih, &frame);
  struct Case {
    const char* what;
    uint32_t ow, oh;
    DXGI_FORMAT format;
  };
  for (const Case c : {Case{"NV12, unscaled", iw, ih, DXGI_FORMAT_NV12}, Case{"NV12, scaled", 640, 478, DXGI_FORMAT_NV12},
                       Case{"BGRA, unscaled", iw, ih, DXGI_FORMAT_B8G8R8A8_UNORM},
                       Case{"BGRA, scaled", 610, 431, DXGI_FORMAT_B8G8R8A8_UNORM}}) {
    SCOPED_TRACE(c.what);
    // The threshold is 262,144 pixels; the smallest case, 610x431, has 262,910 and just passes, so
    // a slightly smaller size would fail here.
    ASSERT_GE(uint64_t{c.ow} * c.oh, uint64_t{1} << 18) << "large enough to be painted in bands";
    auto p = pipeline(iw, ih, c.ow, c.oh);
    const auto cs = bt709_studio();
    vctx_->VideoProcessorSetOutputColorSpace(p.processor.get(), &cs);
    auto whole = texture(c.ow, c.oh, nullptr, c.format);
    ASSERT_EQ(blt(p, in.get(), whole.get()), S_OK);
    auto strips = texture(c.ow, c.oh, nullptr, c.format);
    // The picture stays over the whole output; each strip's target rectangle only limits
    // what one blit paints.
    const RECT full{0, 0, LONG(c.ow), LONG(c.oh)};
    vctx_->VideoProcessorSetStreamDestRect(p.processor.get(), 0, TRUE, &full);
    // An NV12 chroma row serves two luma rows, so a strip must start on an even row. The widest
    // strip, 700 * 46 = 32,200 pixels, is far below the threshold of 2^18.
    const LONG strip = 46;  // even, and no divisor of the bands' height
    for (LONG top = 0; top < LONG(c.oh); top += strip) {
      // The last strip is cut to the picture: at height 431 it runs from 414 to 431, 17 rows.
      const RECT target{0, top, LONG(c.ow), std::min<LONG>(top + strip, LONG(c.oh))};
      vctx_->VideoProcessorSetOutputTargetRect(p.processor.get(), TRUE, &target);
      ASSERT_EQ(blt(p, in.get(), strips.get()), S_OK);
    }
    vctx_->VideoProcessorSetOutputTargetRect(p.processor.get(), FALSE, nullptr);
    EXPECT_TRUE(read(whole.get()) == read(strips.get()));
  }
}

TEST_F(SimVideo, BltFaultsAndChecksItsArguments) {
  auto pixels = solid(8, 8, 10, 20, 30);
  auto in = texture(8, 8, &pixels);
  auto out = texture(8, 8);
  auto p = pipeline(8, 8, 8, 8);
  const uint64_t blts = winsim::video_processor_blts();
  ASSERT_TRUE(winsim::add_fault_rule({"VideoProcessorBlt", "", 0x887A0005u, 1, 1}).ok());
  EXPECT_EQ(blt(p, in.get(), out.get()), static_cast<HRESULT>(0x887A0005u));
  EXPECT_EQ(read(out.get()), std::vector<uint8_t>(8 * 8 * 4, 0)) << "a failed blit writes nothing";
  EXPECT_EQ(blt(p, in.get(), out.get()), S_OK);
  EXPECT_EQ(read(out.get()), pixels);
  // The failed blit is not counted, so two calls raise the count by one.
  EXPECT_EQ(winsim::video_processor_blts(), blts + 1);

  // No stream, two streams, a disabled stream, past frames: refused.
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC ivd{};
  // blt() sends one enabled stream each time, so the refused forms need views made by hand.
  ivd.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  ComPtr<ID3D11VideoProcessorInputView> iv;
  ASSERT_EQ(video_->CreateVideoProcessorInputView(in.get(), p.enumerator.get(), &ivd, iv.put()), S_OK);
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC ovd{};
  ovd.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  ComPtr<ID3D11VideoProcessorOutputView> ov;
  ASSERT_EQ(video_->CreateVideoProcessorOutputView(out.get(), p.enumerator.get(), &ovd, ov.put()), S_OK);
  D3D11_VIDEO_PROCESSOR_STREAM s[2] = {};
  s[0].Enable = TRUE;
  s[0].pInputSurface = iv.get();
  // Both streams are valid by themselves, so the count of two is what gets refused.
  s[1] = s[0];
  EXPECT_EQ(vctx_->VideoProcessorBlt(p.processor.get(), ov.get(), 0, 0, s), E_INVALIDARG);
  EXPECT_EQ(vctx_->VideoProcessorBlt(p.processor.get(), ov.get(), 0, 2, s), E_INVALIDARG);
  s[0].Enable = FALSE;
  EXPECT_EQ(vctx_->VideoProcessorBlt(p.processor.get(), ov.get(), 0, 1, s), E_INVALIDARG);
  s[0].Enable = TRUE;
  s[0].PastFrames = 1;
  EXPECT_EQ(vctx_->VideoProcessorBlt(p.processor.get(), ov.get(), 0, 1, s), E_INVALIDARG);

  // Reading a keyed-mutex texture whose mutex this device does not hold is a misuse.
  auto keyed = texture(8, 8, &pixels, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET,
                       D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE);
  const uint64_t before = winsim::d3d_violations();
  // The misuse does not fail the blit; it shows in the violation count, which TearDown is then
  // told to expect one higher.
  EXPECT_EQ(blt(p, keyed.get(), out.get()), S_OK);
  EXPECT_EQ(winsim::d3d_violations(), before + 1);
  expected_violations_ = 1;
  ComPtr<IDXGIKeyedMutex> km;
  ASSERT_EQ(keyed.as(&km), S_OK);
  // Key 0 is where a new keyed mutex starts, and the timeout of 0 means no waiting. While it is
  // held, the same blit adds no violation.
  ASSERT_EQ(km->AcquireSync(0, 0), S_OK);
  EXPECT_EQ(blt(p, keyed.get(), out.get()), S_OK);
  EXPECT_EQ(winsim::d3d_violations(), before + 1);
  EXPECT_EQ(km->ReleaseSync(0), S_OK);
}

}  // namespace
}  // namespace kv::win
