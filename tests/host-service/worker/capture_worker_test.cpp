// The capture worker as the helper meets it: the real executable, started as alice in
// console session 1 by a Python stand-in for the helper (tests/peers/worker_helper_standin.py)
// that serves both session pipes as LocalSystem, writes control records and reads frame
// records with its own decoder. The stream is checked with ffprobe and ffmpeg
// (tests/peers/media_check.py), not with the host's code.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host-service/frame_pipe/session_pipes.hpp"
#include "host-service/logging.hpp"
#include "host-service/spawn.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/wtsapi.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_machine.hpp"
#include "tests/host-service/helper_fixture.hpp"
#include "tests/support/child_lines.hpp"
#include "tests/support/child_process.hpp"

namespace kv {
namespace capture_worker_test {

using nlohmann::json;

constexpr const char* kOutput = "\\\\.\\DISPLAY1";
constexpr uint32_t kWidth = 192;  // small pictures: encoding and decoding stay quick
constexpr uint32_t kHeight = 108;
constexpr const char* kWorkerLog = "C:\\Users\\alice\\capture-worker-test.log";

class CaptureWorker : public test::HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    ASSERT_TRUE(winsim::change_output_mode(kOutput, kWidth, kHeight, winsim::kRotationIdentity, 30).ok());
    std::filesystem::create_directories(host("C:\\Users\\alice"));
  }

