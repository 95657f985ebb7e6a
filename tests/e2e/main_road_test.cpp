// The main road with the real executable: an operator starts the host in console mode,
// arms a pairing round over the pairing pipe, and a viewer on the network pairs with the
// code, watches, hears and controls the simulated desktop.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <regex>

#include "tests/e2e/main_road_fixture.hpp"
#include "tests/host-windows/encoder/video_check.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The value of name=value in a viewer line, or empty.
std::string word(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

TEST_F(MainRoad, Lan) {
  start_host();
  const auto helper = next_helper();
  ASSERT_TRUE(helper) << dump();
  const std::string port = wait_host_up();
  ASSERT_FALSE(port.empty()) << dump();
  stage("console supervisor -> helper " + std::to_string(*helper) + " -> host runtime; LAN port " + port);

  // The operator arms the round; the viewer arms nothing itself.
  const Round round = arm_round();
  ASSERT_FALSE(round.payload.empty()) << dump();
  EXPECT_EQ(round.code.size(), 6u) << round.code;
  EXPECT_EQ(round.lan_url, std::string("ws://") + kHostAddress + ":" + port + "/ws");
  EXPECT_EQ(round.payload_json.value("c", ""), round.code);
  EXPECT_EQ(round.payload_json.value("d", ""), read_host_file(state_file("device-id")));
  stage("operator armed round " + round.code + " over the pipe; LAN " + round.lan_url);

  const fs::path got = root_ / "viewer";
  ChildProcess viewer = start_viewer(viewer_args(round, "mainroad-viewer", got) +
                                     " -pair -method code -video 150 -audio 235 -seconds 6 -until media -timeout 300"
                                     " -input 'key:0:1:1;ptr:100:200:Move;ptr:100:200:LeftDown;ptr:110:210:LeftUp'");
  Lines view(viewer, "viewer");
  const auto all = [&] { return view.dump() + "\n" + dump(); };

  // Pairing with the code (opcode 17) on the LAN connection.
  const auto paired = view.next("paired ", 120s);
  ASSERT_TRUE(paired) << all();
  EXPECT_EQ(word(*paired, "key-match"), "true");
  const std::string sas = word(*paired, "sas");
  ASSERT_EQ(sas.size(), 6u) << *paired;
  ASSERT_TRUE(eventually([&] { return !last_line_with(helper_log(), "[KL-HOST] paired — host-side SAS").empty(); },
                         30s))
      << all();
  const std::string host_paired = last_line_with(helper_log(), "[KL-HOST] paired — host-side SAS");
  EXPECT_EQ(unquoted(field(host_paired, "sas")), sas) << host_paired;
  EXPECT_EQ(unquoted(field(host_paired, "client_device_id")), "mainroad-viewer") << host_paired;
  nlohmann::json clients;
  eventually([&] { return (clients = roster()).is_array() && !clients.empty(); }, 30s);
  const std::string roster_text = clients.dump();
  ASSERT_TRUE(clients.is_array() && clients.size() == 1) << read_host_file(state_file("paired-clients"));
  EXPECT_EQ(clients[0].value("user_id", ""), "mainroad-viewer") << roster_text;
  EXPECT_EQ(clients[0].value("origin", ""), "code") << roster_text;
  EXPECT_EQ(clients[0].value("status", ""), "active") << roster_text;
  stage("paired with the code; SAS " + sas + " on both sides; roster: " + roster_text);

  ASSERT_TRUE(view.next("lan-auth accepted", 60s)) << all();
  const auto session = view.next("session ", 60s);
  ASSERT_TRUE(session) << all();
  const std::string sid = word(*session, "id");
  const auto hs = view.next("handshake complete", 60s);
  ASSERT_TRUE(hs) << all();
  EXPECT_EQ(word(*hs, "host-static-match"), "true");
  stage("LAN auth, session " + sid + ", XX handshake with the QR payload's host key");

  // While the session streams, the helper's status document shows the media section. A
  // document written before the encoder's first report has no codec yet: the wait is for
  // one written after it.
  nlohmann::json media;
  const fs::path status_file = programdata() / "host-status.json";
  EXPECT_TRUE(eventually(
      [&] {
        const auto doc = nlohmann::json::parse(read_host_file(status_file), nullptr, false);
        if (!doc.is_object() || !doc.contains("status") || !doc["status"].is_object()) return false;
        media = doc["status"].value("media", nlohmann::json());
        return media.is_object() && media.value("capture_fps", nlohmann::json()).is_number() &&
               !media.value("codec", nlohmann::json()).is_null();
      },
      60s))
      << read_host_file(status_file) << "\n" << all();
  if (media.is_object()) {
    EXPECT_EQ(media.value("codec", nlohmann::json()), "h264") << media.dump();
    EXPECT_TRUE(media.value("encoder_backend", nlohmann::json()).is_string()) << media.dump();
    EXPECT_TRUE(media.value("target_fps", nlohmann::json()).is_number_unsigned()) << media.dump();
    // The session's rate control set the encoder's targets.
    EXPECT_GT(media.value("target_fps", 0), 0) << media.dump();
    EXPECT_GT(media.value("target_bitrate_kbps", 0), 0) << media.dump();
    stage("host-status.json media: " + media.dump());
  }

  const auto summary = view.next("media ", 240s);
  ASSERT_TRUE(summary) << all();
  ASSERT_TRUE(view.next("media-done", 10s)) << all();
  const uint64_t dropped = expect_only_dropped_video_missing(*summary);
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();
  stage("sealed media: " + summary->substr(6) + "; video dropped by the host as stale: " + std::to_string(dropped));

  const H264StreamCheck video = check_video(got);
  const AacStreamCheck audio = check_audio(got);
  expect_desktop_media(video, audio, got, 150);
  // At least 5 s of each: the desktop presents 30 times a second, an AAC packet holds 1024
  // samples at 48 kHz.
  ASSERT_FALSE(video.counters.empty());
  EXPECT_GE(video.counters.back() - video.counters.front() + 1, 150u);
  EXPECT_GE(std::stoi(word(*summary, "audio")), 235) << *summary;
  stage("ffprobe: " + video.codec + " " + std::to_string(video.width) + "x" + std::to_string(video.height) + ", " +
        std::to_string(video.decoded_frames) + " pictures, counters " + std::to_string(video.counters.front()) + ".." +
        std::to_string(video.counters.back()) + ", Y-PSNR min " + std::to_string(video.psnr_min) + " dB whole, " +
        std::to_string(video.psnr_outside_busy_min) +
        " dB outside the busy region; faad: " + std::to_string(audio.frequency_hz) + " Hz");

  // The viewer closed its connection: the session ends, and the input accounting's
  // session line counts the one key and three pointer events it sent.
  ASSERT_TRUE(view.next("input sent keys=1 pointers=3", 5s)) << all();
  std::string acct;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = helper_log();
        acct = last_line_with(log, "[KL-HOST-INPUT] session input accounting");
        return acct.find(sid) != std::string::npos;
      },
      60s))
      << all();
  EXPECT_NE(acct.find("mouse_moves=1 clicks=2 scrolls=0 keys=1"), std::string::npos) << acct;
  const std::string ended = last_line_with(helper_log(), "[KL-SESSEND] session end decided");
  EXPECT_NE(ended.find(sid), std::string::npos) << ended;
  stage("session ended by the viewer's close: " + ended.substr(ended.find("[KL-SESSEND]")));
  stage("input accounting: " + acct.substr(acct.find("[KL-HOST-INPUT]")));

  // The session's evidence record: its start, the class decision, a metric row per rate
  // report, its end (events and rows merged by time; a tie keeps that order), the input
  // facts and the transport.
  std::string record_check;
  const fs::path evidence_dir = programdata() / "agent" / "evidence" / "host";
  EXPECT_TRUE(eventually(
      [&] {
        if (!fs::exists(evidence_dir)) return false;
        for (const auto& e : fs::directory_iterator(evidence_dir)) {
          const auto r = run_command("jq -r --arg sid '" + sid +
                                     "' 'select(.session_id == $sid) | "
                                     "def rank: {session_start: 0, class: 1, session_end: 3}[.] // 2; "
                                     "([(.events[] | {t: .unix_ms, k: .type}), (.rows[] | {t: .unix_ms, k: \"row\"})] "
                                     "| sort_by([.t, (.k | rank)]) | map(.k) | join(\",\")), "
                                     "([.rows[] | .bitrate_kbps // 0] | max), "
                                     "([.rows[] | .delivered_kbps // 0] | add), ([.rows[] | .offered_kbps // 0] | add), "
                                     ".end_reason, .facts.transport, .facts.in_keys, .facts.in_clicks' '" +
                                     e.path().string() + "'");
          if (!r.out.empty()) record_check = r.out;
        }
        return record_check.find("session_end\n") != std::string::npos;
      },
      30s))
      << record_check;
  std::smatch rows;
  ASSERT_TRUE(std::regex_match(
      record_check, rows,
      std::regex("session_start,class(,(class|host_busy|row))*,row(,(class|host_busy|row))*,session_end\n"
                 "([1-9][0-9]*)\n([0-9]+)\n([0-9]+)\nsession_end\nlan\n1\n2\n")))
      << record_check;
  // The viewer's reports carry the video it received, in kbit/s: over the session it is the
  // video the host handed to the connection (a window apart at either end).
  const double delivered = std::stod(rows[6]), offered = std::stod(rows[7]);
  EXPECT_NEAR(delivered, offered, offered * 0.25) << record_check;
  stage("evidence record: " + record_check.substr(0, record_check.find('\n')) + "; rate up to " +
        rows[5].str() + " kbit/s; viewer-reported " + rows[6].str() + " of " + rows[7].str() + " kbit offered");

  const auto decline = tool("pairing_decline");
  EXPECT_EQ(decline.status, 0);
  EXPECT_EQ(decline.out, "{\"ok\":true}\n") << decline.err;
  stage("pairing_decline with nothing held: " + decline.out.substr(0, decline.out.size() - 1));

  // The operator stops the host: Ctrl+C to the foreground supervisor leaves no helper.
  EXPECT_TRUE(stop_host().has_value()) << dump();
  EXPECT_TRUE(gone_within(*helper, 20s));
  EXPECT_EQ(live_helpers(), 0u);
  stage("Ctrl+C: the supervisor and its helper are gone");
  std::cout << "PASS" << std::endl;
}

