/*
 * Exercises an AAC encoder that drives a Media Foundation transform inside a simulated Windows,
 * where switches and fault rules make chosen calls fail or answer oddly. Most tests configure an
 * encoder state, feed it chunks of float audio and collect the finished units. Besides the output
 * they check the state's own bookkeeping: frames_in, packets_out and the queue chunk_marks, which
 * together turn a unit's position in the stream into a capture time. A fault rule counts calls, so
 * the point at which a test installs it decides which call it hits.
 */
#include "host-windows/audio_encoder/aac_encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "platform/sim/winsim.hpp"
#include "tests/host-windows/audio_check.hpp"
#include "tests/host-windows/media_fixture.hpp"

namespace kv::test {
namespace {

using namespace kv::win;
namespace ae = host_windows::audio_encoder;
namespace audio = host_windows::audio;
using AacEncoderState = ae::AacEncoder;
using ae::configure_aac_encoder;
using ae::encode_aac_audio;
using ae::pcm_f32_to_i16;

// Copies the floats as they lie in memory, four bytes each, so the packet has the machine's own
// byte order.
std::vector<uint8_t> f32_bytes(const std::vector<float>& samples) {
  std::vector<uint8_t> out(samples.size() * 4);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// `frames` stereo frames of a 1 kHz tone at half scale, continuing from frame `first`.
audio::AudioPacket tone_chunk(uint64_t first, uint32_t frames, uint32_t rate, uint64_t captured_at_us) {
  // The size is widened before the doubling, so a large frame count can't wrap in 32 bits.
  std::vector<float> s(size_t{frames} * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    // t counts whole cycles since frame 0, not since the start of this chunk, so neighbouring
    // chunks join without a jump. Only its fraction reaches the sine, which keeps the argument
    // within one turn. Frame 4800 at 48000 Hz gives t = 100, so phase 0.
    const double t = static_cast<double>(first + i) * 1000.0 / rate;
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * (t - std::floor(t))));
    s[2 * i] = s[2 * i + 1] = v;
  }
  return {f32_bytes(s), captured_at_us};
}

// The fixture takes the name AacEncoder for the test suite, which is why the encoder's state type
// goes by the alias AacEncoderState here.
class AacEncoder : public MediaTest {};

TEST_F(AacEncoder, ConvertsFloatSamplesToSixteenBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 3/65536 × 32767 = 1.49997 and 0.75/32767 × 32767 = 0.75 (both exact in float).
  const std::vector<float> in = {1.0f, -1.0f, 0.5f, -0.5f, 2.0f, nan, -2.0f, 0.0f, 3.0f / 65536.0f, -3.0f / 65536.0f};
  // Both signs scale by 32767, so -1.0 gives -32767 and not -32768. 0.5 scales to 16383.5 and
  // rounds away from zero to 16384. Values beyond full scale clamp and NaN becomes 0.
  const std::vector<int16_t> want = {32767, -32767, 16384, -16384, 32767, 0, -32767, 0, 1, -1};
  EXPECT_EQ(pcm_f32_to_i16(f32_bytes(in)), want);
  // 1 to 3 trailing bytes are ignored; fewer than 4 bytes give nothing.
  auto seven = f32_bytes({0.5f, 0.25f});
  // Two samples make eight bytes; cutting one leaves the whole sample 0.5 and three stray bytes.
  seven.resize(7);
  EXPECT_EQ(pcm_f32_to_i16(seven), std::vector<int16_t>{16384});
  EXPECT_TRUE(pcm_f32_to_i16(std::vector<uint8_t>(3, 0x7F)).empty());
  // The four-at-a-time path and the tail agree with the one-sample rule.
  std::vector<float> ramp;
  // Gives 41 samples from -1.25 to 1.25: ten groups of four and one for the tail. Sixteenths are
  // exact in float, and the outer four at each end lie beyond 1.0 and so test the clamp.
  for (int i = -20; i <= 20; ++i) ramp.push_back(static_cast<float>(i) / 16.0f);
  const auto got = pcm_f32_to_i16(f32_bytes(ramp));
  for (size_t i = 0; i < ramp.size(); ++i) {
    // The expected value is worked out in double, independently of the code under test: 1/16 gives
    // 2047.9375, which rounds to 2048.
    const double x = std::clamp(static_cast<double>(ramp[i]), -1.0, 1.0) * 32767.0;
    EXPECT_EQ(got[i], static_cast<int16_t>(std::round(x))) << ramp[i];
  }
}

TEST_F(AacEncoder, ConfigureChecksChannelsFirstThenTheRate) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    const char* error;
  };
  // The first case breaks both rules at once, and its error names the channels; that is what
  // proves the order of the checks.
  const Case cases[] = {
      {96000, 6, "AAC encoder: channels must be 1 or 2, got 6"},
      {48000, 0, "AAC encoder: channels must be 1 or 2, got 0"},
      {32000, 2, "AAC encoder: sample rate must be 44100 or 48000, got 32000"},
      {96000, 1, "AAC encoder: sample rate must be 44100 or 48000, got 96000"},
  };
  for (const auto& c : cases) {
    AacEncoderState encoder;
    auto asc = configure_aac_encoder(encoder, c.rate, c.channels, 128000);
    ASSERT_FALSE(asc.ok());
    EXPECT_EQ(asc.error().one_line(), c.error);
    // A refused configure must not leave a half-filled state behind.
    EXPECT_FALSE(encoder.transform);
    EXPECT_EQ(encoder.channels, 0);
  }
}

