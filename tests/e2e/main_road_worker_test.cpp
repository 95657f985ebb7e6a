// The main road through the capture worker: with alice signed in, the helper streams the
// video that its capture worker encodes as alice; the lock screen hands the video to the
// helper's own capture and the unlock back to the worker, and a killed worker is replaced
// once while the stream goes on; a stopped worker is released as silent and replaced while
// the helper captures. The viewer's stream is checked with ffmpeg and ffprobe.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include "tests/e2e/main_road_fixture.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kToWorker = "source=\"capture worker (user session)\"";
constexpr const char* kToHelper = "source=\"this process (SYSTEM)\"";

int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The instants (monotonic µs) of the helper's "video source switched" lines to `source`, in
// order. A log line is stamped with the wall clock "2026-12-13T12:54:32.308713Z"; the wall
// clock's distance from the monotonic clock is measured here.
std::vector<int64_t> switch_instants(const std::string& log, const std::string& source) {
  const int64_t wall_now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t to_monotonic = monotonic_us() - wall_now;
  std::vector<int64_t> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("video source switched") == std::string::npos || line.find(source) == std::string::npos) continue;
    std::tm tm{};
    unsigned micros = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6uZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &micros) != 7)
      continue;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    out.push_back(int64_t{::timegm(&tm)} * 1'000'000 + micros + to_monotonic);
  }
  return out;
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

  // The viewer streams until the test has seen every switch (a loaded machine makes the
  // switches slow), and keeps its session alive meanwhile: the stop file, written a while
  // after the last switch, ends its session, however long that took.
  const fs::path got = root_ / "viewer";
  const fs::path stop = root_ / "viewer-stop";
  ChildProcess viewer = start_viewer(viewer_args(round, "worker-viewer", got) +
                                     " -pair -method code -keepalive 2 -stop-file '" + stop.string() +
                                     "' -recv-times -timestamps -until media -timeout 300");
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
  ASSERT_EQ(winsim_cmd("session lock 1").status, 0);
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), kToHelper) >= 1; }, 60s)) << all();
  stage("locked: the helper captures");
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(winsim_cmd("session unlock 1").status, 0);
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), kToWorker) >= 2; }, 60s)) << all();
  stage("unlocked: the worker again");
  std::this_thread::sleep_for(2s);

  // The worker killed by its pid: one more worker, and the stream goes on.
  ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), kToWorker) >= 3; }, 60s)) << all();
  stage("the worker was replaced");
  std::this_thread::sleep_for(2s);  // the new worker's stream reaches the viewer too
  write_host_file(stop, "");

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

  // The first picture that the new source captured after each switch is a keyframe with
  // its parameter sets, which ffprobe sees as a keyframe and which arrived within a few
  // seconds. A picture is stamped with the instant the desktop presented it, so the new
  // source's first one can be stamped up to a frame interval before the instant the helper
  // logged the switch (lock, unlock, the killed worker's end); the search starts that much
  // earlier. A keyframe without parameter sets stamped before the logged instant is the old
  // source's periodic one, and the next keyframe is the new source's.
  const auto times = receive_times(got);
  ASSERT_EQ(times.size(), video.units.size());
  const auto probe = run_command("timeout 120 ffprobe -v error -show_frames -show_entries frame=key_frame -of csv=p=0 '" +
                                 (got / "video.h264").string() + "' | cut -c1");
  std::vector<bool> probed;
  for (char c : probe.out)
    if (c == '0' || c == '1') probed.push_back(c == '1');
  ASSERT_EQ(probed.size(), video.units.size()) << probe.out;
  const std::string log = helper_log();
  const auto to_worker = switch_instants(log, kToWorker);
  const auto to_helper = switch_instants(log, kToHelper);
  ASSERT_GE(to_worker.size(), 3u) << log;
  ASSERT_GE(to_helper.size(), 2u) << log;
  constexpr int64_t kPresentedBefore = 50'000;  // more than a 30 Hz frame interval
  for (const int64_t at : {to_helper[0], to_worker[1], to_helper[1]}) {
    const auto keyframe_from = [&](size_t i, int64_t from) {
      while (i < video.units.size() && !(video.units[i].stamped && video.units[i].keyframe &&
                                         static_cast<int64_t>(video.units[i].timestamp_us) >= from))
        ++i;
      return i;
    };
    size_t i = keyframe_from(0, at - kPresentedBefore);
    if (i < video.units.size() && video.units[i].config_bytes == 0 &&
        static_cast<int64_t>(video.units[i].timestamp_us) < at)
      i = keyframe_from(i + 1, at - kPresentedBefore);
    ASSERT_LT(i, video.units.size()) << "no keyframe captured after the switch at " << at;
    EXPECT_LT(static_cast<int64_t>(times[i]) - at, 5'000'000) << "unit " << i;
    EXPECT_TRUE(probed[i]) << "unit " << i;
    EXPECT_GT(video.units[i].config_bytes, 0u) << "unit " << i << " after the switch at " << at;
  }
  std::cout << "PASS" << std::endl;
}

