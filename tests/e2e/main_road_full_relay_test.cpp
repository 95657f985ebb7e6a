// The road a viewer takes when it cannot reach the host on the LAN: the real executable in
// console mode registers with the relay stand-in over wss; a viewer paired over the LAN
// then, each time through its own relayed session, watches and hears the desktop while it
// types and points, copies text and pictures both ways, leaves in the middle of a pull,
// and pulls and pushes files. Every step is checked by the same tools as on the LAN road;
// the stand-in's log shows that each session went through it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "tests/e2e/main_road_fixture.hpp"
#include "tests/e2e/main_road_steps.hpp"
#include "tests/e2e/relay_standin.hpp"

namespace kv::test {
namespace main_road_full_relay_test {

// Session ids for the relayed legs, one per viewer run.
std::string leg_session_id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "7d3f2a10-4b5c-4e6d-8f70-%012d", n);
  return id;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace steps = main_road_steps;

TEST_F(MainRoad, FullRelay) {
  HostRelay host_relay(root_, relay_url_override, host_env);
  const RelayStandin& relay = host_relay.relay;
  ASSERT_NE(relay.port, 0) << relay.stderr_text();
  start_host();
  const auto helper = next_helper();
  ASSERT_TRUE(helper) << dump();
  ASSERT_FALSE(wait_host_up().empty()) << dump();
  ASSERT_TRUE(eventually([&] { return !relay.registrations().empty(); }, 120s)) << dump();
  stage("the host registered at the relay stand-in over TLS");

  const Round round = arm_round();
  ASSERT_FALSE(round.payload.empty()) << dump();

  // Every viewer run of the road's steps is a leg of a session of its own through the
  // stand-in; the pairing before them goes over the LAN.
  std::vector<std::string> legs;
  const steps::Road road{
      .root = root_,
      .viewer = [&](const fs::path& out, const std::string& flags) {
        legs.push_back(leg_session_id(static_cast<int>(legs.size()) + 1));
        return ChildProcess("exec " + viewer_bin_ + " " + viewer_args(round, "relay-viewer", out) +
                            relay.viewer_leg(legs.back()) + flags);
      },
      .winsim = [](const std::string& args) { return winsim_cmd(args); },
      .tool = [&](const std::string& verb) { return tool(verb); },
      .helper_log = [] { return helper_log(); },
  };
  ASSERT_NO_FATAL_FAILURE(
      steps::expect_paired_only(start_viewer(viewer_args(round, "relay-viewer", root_ / "pairing") + steps::kPairOnlyFlags), road));
  stage("paired over the LAN with code " + round.code);

  // The viewer's leave ended the leg's session on the host before the next leg starts.
  const auto expect_leg_ended = [&] {
    ASSERT_TRUE(eventually(
        [&] {
          return last_line_with(helper_log(), "[KL-SESSEND] session end decided").find(legs.back()) !=
                 std::string::npos;
        },
        60s))
        << "session " << legs.back() << " did not end\n"
        << dump() << "\nrelay stand-in: " << relay.stderr_text();
  };

  const fs::path watched = root_ / "watch";
  ChildProcess viewer = road.viewer(watched, steps::kWatchFlags);
  Lines view(viewer, "viewer");
  ASSERT_TRUE(view.next("relay-session id=" + legs.back() + " client=relay-viewer", 60s)) << view.dump() << dump();
  const auto hs = view.next("handshake complete", 120s);
  ASSERT_TRUE(hs) << view.dump() << dump();
  EXPECT_EQ(field(*hs, "host-static-match"), "true");
  ASSERT_NO_FATAL_FAILURE(steps::expect_watched_and_controlled(road, viewer, view, watched, *helper));
  ASSERT_NO_FATAL_FAILURE(expect_leg_ended());

  ASSERT_NO_FATAL_FAILURE(steps::clipboard_both_ways(road));
  ASSERT_NO_FATAL_FAILURE(expect_leg_ended());

  // A viewer that leaves once its pull of 20 MiB was accepted: its session ends, and the
  // next session's transfers are not held up by what was left of it.
  ASSERT_EQ(tool("allow_file_transfer_on").status, 0);
  const fs::path left = winsim::host_path("C:\\Users\\alice\\left.bin");
  fs::create_directories(left.parent_path());
  ASSERT_EQ(run_command("head -c 20971520 /dev/urandom > '" + left.string() + "'").status, 0);
  const fs::path part = root_ / "left-part.bin";
  std::ofstream(root_ / "leave-script.json")
      << nlohmann::json::array({{{"do", "pull"}, {"req", 1}, {"xfer", 7}, {"root", "home"}, {"path", "left.bin"}, {"out", part.string()}}})
             .dump();
  ChildProcess leaver = road.viewer(root_ / "leave", " -seconds 1 -until media -timeout 300" +
                                                         steps::file_flags(root_ / "leave-script.json", root_ / "leave-records.json"));
  // The viewer's file side sizes its copy once it accepted the offer.
  ASSERT_TRUE(eventually([&] { return fs::exists(part) && fs::file_size(part) > 0; }, 120s)) << dump();
  leaver.stop();
  ASSERT_NO_FATAL_FAILURE(expect_leg_ended());
  stage("a viewer left in the middle of a pull");

  ASSERT_NO_FATAL_FAILURE(steps::files_both_ways(road));
  ASSERT_NO_FATAL_FAILURE(expect_leg_ended());

  // Each leg was offered to the host by the stand-in, and the stand-in carried the
  // viewer's side of each: the pushed file at least.
  const auto offers = relay.events("viewer-connect");
  ASSERT_EQ(offers.size(), legs.size());
  for (size_t i = 0; i < legs.size(); ++i)
    EXPECT_NE(offers[i].find("\"session\": \"" + legs[i] + "\", \"client\": \"relay-viewer\""), std::string::npos)
        << offers[i];
  size_t carried = 0;
  for (const auto& e : relay.events("viewer-message")) {
    const auto j = nlohmann::json::parse(e, nullptr, false);
    if (j.is_object()) carried += j.value("len", size_t{0});
  }
  EXPECT_GT(carried, 300000u);
  stage(std::to_string(legs.size()) + " sessions through the relay stand-in; " + std::to_string(carried) +
        " bytes of the viewer's carried");
  std::cout << "PASS" << std::endl;
}

}  // namespace main_road_full_relay_test
}  // namespace kv::test
