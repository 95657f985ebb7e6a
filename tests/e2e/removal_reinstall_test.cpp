// Remote login turned off and on again on an installed host: the identity moves down to
// the user's store and back byte for byte, and a viewer paired before comes back afterwards
// with the key it kept, without pairing again. The host runs as the service --install
// makes; the viewer is the Go viewer in the peer namespace.
#include <gtest/gtest.h>

#include "platform/sim/winsim_scm.hpp"
#include "tests/e2e/main_road_fixture.hpp"
#include "tests/e2e/main_road_steps.hpp"

namespace kv::test {
namespace removal_reinstall_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using main_road_steps::viewer_word;

const std::string kPrefix = "kelvara-host-service: ";

class Removal : public MainRoad {
 protected:
  static std::string sums(const fs::path& dir) {
    return run_command("cd '" + dir.string() + "' && sha256sum device-id noise-private-key noise-public-key").out;
  }
  static std::string sum_of(const fs::path& file) { return run_command("sha256sum < '" + file.string() + "'").out; }
};

TEST_F(Removal, DisableThenReinstall) {
  const fs::path agent = state_file("");
  const fs::path user_store = winsim::host_path("C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop");
  auto got = run_downloaded("--install");
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  const std::string port = wait_host_up();
  ASSERT_FALSE(port.empty()) << helper_log();
  const std::string before = sums(agent);
  ASSERT_NE(before, "");

  // A viewer pairs with the installed host and watches; it keeps its key file.
  const Round round = arm_round();
  ASSERT_EQ(round.code.size(), 6u) << helper_log();
  const fs::path key_file = root_ / "kept-viewer.key";
  ChildProcess pairer = start_viewer(viewer_args(round, "kept-viewer", root_ / "paired") +
                                     " -pair -method code -video 30 -audio 60 -seconds 2 -until media -timeout 300");
  Lines paired_view(pairer, "pairer");
  const auto paired = paired_view.next("paired ", 120s);
  ASSERT_TRUE(paired) << paired_view.dump() << dump();
  EXPECT_EQ(viewer_word(*paired, "key-match"), "true");
  ASSERT_TRUE(paired_view.next("media-done", 240s)) << paired_view.dump() << dump();
  EXPECT_EQ(pairer.wait(60s), std::optional<int>(0)) << paired_view.dump();
  const std::string roster_before = roster().dump();
  ASSERT_NE(roster_before.find("\"kept-viewer\""), std::string::npos) << roster_before;
  const std::string key_before = sum_of(key_file);
  ASSERT_NE(key_before, "");
  stage("viewer paired with the installed host on LAN port " + port + "; roster " + roster_before);

  got = run_downloaded("--disable-remote-login");
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_NE(got.out.find(kPrefix + "uninstalled service KelvaraHostSvc\n"), std::string::npos) << got.out;
  EXPECT_TRUE(got.out.ends_with(
      kPrefix + "remote login disabled; the machine identity was moved back to the per-user store\n"))
      << got.out << got.err;
  EXPECT_EQ(sums(user_store), before);
  EXPECT_FALSE(fs::exists(agent / "device-id"));
  EXPECT_FALSE(fs::exists(agent / "noise-private-key"));
  EXPECT_FALSE(fs::exists(agent / "paired-clients"));
  EXPECT_EQ(winsim::read_service("KelvaraHostSvc"), std::nullopt);
  stage("remote login off; the identity is in the per-user store");

  const size_t ups = occurrences(helper_log(), "host up");
  got = run_downloaded("--install");
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  const std::string port_after = wait_host_up(ups + 1);
  ASSERT_FALSE(port_after.empty()) << dump();
  EXPECT_EQ(sums(agent), before);
  EXPECT_EQ(roster().dump(), roster_before);
  stage("installed again: the same identity and roster, LAN port " + port_after);

  // The same viewer (its client id and kept key) connects again without pairing and
  // receives the desktop; the host's static key is the one its QR code named.
  const fs::path again = root_ / "again";
  ChildProcess viewer = start_viewer(viewer_args(round, "kept-viewer", again) + " -url ws://" + kHostAddress + ":" +
                                     port_after + "/ws -video 30 -audio 60 -seconds 2 -until media -timeout 300");
  Lines view(viewer, "viewer");
  ASSERT_TRUE(view.next("lan-auth accepted", 120s)) << view.dump() << dump();
  const auto hs = view.next("handshake complete", 60s);
  ASSERT_TRUE(hs) << view.dump() << dump();
  EXPECT_EQ(viewer_word(*hs, "host-static-match"), "true");
  ASSERT_TRUE(view.next("media-done", 240s)) << view.dump() << dump();
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << view.dump();
  EXPECT_TRUE(view.all("paired ").empty());
  EXPECT_EQ(occurrences(helper_log(), "[KL-HOST] paired"), 1u);
  EXPECT_EQ(sum_of(key_file), key_before);
  EXPECT_EQ(roster().dump(), roster_before);
  expect_desktop_media(check_video(again), check_audio(again), again, 30);
  expect_no_sanitizer_report("the pairing viewer", pairer.stderr_text());
  expect_no_sanitizer_report("the returning viewer", viewer.stderr_text());
  stage("the kept viewer reconnected after --install without pairing and received decodable media");
}

}  // namespace removal_reinstall_test
}  // namespace kv::test