// A worker stopped with SIGSTOP while it is the video source goes silent: the helper
// releases it within seconds, captures by itself meanwhile, and starts another worker, and
// the viewer's video goes on through all of it.
TEST_F(MainRoad, AStoppedWorkerIsReleasedAndVideoGoesOn) {
  start_host();
  ASSERT_TRUE(next_helper()) << dump();
  ASSERT_FALSE(wait_host_up().empty()) << dump();
  const Round round = arm_round();
  ASSERT_FALSE(round.payload.empty()) << dump();

  const fs::path got = root_ / "viewer";
  const fs::path stop = root_ / "viewer-stop";
  ChildProcess viewer = start_viewer(viewer_args(round, "stopped-worker-viewer", got) +
                                     " -pair -method code -keepalive 2 -stop-file '" + stop.string() +
                                     "' -recv-times -timestamps -until media -timeout 300");
  Lines view(viewer, "viewer");
  const auto all = [&] { return view.dump() + "\n" + dump(); };
  ASSERT_TRUE(view.next("handshake complete", 180s)) << all();
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), kToWorker) >= 1; }, 120s)) << all();
  const std::string spawned = last_line_with(helper_log(), "capture worker spawned pid=");
  ASSERT_FALSE(spawned.empty()) << all();
  const uint32_t worker = static_cast<uint32_t>(std::stoul(field(spawned, "pid")));
  std::this_thread::sleep_for(2s);

  const int64_t stopped_at = monotonic_us();
  ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), "capture worker silent while capture is on") >= 1; },
                         60s))
      << all();
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), kToHelper) >= 1; }, 60s)) << all();
  stage("the stopped worker was released; the helper captures");
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), kToWorker) >= 2; }, 60s)) << all();
  stage("a new worker streams");
  std::this_thread::sleep_for(2s);
  write_host_file(stop, "");

  ASSERT_TRUE(view.next("media ", 240s)) << all();
  ASSERT_TRUE(view.next("media-done", 10s)) << all();
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();
  EXPECT_EQ(occurrences(helper_log(), "capture worker spawned pid="), 2u) << all();

  // Video arrived while the helper captured and again after the new worker took over.
  const auto times = receive_times(got);
  const auto to_helper = switch_instants(helper_log(), kToHelper);
  const auto to_worker = switch_instants(helper_log(), kToWorker);
  ASSERT_GE(to_helper.size(), 1u);
  ASSERT_GE(to_worker.size(), 2u);
  EXPECT_LT(to_helper[0] - stopped_at, 10'000'000) << "released within seconds";
  const auto units_between = [&](int64_t from, int64_t to) {
    return std::count_if(times.begin(), times.end(),
                         [&](uint64_t t) { return static_cast<int64_t>(t) >= from && static_cast<int64_t>(t) < to; });
  };
  EXPECT_GT(units_between(to_helper[0], to_worker[1]), 0) << "the helper's own video";
  EXPECT_GT(units_between(to_worker[1], std::numeric_limits<int64_t>::max()), 0) << "the new worker's video";
  const auto decoded = run_command("timeout 120 ffmpeg -nostdin -v error -i '" + (got / "video.h264").string() +
                                   "' -f null - 2>&1");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.out, "") << decoded.out;
  std::cout << "PASS" << std::endl;
}

}  // namespace
}  // namespace kv::test