TEST_F(MainRoad, HelperCrash) {
  // A SIGSEGV sent from outside must end the helper as a crash ends a Windows process (the
  // supervisor reads the access-violation exit code), not be caught by the sanitizer and
  // reported as a fault of the program's own; every other sanitizer report stays on.
  start_host("handle_segv=0");
  const auto first = next_helper();
  ASSERT_TRUE(first) << dump();
  const std::string port = wait_host_up(1);
  ASSERT_FALSE(port.empty()) << dump();
  const Round round = arm_round();
  ASSERT_FALSE(round.payload.empty()) << dump();
  stage("host up (helper " + std::to_string(*first) + ", LAN port " + port + "), round " + round.code + " armed");

  const fs::path got1 = root_ / "viewer-1";
  ChildProcess viewer1 = start_viewer(viewer_args(round, "crash-viewer", got1) +
                                      " -pair -method code -video 30 -audio 60 -seconds 2 -until close -timeout 300");
  Lines view1(viewer1, "viewer-1");
  ASSERT_TRUE(view1.next("paired ", 120s)) << view1.dump() << dump();
  ASSERT_TRUE(view1.next("handshake complete", 60s)) << view1.dump() << dump();
  ASSERT_TRUE(view1.next("media-done", 240s)) << view1.dump() << dump();
  const std::string roster_before = roster().dump();
  const std::string device = read_host_file(state_file("device-id"));
  ASSERT_NE(roster_before.find("\"crash-viewer\""), std::string::npos) << roster_before;
  stage("viewer paired and streaming; roster " + roster_before);

  // The crash, mid-session.
  ASSERT_EQ(::kill(static_cast<pid_t>(*first), SIGSEGV), 0);
  const auto closed = view1.next("closed ", 60s);
  ASSERT_TRUE(closed) << view1.dump() << dump();
  EXPECT_EQ(viewer1.wait(30s), std::optional<int>(0)) << view1.dump();
  const auto exited = console_line("helper exited; will respawn after back-off", 60s);
  ASSERT_TRUE(exited) << dump();
  EXPECT_EQ(field(*exited, "code"), "3221225477") << *exited;  // STATUS_ACCESS_VIOLATION
  const auto respawned = console_line("helper spawned pid=", 60s);
  ASSERT_TRUE(respawned) << dump();
  const uint32_t second = static_cast<uint32_t>(std::stoul(field(*respawned, "pid")));
  EXPECT_NE(second, *first);
  EXPECT_GE(stamp_us(*respawned) - stamp_us(*exited), 500'000) << *exited << "\n" << *respawned;
  stage("the viewer saw its transport close (" + *closed + "); helper " + std::to_string(second) +
        " respawned after the back-off");

  // The new helper serves the same identity, roster and port.
  ASSERT_EQ(wait_host_up(2), port) << dump();
  EXPECT_EQ(read_host_file(state_file("device-id")), device);
  EXPECT_EQ(roster().dump(), roster_before);

  // The same viewer (same client id and key) comes back without pairing again.
  const fs::path got2 = root_ / "viewer-2";
  ChildProcess viewer2 = start_viewer(viewer_args(round, "crash-viewer", got2) +
                                      " -video 30 -audio 60 -seconds 2 -until media -timeout 300");
  Lines view2(viewer2, "viewer-2");
  ASSERT_TRUE(view2.next("lan-auth accepted", 120s)) << view2.dump() << dump();
  const auto hs = view2.next("handshake complete", 60s);
  ASSERT_TRUE(hs) << view2.dump() << dump();
  EXPECT_EQ(word(*hs, "host-static-match"), "true");
  ASSERT_TRUE(view2.next("media-done", 240s)) << view2.dump() << dump();
  EXPECT_EQ(viewer2.wait(60s), std::optional<int>(0)) << view2.dump();
  EXPECT_TRUE(view2.all("paired ").empty());
  EXPECT_EQ(occurrences(helper_log(), "[KL-HOST] paired"), 1u);
  EXPECT_EQ(roster().dump(), roster_before);
  expect_desktop_media(check_video(got2), check_audio(got2), got2, 30);
  stage("the same viewer reconnected without pairing and received decodable media");

  // Nothing but the intended crash: the killed helper ended by the signal without any
  // sanitizer report; the other processes' outputs are read when the machine ends.
  const fs::path killed_output = winsim::process_table_dir() / (std::to_string(*first) + ".out");
  ASSERT_TRUE(fs::exists(killed_output));
  expect_no_sanitizer_report("the killed helper", read_host_file(killed_output));
  expect_no_sanitizer_report("viewer-1", viewer1.stderr_text());
  expect_no_sanitizer_report("viewer-2", viewer2.stderr_text());
  EXPECT_TRUE(stop_host().has_value()) << dump();
  EXPECT_TRUE(gone_within(second, 20s));
  EXPECT_EQ(live_helpers(), 0u);
  std::cout << "PASS" << std::endl;
}

}  // namespace
}  // namespace kv::test
