// The parameter-set split and the CPU colour conversion (against an oracle written apart
// from the product, tests/peers/media_check.py nv12); the checker's reading of the
// desktop's strips.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "host-windows/encoder/nv12_cpu.hpp"
#include "host-windows/encoder/parameter_sets.hpp"
#include "platform/sim/sim_display.hpp"
#include "tests/host-windows/encoder/video_check.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::host_windows::encoder {
namespace {

using B = std::vector<uint8_t>;

TEST(SplitParameterSets, Table) {
  struct Case {
    const char* name;
    B in;
    B payload;
    B sets;
  };
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"no start code", {1, 2, 3, 0x67, 0}, {}, {}},
      {"SPS, PPS (four-byte codes) and an IDR slice (three-byte code)",
       {0, 0, 0, 1, 0x67, 0x4D, 0x40, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 1, 0x65, 0x88, 0x84},
       {0, 0, 1, 0x65, 0x88, 0x84},
       {0, 0, 0, 1, 0x67, 0x4D, 0x40, 0, 0, 0, 1, 0x68, 0xEE}},
      {"bytes before the first start code are dropped", {9, 9, 0, 0, 1, 0x41, 7}, {0, 0, 1, 0x41, 7}, {}},
      {"SEI stays in the payload", {0, 0, 0, 1, 0x06, 5, 0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65, 2},
       {0, 0, 0, 1, 0x06, 5, 0, 0, 0, 1, 0x65, 2}, {0, 0, 0, 1, 0x67, 1}},
      {"nal_ref_idc bits do not hide the type", {0, 0, 1, 0x27, 1, 0, 0, 1, 0x28, 2}, {}, {0, 0, 1, 0x27, 1, 0, 0, 1, 0x28, 2}},
      {"a start code with nothing after it", {0, 0, 1, 0x41, 0, 0, 1}, {0, 0, 1, 0x41, 0, 0, 1}, {}},
      {"00 00 00 00 01 is a four-byte code after a zero", {0, 0, 0, 0, 1, 0x68, 3}, {}, {0, 0, 0, 1, 0x68, 3}},
  };
  for (const auto& c : cases) {
    auto [payload, sets] = split_parameter_sets(c.in);
    EXPECT_EQ(payload, c.payload) << c.name;
    EXPECT_EQ(sets, c.sets) << c.name;
  }
}

class BgraToNv12Cpu : public test::MachineTest {};

TEST_F(BgraToNv12Cpu, MatchesTheOracleOnRandomOddAndTinyPictures) {
  std::mt19937 rng(20240611);
  struct Size {
    uint32_t w, h;
  };
  const Size sizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 3}, {5, 4}, {4, 5}, {17, 9}, {33, 31}, {64, 36}, {97, 61}};
  for (const auto [w, h] : sizes) {
    B bgra(size_t(w) * h * 4);
    for (auto& v : bgra) v = static_cast<uint8_t>(rng());
    // Extremes too: black, white and saturated pixels.
    if (bgra.size() >= 16) {
      std::fill(bgra.begin(), bgra.begin() + 4, 0);
      std::fill(bgra.begin() + 4, bgra.begin() + 8, 255);
      bgra[8] = 255, bgra[9] = 0, bgra[10] = 0;
      bgra[12] = 0, bgra[13] = 0, bgra[14] = 255;
    }
    std::string error;
    const B want = test::nv12_oracle(root_, bgra, w, h, &error);
    ASSERT_TRUE(error.empty()) << error;
    const B got = bgra_to_nv12_cpu(bgra, w, h);
    ASSERT_EQ(got.size(), size_t(w) * h + size_t(w) * h / 2) << w << "x" << h;
    EXPECT_EQ(got, want) << w << "x" << h;
  }
}

TEST_F(BgraToNv12Cpu, UnusableInputGivesNothing) {
  B bgra(4 * 4 * 4, 200);
  EXPECT_TRUE(bgra_to_nv12_cpu(bgra, 0, 4).empty());
  EXPECT_TRUE(bgra_to_nv12_cpu(bgra, 4, 0).empty());
  EXPECT_TRUE(bgra_to_nv12_cpu(std::span<const uint8_t>(bgra).first(63), 4, 4).empty());
  EXPECT_EQ(bgra_to_nv12_cpu(bgra, 4, 4).size(), 24u);
  // A longer buffer is fine: only width x height x 4 bytes are read.
  EXPECT_EQ(bgra_to_nv12_cpu(bgra, 2, 2).size(), 6u);
}

