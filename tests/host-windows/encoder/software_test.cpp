// The software H.264 backend over the simulated synchronous transform (OpenH264), and the
// Annex B normaliser.
#include <gtest/gtest.h>

#include <algorithm>

#include "host-windows/encoder/software.hpp"
#include "host-windows/encoder/nv12_cpu.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/sim_video_encoders.hpp"
#include "platform/win/mf_video.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-windows/encoder/video_check.hpp"
#include "tests/host-windows/media_fixture.hpp"

namespace kv::host_windows::encoder {
namespace {

using namespace kv::win;

// A desktop picture of the synthetic world, as NV12.
std::vector<uint8_t> desktop_nv12(uint32_t w, uint32_t h, uint64_t n) {
  // bgra_to_nv12_cpu is given no stride, so the picture is drawn with tightly packed rows of w * 4
  // bytes. A 640x360 picture takes 921,600 bytes.
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  winsim::draw_desktop(1, n, 1000 + n, w, h, bgra.data(), size_t(w) * 4);
  return bgra_to_nv12_cpu(bgra, w, h);
}

class SoftwareH264 : public test::MediaTest {
 protected:
  // Reads the current settings, changes the software part alone and writes the whole set back, so
  // the rest keeps its values. The tests call this before opening the encoder that should see the
  // change. A failed ASSERT in here leaves only this helper, and the calling test goes on.
  void set_software(const std::function<void(winsim::SoftwareH264Settings&)>& change) {
    auto s = winsim::video_encoder_settings();
    change(s.software);
    ASSERT_TRUE(winsim::set_video_encoder_settings(s).ok());
  }

