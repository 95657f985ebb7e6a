// Pieces the main-road tests share: reading the Go viewer's lines, the simulated input log
// as the viewer's events made it, the received video cut where its picture size changes,
// and the road's steps a viewer takes on any path to the host (watch and control, the
// clipboard both ways, files both ways), each checked by a tool of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_input.hpp"
#include "platform/win/winuser.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_clipboard.hpp"
#include "tests/e2e/main_road_fixture.hpp"
#include "tests/e2e/media_checks.hpp"
#include "tests/support/child_lines.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test::main_road_steps {

// The value of " name=value" in a viewer's line, or empty; "labels" is the rest of the
// line, blanks and all.
inline std::string viewer_word(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  if (name == "labels") return line.substr(start);
  return line.substr(start, line.find(' ', start) - start);
}

// A display wake: one relative step right and one back.
inline bool is_wake_jiggle(const winsim::InputBatch& b) {
  return b.inputs.size() == 2 && b.inputs[0].type == win::INPUT_MOUSE && b.inputs[0].flags == win::MOUSEEVENTF_MOVE &&
         b.inputs[0].dx == 1 && b.inputs[1].dx == -1;
}

// The batches the viewer's events made: every logged batch but the display wakes.
inline std::vector<winsim::InputBatch> viewer_batches() {
  std::vector<winsim::InputBatch> out;
  for (auto& b : winsim::input_log())
    if (!is_wake_jiggle(b)) out.push_back(std::move(b));
  return out;
}

inline winsim::InputRecord key_record(uint16_t vk, bool up) {
  return {.type = win::INPUT_KEYBOARD, .vk = vk, .flags = up ? win::KEYEVENTF_KEYUP : 0};
}
inline winsim::InputRecord pointer_record(int32_t dx, int32_t dy, uint32_t flags, int32_t data = 0) {
  return {.type = win::INPUT_MOUSE, .dx = dx, .dy = dy, .data = data, .flags = flags};
}

// The received video cut where the parameter sets come again (a keyframe with its
// configuration in front), each piece measured by ffprobe; consecutive pieces of one size
// joined.
struct Piece {
  std::string size;  // "WxH" as ffprobe reads it
  ViewerVideo video;
};

inline std::vector<Piece> pieces_by_size(const ViewerVideo& all, const std::filesystem::path& work) {
  std::vector<ViewerVideo> cut;
  size_t at = 0;
  for (const ViewerVideoUnit& u : all.units) {
    if (cut.empty() || (u.keyframe && u.config_bytes > 0)) cut.emplace_back();
    const size_t n = u.config_bytes + u.bytes;
    cut.back().stream.insert(cut.back().stream.end(), all.stream.begin() + at, all.stream.begin() + at + n);
    cut.back().units.push_back(u);
    at += n;
  }
  std::filesystem::create_directories(work);
  std::vector<Piece> out;
  for (size_t i = 0; i < cut.size(); ++i) {
    const auto file = work / ("piece-" + std::to_string(i) + ".h264");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(cut[i].stream.data()), static_cast<std::streamsize>(cut[i].stream.size()));
    const auto probe = run_command("timeout 30 ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                                   "-of csv=p=0:s=x '" + file.string() + "'");
    std::string size = probe.out;
    while (!size.empty() && (size.back() == '\n' || size.back() == ' ')) size.pop_back();
    if (!out.empty() && out.back().size == size) {
      auto& v = out.back().video;
      v.stream.insert(v.stream.end(), cut[i].stream.begin(), cut[i].stream.end());
      v.units.insert(v.units.end(), cut[i].units.begin(), cut[i].units.end());
    } else {
      out.push_back(Piece{size, std::move(cut[i])});
    }
  }
  return out;
}

// ffmpeg's complaints about a received stream: empty when every picture decodes.
inline std::string decode_errors(const std::filesystem::path& h264) {
  const auto decoded = run_command("timeout 120 ffmpeg -nostdin -v error -i '" + h264.string() + "' -f null -");
  return decoded.status == 0 ? decoded.out + decoded.err : "ffmpeg exit " + std::to_string(decoded.status) + ": " + decoded.err;
}

// --- the road's steps ------------------------------------------------------------------------

// How the steps reach the host: `viewer` starts one run of the Go viewer with its media
// written to `out` and the step's flags (the path to the host, the viewer's identity and
// the round's payload are the road's); `winsim` and `tool` run the winsim command and the
// operator tool; `helper_log` reads the helper's log for failure reports.
struct Road {
  std::filesystem::path root;
  std::function<ChildProcess(const std::filesystem::path& out, const std::string& flags)> viewer;
  std::function<CommandResult(const std::string& args)> winsim;
  std::function<CommandResult(const std::string& verb)> tool;
  std::function<std::string()> helper_log;
};

inline std::string with_helper_log(const Lines& lines, const Road& road) {
  return lines.dump() + "\nhelper.log:\n" + Lines::tail(road.helper_log());
}