  // The stand-in as LocalSystem in session `standin_session`, serving that session's
  // pipes, and the worker it starts as alice in session 1 for `worker_session`.
  test::ChildProcess start(const std::vector<std::string>& steps, uint32_t worker_session = 1,
                           uint32_t pipe_session = 1, const std::string& extra = "") {
    std::string cmd = "exec env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=1 /usr/bin/python3 '" +
                      (test::source_dir() / "tests/peers/worker_helper_standin.py").string() + "' --frame-pipe '" +
                      host(service::frame_pipe_name(pipe_session)).string() + "' --control-pipe '" +
                      host(service::control_pipe_name(pipe_session)).string() + "' --stream '" + stream().string() +
                      "' --worker-env WINSIM_PROCESS_USER=alice --worker-env WINSIM_PROCESS_SESSION=1" +
                      (log_env_ ? " --worker-env 'KELVARA_SERVICE_LOG=" + std::string(kWorkerLog) + "' " : " ") + extra;
    for (const auto& s : steps) cmd += " --step '" + s + "'";
    cmd += " -- '" + std::string(KV_HOST_SERVICE_BIN) + "' --capture-worker --session " + std::to_string(worker_session);
    return test::ChildProcess(cmd);
  }
  std::filesystem::path stream() const { return root_ / "worker-stream.h264"; }
  // Whether the worker is told to log in alice's folder (else it logs where a service's
  // worker does).
  bool log_env_ = true;
  static std::string worker_log() { return test::read_host_file(host(kWorkerLog)); }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Every record the stand-in printed, and its last line ({"exit": ...}).
  struct Run {
    std::vector<json> records;
    json exit;
  };
  static Run collect(test::ChildProcess& standin) {
    Run run;
    test::Lines lines(standin, "standin");
    while (auto line = lines.next("", std::chrono::seconds(90))) {
      auto j = json::parse(*line, nullptr, false);
      if (j.contains("record")) run.records.push_back(j["record"]);
      if (j.contains("exit")) {
        run.exit = j;
        break;
      }
    }
    if (run.exit.is_null()) ADD_FAILURE() << "the stand-in ended without the worker's exit\n" << lines.dump();
    EXPECT_EQ(standin.stderr_text().find("Traceback"), std::string::npos) << standin.stderr_text();
    EXPECT_EQ(standin.stderr_text().find("ERROR: AddressSanitizer"), std::string::npos) << standin.stderr_text();
    EXPECT_EQ(standin.stderr_text().find("runtime error:"), std::string::npos) << standin.stderr_text();
    return run;
  }
  // The Unix time of the first log line holding `what` ("2026-12-13T10:03:56.906496Z ...").
  static double log_seconds(const std::string& log, const std::string& what) {
    const size_t at = log.find(what);
    if (at == std::string::npos) return 1e18;
    const size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    std::tm tm{};
    const std::string stamp = log.substr(begin, 27);
    if (!strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 1e18;
    return static_cast<double>(timegm(&tm)) + std::stod("0" + stamp.substr(19, 7));
  }
  static bool has(const json& list, int v) { return std::find(list.begin(), list.end(), v) != list.end(); }

  // Frames flow; the stream decodes at the desktop's size; a keyframe with its parameter
  // sets opens it and comes again after a reset_config record; the pictures' own frame
  // counters strictly increase. Besides the reset, a new encoder makes a keyframe with
  // parameter sets, and the worker's log names each: frames that come much slower than the
  // encoder was built for (30 fps) rebuild it once, and a stalled hardware encoder or a
  // fall back to software starts another. A GOP of 120 frames at 30 fps is due again 4 s of
  // capture time after the last keyframe, without them. On a quiet machine none of these
  // happens at 30 Hz; on a loaded one the first frames can come slowly enough for the
  // rebuild, which can fall on any frame. Nothing else makes a keyframe.
  void check_stream(bool slow_desktop) {
    test::ChildProcess standin = start({"frames:5", "control:reset", "frames:8", "close-control", "wait-exit"});
    const Run run = collect(standin);
    EXPECT_EQ(run.exit.value("exit", -1), 0) << worker_log();
    const std::string log = worker_log();
    const size_t rate_rebuilds = count(log, "frames arrive slower than the encoder's frame rate; rebuilding it");
    if (slow_desktop)
      EXPECT_EQ(rate_rebuilds, 1u) << log;  // 6 pictures a second: the encoder, built for 30, is rebuilt once
    else
      EXPECT_LE(rate_rebuilds, 1u) << log;  // the rebuilt encoder is told the measured rate
    const size_t new_encoders = rate_rebuilds + count(log, "hardware encoder stalled; rebuilding it") +
                                count(log, "encoder fell back to the software backend");
    // The reset's own frame carried the parameter sets (they go only with a keyframe), not
    // a new encoder's frame before or after it.
    const size_t reemitted = log.find("re-emitted codec config for a joining viewer");
    ASSERT_NE(reemitted, std::string::npos) << log;
    const std::string reemitted_line = log.substr(reemitted, log.find('\n', reemitted) - reemitted);
    EXPECT_EQ(reemitted_line.find("config_len=0"), std::string::npos) << reemitted_line;
    EXPECT_NE(reemitted_line.find("config_len="), std::string::npos) << reemitted_line;

    std::vector<json> frames;
    for (const auto& r : run.records)
      if (!(r["flags"].get<int>() & 2)) frames.push_back(r);
    ASSERT_EQ(frames.size(), 13u);
    // The first frame: a keyframe whose configuration carries SPS and PPS, the IDR after them.
    EXPECT_EQ(frames[0]["flags"], 1);
    EXPECT_TRUE(has(frames[0]["config_nals"], 7) && has(frames[0]["config_nals"], 8)) << frames[0].dump();
    EXPECT_TRUE(has(frames[0]["data_nals"], 5)) << frames[0].dump();
    constexpr uint64_t kGopUs = 4'000'000;
    // Keyframes after the first with parameter sets (the reset's, a new encoder's), and where
    // the last of them came; one without them is a GOP's.
    size_t keyed = 0, keyed_before_reset = 0, last_with_config = 0;
    uint64_t last_key_us = frames[0]["timestamp_us"].get<uint64_t>();
    for (size_t i = 1; i < frames.size(); ++i) {
      SCOPED_TRACE(frames[i].dump());
      EXPECT_EQ(frames[i]["width"], kWidth);
      EXPECT_EQ(frames[i]["height"], kHeight);
      EXPECT_EQ(frames[i]["extent"], json::array({kWidth, kHeight}));
      EXPECT_EQ(frames[i]["device_name"], kOutput);
      const uint64_t stamp = frames[i]["timestamp_us"].get<uint64_t>();
      EXPECT_GT(stamp, frames[i - 1]["timestamp_us"].get<uint64_t>());
      if (!(frames[i]["flags"].get<int>() & 1)) {
        EXPECT_EQ(frames[i]["config_len"], 0);
        continue;
      }
      if (frames[i]["config_len"].get<int>() == 0) {
        EXPECT_GE(stamp - last_key_us, kGopUs) << "a keyframe without parameter sets before its GOP was due";
      } else {
        EXPECT_TRUE(has(frames[i]["config_nals"], 7) && has(frames[i]["config_nals"], 8));
        ++keyed;
        if (i < 5) ++keyed_before_reset;  // the reset goes out once five frames have come
        last_with_config = i;
      }
      last_key_us = stamp;
    }
    // Exactly one keyframe with parameter sets for the reset, after the frames that came
    // before it, and one more only for each new encoder that fell on another frame; each
    // one a keyframe the worker asked for and saw delivered.
    EXPECT_GE(last_with_config, 5u);
    EXPECT_LE(keyed_before_reset, new_encoders);
    EXPECT_GE(keyed, 1u);
    EXPECT_LE(keyed, 1u + new_encoders);
    EXPECT_EQ(count(log, "forced keyframe requested → DELIVERED"), 1u + keyed) << log;
    EXPECT_EQ(count(log, "re-emitted codec config for a joining viewer"), 1u) << log;
    // The software encoder's backend and limit travel with every frame.
    EXPECT_NE(frames[0]["backend"], 0);

    // ffprobe and ffmpeg: H.264 at the desktop's size, every picture decoded, counters rising.
    const auto probe = test::run_command("/usr/bin/python3 '" + (test::source_dir() / "tests/peers/media_check.py").string() +
                                         "' h264 --stream '" + stream().string() + "' --width " + std::to_string(kWidth) +
                                         " --height " + std::to_string(kHeight) + " --workdir '" + root_.string() + "'");
    ASSERT_EQ(probe.status, 0) << probe.out << probe.err;
    const json media = json::parse(probe.out);
    EXPECT_EQ(media["codec"], "h264");
    EXPECT_EQ(media["width"], kWidth);
    EXPECT_EQ(media["height"], kHeight);
    EXPECT_EQ(media["decoded_frames"], 13);
    const auto counters = media["counters"].get<std::vector<uint64_t>>();
    ASSERT_EQ(counters.size(), 13u);
    for (size_t i = 1; i < counters.size(); ++i) EXPECT_GT(counters[i], counters[i - 1]) << media.dump();
    // The stream's own keyframes are the records' keyframes, no more.
    const auto keys = test::run_command("timeout 60 ffprobe -v error -show_frames -show_entries frame=key_frame -of json '" +
                                        stream().string() + "'");
    ASSERT_EQ(keys.status, 0) << keys.err;
    std::vector<int> key_frames;
    const json probed = json::parse(keys.out);
    for (const auto& f : probed["frames"]) key_frames.push_back(f["key_frame"].get<int>());
    ASSERT_EQ(key_frames.size(), 13u) << keys.out;
    for (size_t i = 0; i < key_frames.size(); ++i)
      EXPECT_EQ(key_frames[i], frames[i]["flags"].get<int>() & 1) << "picture " << i << "\n" << keys.out;

    EXPECT_EQ(count(log, "first encoded frame shipped"), 1u) << log;
    EXPECT_NE(log.find("token_user=\"" + winsim::netbios_computer_name() + "\\\\alice\""), std::string::npos) << log;
    if (HasFailure()) {
      for (const auto& r : run.records) std::printf("%s\n", r.dump().c_str());
      std::printf("%s\n", log.c_str());
    }
  }
};

TEST_F(CaptureWorker, Streams) { check_stream(false); }

// A desktop that shows 6 pictures a second: the encoder built for 30 is rebuilt once, and
// its keyframe is told apart from the reset's (or is the reset's, on the same frame).
TEST_F(CaptureWorker, StreamsFromASlowDesktop) {
  ASSERT_TRUE(winsim::change_output_mode(kOutput, kWidth, kHeight, winsim::kRotationIdentity, 6).ok());
  check_stream(true);
}

// The helper pauses the worker's capture while it captures the secure desktop itself, and
// resumes it a while later: the pause is no frame interval. The resumed capture's frames
// come at the desktop's 30 Hz, and the encoder is not rebuilt for a slow rate (which, with
// the pause taken for a gap between frames, it was a few frames after the resume). A rebuild
// for frames that really come slowly (a loaded machine) needs most of a second of the resumed
// run's own frames first.
TEST_F(CaptureWorker, APauseOfTheCaptureIsNoSlowFrameRate) {
  test::ChildProcess standin = start({"frames:20", "control:capture=0", "sleep:1200", "control:capture=1",
                                      "frames:12", "close-control", "wait-exit"});
  const Run run = collect(standin);
  EXPECT_EQ(run.exit.value("exit", -1), 0) << worker_log();
  const std::string log = worker_log();
  ASSERT_EQ(count(log, "capture RESUMED"), 1u) << log;
  std::vector<json> frames;
  for (const auto& r : run.records)
    if (!(r["flags"].get<int>() & 2)) frames.push_back(r);
  ASSERT_GE(frames.size(), 32u);
  // The resumed run begins at the longest gap between two frames' capture times (the pause;
  // frames the worker wrote before it read the pause come after the first 20).
  size_t resumed = 0;
  uint64_t longest = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    const uint64_t gap = frames[i]["timestamp_us"].get<uint64_t>() - frames[i - 1]["timestamp_us"].get<uint64_t>();
    if (gap > longest) longest = gap, resumed = i;
  }
  ASSERT_GE(resumed, 20u);
  ASSERT_GE(longest, 800'000u) << "no pause between the two runs' frames";
  const uint64_t run_start_us = frames[resumed]["timestamp_us"].get<uint64_t>();
  for (size_t i = resumed + 1; i < frames.size(); ++i) {
    const uint64_t into_run_us = frames[i]["timestamp_us"].get<uint64_t>() - run_start_us;
    if (frames[i]["config_len"].get<int>() != 0)
      EXPECT_GE(into_run_us, 900'000u) << "a new encoder " << into_run_us << " us into the resumed capture\n"
                                       << frames[i].dump() << "\n" << log;
  }
}

// The helper opens every session with a reset, a keyframe and the display pick "@auto" in
// one record; the capture then duplicates its output again, and a new duplication hands out
// the current picture at once, the one just sent. That picture is not sent twice, unless it
// carries the keyframe asked for: when the capture thread was between two pictures as the
// pick came, it switches before the next one, and the last picture may have gone out just
// before the request was read; the new duplication's first picture then carries the
// keyframe (on a still screen it is the only picture to come). A pick that asks for no
// keyframe repeats nothing. A frame rate above the desktop's lets unspent frame credits pile
// up first, so that nothing paces the second copy out (as happens on a loaded machine, where
// frames arrive late). After each pick the frames are counted from the first that shows it
// applied (its tag): frames the worker wrote before it read the record wait in the pipe, and
// on a loaded machine many can.
TEST_F(CaptureWorker, ADisplayPickOfTheSameOutputRepeatsNoPicture) {
  test::ChildProcess standin = start({"control:fps=60", "frames:12", "control:reset,key,pick=@auto,gop=90", "tag:1",
                                      "frames:10", "control:pick=@auto", "tag:2", "frames:6", "close-control",
                                      "wait-exit"});
  const Run run = collect(standin);
  EXPECT_EQ(run.exit.value("exit", -1), 0) << worker_log();
  std::vector<json> frames;
  for (const auto& r : run.records)
    if (!(r["flags"].get<int>() & 2)) frames.push_back(r);
  ASSERT_GE(frames.size(), 30u);
  // The stamps rise but at a picture that carries the opening record's keyframe with its
  // parameter sets on the first pick's duplication: at most that one repeats.
  std::vector<size_t> repeats;
  for (size_t i = 1; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i) + ": " + frames[i].dump());
    const auto stamp = frames[i]["timestamp_us"].get<uint64_t>(), before = frames[i - 1]["timestamp_us"].get<uint64_t>();
    EXPECT_GE(stamp, before);
    if (stamp != before) continue;
    repeats.push_back(i);
    EXPECT_EQ(frames[i]["flags"], 1);
    EXPECT_GT(frames[i]["config_len"].get<int>(), 0);
    EXPECT_EQ(frames[i]["tag"], 1);
  }
  EXPECT_LE(repeats.size(), 1u);
  std::printf("pictures sent twice: %zu (only the opening keyframe may ride on the picture just sent)\n", repeats.size());
  const std::string log = worker_log();
  EXPECT_EQ(count(log, "display switch applied in-loop"), 2u) << log;
  EXPECT_EQ(count(log, "re-emitted codec config for a joining viewer"), 1u) << log;

