// The whole product as a user meets it, on one fresh simulated machine: the operator
// installs the service from a SYSTEM shell, arms a pairing round with the operator tool;
// the Go viewer, in the peer namespace, pairs with the code, watches the desktop and hears
// the tone, types and points, watches a second display it picks, copies text and pictures
// both ways while the session is locked and unlocked; then the operator writes a bug
// report. Each step is checked by a tool of its own: ffprobe, ffmpeg and faad on what the
// viewer received, the simulated machine's input log and clipboard, the service table,
// the firewall store, pngcheck and jq.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim_display.hpp"
#include "platform/sim/winsim_clipboard.hpp"
#include "platform/sim/winsim_netsh.hpp"
#include "platform/sim/winsim_scm.hpp"
#include "tests/e2e/main_road_fixture.hpp"
#include "tests/e2e/main_road_steps.hpp"

namespace kv::test {
namespace main_road_full_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace steps = main_road_steps;

constexpr const char* kService = "KelvaraHostSvc";
constexpr const char* kProtectedImage = "C:\\Program Files\\Kelvara\\kelvara-host-service.exe";
constexpr const char* kSecond = "\\\\.\\DISPLAY2";
constexpr uint32_t kSecondWidth = 320;
constexpr uint32_t kSecondHeight = 180;

// The live helper of console session 1 (the service starts it there).
std::optional<uint32_t> live_helper_pid() {
  for (const auto& r : winsim::process_rows())
    if (winsim::process_row_live(r) && r.session == 1 && r.command_line.find(" --helper") != std::string::npos)
      return r.pid;
  return std::nullopt;
}

}  // namespace main_road_full_test

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace mrf = main_road_full_test;
using mrf::steps::viewer_word;