// The flags of a viewer run that pairs with the round's code and ends there: later runs
// with the same client id and key are the paired viewer.
inline const char* const kPairOnlyFlags = " -pair -pair-only -method code -timeout 300";

// A pair-only run: the viewer said it paired and ended well.
inline void expect_paired_only(ChildProcess pairer, const Road& road) {
  using namespace std::chrono_literals;
  Lines pairing(pairer, "pairer");
  ASSERT_TRUE(pairing.next("paired ", 120s)) << with_helper_log(pairing, road);
  EXPECT_EQ(pairer.wait(60s), std::optional<int>(0)) << with_helper_log(pairing, road);
}

// The watch-and-control run's flags: 90 pictures, 140 audio packets and 4 s at least, and
// after the first keyframe shift+A, a move, a click and one wheel step.
inline const char* const kWatchFlags =
    " -video 90 -audio 140 -seconds 4 -until media -timeout 300"
    " -input 'key:0:1:1;key:0:0:1;ptr:100:50:Move;ptr:100:50:LeftDown;ptr:100:50:LeftUp;ptr:7:9:Scroll:0:1'";

// A watch-and-control run from its session on: its input sent, its media missing nothing
// but the stale video the host dropped from the viewer's queue, the video the desktop's
// (ffprobe, rising counters, Y-PSNR) and the audio the tone (faad), and the viewer's events
// in the simulated input log in order, posted by `helper`.
inline void expect_watched_and_controlled(const Road& road, ChildProcess& viewer, Lines& view,
                                          const std::filesystem::path& got, uint32_t helper) {
  using namespace std::chrono_literals;
  const auto all = [&] { return with_helper_log(view, road); };
  ASSERT_TRUE(view.next("input sent keys=2 pointers=4", 120s)) << all();
  const auto summary = view.next("media ", 240s);
  ASSERT_TRUE(summary) << all();
  ASSERT_TRUE(view.next("media-done", 10s)) << all();
  MainRoad::expect_only_dropped_video_missing(*summary);
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();
  const H264StreamCheck video = check_viewer_video(read_viewer_video(got), got / "video-check", MainRoad::kWidth,
                                                   MainRoad::kHeight, MainRoad::kOutput, MainRoad::kPsnrPictures);
  const AacStreamCheck audio = check_viewer_audio(read_viewer_audio(got), got / "audio-check");
  expect_desktop_media(video, audio, got, 90);
  stage("watched: " + summary->substr(6) + "; Y-PSNR min " + std::to_string(video.psnr_min) + " dB whole, " +
        std::to_string(video.psnr_outside_busy_min) + " dB outside the busy region; tone " +
        std::to_string(audio.frequency_hz) + " Hz");

  // The keys, the pointer and the wheel in order, posted by the helper in alice's session.
  const uint32_t abs = win::MOUSEEVENTF_ABSOLUTE | win::MOUSEEVENTF_MOVE;
  const std::vector<std::vector<winsim::InputRecord>> want = {
      {key_record(0x10, false), key_record(0x41, false)},
      {key_record(0x41, true), key_record(0x10, true)},
      {pointer_record(17111, 15241, abs)},
      {pointer_record(17111, 15241, abs | win::MOUSEEVENTF_LEFTDOWN)},
      {pointer_record(17111, 15241, abs | win::MOUSEEVENTF_LEFTUP)},
      {pointer_record(0, 0, win::MOUSEEVENTF_WHEEL, 40)},
  };
  std::vector<winsim::InputBatch> batches;
  ASSERT_TRUE(eventually([&] { return (batches = viewer_batches()).size() >= want.size(); }, 30s)) << all();
  ASSERT_EQ(batches.size(), want.size()) << all();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(batches[i].inputs, want[i]) << "batch " << i;
    EXPECT_EQ(batches[i].pid, helper) << "batch " << i;
  }
  stage("input log: keys, pointer and wheel in order, from helper " + std::to_string(helper));
}

inline std::string pictures_script() {
  return "/usr/bin/python3 '" + (source_dir() / "tests/host-windows/clipboard/dib_cases.py").string() + "' ";
}

