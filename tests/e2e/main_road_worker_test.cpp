// The main road through the capture worker: with alice signed in, the helper streams the
// video that its capture worker encodes as alice; the lock screen hands the video to the
// helper's own capture and the unlock back to the worker, and a killed worker is replaced
// once while the stream goes on. The viewer's stream is checked with ffmpeg and ffprobe.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/e2e/main_road_fixture.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kToWorker = "source=\"capture worker (user session)\"";
constexpr const char* kToHelper = "source=\"this process (SYSTEM)\"";

uint64_t monotonic_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// video.recv: "<index> <monotonic µs>" a unit.
std::vector<uint64_t> receive_times(const fs::path& got) {
  std::vector<uint64_t> out;
  std::istringstream in(MainRoad::read_bytes(got / "video.recv"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    size_t index = 0;
    uint64_t at = 0;
    if (words >> index >> at) out.push_back(at);
  }
  return out;
}

TEST_F(MainRoad, Worker) {
  start_host();
  ASSERT_TRUE(next_helper()) << dump();
  ASSERT_FALSE(wait_host_up().empty()) << dump();
  const Round round = arm_round();
  ASSERT_FALSE(round.payload.empty()) << dump();

  const fs::path got = root_ / "viewer";
  ChildProcess viewer = start_viewer(viewer_args(round, "worker-viewer", got) +
                                     " -pair -method code -seconds 16 -recv-times -until media -timeout 300");
  Lines view(viewer, "viewer");
  const auto all = [&] { return view.dump() + "\n" + dump(); };
  ASSERT_TRUE(view.next("handshake complete", 180s)) << all();

  // The worker is the video source while alice's desktop shows.
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), kToWorker) >= 1; }, 120s)) << all();
  const std::string spawned = last_line_with(helper_log(), "capture worker spawned pid=");
  ASSERT_FALSE(spawned.empty()) << all();
  const uint32_t worker = static_cast<uint32_t>(std::stoul(field(spawned, "pid")));
  stage("the helper streams capture worker " + std::to_string(worker));
  std::this_thread::sleep_for(2s);

  // The lock screen: the helper captures by itself; the unlock: the worker again.
  const uint64_t locked_at = monotonic_us();
  ASSERT_EQ(winsim_cmd("session lock 1").status, 0);
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), kToHelper) >= 1; }, 60s)) << all();
  stage("locked: the helper captures");
  std::this_thread::sleep_for(2s);
  const uint64_t unlocked_at = monotonic_us();
  ASSERT_EQ(winsim_cmd("session unlock 1").status, 0);
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), kToWorker) >= 2; }, 60s)) << all();
  stage("unlocked: the worker again");
  std::this_thread::sleep_for(2s);

  // The worker killed by its pid: one more worker, and the stream goes on.
  const uint64_t killed_at = monotonic_us();
  ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), kToWorker) >= 3; }, 60s)) << all();
  stage("the worker was replaced");

  const auto summary = view.next("media ", 240s);
  ASSERT_TRUE(summary) << all();
  ASSERT_TRUE(view.next("media-done", 10s)) << all();
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();
  EXPECT_EQ(occurrences(helper_log(), "capture worker spawned pid="), 2u) << all();

  // The stream decodes without a word from ffmpeg, across every switch.
  const auto decoded = run_command("timeout 120 ffmpeg -nostdin -v error -i '" + (got / "video.h264").string() +
                                   "' -f null - 2>&1");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.out, "") << decoded.out;
  const ViewerVideo video = read_viewer_video(got);
  const H264StreamCheck check = check_video(got);
  expect_live_desktop_video(video, check, kWidth, kHeight);

  // The first picture from the new source after each switch is a keyframe: after each
  // switch began, a keyframe came (within a few seconds), and ffprobe sees it as one.
  const auto times = receive_times(got);
  ASSERT_EQ(times.size(), video.units.size());
  const auto probe = run_command("timeout 120 ffprobe -v error -show_frames -show_entries frame=key_frame -of csv=p=0 '" +
                                 (got / "video.h264").string() + "' | cut -c1");
  std::vector<bool> probed;
  for (char c : probe.out)
    if (c == '0' || c == '1') probed.push_back(c == '1');
  ASSERT_EQ(probed.size(), video.units.size()) << probe.out;
  for (const uint64_t at : {locked_at, unlocked_at, killed_at}) {
    size_t i = 0;
    while (i < times.size() && !(times[i] >= at && video.units[i].keyframe)) ++i;
    ASSERT_LT(i, times.size()) << "no keyframe after the switch at " << at;
    EXPECT_LT(times[i] - at, 5'000'000u);
    EXPECT_TRUE(probed[i]);
    EXPECT_GT(video.units[i].config_bytes, 0u);
  }
  std::cout << "PASS" << std::endl;
}

}  // namespace
}  // namespace kv::test
