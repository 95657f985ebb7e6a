// Loopback capture through the AAC encoder on real time, checked by decoders that share no
// code with the encoder (faad, ffprobe).
#include <gtest/gtest.h>

#include <cmath>

#include "host-windows/audio/loopback.hpp"
#include "host-windows/audio_encoder/aac_encoder.hpp"
#include "host-windows/mf.hpp"
#include "platform/sim/sim_audio.hpp"
#include "tests/host-windows/audio_check.hpp"
#include "tests/host-windows/media_fixture.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using namespace kv::win;
namespace audio = host_windows::audio;
namespace ae = host_windows::audio_encoder;

// The units the transform still holds once the input ends (the live path never asks for
// them: the stream simply goes on), so the decoded length can be set against the input.
std::vector<std::vector<uint8_t>> drain(IMFTransform* t) {
  std::vector<std::vector<uint8_t>> units;
  EXPECT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  for (;;) {
    ComPtr<IMFSample> sample;
    ComPtr<IMFMediaBuffer> buffer;
    EXPECT_EQ(MFCreateSample(sample.put()), S_OK);
    EXPECT_EQ(MFCreateMemoryBuffer(8192, buffer.put()), S_OK);
    sample->AddBuffer(buffer.get());
    MFT_OUTPUT_DATA_BUFFER out{0, sample.get(), 0, nullptr};
    DWORD status = 0;
    const HRESULT hr = t->ProcessOutput(0, 1, &out, &status);
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) break;
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) break;
    auto bytes = host_windows::mf::copy_sample_bytes(sample.get());
    EXPECT_TRUE(bytes.ok());
    if (bytes.ok()) units.push_back(std::move(*bytes));
  }
  return units;
}

class AudioE2E : public MediaTest {};

TEST_F(AudioE2E, ToneThroughAac) {
  ASSERT_TRUE(winsim::set_audio_tone(1000.0, 0.5).ok());
  ASSERT_TRUE(winsim::set_audio_mix_format(48000, 2, 32).ok());

  auto cap = audio::new_audio_capturer();
  ASSERT_TRUE(audio::start_audio_capture(cap).ok());
  ASSERT_TRUE(wait_until([&] { return audio::audio_capture_format(cap).has_value(); }, 10s));
  const auto format = *audio::audio_capture_format(cap);
  ASSERT_EQ(format, (audio::AudioFormat{48000, 2}));

  ae::AacEncoder encoder;
  auto asc = ae::configure_aac_encoder(encoder, format.sample_rate, format.channels, 128000);
  ASSERT_TRUE(asc.ok()) << asc.error().one_line();
  EXPECT_EQ(*asc, (std::vector<uint8_t>{0x11, 0x90}));

  // Two seconds of the tone, as the engine delivers it.
  const uint64_t want_frames = 2 * 48000;
  uint64_t frames_in = 0;
  uint64_t last_pts = 0;
  std::vector<std::vector<uint8_t>> units;
  const bool done = wait_until(
      [&] {
        while (frames_in < want_frames) {
          auto chunk = audio::try_recv_audio_packet(cap);
          if (!chunk) return false;
          frames_in += chunk->samples.size() / 8;
          auto out = ae::encode_aac_audio(encoder, *chunk);
          EXPECT_TRUE(out.ok()) << out.error().one_line();
          if (!out.ok()) return true;
          for (auto& p : *out) {
            EXPECT_GE(p.timestamp, last_pts);
            last_pts = p.timestamp;
            units.push_back(std::move(p.data));
          }
        }
        return true;
      },
      20s);
  ASSERT_TRUE(done);
  EXPECT_FALSE(audio::audio_stop_reason(cap).has_value());
  EXPECT_EQ(audio::audio_dropped_packets(cap), 0u);
  audio::stop_audio_capture(cap);
  ASSERT_EQ(frames_in, want_frames);
  const size_t live_units = units.size();
  for (auto& u : drain(encoder.transform.get())) units.push_back(std::move(u));
  encoder = {};  // releases the transform before the fixture counts objects
  // 93.75 units of input: all but the priming delay and the partial last unit came live.
  EXPECT_GE(live_units, 91u);

  const auto check = check_aac_stream(root_, *asc, units);
  ASSERT_TRUE(check.ran) << check.error;
  expect_half_scale_khz_tone(check, 48000);
  EXPECT_LE(std::llabs(check.decoded_frames - static_cast<int64_t>(frames_in)), 2 * 1024);  // ±2 units
  RecordProperty("frequency_hz", std::to_string(check.frequency_hz));
  RecordProperty("peak", std::to_string(check.peak));
  RecordProperty("units", std::to_string(units.size()));
  RecordProperty("live_units", std::to_string(live_units));
  RecordProperty("decoded_frames", std::to_string(check.decoded_frames));
}

}  // namespace
}  // namespace kv::test
