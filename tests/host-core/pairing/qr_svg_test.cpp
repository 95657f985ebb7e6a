// The pairing QR picture, read back by our own QR reader in Python (qr_svg_check.py):
// level M, the smallest version, Reed-Solomon words that check, the quiet zone, module
// size and colours, and the exact payload bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "host-core/pairing/pairing_round.hpp"
#include "host-core/pairing/qr_svg.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::pairing {
namespace {

// Reads the picture back; the checker's JSON summary, or a failure with its reason.
nlohmann::json read_back(const std::string& svg, const std::string& expected) {
  const auto dir = std::filesystem::temp_directory_path() / ("kv-qr-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  kv::test::write_host_file(dir / "picture.svg", svg);
  kv::test::write_host_file(dir / "expected.bin", expected);
  const auto script = kv::test::source_dir() / "tests/host-core/pairing/qr_svg_check.py";
  const auto r = kv::test::run_command("/usr/bin/python3 " + script.string() + " " + (dir / "picture.svg").string() + " " +
                                   (dir / "expected.bin").string());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::object();
}

TEST(PairingQrSvg, APairingPayloadReadsBackFromThePicture) {
  HostIdentity id;
  id.device_id = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
  id.host_name = "Büro-PC";
  for (uint8_t i = 0; i < 32; ++i) id.public_key.push_back(static_cast<uint8_t>(i * 13));
  const std::string payload = encode_pairing_qr_payload(
      id, "042917",
      {"ws://192.168.1.20:40123/ws", "wss://relay.example.net/ws", "00:11:22:33:44:55",
       "ws://100.101.102.103:40123/ws", "ws://[fd7a:115c:a1e0::1]:40123/ws"});
  auto svg = render_qr_svg(payload);
  ASSERT_TRUE(svg.ok()) << svg.error().one_line();
  const auto summary = read_back(*svg, payload);
  ASSERT_FALSE(summary.empty());
  EXPECT_GE(summary["size"].get<int>(), 360);
}

TEST(PairingQrSvg, EveryVersionRangeKeepsTheLayoutRules) {
  // 1 byte (version 1, the largest modules), a mid-size text and a text that needs the
  // version information blocks (version 7 and up); the checker verifies each picture.
  for (size_t length : {size_t(1), size_t(120), size_t(700), size_t(2331)}) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(' ' + (i * 7) % 95));
    auto svg = render_qr_svg(text);
    ASSERT_TRUE(svg.ok()) << length;
    const auto summary = read_back(*svg, text);
    ASSERT_FALSE(summary.empty()) << length;
    const int side = 17 + 4 * summary["version"].get<int>();
    const int module = std::max(1, (360 + side + 7) / (side + 8));
    EXPECT_EQ(summary["module"].get<int>(), module) << length;
    EXPECT_EQ(summary["size"].get<int>(), (side + 8) * module) << length;
    if (length == 2331) {
      EXPECT_EQ(summary["version"].get<int>(), 40);
    }
  }
}

TEST(PairingQrSvg, ATextBeyondTheLargestVersionIsRefused) {
  auto svg = render_qr_svg(std::string(2332, 'x'));
  ASSERT_FALSE(svg.ok());
  EXPECT_EQ(svg.error().one_line(), "the pairing QR text does not fit any QR code version");
}

}  // namespace
}  // namespace kv::pairing