// A buffer kept from an earlier frame is written over without being cleared first: no
// byte of the old picture may survive, the bytes an odd side leaves outside every block
// included.
TEST_F(BgraToNv12Cpu, KeptBufferIsWrittenOverWhole) {
  std::mt19937 rng(11);
  struct Size {
    uint32_t w, h;
  };
  const Size sizes[] = {{2, 2}, {3, 3}, {5, 4}, {4, 5}, {17, 9}, {64, 36}};
  for (const auto [w, h] : sizes) {
    B bgra(size_t(w) * h * 4);
    for (auto& v : bgra) v = static_cast<uint8_t>(rng());
    const B fresh = bgra_to_nv12_cpu(bgra, w, h);
    B kept(fresh.size(), 0xAB);  // the same size: written over in place
    ASSERT_TRUE(bgra_to_nv12_cpu_into(bgra, w, h, kept)) << w << "x" << h;
    EXPECT_EQ(kept, fresh) << w << "x" << h;
    B larger(fresh.size() * 3, 0xCD);  // a larger picture's buffer shrinks to this one
    ASSERT_TRUE(bgra_to_nv12_cpu_into(bgra, w, h, larger)) << w << "x" << h;
    EXPECT_EQ(larger, fresh) << w << "x" << h;
  }
  B kept(24, 0xAB);
  EXPECT_FALSE(bgra_to_nv12_cpu_into(B(15 * 4, 1), 4, 4, kept));
  EXPECT_TRUE(kept.empty());
}

TEST_F(BgraToNv12Cpu, StudioRangeEnds) {
  const B black(8 * 2 * 4, 0);
  const B nv_black = bgra_to_nv12_cpu(black, 8, 2);
  EXPECT_EQ(nv_black[0], 16);
  EXPECT_EQ(nv_black[16], 128);
  EXPECT_EQ(nv_black[17], 128);
  const B white(8 * 2 * 4, 255);
  const B nv_white = bgra_to_nv12_cpu(white, 8, 2);
  EXPECT_EQ(nv_white[0], 235);
  EXPECT_EQ(nv_white[16], 128);
  EXPECT_EQ(nv_white[17], 128);
}

// How the checker reads the desktop's strips (tests/peers/media_check.py h264): a coded
// picture can leave a single pixel in the middle of a cell far from the cell's value (a
// dark pixel inside a white counter cell at a live bitrate); the counter and present time
// read are still the ones drawn. libx264 codes the pictures losslessly, so each speck
// reaches the checker as drawn.
class StripReading : public test::MachineTest {};