  // Collects the new_size value of each growth line logged so far, in log order. The list is
  // cumulative over the test, so a later call returns the earlier sizes too, and an unchanged
  // length means that no growth happened in between.
  std::vector<uint32_t> grown_sizes() {
    std::vector<uint32_t> sizes;
    for (const auto& l : lines_with("encoder output buffer too small; growing + retrying ProcessOutput")) {
      const auto at = l.find("new_size=");
      // Nine is the length of "new_size=", so the number starts right behind it; stoul stops at
      // the first character that is not a digit.
      if (at != std::string::npos) sizes.push_back(static_cast<uint32_t>(std::stoul(l.substr(at + 9))));
    }
    return sizes;
  }
};

TEST_F(SoftwareH264, FirstFrameIsAMainProfileKeyframeAndTheSequenceHeaderIsAnnexB) {
  auto enc = open_software_h264_encoder(640, 360, 8'000'000, 30, 120);
  ASSERT_TRUE(enc.ok()) << enc.error().one_line();
  EXPECT_EQ(lines_with("[KL-HOST-ENC] software MFT constructed — input sample duration derived from fps").size(), 1u);
  EXPECT_EQ(lines_with("[KL-HOST] encoder quality config applied (best-effort)").size(), 1u);

  const auto nv12 = desktop_nv12(640, 360, 1);
  auto f = encode_software_frame(*enc, nv12, 640, 360, 5'000, false, true);
  ASSERT_TRUE(f.ok()) << f.error().one_line();
  EXPECT_EQ(f->state, BackendFrame::State::untimed);
  // The call did not ask for a keyframe (its sixth argument is false), so this one comes from
  // being the first picture of the stream.
  EXPECT_TRUE(f->keyframe);
  EXPECT_FALSE(f->codec_config);
  // NAL type 5 is a coded slice of an IDR picture, which is what makes the access unit a place to
  // start decoding.
  const auto types = test::nal_types(f->payload);
  EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());

  auto config = software_codec_config(*enc);
  ASSERT_TRUE(config.ok()) << config.error().one_line();
  // The iterator arithmetic and at(5) below need these bytes to be there. Bytes 0 to 3 are the
  // start code, byte 4 is the NAL header (0x67 & 0x1F = 7, an SPS) and byte 5 is profile_idc.
  ASSERT_GE(config->size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(config->begin(), config->begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
  EXPECT_EQ(config->at(5), 77) << "profile_idc of the SPS: Main";
  EXPECT_EQ(test::nal_types(*config), (std::vector<int>{7, 8}));
  // Cached: the same bytes again.
  EXPECT_EQ(*software_codec_config(*enc), *config);

  auto second = encode_software_frame(*enc, desktop_nv12(640, 360, 2), 640, 360, 38'333, false, false);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->keyframe);
  // The last argument was true for the first frame and is false for this one, and with false
  // input_us has to stay 0.
  EXPECT_EQ(second->input_us, 0u);
}

TEST_F(SoftwareH264, OutputBufferGrowsByDoublingFromTheReportedSize) {
  // The transform reports 4096 bytes, far less than a 640x360 keyframe needs, which forces the
  // growth path on the very first output.
  set_software([](auto& s) { s.cb_size = 4096; });
  auto enc = open_software_h264_encoder(640, 360, 8'000'000, 30, 120);
  ASSERT_TRUE(enc.ok());
  auto f = encode_software_frame(*enc, desktop_nv12(640, 360, 1), 640, 360, 0, true, false);
  ASSERT_TRUE(f.ok()) << f.error().one_line();
  ASSERT_FALSE(f->payload.empty());
  const auto sizes = grown_sizes();
  ASSERT_FALSE(sizes.empty()) << "a keyframe of 640x360 is larger than 4096 bytes";
  // The first retry already uses twice the reported size: 4096 gives 8192, then 16,384, 32,768 and
  // so on until the picture fits. The last size logged is therefore the one that worked.
  uint32_t want = 8192;
  for (uint32_t s : sizes) {
    EXPECT_EQ(s, want);
    want *= 2;
  }
  EXPECT_GE(sizes.back(), f->payload.size());
  // The size is remembered: the next frame needs no growth.
  EXPECT_EQ(enc->output_buffer_size, sizes.back());
  auto g = encode_software_frame(*enc, desktop_nv12(640, 360, 2), 640, 360, 0, false, false);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(grown_sizes().size(), sizes.size());
}

TEST_F(SoftwareH264, OutputBufferGrowthStopsAt64MiB) {
  set_software([](auto& s) { s.cb_size = 4096; });
  auto enc = open_software_h264_encoder(640, 360, 8'000'000, 30, 120);
  ASSERT_TRUE(enc.ok());
  // The rule sets no count, so each ProcessOutput call fails and only the size limit can end the
  // retries.
  winsim::FaultRule rule;
  rule.call = "IMFTransform::ProcessOutput";
  rule.code = 0xC00D36B1;  // MF_E_BUFFERTOOSMALL, every time
  ASSERT_TRUE(winsim::add_fault_rule(rule).ok());
  auto f = encode_software_frame(*enc, desktop_nv12(640, 360, 1), 640, 360, 0, false, false);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().one_line().find("IMFTransform::ProcessOutput"), std::string::npos);
  EXPECT_EQ(f.error().os_code(), 0xC00D36B1u);
  std::vector<uint32_t> want;
  // Doubling from 8192 (2^13) up to and including 64 MiB (2^26) gives 14 sizes. The loop ends at
  // 2^27, well within uint32_t.
  for (uint32_t s = 8192; s <= (64u << 20); s *= 2) want.push_back(s);
  EXPECT_EQ(grown_sizes(), want);
  EXPECT_EQ(enc->output_buffer_size, 0u) << "a failed output remembers no size";
}

TEST_F(SoftwareH264, TransformWantingMoreInputGivesAnEmptyResult) {
  auto enc = open_software_h264_encoder(640, 360, 8'000'000, 30, 120);
  ASSERT_TRUE(enc.ok());
  winsim::FaultRule rule;
  rule.call = "IMFTransform::ProcessOutput";
  rule.code = 0xC00D6D72;  // MF_E_TRANSFORM_NEED_MORE_INPUT
  // Only one ProcessOutput call gets this answer, so the second encode below reaches the
  // transform's real output again.
  rule.count = 1;
  ASSERT_TRUE(winsim::add_fault_rule(rule).ok());
  auto f = encode_software_frame(*enc, desktop_nv12(640, 360, 1), 640, 360, 0, false, false);
  // Wanting more input is an ordinary outcome and not an error: the result is ok, with state none
  // and no payload.
  ASSERT_TRUE(f.ok()) << f.error().one_line();
  EXPECT_EQ(f->state, BackendFrame::State::none);
  EXPECT_TRUE(f->payload.empty());
  // The access unit the transform kept comes out with the next call.
  auto g = encode_software_frame(*enc, desktop_nv12(640, 360, 2), 640, 360, 0, false, false);
  ASSERT_TRUE(g.ok()) << g.error().one_line();
  EXPECT_TRUE(g->has_output());
  EXPECT_TRUE(g->keyframe);
}

TEST_F(SoftwareH264, FpsZeroGivesThirtyFpsDurationButAZeroFrameRate) {
  auto enc = open_software_h264_encoder(320, 240, 1'000'000, 0, 60);
  ASSERT_TRUE(enc.ok()) << enc.error().one_line();
  EXPECT_EQ(enc->frame_duration_100ns, 333'333);
  ComPtr<IMFMediaType> type;
  ASSERT_EQ(enc->transform->GetOutputCurrentType(0, type.put()), S_OK);
  // Starting from 99 shows that the 0 and 1 checked below were read from the media type and are
  // not leftovers of the initial values.
  UINT32 num = 99, den = 99;
  ASSERT_EQ(MFGetAttributeRatio(type.get(), MF_MT_FRAME_RATE, &num, &den), S_OK);
  EXPECT_EQ(num, 0u);
  EXPECT_EQ(den, 1u);
  const auto lines = lines_with("software MFT constructed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("fps=0 frame_duration_100ns=333333"), std::string::npos) << lines[0];
}

TEST_F(SoftwareH264, GopOfZeroIsConfiguredAsOne) {
  auto enc = open_software_h264_encoder(320, 240, 1'000'000, 30, 0);
  ASSERT_TRUE(enc.ok());
  ComPtr<ICodecAPI> api;
  // The value is read back through the transform's own ICodecAPI, so the check covers what the
  // transform was really told.
  ASSERT_EQ(enc->transform->QueryInterface(ICodecAPI::iid, api.put_void()), S_OK);
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(api->GetValue(&CODECAPI_AVEncMPVGOPSize, &v), S_OK);
  EXPECT_EQ(v.ulVal, 1u);
  // Every picture is then a keyframe.
  for (uint64_t n = 1; n <= 3; ++n) {
    auto f = encode_software_frame(*enc, desktop_nv12(320, 240, n), 320, 240, n * 33'333, false, false);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->keyframe) << n;
  }
}

TEST_F(SoftwareH264, EmptyNv12IsRefusedWithTheFrameSize) {
  auto enc = open_software_h264_encoder(320, 240, 1'000'000, 30, 60);
  ASSERT_TRUE(enc.ok());
  // The encoder was opened for 320x240, but the message names the size passed with the frame,
  // 1920x1080.
  auto f = encode_software_frame(*enc, {}, 1920, 1080, 0, false, false);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().one_line(), "software backend needs a CPU NV12 frame (1920x1080 produced none)");
}

TEST_F(SoftwareH264, NoEncoderRegistered) {
  set_software([](auto& s) { s.present = false; });
  auto enc = open_software_h264_encoder(320, 240, 1'000'000, 30, 60);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().one_line(), "no Media Foundation H.264 encoder MFT found (NV12→H.264)");
  // And none for HEVC at all on this machine.
  set_software([](auto& s) { s.present = true; });
  auto hevc = open_software_h264_encoder(320, 240, 1'000'000, 30, 60, true);
  ASSERT_FALSE(hevc.ok());
  EXPECT_EQ(hevc.error().one_line(), "no Media Foundation HEVC encoder MFT found (NV12→HEVC)");
}

TEST_F(SoftwareH264, WithoutCodecApiKeyframesAreSilentAndBitrateIsRefused) {
  set_software([](auto& s) { s.codec_api = false; });
  auto enc = open_software_h264_encoder(320, 240, 1'000'000, 30, 60);
  ASSERT_TRUE(enc.ok());
  // With no ICodecAPI there is nothing to ask, and the test only requires that the call returns
  // and logs no error-like result; the bitrate call below does report the lack.
  force_software_keyframe(*enc);
  auto st = set_software_mean_bitrate(*enc, 2'000'000);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().one_line(), "software MFT has no ICodecAPI");
  EXPECT_TRUE(lines_with("quality config applied").empty());
}

TEST_F(SoftwareH264, LiveBitrateAcceptedOrNotWritable) {
  auto enc = open_software_h264_encoder(320, 240, 1'000'000, 30, 60);
  ASSERT_TRUE(enc.ok());
  EXPECT_TRUE(set_software_mean_bitrate(*enc, 2'000'000).ok());
  ComPtr<ICodecAPI> api;
  ASSERT_EQ(enc->transform->QueryInterface(ICodecAPI::iid, api.put_void()), S_OK);
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(api->GetValue(&CODECAPI_AVEncCommonMeanBitRate, &v), S_OK);
  EXPECT_EQ(v.ulVal, 2'000'000u);

  // The setting is changed before a second encoder is opened, because the first one has just
  // accepted a new bitrate.
  set_software([](auto& s) { s.mean_bitrate_writable = false; });
  auto fixed = open_software_h264_encoder(320, 240, 1'000'000, 30, 60);
  ASSERT_TRUE(fixed.ok());
  auto st = set_software_mean_bitrate(*fixed, 2'000'000);
  ASSERT_FALSE(st.ok());
  // 0x00000001 is S_FALSE, which COM counts as a success code. The refusal therefore has to be
  // recognised by comparing with S_OK; a test for failed codes would let it pass.
  EXPECT_EQ(st.error().one_line(), "software mean bitrate is not writable: 0x00000001");
}

TEST_F(SoftwareH264, KeyframeOnRequestByMarkOrByCodecApi) {
  // With a GOP of 600 no scheduled keyframe falls within these four frames, so a keyframe after
  // the first can only come from a request. The second frame is the control that has none.
  auto enc = open_software_h264_encoder(320, 240, 1'000'000, 30, 600);
  ASSERT_TRUE(enc.ok());
  ASSERT_TRUE(encode_software_frame(*enc, desktop_nv12(320, 240, 1), 320, 240, 0, false, false).ok());
  auto plain = encode_software_frame(*enc, desktop_nv12(320, 240, 2), 320, 240, 0, false, false);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->keyframe);
  auto marked = encode_software_frame(*enc, desktop_nv12(320, 240, 3), 320, 240, 0, true, false);
  ASSERT_TRUE(marked.ok());
  EXPECT_TRUE(marked->keyframe);
  // This request goes through the codec interface, so the next frame is passed with its own
  // keyframe argument false.
  force_software_keyframe(*enc);
  auto asked = encode_software_frame(*enc, desktop_nv12(320, 240, 4), 320, 240, 0, false, false);
  ASSERT_TRUE(asked.ok());
  EXPECT_TRUE(asked->keyframe);
}

// A unit with a four-byte big-endian length has that length replaced by 00 00 00 01: {0, 0, 0, 5,
// ...} becomes {0, 0, 0, 1, ...} with the five bytes kept. Input that begins with a start code, or
// whose first length is zero, cut short or past the end, comes back unchanged. A bad length
// further on drops the rest and keeps the units already converted.
TEST(EnsureAnnexB, Table) {
  using B = std::vector<uint8_t>;
  struct Case {
    const char* name;
    B in;
    B want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"four-byte start code kept", {0, 0, 0, 1, 0x67, 1}, {0, 0, 0, 1, 0x67, 1}},
      {"three-byte start code kept", {0, 0, 1, 0x65}, {0, 0, 1, 0x65}},
      {"one length-prefixed unit", {0, 0, 0, 5, 1, 2, 3, 4, 5}, {0, 0, 0, 1, 1, 2, 3, 4, 5}},
      {"two units", {0, 0, 0, 2, 0x67, 9, 0, 0, 0, 1, 0x68}, {0, 0, 0, 1, 0x67, 9, 0, 0, 0, 1, 0x68}},
      {"first length past the end", {0, 0, 0, 9, 1, 2}, {0, 0, 0, 9, 1, 2}},
      {"second length past the end keeps the first", {0, 0, 0, 2, 0x41, 0x42, 0, 0, 0, 7, 1}, {0, 0, 0, 1, 0x41, 0x42}},
      {"zero length stops", {0, 0, 0, 0, 1, 2}, {0, 0, 0, 0, 1, 2}},
      {"shorter than a length", {0, 0, 2}, {0, 0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(ensure_annex_b(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace kv::host_windows::encoder
