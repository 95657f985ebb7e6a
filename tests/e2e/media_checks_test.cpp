// The live-video expectations on short streams that libx264 codes from the simulated
// desktop: a picture an encoder starved of bits is let through, a picture of a wrong colour
// conversion is not, however few of the compared pictures it is.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_display.hpp"
#include "tests/e2e/media_checks.hpp"
#include "tests/host-windows/encoder/video_check.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

constexpr int kW = 320, kH = 180;
constexpr const char* kOutput = "\\\\.\\DISPLAY1";
constexpr uint32_t kFirst = 7000;
constexpr int kPictures = 8;
constexpr int kOdd = 4;  // the picture coded apart from the others

// The viewer's record of an Annex B stream of one slice a picture: each unit runs to the
// end of its slice, the first with the parameter sets in front as its configuration.
ViewerVideo as_received(const std::vector<uint8_t>& stream) {
  ViewerVideo v;
  v.stream = stream;
  size_t unit_start = 0;
  std::optional<size_t> first_slice;
  const auto nal_at = [&](size_t i) {
    return i + 3 <= stream.size() && stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1;
  };
  std::vector<size_t> starts;  // the start code's first byte of each NAL unit
  for (size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (!nal_at(i)) continue;
    starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
    i += 2;
  }
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t code = stream[starts[n]] == 0 && stream[starts[n] + 2] == 0 ? 4 : 3;
    const int type = stream[starts[n] + code] & 0x1f;
    if (type != 1 && type != 5) continue;
    if (!first_slice) first_slice = starts[n];
    const size_t end = n + 1 < starts.size() ? starts[n + 1] : stream.size();
    ViewerVideoUnit u;
    u.keyframe = type == 5;
    u.config_bytes = v.units.empty() ? starts[n] - unit_start : 0;
    u.bytes = end - unit_start - u.config_bytes;
    v.units.push_back(u);
    unit_start = end;
  }
  return v;
}

const ViewerVideo* g_video = nullptr;
const H264StreamCheck* g_check = nullptr;

void expect_checked_video() { expect_live_desktop_video(*g_video, *g_check, kW, kH); }

class LiveVideoCheck : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(winsim::change_output_mode(kOutput, kW, kH, winsim::kRotationIdentity, 30).ok());
  }

  // The desktop's pictures from kFirst on, each turned into 4:2:0 by swscale with the colour
  // matrix and range of `odd_filter` (its planes taken as they are, in `odd_format`) for
  // picture kOdd and of BT.709 studio range for the rest; then coded by libx264 with `x264`
  // and checked as the viewer received them.
  void code(const std::string& odd_filter, const std::string& odd_format, const std::string& x264) {
    std::string raw;
    for (int i = 0; i < kPictures; ++i) {
      const fs::path bgra = root_ / ("desk-" + std::to_string(i) + ".bgra");
      const fs::path yuv = root_ / ("desk-" + std::to_string(i) + ".yuv");
      const auto drawn = run_command("'" + (binary_dir() / "platform/winsim").string() + "' desktop-frame --output '" +
                                     kOutput + "' --counter " + std::to_string(kFirst + i) + " --out '" +
                                     bgra.string() + "'");
      ASSERT_EQ(drawn.status, 0) << drawn.err;
      const std::string filter = i == kOdd ? odd_filter : "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p";
      const auto converted =
          run_command("timeout 60 ffmpeg -nostdin -v error -f rawvideo -pix_fmt bgra -s 320x180 -i '" + bgra.string() +
                      "' -vf '" + filter + "' -f rawvideo -pix_fmt " + (i == kOdd ? odd_format : "yuv420p") + " -y '" +
                      yuv.string() + "'");
      ASSERT_EQ(converted.status, 0) << converted.err;
      std::ifstream in(yuv, std::ios::binary);
      raw.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const fs::path all = root_ / "pictures.yuv";
    const fs::path h264 = root_ / "pictures.h264";
    std::ofstream(all, std::ios::binary).write(raw.data(), static_cast<std::streamsize>(raw.size()));
    const auto coded = run_command("timeout 60 ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 320x180 -i '" +
                                   all.string() + "' -c:v libx264 -bf 0 " + x264 + " -f h264 -y '" + h264.string() + "'");
    ASSERT_EQ(coded.status, 0) << coded.err;
    std::ifstream in(h264, std::ios::binary);
    video_ = as_received({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    ASSERT_EQ(video_.units.size(), size_t{kPictures});
    fs::create_directories(root_ / "check");
    check_ = check_h264_stream(root_ / "check", video_.stream, kW, kH, true, kOutput, kPictures);
    ASSERT_TRUE(check_.ran) << check_.error;
    ASSERT_EQ(check_.psnr_outside_busy.size(), size_t{kPictures});
    ASSERT_EQ(check_.conversion_margin.size(), size_t{kPictures});
    g_video = &video_;
    g_check = &check_;
  }

  ViewerVideo video_;
  H264StreamCheck check_;
};

constexpr const char* kRight = "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p";

// The rate control can starve one picture of bits (the coarsest quantiser H.264 has): it
// falls well below the floor outside the busy region, yet stays nearest the right colour
// conversion, and the stream passes.
TEST_F(LiveVideoCheck, APictureStarvedOfBitsPasses) {
  ASSERT_NO_FATAL_FAILURE(code(kRight, "yuv420p", "-crf 18 -x264-params zones=2,4,q=51"));
  EXPECT_LT(check_.psnr_outside_busy[kOdd], 34.0) << "the starved picture is below the floor";
  EXPECT_GE(check_.conversion_margin[kOdd], 4.0);
  expect_checked_video();
}

// One picture converted with a wrong matrix or range, coded as finely as the rest, fails
// the stream though the median holds.
TEST_F(LiveVideoCheck, APictureOfAWrongConversionFails) {
  struct Row {
    const char* name;
    const char* filter;
    const char* format;
  };
  const Row rows[] = {
      {"BT.601", "scale=out_color_matrix=bt601:out_range=tv,format=yuv420p", "yuv420p"},
      {"full range", "scale=out_color_matrix=bt709:out_range=pc,format=yuvj420p", "yuvj420p"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(code(row.filter, row.format, "-crf 18"));
    EXPECT_LT(check_.conversion_margin[kOdd], 0.0);
    EXPECT_NONFATAL_FAILURE(expect_checked_video(), "nearer the right conversion than a wrong one");
  }
}

}  // namespace
}  // namespace kv::test