TEST_F(StripReading, ASpeckInTheMiddleOfACellDoesNotFlipItsBit) {
  constexpr int kW = 320, kH = 180;  // counter cells 10 x 6 pixels, present cells 5 x 6
  constexpr int kRows = kH / 27;
  struct Case {
    const char* name;
    uint32_t counter;
    uint64_t present_us;
    int strip;  // the speck's strip: 0 the counter, 1 the present time, -1 none
    int cell;   // counted from the left: the last is the lowest bit
    uint8_t speck;
  };
  const Case cases[] = {
      {"no speck", 291244, 9708133333, -1, 0, 0},
      {"a dark speck in a white counter cell", 291245, 9708166666, 0, 31, 16},
      {"a light speck in a black counter cell", 291246, 9708200000, 0, 31, 235},
      {"a dark speck in a white present cell", 291247, 9708233333, 1, 63, 16},
  };
  std::vector<uint8_t> raw;
  for (const Case& c : cases) {
    std::vector<uint8_t> luma(size_t{kW} * kH, 128);
    const auto strip = [&](int row0, int cells, uint64_t value) {
      const int cw = kW / cells;
      for (int y = row0; y < row0 + kRows; ++y)
        for (int x = 0; x < cw * cells; ++x)
          luma[size_t(y) * kW + x] = (value >> (cells - 1 - x / cw)) & 1 ? 235 : 16;
    };
    strip(0, 32, c.counter);
    strip(kRows, 64, c.present_us);
    if (c.strip >= 0) {
      const int cw = kW / (c.strip == 0 ? 32 : 64);
      luma[size_t(c.strip * kRows + kRows / 2) * kW + c.cell * cw + cw / 2] = c.speck;
    }
    raw.insert(raw.end(), luma.begin(), luma.end());
    raw.insert(raw.end(), size_t{kW / 2} * (kH / 2) * 2, 128);
  }
  const auto yuv = root_ / "strips.yuv";
  const auto h264 = root_ / "strips.h264";
  std::ofstream(yuv, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
  const auto coded = test::run_command("timeout 60 ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 320x180 -i '" +
                                       yuv.string() + "' -c:v libx264 -qp 0 -bf 0 -f h264 -y '" + h264.string() + "'");
  ASSERT_EQ(coded.status, 0) << coded.err;
  std::ifstream in(h264, std::ios::binary);
  const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::create_directories(root_ / "check");
  const test::H264StreamCheck check = test::check_h264_stream(root_ / "check", stream, kW, kH, false);
  ASSERT_TRUE(check.ran) << check.error;
  ASSERT_EQ(check.counters.size(), std::size(cases));
  ASSERT_EQ(check.present_us.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(check.counters[i], cases[i].counter) << cases[i].name;
    EXPECT_EQ(check.present_us[i], cases[i].present_us) << cases[i].name;
  }
}

// A picture whose strips read the counter of the picture before it is compared below the
// strips with the desktops of the counters from there on: repeated whole, it shows its
// strips' counter; with only its strips left as they were (an encoder short of bits skips
// their row of macroblocks), the later present it shows.
TEST_F(StripReading, ARepeatedCounterIsToldFromStripsLeftBehind) {
  constexpr uint32_t kW = 320, kH = 180;
  const char* const kOutput = "\\\\.\\DISPLAY1";
  ASSERT_TRUE(winsim::change_output_mode(kOutput, kW, kH, winsim::kRotationIdentity, 30).ok());
  const uint32_t n = 5000;
  std::vector<std::vector<uint8_t>> desk;
  for (uint32_t c : {n, n + 1, n + 7}) {
    const auto file = root_ / ("desk-" + std::to_string(c) + ".bgra");
    const auto drawn = test::run_command("'" + (test::binary_dir() / "platform/winsim").string() +
                                         "' desktop-frame --output '" + kOutput + "' --counter " + std::to_string(c) +
                                         " --out '" + file.string() + "'");
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    std::ifstream in(file, std::ios::binary);
    desk.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_EQ(desk.back().size(), size_t{kW} * kH * 4);
  }
  // n, n + 1, n + 1 again, and n + 7 below the strips of n + 1.
  std::vector<uint8_t> left_behind = desk[2];
  const size_t strips = size_t{kW} * 4 * (3 * (kH / 27));
  std::copy(desk[1].begin(), desk[1].begin() + static_cast<ptrdiff_t>(strips), left_behind.begin());
  std::vector<uint8_t> raw;
  for (const auto* picture : {&desk[0], &desk[1], &desk[1], &left_behind}) raw.insert(raw.end(), picture->begin(), picture->end());
  const auto bgra = root_ / "pictures.bgra";
  const auto h264 = root_ / "pictures.h264";
  std::ofstream(bgra, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
  const auto coded = test::run_command("timeout 60 ffmpeg -nostdin -v error -f rawvideo -pix_fmt bgra -s 320x180 -i '" +
                                       bgra.string() + "' -pix_fmt yuv420p -c:v libx264 -qp 0 -bf 0 -f h264 -y '" +
                                       h264.string() + "'");
  ASSERT_EQ(coded.status, 0) << coded.err;
  std::ifstream in(h264, std::ios::binary);
  const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::create_directories(root_ / "check");
  const test::H264StreamCheck check = test::check_h264_stream(root_ / "check", stream, kW, kH, true, kOutput, 2);
  ASSERT_TRUE(check.ran) << check.error;
  EXPECT_EQ(check.counters, (std::vector<uint32_t>{n, n + 1, n + 1, n + 1}));
  ASSERT_EQ(check.repeated_counters.size(), 2u);
  EXPECT_EQ(check.repeated_counters[0].index, 2u);
  EXPECT_EQ(check.repeated_counters[0].shown, n + 1) << "repeated whole";
  EXPECT_EQ(check.repeated_counters[1].index, 3u);
  EXPECT_EQ(check.repeated_counters[1].shown, n + 7) << "strips left behind";
}

}  // namespace
}  // namespace kv::host_windows::encoder
