// The independent check of an AAC stream: tests/peers/media_check.py writes ADTS frames
// from the AudioSpecificConfig, decodes them with faad and probes them with ffprobe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kv::test {

struct AacStreamCheck {
  bool ran = false;
  std::string error;
  std::string codec;    // ffprobe's codec_name
  std::string profile;  // ffprobe's profile
  int sample_rate = 0;
  int channels = 0;
  double frequency_hz = 0;  // of the decoded first channel, by zero crossings
  double peak = 0;          // largest decoded 16-bit magnitude
  int64_t decoded_frames = 0;
};

// Raw access units in decoding order; `dir` holds the files the check writes.
// What a 1 kHz stereo tone at half scale must decode to: AAC LC at `rate` with 2 channels,
// 1000 Hz ±1% and a peak within 1 dB of 16384.
void expect_half_scale_khz_tone(const AacStreamCheck& check, int rate);

AacStreamCheck check_aac_stream(const std::filesystem::path& dir, const std::vector<uint8_t>& asc,
                                const std::vector<std::vector<uint8_t>>& units);

}  // namespace kv::test
