// A viewer that backs the host's queue up on purpose: for its first ten seconds it reads
// slowly (a few milliseconds before each message), then catches up; all along it pings the
// host's clock fifty times a second, and it pulls a file while the desktop's video and audio
// stream, over the LAN and over the relay. The Go viewer opens every sealed frame as a
// receiver must and ends its run on the first nonce that went backwards, so its clean exit
// is the check that every sealed frame left the host in the order it was sealed (gaps only
// where video went stale); its pongs and the pulled file's bytes show that replies and
// transfers kept flowing through the backlog. (A viewer that never catches up cannot expect
// the pull to end: on a machine loaded enough that it falls behind the audio alone, the
// host rightly gives a pull up after 30 s without progress.)
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>

#include "tests/e2e/main_road_fixture.hpp"
#include "tests/e2e/main_road_steps.hpp"
#include "tests/e2e/relay_standin.hpp"

namespace kv::test {
namespace main_road_backlog_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SlowReader : public MainRoad {
 protected:
  // The file the viewer pulls from alice's home, and the script of its file side.
  std::string file_side() {
    pulled_ = root_ / "pulled.bin";
    records_ = root_ / "backlog-records.json";
    const fs::path home = winsim::host_path("C:\\Users\\alice");
    fs::create_directories(home);
    std::mt19937 gen(7);
    std::string bytes(600'000, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen());
    std::ofstream(home / "pull.bin", std::ios::binary) << bytes;
    source_bytes_ = bytes;
    const fs::path script = root_ / "backlog-script.json";
    nlohmann::json steps = nlohmann::json::array();
    steps.push_back({{"do", "request"}, {"op", "roots"}, {"req", 1}});
    steps.push_back({{"do", "pull"}, {"req", 2}, {"xfer", 21}, {"root", "home"}, {"path", "pull.bin"},
                     {"out", pulled_.string()}});
    std::ofstream(script) << steps.dump();
    return " -files \"/usr/bin/python3 '" + (source_dir() / "tests/peers/file_viewer.py").string() + "' {sid} '" +
           script.string() + "' '" + records_.string() + "'\"";
  }
  static constexpr const char* kSlow = " -read-delay 12 -read-delay-for 10 -ping-every 0.02 -seconds 6 -until media -timeout 300";

  void start() {
    write_host_file(state_file("allow-file-transfer"), "true");
    start_host();
    ASSERT_TRUE(next_helper()) << dump();
    ASSERT_FALSE(wait_host_up().empty()) << dump();
    ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), "capture worker attached to the file service") >= 1; },
                           120s))
        << dump();
  }

  // The run's end: a clean exit (no sealed frame refused), pongs through the backlog, and
  // the pulled file whole.
  void expect_in_order(ChildProcess& viewer, Lines& view, const std::function<std::string()>& all) {
    ASSERT_TRUE(view.next("handshake complete", 180s)) << all();
    ASSERT_TRUE(view.next("files exit=0", 240s)) << all();
    const auto media = view.next("media ", 120s);
    ASSERT_TRUE(media) << all();
    const auto clock = view.next("clock pings=", 10s);
    ASSERT_TRUE(clock) << all();
    ASSERT_TRUE(view.next("media-done", 60s)) << all();
    EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();
    EXPECT_GT(std::stoi(field(*clock, "pings")), 50) << *clock;
    EXPECT_GE(std::stoi(field(*clock, "pongs")), 1) << *clock;
    std::cout << *media << "\n" << *clock << std::endl;
    std::ifstream in(pulled_, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t first_diff = 0;
    while (first_diff < got.size() && first_diff < source_bytes_.size() && got[first_diff] == source_bytes_[first_diff])
      ++first_diff;
    std::ifstream records(records_);
    const std::string record_text((std::istreambuf_iterator<char>(records)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == source_bytes_) << "pulled " << got.size() << " bytes, first difference at byte " << first_diff
                                      << "; the file side's records: " << record_text << "\n" << all();
  }

  fs::path pulled_;
  fs::path records_;
  std::string source_bytes_;
};

TEST_F(SlowReader, SealedFramesStayInOrderOverTheLan) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Round round = arm_round();
  ASSERT_FALSE(round.payload.empty()) << dump();
  ChildProcess viewer = start_viewer(viewer_args(round, "slow-viewer", root_ / "viewer") + " -pair -method code" +
                                     file_side() + kSlow);
  Lines view(viewer, "viewer");
  ASSERT_NO_FATAL_FAILURE(expect_in_order(viewer, view, [&] { return view.dump() + "\n" + dump(); }));
}

TEST_F(SlowReader, SealedFramesStayInOrderOverTheRelay) {
  HostRelay host_relay(root_, relay_url_override, host_env);
  const RelayStandin& relay = host_relay.relay;
  ASSERT_NE(relay.port, 0) << relay.stderr_text();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return !relay.registrations().empty(); }, 120s)) << dump();
  const Round round = arm_round();
  ASSERT_FALSE(round.payload.empty()) << dump();
  const main_road_steps::Road road{.root = root_, .helper_log = [] { return helper_log(); }};
  ASSERT_NO_FATAL_FAILURE(main_road_steps::expect_paired_only(
      start_viewer(viewer_args(round, "slow-relay-viewer", root_ / "pairing") + main_road_steps::kPairOnlyFlags), road));
  const std::string sid = "6c1d0f7e-2a3b-4d4c-9e5f-7a8b9c0d1e2f";
  ChildProcess viewer("exec " + viewer_bin_ + " " + viewer_args(round, "slow-relay-viewer", root_ / "viewer") +
                      relay.viewer_leg(sid) + file_side() + kSlow);
  Lines view(viewer, "viewer");
  ASSERT_NO_FATAL_FAILURE(expect_in_order(viewer, view, [&] {
    return view.dump() + "\n" + dump() + "\nrelay stand-in: " + relay.stderr_text();
  }));
}

}  // namespace main_road_backlog_test
}  // namespace kv::test
