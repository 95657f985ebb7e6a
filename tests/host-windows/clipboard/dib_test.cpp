// Clipboard bitmaps to PNG: the bitmaps come from an independent Python writer, and
// python3-png decodes what the converter made and compares every pixel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "host-windows/clipboard/dib.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace clipboard_dib_test {

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string script() { return (test::source_dir() / "tests/host-windows/clipboard/dib_cases.py").string(); }

}  // namespace clipboard_dib_test

namespace {

namespace cdt = clipboard_dib_test;

// The script's "make" step writes the bitmaps and a listing of which should convert, the loop
// converts them, and its "check" step judges the PNGs left in the same directory.
TEST(ClipboardDib, Table) {
  // The process id keeps test processes running side by side out of each other's files.
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("clipboard-dib-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto made = test::run_command("/usr/bin/python3 " + cdt::script() + " make " + dir.string());
  ASSERT_EQ(made.status, 0) << made.err;
  const auto listing = nlohmann::json::parse(test::read_host_file(dir / "cases.json"));
  ASSERT_GE(listing.size(), 10u);
  size_t converted = 0;
  for (const auto& c : listing) {
    const std::string name = c["name"];
    const auto png = clipboard::convert_dib_to_png(cdt::read_bytes(dir / (name + ".dib")));
    // Fails both ways: for a bitmap wrongly refused and for one wrongly accepted.
    EXPECT_EQ(png.has_value(), c["converts"].get<bool>()) << name;
    if (!png) continue;
    ++converted;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // script reads it.
    std::ofstream(dir / (name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }
  // Keeps the test from passing when hardly anything was converted.
  EXPECT_GE(converted, 5u);
  auto checked = test::run_command("/usr/bin/python3 " + cdt::script() + " check " + dir.string());
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  std::filesystem::remove_all(dir);
}

// The same picture bottom-up and top-down gives the same PNG.
TEST(ClipboardDib, RowOrderDoesNotChangeThePicture) {
  // A 40-byte header and 2x2 pixels of 4 bytes, 56 in all. A negative height means the top row is
  // stored first.
  auto dib = [](int32_t height, bool flipped) {
    std::vector<uint8_t> d(40 + 2 * 4 * 2, 0);
    d[0] = 40;
    d[4] = 2;
    std::memcpy(&d[8], &height, 4);
    d[14] = 32;
    // Two rows: top red, bottom blue (B, G, R, A).
    const uint8_t top[4] = {0, 0, 255, 0}, bottom[4] = {255, 0, 0, 0};
    const uint8_t* first = flipped ? bottom : top;
    const uint8_t* second = flipped ? top : bottom;
    for (int x = 0; x < 2; ++x) {
      std::memcpy(&d[40 + x * 4], first, 4);
      // The second stored row starts at 40 + 2 * 4 = 48; 32-bit rows need no padding.
      std::memcpy(&d[48 + x * 4], second, 4);
    }
    return d;
  };
  const auto top_down = clipboard::decode_dib(dib(-2, false));
  const auto bottom_up = clipboard::decode_dib(dib(2, true));
  ASSERT_TRUE(top_down && bottom_up);
  EXPECT_EQ(top_down->rgba, bottom_up->rgba);
  // Fixed bytes catch an error both decodes share: B, G, R becomes R, G, B, and the stored alpha 0
  // comes out as 255.
  EXPECT_EQ(top_down->rgba, (std::vector<uint8_t>{255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255}));
  EXPECT_EQ(clipboard::encode_png_rgba(*top_down), clipboard::encode_png_rgba(*bottom_up));
}

}  // namespace
}  // namespace kv
