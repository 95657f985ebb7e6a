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

#include "platform/sim_display.hpp"
#include "platform/winsim_clipboard.hpp"
#include "platform/winsim_netsh.hpp"
#include "platform/winsim_scm.hpp"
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

std::string pictures_script() {
  return "/usr/bin/python3 '" + (source_dir() / "tests/host-windows/clipboard/dib_cases.py").string() + "' ";
}

// The live helper of console session 1 (the service starts it there).
std::optional<uint32_t> live_helper_pid() {
  for (const auto& r : winsim::process_rows())
    if (winsim::process_row_live(r) && r.session == 1 && r.command_line.find(" --helper") != std::string::npos)
      return r.pid;
  return std::nullopt;
}

// The executable as the operator downloaded it (a hard link: no copy), run as SYSTEM.
CommandResult run_downloaded(const std::string& args) {
  const fs::path exe = winsim::host_path("C:\\Users\\alice\\Downloads\\kelvara-host-service.exe");
  if (!fs::exists(exe)) {
    fs::create_directories(exe.parent_path());
    std::error_code ec;
    fs::create_hard_link(KV_HOST_SERVICE_BIN, exe, ec);
    if (ec) fs::copy_file(KV_HOST_SERVICE_BIN, exe);
  }
  return run_command("env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0 timeout -k 10 300 '" + exe.string() +
                     "' " + args);
}

}  // namespace main_road_full_test

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace mrf = main_road_full_test;
using mrf::steps::viewer_word;

