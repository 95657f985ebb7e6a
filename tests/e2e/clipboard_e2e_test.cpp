// The clipboard with the real executable: another program's text and bitmap reach the Go
// viewer, the viewer's text and PNG land on the simulated machine's clipboard (with the
// four markers when sensitive), and a corrupted image changes nothing.
#include <gtest/gtest.h>

#include <iostream>

#include "platform/win/clipboard.hpp"
#include "platform/sim/winsim_clipboard.hpp"
#include "tests/e2e/main_road_fixture.hpp"

namespace kv::test {
namespace clipboard_e2e_test {

std::string pictures_script() {
  return "/usr/bin/python3 '" + (source_dir() / "tests/host-windows/clipboard/dib_cases.py").string() + "' ";
}

// The value of name=value in a line, or empty.
std::string word_of(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

std::vector<std::string> names_on_clipboard(const winsim::ClipboardSnapshot& snap) {
  std::vector<std::string> out;
  for (const auto& e : snap.entries) out.push_back(e.name.empty() ? std::to_string(e.format) : e.name);
  return out;
}

class ClipboardE2E : public MainRoad {
 protected:
  // Starts the host and pairs a viewer with `args`; the viewer's lines.
  void start_and_pair() {
    start_host();
    ASSERT_TRUE(next_helper()) << dump();
    ASSERT_FALSE(wait_host_up().empty()) << dump();
    round_ = arm_round();
    ASSERT_FALSE(round_.payload.empty()) << dump();
  }
  Round round_;
};

}  // namespace clipboard_e2e_test

namespace {

using namespace std::chrono_literals;
namespace cet = clipboard_e2e_test;
using cet::ClipboardE2E;

TEST_F(ClipboardE2E, Text) {
  start_and_pair();
  if (HasFatalFailure()) return;
  ChildProcess viewer = start_viewer(viewer_args(round_, "clip-viewer", root_ / "viewer") +
                                     " -pair -clipboard -texts 1 -clip-text 'viewer → host ✓' -clip-sensitive"
                                     " -video 3 -until media -timeout 240");
  Lines view(viewer, "viewer");
  const auto all = [&] { return view.dump() + "\n" + dump(); };
  ASSERT_TRUE(view.next("capabilities sent", 180s)) << all();
  // Another program copies a text.
  const auto set = winsim_cmd("clipboard set-text 'host → viewer'");
  ASSERT_EQ(set.status, 0) << set.err;
  const auto got = view.next("clipboard-text ", 60s);
  ASSERT_TRUE(got) << all();
  EXPECT_EQ(*got, "clipboard-text text=\"host → viewer\" sensitive=false");
  stage("the copied text reached the viewer");

  // The viewer's sensitive text lands with the four markers, in order.
  ASSERT_TRUE(view.next("clipboard-text-sent", 60s)) << all();
  const auto want_text = winsim::clipboard_text_item("viewer → host ✓").bytes;
  winsim::ClipboardSnapshot snap;
  ASSERT_TRUE(eventually(
      [&] {
        snap = winsim::clipboard_snapshot();
        const auto* t = snap.find(win::CF_UNICODETEXT);
        return t && t->bytes == want_text && snap.entries.size() == 5;
      },
      60s))
      << all();
  EXPECT_EQ(cet::names_on_clipboard(snap),
            (std::vector<std::string>{"13", "ExcludeClipboardContentFromMonitorProcessing",
                                      "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard",
                                      "Kelvara.ClipboardOrigin"}));
  EXPECT_EQ(snap.find("ExcludeClipboardContentFromMonitorProcessing")->bytes, std::vector<uint8_t>{0});
  EXPECT_EQ(snap.find("CanIncludeInClipboardHistory")->bytes, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(snap.find("CanUploadToCloudClipboard")->bytes, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(snap.find("Kelvara.ClipboardOrigin")->bytes, std::vector<uint8_t>{1});
  stage("the viewer's sensitive text is on the clipboard with its markers");

  // The viewer stays a few seconds: the host's own write never comes back, and the first
  // text came once.
  ASSERT_TRUE(view.next("media-done", 120s)) << all();
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();
  EXPECT_EQ(view.all("clipboard-text ").size(), 1u) << all();
  EXPECT_NE(last_line_with(helper_log(), "clipboard applied (inbound)").find("bytes=19 sensitive=true"),
            std::string::npos)
      << Lines::tail(helper_log());
  EXPECT_TRUE(stop_host().has_value()) << dump();
}

TEST_F(ClipboardE2E, Image) {
  // The host's bitmap and the viewer's pictures, made by Python.
  const auto pics = root_ / "pictures";
  std::filesystem::create_directories(pics);
  ASSERT_EQ(run_command(cet::pictures_script() + "make '" + pics.string() + "'").status, 0);
  ASSERT_EQ(run_command(cet::pictures_script() + "png '" + (pics / "viewer.png").string() + "' 120 90 3").status, 0);
  ASSERT_EQ(run_command(cet::pictures_script() + "png '" + (pics / "viewer2.png").string() + "' 64 64 9").status, 0);
  const auto viewer_png = bytes_of(pics / "viewer.png");

  start_and_pair();
  if (HasFatalFailure()) return;
  ChildProcess viewer = start_viewer(viewer_args(round_, "image-viewer", root_ / "viewer") + " -pair -clipboard -images 1 -send-image '" +
                                     (pics / "viewer.png").string() + "' -video 3 -until media -timeout 240");
  Lines view(viewer, "viewer");
  const auto all = [&] { return view.dump() + "\n" + dump(); };
  ASSERT_TRUE(view.next("capabilities sent", 180s)) << all();

  // Another program copies a 32-bit bitmap with alpha: the viewer gets it as a PNG that
  // pngcheck passes and whose pixels are the bitmap's.
  const auto set = winsim_cmd("clipboard set-image '" + (pics / "rgb32_alpha.dib").string() + "' --as dib");
  ASSERT_EQ(set.status, 0) << set.err;
  const auto received = view.next("image-received ", 90s);
  ASSERT_TRUE(received) << all();
  EXPECT_EQ(cet::word_of(*received, "sha256-ok"), "true") << *received;
  const std::string file = cet::word_of(*received, "file");
  const auto check = run_command("pngcheck '" + file + "'");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const auto same = run_command(cet::pictures_script() + "same '" + file + "' '" + (pics / "rgb32_alpha.rgba").string() + "'");
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  stage("the host's bitmap reached the viewer: " + check.out);

  // The viewer's PNG lands as the registered PNG format with the origin marker.
  const auto sent = view.next("image-sent ", 90s);
  ASSERT_TRUE(sent) << all();
  EXPECT_EQ(*sent, "image-sent xfer=1 ok=true reason=\"\"");
  winsim::ClipboardSnapshot snap;
  ASSERT_TRUE(eventually(
      [&] {
        snap = winsim::clipboard_snapshot();
        return snap.find("PNG") && snap.find("PNG")->bytes == viewer_png;
      },
      30s))
      << all();
  EXPECT_EQ(cet::names_on_clipboard(snap), (std::vector<std::string>{"PNG", "Kelvara.ClipboardOrigin"}));
  ASSERT_EQ(winsim_cmd("clipboard get PNG '" + (pics / "landed.png").string() + "'").status, 0);
  const auto landed = run_command(cet::pictures_script() + "same '" + (pics / "landed.png").string() + "' '" +
                                  (pics / "viewer.png").string() + "'");
  EXPECT_EQ(landed.status, 0) << landed.out;
  ASSERT_TRUE(view.next("media-done", 120s)) << all();
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();
  EXPECT_TRUE(view.all("image-received ").size() == 1) << all();  // our own image never came back
  stage("the viewer's PNG is on the clipboard");

  // The same viewer again with a corrupted chunk: "verification failed", clipboard unchanged.
  ChildProcess again = start_viewer(viewer_args(round_, "image-viewer", root_ / "again") + " -clipboard -send-image '" +
                                    (pics / "viewer2.png").string() + "' -corrupt-chunk 0 -video 3 -until media -timeout 240");
  Lines view2(again, "viewer2");
  const auto verdict = view2.next("image-sent ", 180s);
  ASSERT_TRUE(verdict) << view2.dump() << dump();
  EXPECT_EQ(*verdict, "image-sent xfer=1 ok=false reason=\"verification failed\"");
  ASSERT_TRUE(view2.next("media-done", 120s)) << view2.dump() << dump();
  EXPECT_EQ(again.wait(60s), std::optional<int>(0));
  const auto after = winsim::clipboard_snapshot();
  EXPECT_EQ(after.sequence, snap.sequence);
  ASSERT_NE(after.find("PNG"), nullptr);
  EXPECT_EQ(after.find("PNG")->bytes, viewer_png);
  EXPECT_NE(helper_log().find("clipboard image failed verification"), std::string::npos);
  stage("a corrupted image left the clipboard as it was");
  EXPECT_TRUE(stop_host().has_value()) << dump();
}

}  // namespace
}  // namespace kv::test