  // The decoded pictures' own counters: the same picture only where the stamp repeated.
  const auto probe = test::run_command("/usr/bin/python3 '" + (test::source_dir() / "tests/peers/media_check.py").string() +
                                       "' h264 --stream '" + stream().string() + "' --width " + std::to_string(kWidth) +
                                       " --height " + std::to_string(kHeight) + " --workdir '" + root_.string() + "'");
  ASSERT_EQ(probe.status, 0) << probe.out << probe.err;
  const auto counters = json::parse(probe.out)["counters"].get<std::vector<uint64_t>>();
  ASSERT_EQ(counters.size(), frames.size());
  for (size_t i = 1; i < counters.size(); ++i) {
    if (std::find(repeats.begin(), repeats.end(), i) != repeats.end())
      EXPECT_EQ(counters[i], counters[i - 1]) << "picture " << i;
    else
      EXPECT_GT(counters[i], counters[i - 1]) << "picture " << i;
  }
  // A failure keeps what the stand-in read and the worker's log beside it.
  if (HasFailure()) {
    for (const auto& r : run.records) std::printf("%s\n", r.dump().c_str());
    std::printf("%s\n%s\n", log.c_str(), probe.out.c_str());
  }
}

// On a still screen the opening record's pick brings the only picture to come, the one
// already sent: it goes out again, as the keyframe with parameter sets asked for (else a
// viewer joining an idle desktop would see nothing until something on it moved).
TEST_F(CaptureWorker, OnAStillScreenTheOpeningPickCarriesTheKeyframe) {
  ASSERT_TRUE(winsim::set_output_moving(kOutput, false).ok());
  test::ChildProcess standin = start({"frames:1", "control:reset,key,pick=@auto", "tag:1", "close-control", "wait-exit"});
  const Run run = collect(standin);
  EXPECT_EQ(run.exit.value("exit", -1), 0) << worker_log();
  std::vector<json> frames;
  for (const auto& r : run.records)
    if (!(r["flags"].get<int>() & 2)) frames.push_back(r);
  ASSERT_EQ(frames.size(), 2u) << worker_log();
  EXPECT_EQ(frames[1]["flags"], 1) << frames[1].dump();
  EXPECT_GT(frames[1]["config_len"].get<int>(), 0) << frames[1].dump();
  EXPECT_EQ(frames[1]["timestamp_us"], frames[0]["timestamp_us"]) << frames[1].dump();
}