TEST_F(MainRoad, Full) {
  // --- install --------------------------------------------------------------------------
  const auto install = run_downloaded("--install");
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_NE(install.out.find("kelvara-host-service: installed and started service KelvaraHostSvc\n"), std::string::npos)
      << install.out;
  const auto svc = winsim::read_service(mrf::kService);
  ASSERT_TRUE(svc && svc->pid);
  const auto service_row = winsim::read_process_row(*svc->pid);
  ASSERT_TRUE(service_row);
  EXPECT_EQ(service_row->image, mrf::kProtectedImage);
  EXPECT_EQ(service_row->user, "SYSTEM");
  std::vector<std::string> rules;
  for (const auto& r : winsim::read_firewall().rules) {
    rules.push_back(r.name);
    EXPECT_EQ(r.program, mrf::kProtectedImage) << r.name;
  }
  std::sort(rules.begin(), rules.end());
  EXPECT_EQ(rules, (std::vector<std::string>{"Kelvara Remote Login Host (TCP-In)", "Kelvara Remote Login Host (UDP-In)"}));
  stage("--install printed:\n" + install.out + "the service runs as SYSTEM; firewall rules: " + rules[0] + ", " +
        (rules.size() > 1 ? rules[1] : std::string()));

  // --- pair, watch, hear, control ------------------------------------------------------------
  const std::string port = wait_host_up();
  ASSERT_FALSE(port.empty()) << helper_log();
  const Round round = arm_round();
  ASSERT_EQ(round.code.size(), 6u) << helper_log();
  const auto helper = mrf::live_helper_pid();
  ASSERT_TRUE(helper) << helper_log();

  const fs::path first = root_ / "first";
  const mrf::steps::Road road{
      .root = root_,
      .viewer = [&](const fs::path& out, const std::string& flags) {
        return start_viewer(viewer_args(round, "full-viewer", out) + flags);
      },
      .winsim = [](const std::string& args) { return winsim_cmd(args); },
      .tool = [&](const std::string& verb) { return tool(verb); },
      .helper_log = [] { return helper_log(); },
  };
  ChildProcess viewer = road.viewer(first, std::string(" -pair -method code") + mrf::steps::kWatchFlags);
  Lines view(viewer, "viewer");
  const auto all = [&] { return mrf::steps::with_helper_log(view, road); };
  const auto paired = view.next("paired ", 120s);
  ASSERT_TRUE(paired) << all();
  EXPECT_EQ(viewer_word(*paired, "key-match"), "true");
  const std::string sas = viewer_word(*paired, "sas");
  ASSERT_TRUE(eventually([&] { return !last_line_with(helper_log(), "[KL-HOST] paired — host-side SAS").empty(); },
                         30s))
      << all();
  EXPECT_EQ(unquoted(field(last_line_with(helper_log(), "[KL-HOST] paired — host-side SAS"), "sas")), sas);
  const auto session = view.next("session ", 60s);
  ASSERT_TRUE(session) << all();
  stage("paired with the code, SAS " + sas + " on both sides; session " + viewer_word(*session, "id"));
  ASSERT_NO_FATAL_FAILURE(mrf::steps::expect_watched_and_controlled(road, viewer, view, first, *helper));

  // --- a second display, picked; the session locked and unlocked mid-stream -----------------
  ASSERT_EQ(winsim_cmd(std::string("display add --name '") + mrf::kSecond + "' --at " + std::to_string(kWidth) +
                       ",0 --size 320x180 --refresh 30 --monitor 'Side Panel'")
                .status,
            0);
  const fs::path second = root_ / "second";
  const fs::path stop = root_ / "stop-second";
  ChildProcess watcher = start_viewer(viewer_args(round, "full-viewer", second) + " -select 1 -stop-file " +
                                      stop.string() + " -video 10 -until media -timeout 600");
  Lines watch(watcher, "watcher");
  const auto all2 = [&] { return watch.dump() + "\nhelper.log:\n" + Lines::tail(helper_log()); };
  ASSERT_TRUE(watch.next("select sent index=1", 240s)) << all2();
  std::optional<std::string> answer;
  do {
    answer = watch.next("display-list ", 60s);
    ASSERT_TRUE(answer) << all2();
  } while (viewer_word(*answer, "selected") != "1");
  std::this_thread::sleep_for(4s);  // pictures of the second display
  ASSERT_EQ(winsim_cmd("session lock 1").status, 0);
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(winsim_cmd("session unlock 1").status, 0);
  std::this_thread::sleep_for(4s);  // pictures after the unlock
  std::ofstream(stop) << "stop\n";
  ASSERT_TRUE(watch.next("media-done", 120s)) << all2();
  EXPECT_EQ(watcher.wait(60s), std::optional<int>(0)) << all2();
  const ViewerVideo watched = read_viewer_video(second);
  ASSERT_TRUE(watched.error.empty()) << watched.error;
  EXPECT_EQ(mrf::steps::decode_errors(second / "video.h264"), "") << "every picture decodes across the lock";
  const auto pieces = mrf::steps::pieces_by_size(watched, root_ / "pieces");
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size, "384x216");
  EXPECT_EQ(pieces[1].size, "320x180");
  const H264StreamCheck check = check_viewer_video(pieces[1].video, root_ / "second-check", mrf::kSecondWidth,
                                                   mrf::kSecondHeight, mrf::kSecond, 8);
  expect_live_desktop_video(pieces[1].video, check, mrf::kSecondWidth, mrf::kSecondHeight);
  std::string sizes;
  for (const auto& p : pieces) sizes += (sizes.empty() ? "" : ", ") + p.size;
  stage("the viewer picked the second display (Y-PSNR min " + std::to_string(check.psnr_min) + " dB whole, " +
        std::to_string(check.psnr_outside_busy_min) + " dB outside the busy region); locked and unlocked: pieces " +
        sizes + ", all decoded");

  // --- the clipboard both ways, then files through the capture worker -----------------------
  ASSERT_NO_FATAL_FAILURE(mrf::steps::clipboard_both_ways(road));
  ASSERT_NO_FATAL_FAILURE(mrf::steps::files_both_ways(road));

  // --- the viewer has left: the operator's bug report names its session -----------------------
  const auto report = run_downloaded("--bug-report --out 'C:\\Users\\Public\\full-report'");
  ASSERT_EQ(report.status, 0) << report.out << report.err;
  const std::string named = report.out.substr(report.out.find("(report_id "));
  const std::string last_sid = named.substr(named.find(", session ") + 10, named.find(", ", named.find(", session ") + 10) -
                                                                        named.find(", session ") - 10);
  EXPECT_TRUE(last_sid != "none" && !last_sid.empty()) << report.out;
  fs::path bundle;
  for (const auto& e : fs::directory_iterator(winsim::host_path("C:\\Users\\Public\\full-report"))) bundle = e.path();
  ASSERT_FALSE(bundle.empty());
  const auto ids = run_command("jq -r '[.. | .session_id? // empty] | unique | .[]' '" + bundle.string() + "'");
  EXPECT_EQ(ids.status, 0) << ids.err;
  // The bundle is about the newest session, the file transfer's, and lists it.
  EXPECT_NE(ids.out.find(last_sid), std::string::npos) << ids.out;
  stage("--bug-report: " + report.out.substr(0, report.out.size() - 1) + "; jq finds sessions:\n" + ids.out);

  // --- removal: the service, its rules and the identity go ------------------------------------
  const auto removed = run_downloaded("--uninstall");
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(winsim::read_service(mrf::kService).has_value()) << "the service is deleted";
  EXPECT_TRUE(winsim::read_firewall().rules.empty()) << "the firewall rules are gone";
  const auto left = run_command("cd '" + winsim::host_path("C:\\ProgramData\\Kelvara").string() +
                                "' && find agent -type f -not -name '.*' | sort");
  for (const char* secret : {"device-id", "noise-private-key", "noise-public-key", "paired-clients"})
    EXPECT_EQ(left.out.find(secret), std::string::npos) << "left behind:\n" << left.out;
  stage("--uninstall printed:\n" + removed.out + "what is left of the store:\n" + left.out);
  std::cout << "PASS" << std::endl;
}

}  // namespace
}  // namespace kv::test