TEST_F(AacEncoder, EncodeBeforeConfigureIsRefused) {
  AacEncoderState encoder;
  // The chunk is well formed, 10 ms at 48 kHz, so the missing configure is the only reason to
  // refuse it.
  auto out = encode_aac_audio(encoder, tone_chunk(0, 480, 48000, 1));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().one_line(), "audio encoder: encode() before configure()");
}

TEST_F(AacEncoder, GivesTheTwoByteConfigAndTypesTheTransform) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    std::vector<uint8_t> asc;
  };
  // The config packs five bits of object type, four of rate index and four of channel count. 0x11
  // 0x90 is 00010 0011 0010 and three zero bits: type 2 (LC), index 3 (48000), two channels. 44100
  // has index 4, which gives 0x12 0x10.
  const Case cases[] = {{48000, 2, {0x11, 0x90}}, {44100, 2, {0x12, 0x10}}, {48000, 1, {0x11, 0x88}}};
  for (const auto& c : cases) {
    AacEncoderState encoder;
    auto asc = configure_aac_encoder(encoder, c.rate, c.channels, 128000);
    ASSERT_TRUE(asc.ok()) << asc.error().one_line();
    EXPECT_EQ(*asc, c.asc) << c.rate << " Hz, " << c.channels << " channels";
    ASSERT_TRUE(encoder.transform);

    ComPtr<IMFMediaType> out;
    ASSERT_EQ(encoder.transform->GetOutputCurrentType(0, out.put()), S_OK);
    GUID sub{};
    out->GetGUID(MF_MT_SUBTYPE, &sub);
    EXPECT_TRUE(sub == MFAudioFormat_AAC);
    // The bit rate is passed in bits and stored in bytes: 128000 / 8 = 16000.
    EXPECT_EQ(MFGetAttributeUINT32(out.get(), MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 0), 16000u);
    // The fallback 9 differs from the expected 0, so a missing attribute fails the check instead
    // of passing as 0.
    EXPECT_EQ(MFGetAttributeUINT32(out.get(), MF_MT_AAC_PAYLOAD_TYPE, 9), 0u);
    EXPECT_EQ(MFGetAttributeUINT32(out.get(), MF_MT_AUDIO_SAMPLES_PER_SECOND, 0), c.rate);
    UINT32 size = 0;
    ASSERT_EQ(out->GetBlobSize(MF_MT_USER_DATA, &size), S_OK);
    EXPECT_EQ(size, 14u);  // 12-byte HEAACWAVEINFO tail, then the ASC

    ComPtr<IMFMediaType> in;
    ASSERT_EQ(encoder.transform->GetInputCurrentType(0, in.put()), S_OK);
    // The transform is fed 16-bit PCM, not the packets' floats. A stereo frame is therefore 4
    // bytes, and 48000 of them make 192000 bytes per second.
    EXPECT_EQ(MFGetAttributeUINT32(in.get(), MF_MT_AUDIO_BITS_PER_SAMPLE, 0), 16u);
    EXPECT_EQ(MFGetAttributeUINT32(in.get(), MF_MT_AUDIO_BLOCK_ALIGNMENT, 0), c.channels * 2u);
    EXPECT_EQ(MFGetAttributeUINT32(in.get(), MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 0), c.channels * 2u * c.rate);
    EXPECT_EQ(MFGetAttributeUINT32(in.get(), MF_MT_ALL_SAMPLES_INDEPENDENT, 0), 1u);
  }
  // No log line may mention the input-first order, which shows that these runs did not need the
  // retry.
  EXPECT_TRUE(lines_with("input-first").empty());
}