// A worker whose capture dies (no screen to capture) leaves while its control reader and
// its file service, threads that are never joined, still log: the process ends at once,
// without a sanitizer report (logging from them while the exit destroyed the logger was a
// use after free, and the sanitizer's report of it then hung the exit).
TEST_F(CaptureWorker, ACaptureThatDiesEndsTheWorkerCleanlyWhileRecordsArrive) {
  ASSERT_TRUE(winsim::change_display_world([](winsim::DisplayWorld& w) -> Status {
                w.outputs.clear();
                return ok();
              }).ok());
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    test::ChildProcess standin = start({"flood:20000", "wait-exit"});
    const Run run = collect(standin);
    EXPECT_EQ(run.exit.value("exit", -1), 1) << worker_log();
    EXPECT_NE(standin.stderr_text().find("kelvara-host-service: capture died: no capture backend could be resolved"),
              std::string::npos)
        << standin.stderr_text();
    if (HasFailure()) break;
  }
}

// Spawned for session 2, running in session 1: it refuses before touching a pipe.
TEST_F(CaptureWorker, SessionCheck) {
  test::ChildProcess standin = start({}, 2, 2, "--expect-no-connect");
  const Run run = collect(standin);
  EXPECT_EQ(run.exit.value("exit", -1), 1);
  EXPECT_EQ(run.exit.value("connections", -1), 0);
  EXPECT_NE(standin.stderr_text().find("kelvara-host-service: SESSION MISMATCH: spawned for session 2, running in 1 - "
                                       "refusing to capture, this would stream the wrong user's desktop"),
            std::string::npos)
      << standin.stderr_text();
  const std::string log = worker_log();
  EXPECT_NE(log.find("worker identity (token_user is authoritative; env_username is NOT)"), std::string::npos) << log;
  EXPECT_NE(log.find("expected_session=2"), std::string::npos) << log;
  EXPECT_EQ(log.find("connected to the SYSTEM side"), std::string::npos) << log;
}

