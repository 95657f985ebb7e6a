// The main road with the host installed as the service it is on a real machine: an
// operator runs `kelvara-host-service --install` from a SYSTEM shell on a fresh machine;
// the Service Control Manager then runs the protected copy, and the viewer pairs and
// watches as on the console road.
#include <gtest/gtest.h>

#include "platform/sim/winsim_scm.hpp"
#include "tests/e2e/main_road_fixture.hpp"

namespace kv::test {
namespace main_road_installed_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string word_of(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

TEST_F(MainRoad, Installed) {
  // The build as the operator downloaded it onto the machine, run from a SYSTEM shell.
  const auto install = run_downloaded("--install");
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  ASSERT_NE(install.out.find("kelvara-host-service: installed and started service KelvaraHostSvc\n"),
            std::string::npos)
      << install.out;
  const auto svc = winsim::read_service("KelvaraHostSvc");
  ASSERT_TRUE(svc && svc->pid);
  const auto row = winsim::read_process_row(*svc->pid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->image, "C:\\Program Files\\Kelvara\\kelvara-host-service.exe");
  EXPECT_EQ(row->user, "SYSTEM");
  stage("--install: " + install.out);

  const std::string port = wait_host_up();
  ASSERT_FALSE(port.empty()) << helper_log();
  const Round round = arm_round();
  ASSERT_EQ(round.code.size(), 6u) << helper_log();

  const fs::path got = root_ / "viewer";
  ChildProcess viewer = start_viewer(viewer_args(round, "installed-viewer", got) +
                                     " -pair -method code -video 90 -audio 140 -seconds 4 -until media -timeout 300");
  Lines view(viewer, "viewer");
  const auto all = [&] { return view.dump() + "\nhelper.log:\n" + Lines::tail(helper_log()); };
  const auto paired = view.next("paired ", 120s);
  ASSERT_TRUE(paired) << all();
  EXPECT_EQ(word_of(*paired, "key-match"), "true");
  ASSERT_TRUE(view.next("lan-auth accepted", 60s)) << all();
  ASSERT_TRUE(view.next("handshake complete", 60s)) << all();
  const auto summary = view.next("media ", 240s);
  ASSERT_TRUE(summary) << all();
  ASSERT_TRUE(view.next("media-done", 10s)) << all();
  expect_only_dropped_video_missing(*summary);
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();
  const H264StreamCheck video = check_video(got);
  const AacStreamCheck audio = check_audio(got);
  expect_desktop_media(video, audio, got, 90);
  stage("viewer paired and watched the installed service: " + summary->substr(6));

  // The helper that served the viewer runs the protected copy in alice's console session.
  bool helper_from_protected = false;
  for (const auto& r : winsim::process_rows())
    helper_from_protected |= winsim::process_row_live(r) && r.session == 1 &&
                             r.command_line.find(" --helper ") != std::string::npos &&
                             r.image == "C:\\Program Files\\Kelvara\\kelvara-host-service.exe";
  EXPECT_TRUE(helper_from_protected);
}

}  // namespace main_road_installed_test
}  // namespace kv::test