TEST_F(MainRoad, Full) {
  // --- install --------------------------------------------------------------------------
  const auto install = mrf::run_downloaded("--install");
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
  ChildProcess viewer = start_viewer(viewer_args(round, "full-viewer", first) +
                                     " -pair -method code -video 90 -audio 140 -seconds 4 -until media -timeout 300"
                                     " -input 'key:0:1:1;key:0:0:1;ptr:100:50:Move;ptr:100:50:LeftDown;"
                                     "ptr:100:50:LeftUp;ptr:7:9:Scroll:0:1'");
  Lines view(viewer, "viewer");
  const auto all = [&] { return view.dump() + "\nhelper.log:\n" + Lines::tail(helper_log()); };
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
  const std::string first_sid = viewer_word(*session, "id");
  ASSERT_TRUE(view.next("input sent keys=2 pointers=4", 120s)) << all();
  const auto summary = view.next("media ", 240s);
  ASSERT_TRUE(summary) << all();
  ASSERT_TRUE(view.next("media-done", 10s)) << all();
  EXPECT_EQ(viewer_word(*summary, "seq-gaps"), "0") << *summary;
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();
  const H264StreamCheck video = check_video(first);
  const AacStreamCheck audio = check_audio(first);
  expect_desktop_media(video, audio, first, 90);
  stage("paired with the code, SAS " + sas + " on both sides; session " + first_sid + ": " + summary->substr(6) +
        "; Y-PSNR min " + std::to_string(video.psnr_min) + " dB whole, " + std::to_string(video.psnr_outside_busy_min) +
        " dB outside the busy region; tone " + std::to_string(audio.frequency_hz) + " Hz");

  // The keys, the pointer and the wheel in order, posted by the helper in alice's session.
  const uint32_t abs = win::MOUSEEVENTF_ABSOLUTE | win::MOUSEEVENTF_MOVE;
  const std::vector<std::vector<winsim::InputRecord>> want = {
      {mrf::steps::key_record(0x10, false), mrf::steps::key_record(0x41, false)},
      {mrf::steps::key_record(0x41, true), mrf::steps::key_record(0x10, true)},
      {mrf::steps::pointer_record(17111, 15241, abs)},
      {mrf::steps::pointer_record(17111, 15241, abs | win::MOUSEEVENTF_LEFTDOWN)},
      {mrf::steps::pointer_record(17111, 15241, abs | win::MOUSEEVENTF_LEFTUP)},
      {mrf::steps::pointer_record(0, 0, win::MOUSEEVENTF_WHEEL, 40)},
  };
  std::vector<winsim::InputBatch> batches;
  ASSERT_TRUE(eventually([&] { return (batches = mrf::steps::viewer_batches()).size() >= want.size(); }, 30s)) << all();
  ASSERT_EQ(batches.size(), want.size()) << all();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(batches[i].inputs, want[i]) << "batch " << i;
    EXPECT_EQ(batches[i].pid, *helper) << "batch " << i;
  }
  stage("input log: keys, pointer and wheel in order, from helper " + std::to_string(*helper));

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

  // --- the clipboard both ways: a text and a picture each -----------------------------------
  const fs::path pics = root_ / "pictures";
  fs::create_directories(pics);
  ASSERT_EQ(run_command(mrf::pictures_script() + "make '" + pics.string() + "'").status, 0);
  ASSERT_EQ(run_command(mrf::pictures_script() + "png '" + (pics / "viewer.png").string() + "' 120 90 3").status, 0);
  const auto viewer_png = bytes_of(pics / "viewer.png");
  ChildProcess copier = start_viewer(viewer_args(round, "full-viewer", root_ / "clip") +
                                     " -clipboard -texts 1 -images 1 -clip-text 'viewer → host' -send-image '" +
                                     (pics / "viewer.png").string() + "' -video 3 -until media -timeout 300");
  Lines copy(copier, "copier");
  const auto all3 = [&] { return copy.dump() + "\nhelper.log:\n" + Lines::tail(helper_log()); };
  ASSERT_TRUE(copy.next("capabilities sent", 180s)) << all3();
  ASSERT_EQ(winsim_cmd("clipboard set-text 'host → viewer'").status, 0);
  const auto text = copy.next("clipboard-text ", 60s);
  ASSERT_TRUE(text) << all3();
  EXPECT_EQ(*text, "clipboard-text text=\"host → viewer\" sensitive=false");
  ASSERT_EQ(winsim_cmd("clipboard set-image '" + (pics / "rgb32_alpha.dib").string() + "' --as dib").status, 0);
  const auto received = copy.next("image-received ", 90s);
  ASSERT_TRUE(received) << all3();
  EXPECT_EQ(viewer_word(*received, "sha256-ok"), "true") << *received;
  const auto pngcheck = run_command("pngcheck '" + viewer_word(*received, "file") + "'");
  EXPECT_EQ(pngcheck.status, 0) << pngcheck.out << pngcheck.err;
  const auto sent = copy.next("image-sent ", 90s);
  ASSERT_TRUE(sent) << all3();
  EXPECT_EQ(*sent, "image-sent xfer=1 ok=true reason=\"\"");
  EXPECT_TRUE(eventually(
      [&]() -> bool {
        const auto snap = winsim::clipboard_snapshot();
        return snap.find("PNG") != nullptr && snap.find("PNG")->bytes == viewer_png;
      },
      30s))
      << all3();
  EXPECT_NE(helper_log().find("clipboard applied (inbound)"), std::string::npos) << "the viewer's text landed";
  ASSERT_TRUE(copy.next("media-done", 120s)) << all3();
  EXPECT_EQ(copier.wait(60s), std::optional<int>(0)) << all3();
  stage("clipboard: texts both ways; the host's bitmap reached the viewer (" + pngcheck.out.substr(0, 60) +
        "...), the viewer's PNG is on the clipboard");

  // --- files through the capture worker: 20 MiB pulled, one pushed ---------------------------
  const auto allowed = tool("allow_file_transfer_on");
  ASSERT_EQ(allowed.status, 0) << allowed.out << allowed.err;
  const fs::path home = winsim::host_path("C:\\Users\\alice");
  fs::create_directories(home / "Documents");
  ASSERT_EQ(run_command("head -c 20971520 /dev/urandom > '" + (home / "Documents" / "big.bin").string() + "'").status, 0);
  ASSERT_EQ(run_command("head -c 300000 /dev/urandom > '" + (root_ / "push.bin").string() + "'").status, 0);
  const fs::path script = root_ / "files-script.json";
  const fs::path records = root_ / "files-records.json";
  const fs::path pulled = root_ / "pulled.bin";
  nlohmann::json file_steps = nlohmann::json::array();
  file_steps.push_back(
      {{"do", "pull"}, {"req", 1}, {"xfer", 41}, {"root", "home"}, {"path", "Documents/big.bin"}, {"out", pulled.string()}});
  file_steps.push_back({{"do", "push"}, {"file", (root_ / "push.bin").string()}, {"name", "pushed.bin"}, {"xfer", 42}});
  std::ofstream(script) << file_steps.dump();
  const std::string files_cmd = "/usr/bin/python3 '" + (source_dir() / "tests/peers/file_viewer.py").string() +
                                "' {sid} '" + script.string() + "' '" + records.string() + "'";
  ChildProcess mover = start_viewer(viewer_args(round, "full-viewer", root_ / "files") +
                                    " -seconds 1 -until media -timeout 600 -files \"" + files_cmd + "\"");
  Lines move(mover, "mover");
  const auto all4 = [&] { return move.dump() + "\nhelper.log:\n" + Lines::tail(helper_log()); };
  ASSERT_TRUE(move.next("files exit=0", 480s)) << all4();
  ASSERT_TRUE(move.next("media-done", 60s)) << all4();
  EXPECT_EQ(mover.wait(60s), std::optional<int>(0)) << all4();
  std::ifstream records_in(records);
  const auto moved = nlohmann::json::parse(records_in, nullptr, false);
  ASSERT_TRUE(moved.is_array() && moved.size() == 2) << moved.dump();
  const auto sum = [](const fs::path& p) { return run_command("sha256sum '" + p.string() + "' | cut -c1-64").out; };
  EXPECT_EQ(moved[0].value("size", 0), 20971520) << moved[0].dump();
  EXPECT_EQ(sum(pulled), sum(home / "Documents" / "big.bin"));
  EXPECT_TRUE(moved[1].value("ok", false)) << moved[1].dump();
  // Where the push lands is the file service's choice: found by name under alice's home.
  std::string landed = run_command("find '" + home.string() + "' -name pushed.bin").out;
  while (!landed.empty() && landed.back() == '\n') landed.pop_back();
  ASSERT_FALSE(landed.empty()) << "the pushed file is not in alice's home";
  EXPECT_EQ(sum(landed), sum(root_ / "push.bin"));
  EXPECT_NE(helper_log().find("capture worker attached to the file service"), std::string::npos)
      << "the worker served the files";
  stage("files: 20 MiB pulled and 300 kB pushed through the capture worker, sha256sum equal on both sides");

  // --- the viewer has left: the operator's bug report names its session -----------------------
  const auto report = mrf::run_downloaded("--bug-report --out 'C:\\Users\\Public\\full-report'");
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
  const auto removed = mrf::run_downloaded("--uninstall");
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