// The helper's control going away ends the worker with success, within 200 ms of the
// close: the pipe closed, or a record that does not parse (the worker would otherwise run
// on without any control).
TEST_F(CaptureWorker, ControlGone) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    const char* logged;
  };
  const std::string bad_magic = std::string(93 * 2, '0');
  const std::vector<Case> cases = {
      {"the control pipe closed", {"frames:2", "close-control", "wait-exit"}, "control channel closed - the SYSTEM side is gone"},
      {"a malformed record", {"frames:2", "raw:" + bad_magic, "wait-exit"}, "malformed encoder control - stopping control reads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(host(kWorkerLog));
    test::ChildProcess standin = start(c.steps);
    const Run run = collect(standin);
    EXPECT_EQ(run.exit.value("exit", -1), 0);
    // The reader wakes the loop's wait for a frame: the worker sees the loss at once and
    // leaves its loop. The bound here is generous for a loaded machine under the
    // sanitizers; the time is printed.
    const std::string log = worker_log();
    const double reacted = log_seconds(log, "control channel is gone") - run.exit.value("closed_wall", 0.0);
    std::printf("%s: the loop ended %.0f ms after\n", c.what, reacted * 1000.0);
    EXPECT_LT(reacted, 2.0);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("control channel is gone - exiting so this worker cannot outlive its helper"), std::string::npos)
        << log;

    // Within 200 ms of the close (or the bad record) the worker has stopped its capture,
    // torn down its encoder and capturer and let go of its frame pipe: the stand-in reads
    // the pipe's end. The process's exit follows; in a sanitized build that exit is the
    // sanitizer's work (unregistering its globals, the leak scan) and the kernel freeing
    // its shadow memory: 0.06 to 0.12 s without the leak scan and 0.4 to 0.5 s with it
    // from the last line of code of even an instant failing run of this executable on an
    // idle machine, and several times that while the tests run in parallel. The process's
    // exit is therefore bounded loosely, and the worker's own time is the frame pipe's end.
    // With the tests run in parallel the machine is oversubscribed and a run can wait for a
    // core at any step: the best of a few runs is the worker's own time (they stop at the
    // first within the bound).
    const auto times = [&](const Run& r) {
      const double let_go = r.exit.value("frame_end_ms", 1e9), ended = r.exit.value("after_close_ms", 1e9);
      std::printf("%s: the worker let go of its frame pipe %.0f ms after, its process ended %.0f ms after\n", c.what,
                  let_go, ended);
      EXPECT_LE(let_go, ended);
      EXPECT_LT(ended, 10'000.0);
      return let_go;
    };
    double best_ms = times(run);
    for (int attempt = 1; attempt < 8 && best_ms >= 200.0; ++attempt) {
      test::ChildProcess again = start(c.steps);
      const Run r = collect(again);
      EXPECT_EQ(r.exit.value("exit", -1), 0);
      best_ms = std::min(best_ms, times(r));
    }
    EXPECT_LT(best_ms, 200.0);
  }
}