TEST_F(AacEncoder, ARefusedInputFirstOrderIsRetriedOutputFirst) {
  // Must be set before configuring, because the type order is tried and retried inside that one
  // call.
  ASSERT_TRUE(winsim::set_aac_refuse_input_first(true).ok());
  AacEncoderState encoder;
  auto asc = configure_aac_encoder(encoder, 48000, 2, 128000);
  ASSERT_TRUE(asc.ok()) << asc.error().one_line();
  // The fallback gives the same config bytes as the normal order, so a caller sees no difference
  // apart from the log.
  EXPECT_EQ(*asc, (std::vector<uint8_t>{0x11, 0x90}));
  const auto warned = lines_with(
      " WARN kelvara_host_windows::audio_encoder::win: AAC encoder rejected input-first type order "
      "(IMFTransform::SetInputType: A valid type has not been set for this stream or a stream that it depends on. "
      "(0xC00D6D60)); retrying output-first");
  EXPECT_EQ(warned.size(), 1u);
}

TEST_F(AacEncoder, UserDataThatHoldsNoConfigIsRefused) {
  struct Case {
    uint32_t bytes;
    const char* error;
  };
  // Zero bytes counts as having no user data and gets its own text. 13 is the boundary: the
  // 12-byte tail and only the first config byte, 0x11, one short of the 14 needed.
  const Case cases[] = {
      {0, "AAC output type has no MF_MT_USER_DATA (no AudioSpecificConfig to extract)"},
      {13,
       "MF_MT_USER_DATA is 13 bytes, too short for the 12-byte HEAACWAVEINFO tail + a 2-byte ASC (blob = [00, 00, "
       "29, 00, 00, 00, 00, 00, 00, 00, 00, 00, 11])"},
      {3,
       "MF_MT_USER_DATA is 3 bytes, too short for the 12-byte HEAACWAVEINFO tail + a 2-byte ASC (blob = [00, 00, "
       "29])"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(winsim::set_aac_user_data_bytes(c.bytes).ok());
    AacEncoderState encoder;
    auto asc = configure_aac_encoder(encoder, 48000, 2, 128000);
    ASSERT_FALSE(asc.ok());
    EXPECT_EQ(asc.error().one_line(), c.error);
    EXPECT_FALSE(encoder.transform);
  }
}

TEST_F(AacEncoder, ShortChunksAddWholeFramesOnly) {
  AacEncoderState encoder;
  ASSERT_TRUE(configure_aac_encoder(encoder, 48000, 2, 128000).ok());
  // One sample of two channels: no frame, no mark.
  auto out = encode_aac_audio(encoder, {f32_bytes({0.25f}), 100});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(encoder.chunk_marks.empty());
  EXPECT_EQ(encoder.frames_in, 0u);
  // Three samples: one frame (the partial one is dropped), one mark.
  out = encode_aac_audio(encoder, {f32_bytes({0.25f, 0.25f, 0.5f}), 200});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(encoder.frames_in, 1u);
  ASSERT_EQ(encoder.chunk_marks.size(), 1u);
  // A mark pairs the index of a chunk's first frame with its capture time. The index is 0 because
  // the chunk before it added no frame.
  EXPECT_EQ(encoder.chunk_marks.front(), (std::pair<uint64_t, uint64_t>{0, 200}));
}

// The capture time of the chunk holding frame k × 1024, for chunks of `chunk` frames
// starting at `t0` and 10 ms apart.
uint64_t expected_pts(uint64_t k, uint64_t chunk, uint64_t t0) { return t0 + (k * 1024 / chunk) * 10'000; }

TEST_F(AacEncoder, UnitsCarryTheTimeOfTheChunkHoldingTheirFirstFrame) {
  AacEncoderState encoder;
  ASSERT_TRUE(configure_aac_encoder(encoder, 48000, 2, 128000).ok());
  // Larger than 32 bits can hold, so a timestamp cut short on the way would show.
  const uint64_t t0 = 5'000'000'000;
  std::vector<proto::EncodedAudioPacket> units;
  for (uint64_t i = 0; i < 100; ++i) {
    auto out = encode_aac_audio(encoder, tone_chunk(i * 480, 480, 48000, t0 + i * 10'000));
    ASSERT_TRUE(out.ok()) << out.error().one_line();
    for (auto& p : *out) units.push_back(std::move(p));
  }
  // 48,000 frames: 46 whole units, less what the encoder holds back.
  ASSERT_GE(units.size(), 40u);
  EXPECT_EQ(encoder.packets_out, units.size());
  for (size_t k = 0; k < units.size(); ++k) {
    // Unit 1 starts at frame 1024, and 1024 / 480 = 2, so it carries the time of chunk 2, t0 +
    // 20000. Unit 15 starts at frame 15360, exactly the first frame of chunk 32.
    EXPECT_EQ(units[k].timestamp, expected_pts(k, 480, t0)) << "unit " << k;
    EXPECT_FALSE(units[k].side_payload.has_value());
    EXPECT_FALSE(units[k].data.empty());
  }
  // Marks go as units pass them: what stays are the chunks from the one holding the last
  // unit's first frame on.
  const uint64_t kept_frames = encoder.frames_in - (encoder.packets_out - 1) * 1024;
  EXPECT_LE(encoder.chunk_marks.size(), kept_frames / 480 + 2);
}

TEST_F(AacEncoder, AChunkTheTransformNeverTookLeavesNoTrace) {
  // The third chunk's ProcessInput fails: it must not shift the times of later units.
  ASSERT_TRUE(winsim::add_fault_rule({"IMFTransform::ProcessInput", "AAC", 0x80004005u, 3, 1}).ok());
  AacEncoderState encoder;
  ASSERT_TRUE(configure_aac_encoder(encoder, 48000, 2, 128000).ok());
  const uint64_t t0 = 1'000'000;
  std::vector<uint64_t> accepted_times;  // captured_at_us of the chunks the transform took
  std::vector<proto::EncodedAudioPacket> units;
  // Advances only when a chunk is accepted, so the tone stays continuous across the refused one.
  uint64_t frame = 0;
  for (uint64_t i = 0; i < 60; ++i) {
    const uint64_t at = t0 + i * 10'000;
    auto out = encode_aac_audio(encoder, tone_chunk(frame, 480, 48000, at));
    if (i == 2) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().one_line(), "IMFTransform::ProcessInput: Unspecified error (0x80004005)");
      // Only the two earlier chunks count, 960 frames, and the newest mark is still the second
      // chunk's.
      EXPECT_EQ(encoder.frames_in, 2 * 480u);
      EXPECT_EQ(encoder.chunk_marks.back().second, t0 + 10'000);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().one_line();
    frame += 480;
    accepted_times.push_back(at);
    for (auto& p : *out) units.push_back(std::move(p));
  }
  ASSERT_GE(units.size(), 20u);
  // Lookup goes by accepted chunks. Unit 1 starts in the third accepted one, which was sent as i =
  // 3 because i = 2 was refused, so its time is t0 + 30000.
  for (size_t k = 0; k < units.size(); ++k)
    EXPECT_EQ(units[k].timestamp, accepted_times[k * 1024 / 480]) << "unit " << k;
}

TEST_F(AacEncoder, AFailureAfterTheTransformTookTheChunkKeepsItsMark) {
  AacEncoderState encoder;
  ASSERT_TRUE(configure_aac_encoder(encoder, 48000, 2, 128000).ok());
  // The chunk that completes the first unit fails while its output is drained.
  ASSERT_TRUE(winsim::add_fault_rule({"IMFTransform::ProcessOutput", "AAC", 0x80004005u, 1, 1}).ok());
  uint64_t failed_at = 0;
  // Which chunk fails depends on how much the transform takes in before it gives output, so the
  // loop looks for it. failed_at is one-based, leaving 0 to mean that none has failed yet.
  for (uint64_t i = 0; i < 10 && failed_at == 0; ++i) {
    auto out = encode_aac_audio(encoder, tone_chunk(i * 480, 480, 48000, 1'000 + i));
    if (!out.ok()) {
      EXPECT_EQ(out.error().one_line(), "IMFTransform::ProcessOutput: Unspecified error (0x80004005)");
      failed_at = i + 1;
    }
  }
  ASSERT_GT(failed_at, 0u);
  // Unlike a refused ProcessInput, the frames are already inside the transform, so they must be
  // counted and marked or later units would get wrong times. A failure on the third chunk gives
  // 1440 frames and a last mark of 1002.
  EXPECT_EQ(encoder.frames_in, failed_at * 480);
  EXPECT_EQ(encoder.chunk_marks.back().second, 1'000 + failed_at - 1);
}

TEST_F(AacEncoder, SuccessWithoutASampleIsAnError) {
  AacEncoderState encoder;
  ASSERT_TRUE(configure_aac_encoder(encoder, 48000, 2, 128000).ok());
  // The result code 0 is S_OK: the call reports success, while the "null" effect withholds the
  // sample.
  winsim::FaultRule no_sample{"IMFTransform::ProcessOutput", "AAC", 0, 1, 1};
  no_sample.effect = "null";
  ASSERT_TRUE(winsim::add_fault_rule(no_sample).ok());
  bool failed = false;
  for (uint64_t i = 0; i < 10 && !failed; ++i) {
    auto out = encode_aac_audio(encoder, tone_chunk(i * 480, 480, 48000, i));
    if (!out.ok()) {
      EXPECT_EQ(out.error().one_line(), "ProcessOutput produced no output sample");
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
  // The encoder goes on.
  auto out = encode_aac_audio(encoder, tone_chunk(4800, 480, 48000, 99));
  EXPECT_TRUE(out.ok());
}

TEST_F(AacEncoder, AReconfigureStartsTheCountsAgain) {
  AacEncoderState encoder;
  ASSERT_TRUE(configure_aac_encoder(encoder, 48000, 2, 128000).ok());
  // Ten chunks are 4800 frames, enough for four whole units, so there are counts to clear.
  for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(encode_aac_audio(encoder, tone_chunk(i * 480, 480, 48000, i)).ok());
  EXPECT_GT(encoder.packets_out, 0u);
  // The new stream starts at frame 0 again; old counts or marks would give its units times from
  // the previous stream.
  ASSERT_TRUE(configure_aac_encoder(encoder, 44100, 2, 128000).ok());
  EXPECT_EQ(encoder.frames_in, 0u);
  EXPECT_EQ(encoder.packets_out, 0u);
  EXPECT_TRUE(encoder.chunk_marks.empty());
}

TEST_F(AacEncoder, FortyFourKilohertzStreamDecodesIndependently) {
  AacEncoderState encoder;
  auto asc = configure_aac_encoder(encoder, 44100, 2, 128000);
  ASSERT_TRUE(asc.ok());
  std::vector<std::vector<uint8_t>> units;
  uint64_t frames = 0;
  for (uint64_t i = 0; i < 100; ++i) {  // 1 s in 441-frame chunks
    auto out = encode_aac_audio(encoder, tone_chunk(frames, 441, 44100, i * 10'000));
    ASSERT_TRUE(out.ok());
    frames += 441;
    for (auto& p : *out) units.push_back(std::move(p.data));
  }
  // The checker gets only the config and the raw units, so the stream has to decode without help
  // from the encoder's state.
  const auto check = check_aac_stream(root_, *asc, units);
  // Separates a checker that could not run from audio that came out wrong.
  ASSERT_TRUE(check.ran) << check.error;
  expect_half_scale_khz_tone(check, 44100);
}

}  // namespace
}  // namespace kv::test
