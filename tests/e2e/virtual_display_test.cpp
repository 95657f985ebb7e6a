// The virtual display with the real executable and the simulated driver: a machine without
// a screen gets a virtual monitor for a viewer's session (1920x1080 at 60 Hz, or the size
// the last-extent file remembers) and the viewer sees that monitor's desktop; the operator's
// toggle over the pairing pipe plugs and unplugs one; a helper killed outright leaves no
// virtual monitor behind.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/sim/sim_display.hpp"
#include "platform/sim/winsim_vdd.hpp"
#include "tests/e2e/main_road_fixture.hpp"

namespace kv::test {
namespace virtual_display_e2e_test {

using namespace std::chrono_literals;

class VirtualDisplay : public MainRoad {
 protected:
  void SetUp() override {
    MainRoad::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(winsim::install_vdd_driver(1).ok());
  }

  static void stage(const std::string& what) { std::cout << "[stage] " << what << std::endl; }

  static std::vector<winsim::DisplayOutput> virtual_outputs() {
    std::vector<winsim::DisplayOutput> out;
    for (const auto& o : winsim::display_world().outputs)
      if (o.monitor_name == winsim::kVddMonitorName) out.push_back(o);
    return out;
  }
  static void no_screens() {
    ASSERT_TRUE(winsim::change_display_world([](winsim::DisplayWorld& w) -> Status {
                  w.outputs.clear();
                  return ok();
                }).ok());
  }

