// The main road through the relay: the real executable in console mode registers with the
// relay stand-in (TLS, a test CA trusted through SSL_CERT_FILE in the console's environment
// only, the relay-url override pointing at it); a viewer paired over the LAN then watches
// and hears the simulated desktop through the relay with its kept key.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "platform/sim/winsim_machine.hpp"
#include "tests/e2e/main_road_fixture.hpp"
#include "tests/e2e/main_road_steps.hpp"
#include "tests/e2e/relay_standin.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(MainRoad, Relay) {
  HostRelay host_relay(root_, relay_url_override, host_env);
  const RelayStandin& relay = host_relay.relay;
  ASSERT_NE(relay.port, 0) << relay.stderr_text();
  start_host();
  ASSERT_TRUE(next_helper()) << dump();
  const std::string port = wait_host_up();
  ASSERT_FALSE(port.empty()) << dump();

  // Registration: device id, the computer's host name, the platform and the version.
  std::vector<nlohmann::json> regs;
  ASSERT_TRUE(eventually([&] { return !(regs = relay.registrations()).empty(); }, 120s)) << dump();
  const nlohmann::json& reg = regs.front();
  ASSERT_TRUE(reg.is_array() && reg.size() >= 4) << reg.dump();
  EXPECT_EQ(reg[0], read_host_file(state_file("device-id")));
  EXPECT_EQ(reg[1], winsim::computer_name());
  EXPECT_EQ(reg[2], "Windows");
  EXPECT_TRUE(eventually([&] { return helper_log().find("using operator relay-url override") != std::string::npos; },
                         10s));
  stage("registered over TLS at the relay stand-in: " + reg.dump());

  // Pairing over the LAN with the operator's code.
  const Round round = arm_round();
  ASSERT_FALSE(round.payload.empty()) << dump();
  const main_road_steps::Road road{.root = root_, .helper_log = [] { return helper_log(); }};
  ASSERT_NO_FATAL_FAILURE(main_road_steps::expect_paired_only(
      start_viewer(viewer_args(round, "relay-viewer", root_ / "pairing") + main_road_steps::kPairOnlyFlags), road));
  stage("paired over the LAN with code " + round.code);

  // The same viewer (client id and key) through the relay: its leg makes the stand-in offer
  // the session (opcode 5) and carry the handshake and the media.
  const std::string sid = "5b0c9e6d-1f2a-4c3b-8d4e-6f7a8b9c0d1e";
  const fs::path got = root_ / "viewer";
  ChildProcess viewer("exec " + viewer_bin_ + " " + viewer_args(round, "relay-viewer", got) + relay.viewer_leg(sid) +
                      " -video 60 -audio 150 -seconds 5 -until media -timeout 300");
  Lines view(viewer, "viewer");
  const auto all = [&] { return view.dump() + "\n" + dump() + "\nrelay stand-in: " + relay.stderr_text(); };
  ASSERT_TRUE(view.next("relay-session id=" + sid + " client=relay-viewer", 60s)) << all();
  const auto hs = view.next("handshake complete", 120s);
  ASSERT_TRUE(hs) << all();
  EXPECT_EQ(field(*hs, "host-static-match"), "true");
  const auto offers = relay.events("viewer-connect");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_NE(offers[0].find("\"session\": \"" + sid + "\", \"client\": \"relay-viewer\""), std::string::npos)
      << offers[0];
  stage("session " + sid + " offered through the relay; XX handshake with the QR payload's host key");

  const auto summary = view.next("media ", 240s);
  ASSERT_TRUE(summary) << all();
  ASSERT_TRUE(view.next("media-done", 10s)) << all();
  expect_only_dropped_video_missing(*summary);
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();
  stage("5 s of sealed media through the relay: " + summary->substr(6));

  const H264StreamCheck video = check_video(got);
  const AacStreamCheck audio = check_audio(got);
  expect_desktop_media(video, audio, got, 60);
  stage("ffprobe: " + video.codec + " " + std::to_string(video.width) + "x" + std::to_string(video.height) + ", " +
        std::to_string(video.decoded_frames) + " pictures, Y-PSNR min " + std::to_string(video.psnr_min) +
        " dB whole, " + std::to_string(video.psnr_outside_busy_min) +
        " dB outside the busy region; faad: " + std::to_string(audio.frequency_hz) + " Hz");

  // The viewer left: the relay's session end (opcode 6) ends the host's session.
  std::string ended;
  ASSERT_TRUE(eventually(
      [&] {
        ended = last_line_with(helper_log(), "[KL-SESSEND] session end decided");
        return ended.find(sid) != std::string::npos;
      },
      60s))
      << all();
  EXPECT_NE(ended.find("peer_sent_MSG_SESSION_END"), std::string::npos) << ended;
  stage("the viewer's leave ended the session: " + ended.substr(ended.find("[KL-SESSEND]")));
  std::cout << "PASS" << std::endl;
}

}  // namespace
}  // namespace kv::test