// The clipboard both ways: a text each way, the host's bitmap reaching the viewer as a
// PNG that pngcheck accepts, and the viewer's PNG landing on the host's clipboard as sent.
inline void clipboard_both_ways(const Road& road) {
  using namespace std::chrono_literals;
  const std::filesystem::path pics = road.root / "pictures";
  std::filesystem::create_directories(pics);
  ASSERT_EQ(run_command(pictures_script() + "make '" + pics.string() + "'").status, 0);
  ASSERT_EQ(run_command(pictures_script() + "png '" + (pics / "viewer.png").string() + "' 120 90 3").status, 0);
  const auto viewer_png = MainRoad::bytes_of(pics / "viewer.png");
  ChildProcess copier = road.viewer(road.root / "clip", " -clipboard -texts 1 -images 1 -clip-text 'viewer → host' -send-image '" +
                                                         (pics / "viewer.png").string() + "' -video 3 -until media -timeout 300");
  Lines copy(copier, "copier");
  const auto all = [&] { return with_helper_log(copy, road); };
  ASSERT_TRUE(copy.next("capabilities sent", 180s)) << all();
  ASSERT_EQ(road.winsim("clipboard set-text 'host → viewer'").status, 0);
  const auto text = copy.next("clipboard-text ", 60s);
  ASSERT_TRUE(text) << all();
  EXPECT_EQ(*text, "clipboard-text text=\"host → viewer\" sensitive=false");
  ASSERT_EQ(road.winsim("clipboard set-image '" + (pics / "rgb32_alpha.dib").string() + "' --as dib").status, 0);
  const auto received = copy.next("image-received ", 90s);
  ASSERT_TRUE(received) << all();
  EXPECT_EQ(viewer_word(*received, "sha256-ok"), "true") << *received;
  const auto pngcheck = run_command("pngcheck '" + viewer_word(*received, "file") + "'");
  EXPECT_EQ(pngcheck.status, 0) << pngcheck.out << pngcheck.err;
  const auto sent = copy.next("image-sent ", 90s);
  ASSERT_TRUE(sent) << all();
  EXPECT_EQ(*sent, "image-sent xfer=1 ok=true reason=\"\"");
  EXPECT_TRUE(eventually(
      [&]() -> bool {
        const auto snap = winsim::clipboard_snapshot();
        return snap.find("PNG") != nullptr && snap.find("PNG")->bytes == viewer_png;
      },
      30s))
      << all();
  EXPECT_NE(road.helper_log().find("clipboard applied (inbound)"), std::string::npos) << "the viewer's text landed";
  ASSERT_TRUE(copy.next("media-done", 120s)) << all();
  EXPECT_EQ(copier.wait(60s), std::optional<int>(0)) << all();
  stage("clipboard: texts both ways; the host's bitmap reached the viewer (" + pngcheck.out.substr(0, 60) +
        "...), the viewer's PNG is on the clipboard");
}

// The viewer's flags for its file side: tests/peers/file_viewer.py runs `script` in the
// session and writes what came of each step to `records`.
inline std::string file_flags(const std::filesystem::path& script, const std::filesystem::path& records) {
  return " -files \"/usr/bin/python3 '" + (source_dir() / "tests/peers/file_viewer.py").string() + "' {sid} '" +
         script.string() + "' '" + records.string() + "'\"";
}

// Files through the capture worker, with the operator's consent: 20 MiB of alice's pulled
// and a file pushed into her home, `sha256sum` equal on both sides of each.
inline void files_both_ways(const Road& road) {
  using namespace std::chrono_literals;
  namespace fs = std::filesystem;
  const auto allowed = road.tool("allow_file_transfer_on");
  ASSERT_EQ(allowed.status, 0) << allowed.out << allowed.err;
  const fs::path home = winsim::host_path("C:\\Users\\alice");
  fs::create_directories(home / "Documents");
  ASSERT_EQ(run_command("head -c 20971520 /dev/urandom > '" + (home / "Documents" / "big.bin").string() + "'").status, 0);
  ASSERT_EQ(run_command("head -c 300000 /dev/urandom > '" + (road.root / "push.bin").string() + "'").status, 0);
  const fs::path script = road.root / "files-script.json";
  const fs::path records = road.root / "files-records.json";
  const fs::path pulled = road.root / "pulled.bin";
  nlohmann::json file_steps = nlohmann::json::array();
  file_steps.push_back(
      {{"do", "pull"}, {"req", 1}, {"xfer", 41}, {"root", "home"}, {"path", "Documents/big.bin"}, {"out", pulled.string()}});
  file_steps.push_back({{"do", "push"}, {"file", (road.root / "push.bin").string()}, {"name", "pushed.bin"}, {"xfer", 42}});
  std::ofstream(script) << file_steps.dump();
  ChildProcess mover = road.viewer(road.root / "files", " -seconds 1 -until media -timeout 600" + file_flags(script, records));
  Lines move(mover, "mover");
  const auto all = [&] { return with_helper_log(move, road); };
  ASSERT_TRUE(move.next("files exit=0", 480s)) << all();
  ASSERT_TRUE(move.next("media-done", 60s)) << all();
  EXPECT_EQ(mover.wait(60s), std::optional<int>(0)) << all();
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
  EXPECT_EQ(sum(landed), sum(road.root / "push.bin"));
  EXPECT_NE(road.helper_log().find("capture worker attached to the file service"), std::string::npos)
      << "the worker served the files";
  stage("files: 20 MiB pulled and 300 kB pushed through the capture worker, sha256sum equal on both sides");
}

}  // namespace kv::test::main_road_steps
