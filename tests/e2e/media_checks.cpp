#include "tests/e2e/media_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kv::test {

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_all(const fs::path& p, bool* ok) {
  std::ifstream in(p, std::ios::binary);
  *ok = static_cast<bool>(in);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::vector<std::string>> read_rows(const fs::path& p, bool* ok) {
  std::ifstream in(p);
  *ok = static_cast<bool>(in);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

ViewerVideo read_viewer_video(const fs::path& viewer_out) {
  ViewerVideo v;
  bool ok_stream = false, ok_idx = false;
  v.stream = read_all(viewer_out / "video.h264", &ok_stream);
  const auto rows = read_rows(viewer_out / "video.idx", &ok_idx);
  if (!ok_stream || !ok_idx) {
    v.error = "the viewer wrote no video.h264 or video.idx in " + viewer_out.string();
    return v;
  }
  // index config-length au-length keyframe sha256 [timestamp]
  size_t total = 0;
  for (const auto& r : rows) {
    if (r.size() < 5) {
      v.error = "short line in video.idx";
      return v;
    }
    ViewerVideoUnit u;
    u.config_bytes = std::stoul(r[1]);
    u.bytes = std::stoul(r[2]);
    u.keyframe = r[3] == "1";
    if (r.size() >= 6) {
      u.stamped = true;
      u.timestamp_us = std::stoull(r[5]);
    }
    total += u.config_bytes + u.bytes;
    v.units.push_back(u);
  }
  if (total != v.stream.size())
    v.error = "video.idx counts " + std::to_string(total) + " bytes, video.h264 holds " +
              std::to_string(v.stream.size());
  return v;
}

ViewerAudio read_viewer_audio(const fs::path& viewer_out) {
  ViewerAudio a;
  bool ok_raw = false, ok_idx = false, ok_asc = false;
  const auto raw = read_all(viewer_out / "audio.raw", &ok_raw);
  const auto rows = read_rows(viewer_out / "audio.idx", &ok_idx);
  a.asc = read_all(viewer_out / "audio.asc", &ok_asc);
  if (!ok_raw || !ok_idx || !ok_asc) {
    a.error = "the viewer wrote no audio.raw, audio.idx or audio.asc in " + viewer_out.string();
    return a;
  }
  // index length sha256 [timestamp]
  size_t at = 0;
  for (const auto& r : rows) {
    if (r.size() < 3) {
      a.error = "short line in audio.idx";
      return a;
    }
    const size_t n = std::stoul(r[1]);
    if (at + n > raw.size()) {
      a.error = "audio.idx counts more bytes than audio.raw holds";
      return a;
    }
    a.packets.emplace_back(raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
    if (r.size() >= 4) a.timestamps_us.push_back(std::stoull(r[3]));
  }
  if (at != raw.size()) a.error = "audio.raw holds bytes that audio.idx does not count";
  return a;
}

double stamped_seconds(const ViewerVideo& video) {
  uint64_t first = 0, last = 0;
  bool any = false;
  for (const auto& u : video.units) {
    if (!u.stamped) continue;
    if (!any) first = u.timestamp_us;
    last = u.timestamp_us;
    any = true;
  }
  return any && last > first ? static_cast<double>(last - first) / 1e6 : 0.0;
}

H264StreamCheck check_viewer_video(const ViewerVideo& video, const fs::path& work, int width, int height,
                                   const std::string& output, size_t psnr_pictures) {
  fs::create_directories(work);
  return check_h264_stream(work, video.stream, width, height, true, output, psnr_pictures);
}

AacStreamCheck check_viewer_audio(const ViewerAudio& audio, const fs::path& work) {
  fs::create_directories(work);
  return check_aac_stream(work, audio.asc, audio.packets);
}

void expect_live_desktop_video(const ViewerVideo& video, const H264StreamCheck& check, int width, int height,
                               double min_psnr) {
  ASSERT_TRUE(video.error.empty()) << video.error;
  ASSERT_FALSE(video.units.empty()) << "no video received";
  ASSERT_TRUE(check.ran) << check.error;
  EXPECT_EQ(check.codec, "h264");
  EXPECT_EQ(check.width, width);
  EXPECT_EQ(check.height, height);
  EXPECT_EQ(check.has_b_frames, 0) << "a live stream must not reorder pictures";
  EXPECT_EQ(check.decoded_frames, static_cast<int64_t>(video.units.size())) << "not every access unit decoded";

  // The first unit a keyframe: parameter sets in front, an IDR slice in it.
  const auto& first = video.units.front();
  EXPECT_TRUE(first.keyframe) << "the first access unit is not a keyframe";
  EXPECT_GT(first.config_bytes, 0u) << "the first keyframe came without its configuration";
  const size_t head = std::min(video.stream.size(), first.config_bytes + first.bytes);
  const auto types = nal_types(std::span<const uint8_t>(video.stream.data(), head));
  for (int want : {7, 8, 5})
    EXPECT_NE(std::find(types.begin(), types.end(), want), types.end()) << "NAL type " << want << " missing in front";

  // The desktop's counters rise from picture to picture: no picture repeated or reordered.
  // A picture may read the counter of the one before it only where it shows a later present
  // below the strips: an encoder short of bits (the session's rate control lowers the
  // bitrate when a loaded machine delays the viewer's reports) can leave the strips' row of
  // macroblocks as it was while the rest of the picture moves on.
  for (size_t i = 1; i < check.counters.size(); ++i) {
    if (check.counters[i] != check.counters[i - 1]) {
      EXPECT_GT(check.counters[i], check.counters[i - 1]) << "picture " << i;
      continue;
    }
    const auto repeated = std::find_if(check.repeated_counters.begin(), check.repeated_counters.end(),
                                       [&](const RepeatedCounter& r) { return r.index == i; });
    ASSERT_NE(repeated, check.repeated_counters.end()) << "picture " << i << " was not compared below its strips";
    EXPECT_GT(repeated->shown, check.counters[i])
        << "picture " << i << " repeats the picture before it: counter " << check.counters[i] << ", and the desktop of "
        << repeated->shown << " below its strips";
  }
  // The right colour matrix and range: every picture close to its regenerated frame outside
  // the busy region (a wrong matrix or range costs the whole picture some 30 dB).
  const std::vector<double>& psnr = check.psnr_outside_busy;
  ASSERT_FALSE(psnr.empty());
  ASSERT_EQ(psnr.size(), check.psnr.size());
  ASSERT_LE(psnr.size(), check.counters.size());
  // A wrong matrix or range lowers every picture; the session's rate control, which lowers
  // the bitrate when a loaded machine delays the viewer's reports, can cost a single picture
  // a few dB: the median is held to min_psnr and each picture to kDipAllowed below it. A
  // picture further below is weighed by what a wrong conversion changes: an encoder starved
  // of bits (its coarsest quantisers cost this desktop 34 dB and less) keeps the means of
  // its blocks nearest the right conversion, some 4 dB or more ahead of a wrong one, where
  // a wrong matrix or range, or a picture that is not its counter's, leaves no such lead.
  constexpr double kDipAllowed = 6.0;
  constexpr double kConversionLead = 2.0;
  ASSERT_EQ(check.conversion_margin.size(), psnr.size());
  size_t below = 0, worst = 0;
  for (size_t i = 0; i < psnr.size(); ++i) {
    if (psnr[i] < min_psnr - kDipAllowed && check.conversion_margin[i] < kConversionLead) ++below;
    if (psnr[i] < psnr[worst]) worst = i;
  }
  std::vector<double> sorted = psnr;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  EXPECT_GE(median, min_psnr) << "the median compared picture is " << median << " dB outside the busy region";
  EXPECT_EQ(below, 0u) << below << " of " << psnr.size() << " compared pictures below " << min_psnr - kDipAllowed
                       << " dB outside the busy region and less than " << kConversionLead
                       << " dB nearer the right conversion than a wrong one; the worst, compared picture " << worst << ", " << psnr[worst]
                       << " dB (" << check.psnr[worst] << " dB with the busy region), "
                       << check.conversion_margin[worst] << " dB nearer the right conversion than a wrong one";

  // A stamped unit carries the present time of the picture it shows, to the microsecond.
  ASSERT_EQ(check.present_us.size(), check.counters.size());
  size_t mismatched = 0, first_mismatch = 0;
  for (size_t i = 0; i < video.units.size() && i < check.present_us.size(); ++i) {
    if (video.units[i].stamped && video.units[i].timestamp_us != check.present_us[i] && mismatched++ == 0)
      first_mismatch = i;
  }
  EXPECT_EQ(mismatched, 0u) << mismatched << " units stamped apart from their picture's present time; the first, unit "
                            << first_mismatch << ", stamped " << video.units[first_mismatch].timestamp_us
                            << " us, shows " << check.present_us[first_mismatch] << " us";
}

void expect_loopback_tone(const AacStreamCheck& check, double hz) {
  ASSERT_TRUE(check.ran) << check.error;
  EXPECT_EQ(check.codec, "aac");
  EXPECT_EQ(check.profile, "LC");
  EXPECT_GT(check.sample_rate, 0);
  EXPECT_NEAR(check.frequency_hz, hz, hz * 0.01);
}

void expect_gapless_audio(const ViewerAudio& audio, int sample_rate, uint64_t slack_us) {
  ASSERT_TRUE(audio.error.empty()) << audio.error;
  ASSERT_GT(sample_rate, 0);
  ASSERT_GE(audio.packets.size(), 2u);
  ASSERT_EQ(audio.timestamps_us.size(), audio.packets.size()) << "not every audio packet was stamped";
  for (size_t i = 1; i < audio.timestamps_us.size(); ++i)
    ASSERT_GE(audio.timestamps_us[i], audio.timestamps_us[i - 1]) << "packet " << i;
  const double span = static_cast<double>(audio.timestamps_us.back() - audio.timestamps_us.front());
  const double held = static_cast<double>(audio.packets.size() - 1) * 1024.0 * 1e6 / sample_rate;
  EXPECT_NEAR(span, held, static_cast<double>(slack_us))
      << audio.packets.size() << " packets stamped over " << span << " us, holding " << held << " us of audio";
}

}  // namespace kv::test