// A static output: after the first frame, cursor-only records about every 100 ms, never
// more often, each with the cursor, the target's device name and no payload.
TEST_F(CaptureWorker, CursorOnly) {
  ASSERT_TRUE(winsim::set_output_moving(kOutput, false).ok());
  test::ChildProcess standin = start({"frames:1", "cursor:12", "close-frame", "wait-exit"});
  const Run run = collect(standin);
  std::vector<double> at;
  bool after_first_frame = false;  // before it, capture has not named its output yet
  for (const auto& r : run.records) {
    if (!(r["flags"].get<int>() & 2)) {
      after_first_frame = true;
      continue;
    }
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["flags"], 2);
    EXPECT_EQ(r["width"], 0);
    EXPECT_EQ(r["config_len"], 0);
    EXPECT_EQ(r["data_len"], 0);
    EXPECT_EQ(r["cursor_present"], 1);
    if (after_first_frame) {
      EXPECT_EQ(r["device_name"], kOutput);
    }
    at.push_back(r["at_ms"].get<double>());
  }
  ASSERT_GE(at.size(), 12u);
  EXPECT_TRUE(after_first_frame);
  // Spread over the last 10 gaps: at least 100 ms each on average (never more often),
  // and not much more (generous for a loaded machine).
  const double mean_gap = (at.back() - at[at.size() - 11]) / 10.0;
  EXPECT_GE(mean_gap, 99.0);
  EXPECT_LT(mean_gap, 400.0);
  // The static screen gave no second frame record meanwhile.
  size_t frames = 0;
  for (const auto& r : run.records) frames += (r["flags"].get<int>() & 2) ? 0 : 1;
  EXPECT_EQ(frames, 1u);
  // The frame pipe closed under a cursor-only record: that write's error ends the worker.
  EXPECT_EQ(run.exit.value("exit", -1), 1);
}


