// The main road with two displays and the real executable: a second, smaller output is
// plugged while a paired viewer watches; the host's display notifier sees it and the viewer
// gets the new display list; the viewer selects the second display and the video follows
// it (its size, its frame-counter strip, its pictures); unplugging it falls back to the
// first display with a warning, and the stream the viewer received decodes without a
// single error (ffmpeg -v error prints nothing).
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <utility>

#include "platform/sim/sim_display.hpp"
#include "tests/e2e/main_road_fixture.hpp"
#include "tests/e2e/main_road_steps.hpp"

namespace kv::test {
namespace main_road_displays_test {

constexpr const char* kSecond = "\\\\.\\DISPLAY2";
constexpr uint32_t kSecondWidth = 320;
constexpr uint32_t kSecondHeight = 180;

using kv::test::stage;

std::string word_of(const std::string& line, const std::string& name) { return main_road_steps::viewer_word(line, name); }
using main_road_steps::pieces_by_size;

}  // namespace main_road_displays_test

namespace {

using namespace std::chrono_literals;
namespace mrd = main_road_displays_test;

TEST_F(MainRoad, Displays) {
  start_host();
  ASSERT_TRUE(next_helper()) << dump();
  ASSERT_FALSE(wait_host_up().empty()) << dump();
  const Round round = arm_round();
  ASSERT_FALSE(round.payload.empty()) << dump();

  const auto stop = root_ / "stop-viewer";
  ChildProcess viewer = start_viewer(viewer_args(round, "display-viewer", root_ / "viewer") +
                                     " -pair -select 1 -stop-file " + stop.string() +
                                     " -video 10 -until media -timeout 600");
  Lines view(viewer, "viewer");
  const auto all = [&] { return view.dump() + "\n" + dump(); };
  ASSERT_TRUE(view.next("first-keyframe", 240s)) << all();
  mrd::stage("the viewer watches the first display");

  // A second, smaller display is plugged: the display notifier reaches the runtime, which
  // advertises both displays; the viewer picks the second.
  ASSERT_EQ(winsim_cmd(std::string("display add --name '") + mrd::kSecond + "' --at " + std::to_string(kWidth) +
                       ",0 --size 320x180 --refresh 30 --monitor 'Side Panel'")
                .status,
            0);
  std::optional<std::string> listed;
  do {
    listed = view.next("display-list ", 120s);
    ASSERT_TRUE(listed) << all();
  } while (mrd::word_of(*listed, "outputs") != "2");
  EXPECT_EQ(mrd::word_of(*listed, "labels"), "Kelvara Simulated Monitor (384x216)|Side Panel (320x180)") << *listed;
  EXPECT_EQ(mrd::word_of(*listed, "selected"), "0") << *listed;
  ASSERT_TRUE(view.next("select sent index=1", 60s)) << all();
  std::optional<std::string> answer;
  do {
    answer = view.next("display-list ", 60s);
    ASSERT_TRUE(answer) << all();
  } while (mrd::word_of(*answer, "selected") != "1");
  EXPECT_EQ(mrd::word_of(*answer, "width"), "320") << *answer;
  // The process that captures applies the pick: the helper (its log says so), or the
  // capture worker while alice's desktop shows (the pictures below say so).
  const auto worker_streams = [&] {
    return helper_log().find("source=\"capture worker (user session)\"") != std::string::npos;
  };
  ASSERT_TRUE(eventually(
      [&] { return worker_streams() || helper_log().find("display switch applied in-loop (target=") != std::string::npos; },
      120s))
      << all();
  mrd::stage("the viewer selected the second display" +
             (worker_streams() ? std::string(" (the capture worker captures)")
                               : ": " + last_line_with(helper_log(), "display switch applied")));
  std::this_thread::sleep_for(4s);  // pictures of the second display reach the viewer

  // Unplugged: the pin stays but its display is gone, so capture falls back with a warning.
  const winsim::DisplayWorld before_unplug = winsim::display_world();
  const winsim::DisplayOutput second = *before_unplug.find_output(mrd::kSecond);
  ASSERT_EQ(winsim_cmd(std::string("display unplug '") + mrd::kSecond + "'").status, 0);
  const std::string warning = "output-select: picked monitor \\\\.\\DISPLAY2 is no longer present (1 candidate(s)) — "
                              "falling back to the default target";
  ASSERT_TRUE(eventually([&] { return helper_log().find(warning) != std::string::npos; }, 120s)) << all();
  std::optional<std::string> single;
  do {
    single = view.next("display-list ", 120s);
    ASSERT_TRUE(single) << all();
  } while (mrd::word_of(*single, "outputs") != "1");
  std::this_thread::sleep_for(4s);  // pictures of the first display again
  std::ofstream(stop) << "stop\n";
  ASSERT_TRUE(view.next("media-done", 120s)) << all();
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();
  const std::string log = helper_log();
  for (size_t at = log.find("picked monitor"); at != std::string::npos; at = log.find("picked monitor", at + 1)) {
    const size_t begin = log.rfind('\n', at) + 1;
    const std::string line = log.substr(begin, log.find('\n', at) - begin);
    EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
    EXPECT_NE(line.find(warning), std::string::npos) << "every fall-back line is the same warning: " << line;
  }
  // One outage, one warning, however many times capture reopens meanwhile.
  EXPECT_EQ(occurrences(log, warning), 1u) << all();
  mrd::stage("unplugged: one fall-back warning");

  // The whole stream decodes without a single error.
  const ViewerVideo video = read_viewer_video(root_ / "viewer");
  ASSERT_TRUE(video.error.empty()) << video.error;
  const auto decoded =
      run_command("timeout 120 ffmpeg -nostdin -v error -i '" + (root_ / "viewer" / "video.h264").string() + "' -f null -");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.out + decoded.err, "");

  // First display, second display, first display again.
  const auto pieces = mrd::pieces_by_size(video, root_ / "pieces");
  std::vector<std::string> sizes;
  for (const auto& p : pieces) sizes.push_back(p.size);
  ASSERT_EQ(sizes, (std::vector<std::string>{"384x216", "320x180", "384x216"})) << all();

  // The second display's pictures: its size, its counters rising, and each compared
  // picture the second display's own (its output-id strip included). The reference pictures
  // need the display in the machine's world: it comes back with its own id.
  ASSERT_TRUE(winsim::change_display_world([&](winsim::DisplayWorld& w) -> Status {
                w.outputs.push_back(second);
                return ok();
              }).ok());
  const ViewerVideo& middle = pieces[1].video;
  const H264StreamCheck check =
      check_viewer_video(middle, root_ / "second-check", mrd::kSecondWidth, mrd::kSecondHeight, mrd::kSecond, 8);
  expect_live_desktop_video(middle, check, mrd::kSecondWidth, mrd::kSecondHeight);
  EXPECT_GE(check.counters.size(), 10u);
  mrd::stage("second display: " + std::to_string(check.counters.size()) + " pictures, Y-PSNR min " +
             std::to_string(check.psnr_min) + " dB whole, " + std::to_string(check.psnr_outside_busy_min) +
             " dB outside the busy region");

  EXPECT_TRUE(stop_host().has_value()) << dump();
  std::cout << "PASS" << std::endl;
}

}  // namespace
}  // namespace kv::test
