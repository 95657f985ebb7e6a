/*
 * Has an outside Python script examine encoded AAC and turns its JSON answer into fields that
 * tests can compare. The units go through a file and the config through the command line. Failures
 * are returned as text with ran left unset, so callers should look at ran before the measurements.
 */
#include "tests/host-windows/audio_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/hex.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

void expect_half_scale_khz_tone(const AacStreamCheck& check, int rate) {
  EXPECT_EQ(check.codec, "aac");
  EXPECT_EQ(check.profile, "LC");
  EXPECT_EQ(check.sample_rate, rate);
  EXPECT_EQ(check.channels, 2);
  EXPECT_NEAR(check.frequency_hz, 1000.0, 10.0);
  // 16384 is half of 16-bit full scale. One decibel either way allows peaks from about 14602 to
  // 18383.
  EXPECT_NEAR(20 * std::log10(check.peak / 16384.0), 0.0, 1.0);
}

AacStreamCheck check_aac_stream(const std::filesystem::path& dir, const std::vector<uint8_t>& asc,
                                const std::vector<std::vector<uint8_t>>& units) {
  AacStreamCheck r;
  const auto aus = dir / "units.bin";
  {
    // Each unit as a 4-byte big-endian length and its bytes.
    std::ofstream out(aus, std::ios::binary);
    for (const auto& u : units) {
      // Raw units don't carry their own length, so the reader needs this prefix to split them. A
      // 300-byte unit gets 00 00 01 2C.
      const uint32_t n = static_cast<uint32_t>(u.size());
      const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
      out.write(len, 4);
      out.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
    }
  }
  // The stream's scope has ended, so the file is flushed and closed before the script opens it.
  const std::string asc_hex = kv::test::to_hex(asc);
  const auto cmd = "/usr/bin/python3 " + (source_dir() / "tests/peers/media_check.py").string() + " aac --asc " +
                   asc_hex + " --units " + aus.string() + " --workdir " + dir.string();
  const auto res = run_command(cmd);
  if (res.status != 0) {
    r.error = "media_check.py exited " + std::to_string(res.status) + ": " + res.err;
    return r;
  }
  // With exceptions off, bad text gives a discarded value, which the object check also catches.
  auto j = nlohmann::json::parse(res.out, nullptr, false);
  if (!j.is_object()) {
    r.error = "media_check.py printed no JSON: " + res.out;
    return r;
  }
  // Set only once an object was parsed; keys it lacks fall back to empty or zero.
  r.ran = true;
  r.codec = j.value("codec", "");
  r.profile = j.value("profile", "");
  r.sample_rate = j.value("sample_rate", 0);
  r.channels = j.value("channels", 0);
  r.frequency_hz = j.value("frequency_hz", 0.0);
  r.peak = j.value("peak", 0.0);
  r.decoded_frames = j.value("decoded_frames", int64_t{0});
  return r;
}

}  // namespace kv::test