constexpr const char* kFolder = "C:\\ProgramData\\Kelvara";
constexpr const char* kLog = "C:\\ProgramData\\Kelvara\\capture-worker.log";

// Alice's token, as the service gets it for the worker's spawn.
win::OwnedHandle alice_token() {
  EXPECT_TRUE(service::enable_tcb_privilege().ok());
  win::HANDLE raw = nullptr;
  EXPECT_TRUE(win::WTSQueryUserToken(1, &raw));
  return win::OwnedHandle(raw);
}
std::string text_of(const std::string& p) { return test::read_host_file(winsim::host_path(p)); }
bool has_own_list(const std::filesystem::path& p) { return ::getxattr(p.c_str(), "user.winsim.dacl", nullptr, 0) >= 0; }
uint32_t code(const Status& st) { return st.ok() ? 0 : st.error().os_code().value_or(0xFFFFFFFFu); }
template <class T>
uint32_t code(const Result<T>& r) {
  return r.ok() ? 0 : r.error().os_code().value_or(0xFFFFFFFFu);
}

// The worker runs as the console user, who may not add a file to the product's folder:
// the service makes the worker's log for it before the spawn. The worker's lines land in
// capture-worker.log; she still cannot add a file to the folder, nor delete or rename her
// log, and another user cannot touch it; links planted at the log's names before the
// folder was closed are removed, their targets left as they were.
TEST_F(CaptureWorker, LogsToItsFile) {
  log_env_ = false;
  const win::OwnedHandle alice = alice_token();
  const std::filesystem::path victim = host("C:\\Windows\\victim.ini"), victim2 = host("C:\\Windows\\win.ini");
  test::write_host_file(victim, "keep me\n");
  test::write_host_file(victim2, "keep me too\n");
  std::filesystem::create_directories(host(kFolder));
  std::filesystem::create_symlink(victim, host(kLog));
  std::filesystem::create_symlink(victim2, host(std::string(kLog) + ".1"));

  ASSERT_TRUE(service::prepare_user_log("capture-worker", alice.get()).ok());
  test::ChildProcess standin = start({"frames:2", "close-control", "wait-exit"});
  const Run run = collect(standin);
  EXPECT_EQ(run.exit.value("exit", -1), 0) << standin.stderr_text();
  EXPECT_EQ(standin.stderr_text().find("could not open the service log"), std::string::npos) << standin.stderr_text();

  const std::string log = text_of(kLog);
  EXPECT_NE(log.find("service logging to file tag=\"capture-worker\""), std::string::npos) << log;
  EXPECT_NE(log.find("capture worker starting session_id=1"), std::string::npos) << log;
  EXPECT_NE(log.find("token_user=\"" + winsim::netbios_computer_name() + "\\\\alice\""), std::string::npos) << log;
  EXPECT_NE(log.find("first encoded frame shipped"), std::string::npos) << log;
  // The links went; their targets kept their bytes and their lists.
  for (const auto& name : {std::string(kLog), std::string(kLog) + ".1"}) {
    EXPECT_FALSE(std::filesystem::is_symlink(host(name))) << name;
    EXPECT_TRUE(std::filesystem::is_regular_file(host(name))) << name;
  }
  EXPECT_EQ(test::read_host_file(victim), "keep me\n");
  EXPECT_EQ(test::read_host_file(victim2), "keep me too\n");
  EXPECT_FALSE(has_own_list(victim));
  EXPECT_FALSE(has_own_list(victim2));

  // Alice: her log and its first backup, read and written; nothing else.
  as("alice", "1");
  EXPECT_EQ(code(win::create_file(std::string(kFolder) + "\\planted.txt", win::GENERIC_WRITE, 0, win::CREATE_NEW)),
            win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(code(win::create_directory(std::string(kFolder) + "\\planted")), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(code(win::delete_file(kLog)), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(code(win::move_file(kLog, std::string(kFolder) + "\\moved.log", 0)), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(code(win::move_file(kLog, std::string(kLog) + ".1", win::MOVEFILE_REPLACE_EXISTING)),
            win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(code(win::create_file(kLog, win::FILE_APPEND_DATA, 7, win::OPEN_ALWAYS)), 0u);
  EXPECT_EQ(code(win::read_file(kLog)), 0u);
  // Bob: neither.
  as("bob", "2");
  EXPECT_EQ(code(win::create_file(kLog, win::FILE_APPEND_DATA, 7, win::OPEN_ALWAYS)), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(code(win::read_file(kLog)), win::ERROR_ACCESS_DENIED);
  as("SYSTEM", "1");
  EXPECT_FALSE(std::filesystem::exists(host(std::string(kFolder) + "\\planted.txt")));
}

// While it runs, the worker keeps its log under the cap within the two files made for it
// (it may not rename them): each roll moves the log's lines into the first backup and
// empties the log, every line whole and none lost across the rolls. The next spawn puts
// both files among the backups, out of the user's hands, and makes two new ones.
TEST_F(CaptureWorker, LogRollsWithinItsOwnFiles) {
  constexpr uint64_t kCap = 4096;
  constexpr int kLines = 600;
  const win::OwnedHandle alice = alice_token();
  ASSERT_TRUE(service::prepare_user_log("capture-worker", alice.get()).ok());
  as("alice", "1");
  log::uninstall_for_tests();
  {
    auto guard = service::init_service_logging("capture-worker", kCap);
    ASSERT_TRUE(guard.has_value());
    for (int i = 0; i < kLines; ++i) KV_INFO_UNLIMITED("t", "numbered line", log::field("n", i));
  }
  log::uninstall_for_tests();
  log::install(sink_);
  as("SYSTEM", "1");

  const std::string backup = text_of(std::string(kLog) + ".1"), live = text_of(kLog);
  EXPECT_LE(backup.size(), kCap);
  EXPECT_LE(live.size(), kCap);
  EXPECT_GT(backup.size(), kCap / 2);  // rolled only when nearly full
  // Each file begins with the line that says why.
  for (const std::string* file : {&backup, &live}) {
    const std::string first = file->substr(0, file->find('\n'));
    EXPECT_NE(first.find("rolled the log to .1 (size cap while running) tag=\"capture-worker\" cap_bytes=4096"),
              std::string::npos)
        << first;
  }
  // The backup then the log: numbers that run on without a gap to the last.
  std::vector<int> seen;
  std::istringstream lines(backup + live);
  for (std::string l; std::getline(lines, l);) {
    const auto at = l.find("numbered line n=");
    if (at != std::string::npos) seen.push_back(std::stoi(l.substr(at + 16)));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kLines - 1);
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1) << "after " << seen[i - 1];

  // The next spawn: the run's two files become the second and third backups, the host's
  // alone (no user may open one, so none can hold it against the next shift); two new
  // files take their names.
  ASSERT_TRUE(service::prepare_user_log("capture-worker", alice.get()).ok());
  EXPECT_EQ(text_of(std::string(kLog) + ".2"), live);
  EXPECT_EQ(text_of(std::string(kLog) + ".3"), backup);
  EXPECT_EQ(text_of(kLog), "");
  EXPECT_EQ(text_of(std::string(kLog) + ".1"), "");
  for (const auto& [user, session] : {std::pair{"alice", "1"}, std::pair{"bob", "2"}}) {
    as(user, session);
    for (const char* backup : {".2", ".3"}) {
      EXPECT_EQ(code(win::create_file(std::string(kLog) + backup, win::FILE_APPEND_DATA, 7, win::OPEN_EXISTING)),
                win::ERROR_ACCESS_DENIED)
          << user << backup;
      EXPECT_EQ(code(win::read_file(std::string(kLog) + backup)), win::ERROR_ACCESS_DENIED) << user << backup;
    }
    // Her log and its first backup stay hers to write.
    EXPECT_EQ(code(win::create_file(std::string(kLog) + ".1", win::FILE_APPEND_DATA, 7, win::OPEN_EXISTING)),
              std::string(user) == "alice" ? 0u : win::ERROR_ACCESS_DENIED)
        << user;
  }
  as("SYSTEM", "1");
  // A spawn after a run that never rolled keeps no empty backup.
  ASSERT_TRUE(service::prepare_user_log("capture-worker", alice.get()).ok());
  EXPECT_EQ(text_of(std::string(kLog) + ".2"), live);
  EXPECT_EQ(text_of(std::string(kLog) + ".3"), backup);
}

}  // namespace capture_worker_test
}  // namespace kv
