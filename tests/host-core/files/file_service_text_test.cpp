// The file service's texts for the log and the viewer, and its video send-rate meter.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "host-core/files/file_service.hpp"

namespace file_service_text_test {

TEST(FileServiceText, LogSafeName) {
  const std::string long_text(300, 'x');
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";  // 200 bytes of "é"
  const struct {
    std::string in, out;
  } rows[] = {
      {"line\nbreak", "line break"},
      {"  padded\t", "padded"},
      {"del\x7f" "c1\xC2\x85" "end", "del c1 end"},
      {long_text, std::string(160, 'x') + "\xE2\x80\xA6"},
      {accented, accented.substr(0, 160) + "\xE2\x80\xA6"},
      {"x" + accented, "x" + accented.substr(0, 158) + "\xE2\x80\xA6"},  // never half a character
  };
  for (const auto& r : rows) EXPECT_EQ(kv::files::log_safe_name(r.in), r.out) << r.in;
  EXPECT_EQ(kv::files::format_peer_ceiling_detail((uint64_t{1} << 32) + 1, uint64_t{1} << 32),
            "the other side can take at most 4096 MiB per transfer; that file is 4097 MiB");
}

TEST(FileServiceText, VideoRateMeter) {
  kv::files::VideoRateMeter m;
  std::optional<double> reported;
  kv::files::sample_video_rate(m, reported, 0, 0);
  kv::files::sample_video_rate(m, reported, 10'000, 200);
  EXPECT_FALSE(reported) << "nothing before 250 ms of samples";
  kv::files::sample_video_rate(m, reported, 50'000, 250);  // a burst: 1,600,000 bit/s
  EXPECT_EQ(reported, std::optional<double>(1'600'000.0));
  kv::files::sample_video_rate(m, reported, 60'000, 1'250);  // lower, but the peak holds
  EXPECT_EQ(reported, std::optional<double>(1'600'000.0));
  kv::files::sample_video_rate(m, reported, 100'000, 2'300);  // 2,000 ms later: replaced
  EXPECT_LT(*reported, 1'600'000.0);
  kv::files::sample_video_rate(m, reported, 5, 2'400);  // a new count forgets everything
  EXPECT_TRUE(m.samples.size() == 1 && !m.peak_bps);
}

}  // namespace file_service_text_test