  // One viewer session that watches until it has `pictures` pictures; the virtual output
  // seen while it watched.
  std::optional<winsim::DisplayOutput> watch(const Round& round, const std::string& client, bool pair,
                                             const std::filesystem::path& got, int pictures) {
    ChildProcess viewer = start_viewer(viewer_args(round, client, got) + (pair ? " -pair" : "") + " -video " +
                                       std::to_string(pictures) + " -until media -timeout 600");
    Lines view(viewer, client);
    const auto all = [&] { return view.dump() + "\n" + dump(); };
    // The session's monitor, looked at while the session runs: a short session on a loaded
    // machine can end (and its monitor go) before this thread reads the viewer's first line.
    std::optional<winsim::DisplayOutput> seen;
    std::mutex seen_mutex;
    std::atomic<bool> over{false};
    std::thread looker([&] {
      while (!over.load()) {
        const auto shown = virtual_outputs();
        if (shown.size() == 1) {
          std::lock_guard lock(seen_mutex);
          if (!seen) seen = shown[0];
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    EXPECT_TRUE(view.next("first-keyframe", 300s)) << all();
    EXPECT_TRUE(view.next("media-done", 300s)) << all();
    EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();
    over = true;
    looker.join();
    return seen;
  }

  // The output id the third strip of the first decoded picture shows: 32 cells of width
  // W/32 and height H/27, most significant bit first, white for a 1 (ffmpeg decodes).
  static std::optional<uint32_t> output_id_strip(const std::filesystem::path& got, int w, int h) {
    const auto gray = got / "first.gray";
    const auto r = run_command("timeout 120 ffmpeg -nostdin -v error -i '" + (got / "video.h264").string() +
                               "' -frames:v 1 -f rawvideo -pix_fmt gray -y '" + gray.string() + "'");
    const std::string pixels = read_bytes(gray);
    if (r.status != 0 || pixels.size() != static_cast<size_t>(w) * static_cast<size_t>(h)) return std::nullopt;
    const int ch = h / 27, cell = w / 32, y = 2 * ch + ch / 2;
    uint32_t id = 0;
    for (int i = 0; i < 32; ++i) {
      const auto luma = static_cast<uint8_t>(pixels[static_cast<size_t>(y) * w + i * cell + cell / 2]);
      id = (id << 1) | (luma >= 128 ? 1u : 0u);
    }
    return id;
  }

  // The received pictures are the virtual output's own: its size and its output-id strip.
  // The reference pictures need the output in the world, so a copy under another monitor
  // name (the driver keeps its own outputs) comes back with its id. At these sizes the busy
  // region (fresh noise every frame) costs the first pictures of a stream their sharpness
  // (24-30 dB under load), so the comparison only asks for the same desktop (20 dB; another
  // picture scores far lower); the colour matrix is the main road's to check, and the id
  // strip is read exactly.
  void expect_pictures_of(const winsim::DisplayOutput& output, const std::filesystem::path& got) {
    winsim::DisplayOutput copy = output;
    copy.monitor_name = "Reference";
    copy.device_name = "\\\\.\\DISPLAY90";
    ASSERT_TRUE(winsim::change_display_world([&](winsim::DisplayWorld& w) -> Status {
                  w.outputs.push_back(copy);
                  return ok();
                }).ok());
    const ViewerVideo video = read_viewer_video(got);
    ASSERT_TRUE(video.error.empty()) << video.error;
    const int w = static_cast<int>(output.width), h = static_cast<int>(output.height);
    const H264StreamCheck check = check_viewer_video(video, got / "video-check", w, h, copy.device_name, 4);
    expect_live_desktop_video(video, check, w, h, 20.0);
    EXPECT_EQ(output_id_strip(got, w, h), std::optional<uint32_t>(output.id));
    ASSERT_TRUE(winsim::unplug_output(copy.device_name).ok());
  }
};

TEST_F(VirtualDisplay, Headless) {
  no_screens();
  start_host();
  ASSERT_TRUE(next_helper()) << dump();
  ASSERT_FALSE(wait_host_up().empty()) << dump();
  const Round round = arm_round();
  ASSERT_FALSE(round.payload.empty()) << dump();
  EXPECT_TRUE(virtual_outputs().empty());

  const auto seen = watch(round, "headless-viewer", true, root_ / "viewer-1", 6);
  ASSERT_TRUE(seen) << dump();
  EXPECT_EQ(seen->width, 1920u);
  EXPECT_EQ(seen->height, 1080u);
  EXPECT_EQ(seen->refresh_hz, 60u);
  EXPECT_NE(last_line_with(helper_log(), "session starts on a virtual monitor").find("Headless"), std::string::npos)
      << dump();
  // The session is over: its monitor goes with it.
  ASSERT_TRUE(eventually([] { return virtual_outputs().empty(); }, 60s)) << dump();
  expect_pictures_of(*seen, root_ / "viewer-1");
  stage("headless: " + seen->device_name + " 1920x1080@60 streamed, unplugged at session end");

  // A remembered 1366x768 after a restart.
  EXPECT_TRUE(stop_host().has_value()) << dump();
  write_host_file(state_file("vdd-last-extent"), "1366x768");
  start_host();
  ASSERT_TRUE(next_helper()) << dump();
  ASSERT_FALSE(wait_host_up(2).empty()) << dump();
  const auto remembered = watch(round, "headless-viewer", false, root_ / "viewer-2", 4);
  ASSERT_TRUE(remembered) << dump();
  EXPECT_EQ(remembered->width, 1366u);
  EXPECT_EQ(remembered->height, 768u);
  ASSERT_TRUE(eventually([] { return virtual_outputs().empty(); }, 60s)) << dump();
  expect_pictures_of(*remembered, root_ / "viewer-2");
  stage("remembered extent: 1366x768");
  EXPECT_TRUE(stop_host().has_value()) << dump();
}

TEST_F(VirtualDisplay, Toggle) {
  start_host();
  ASSERT_TRUE(next_helper()) << dump();
  ASSERT_FALSE(wait_host_up().empty()) << dump();

  const auto on = tool("toggle_virtual_display");
  ASSERT_EQ(on.status, 0) << on.out << on.err;
  ASSERT_TRUE(eventually([] { return virtual_outputs().size() == 1; }, 60s)) << dump();
  // The physical screen is 384x216: the monitor is that size made to fit the driver's range.
  const auto shown = virtual_outputs();
  EXPECT_EQ(shown[0].width, 640u);
  EXPECT_EQ(shown[0].height, 640u);
  EXPECT_EQ(winsim::display_world().outputs.size(), 2u);
  ASSERT_TRUE(eventually([] { return helper_log().find("[KL-HOST-VDD] virtual monitor plugged") != std::string::npos; },
                         30s));
  stage("toggled on: " + shown[0].device_name);

  const auto off = tool("toggle_virtual_display");
  ASSERT_EQ(off.status, 0) << off.out << off.err;
  ASSERT_TRUE(eventually([] { return virtual_outputs().empty(); }, 60s)) << dump();
  EXPECT_TRUE(eventually([] { return winsim::vdd_driver_state().opens.empty(); }, 30s));
  EXPECT_EQ(winsim::display_world().outputs.size(), 1u);
  stage("toggled off: no virtual monitor, the device closed");
  EXPECT_TRUE(stop_host().has_value()) << dump();
}

TEST_F(VirtualDisplay, OwnerDies) {
  start_host("handle_segv=0");
  const auto helper = next_helper();
  ASSERT_TRUE(helper) << dump();
  ASSERT_FALSE(wait_host_up().empty()) << dump();
  ASSERT_EQ(tool("toggle_virtual_display").status, 0);
  ASSERT_TRUE(eventually([] { return virtual_outputs().size() == 1; }, 60s)) << dump();
  EXPECT_EQ(winsim::vdd_driver_state().opens.size(), 1u);

  ASSERT_EQ(::kill(static_cast<pid_t>(*helper), SIGKILL), 0);
  ASSERT_TRUE(console_line("helper exited", 60s)) << dump();
  EXPECT_TRUE(virtual_outputs().empty());
  EXPECT_TRUE(winsim::vdd_driver_state().opens.empty());
  EXPECT_EQ(winsim::display_world().outputs.size(), 1u);
  stage("helper " + std::to_string(*helper) + " killed: no virtual monitor left");

  // The helper that replaces it starts with the toggle off and plugs nothing.
  ASSERT_TRUE(next_helper()) << dump();
  ASSERT_FALSE(wait_host_up(2).empty()) << dump();
  EXPECT_TRUE(virtual_outputs().empty());
  EXPECT_TRUE(stop_host().has_value()) << dump();
}

}  // namespace virtual_display_e2e_test
}  // namespace kv::test
