// The product as an operator runs it: `kelvara-host-service --console` as LocalSystem in
// session 0 on a fresh simulated machine (alice logged on to console session 1), inside a
// network namespace of the test's own; the Go viewer (tests/peers/ws_viewer) in the peer
// namespace; the operator tool (scripts/pairing-pipe.py) speaking the pairing command pipe
// as alice in the console session.
//
//   start_host();                       // supervisor -> helper -> host runtime
//   const Round round = arm_round();    // arm_pairing over the pipe: code, LAN URL, QR payload
//   ChildProcess viewer = start_viewer(viewer_args(round, "viewer-1", dir) + " -pair -until media");
//
// A test that wants the relay sets relay_url_override (and host_env, e.g. SSL_CERT_FILE for
// a test CA) before start_host().
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/sim_display.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/e2e/media_checks.hpp"
#include "tests/support/child_lines.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/peer_support.hpp"

namespace kv::test {

class MainRoad : public E2eMachine {
 public:
  static constexpr const char* kOutput = "\\\\.\\DISPLAY1";
  static constexpr size_t kPsnrPictures = 24;  // pictures compared with their reference
  static constexpr uint32_t kWidth = 384;  // small pictures: ffmpeg and the PSNR check stay quick
  static constexpr uint32_t kHeight = 216;
  static constexpr double kToneHz = 750.0;  // not the machine's default tone, so the tone is ours
  static constexpr const char* kHostAddress = "192.0.2.1";
  static constexpr const char* kViewerAddress = "192.0.2.2";

  static std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<uint8_t> bytes_of(const std::filesystem::path& p) {
    const std::string s = read_bytes(p);
    return {s.begin(), s.end()};
  }

  // How many video messages the host dropped from a viewer's queue, as its log tells: the
  // accounting windows' wire_video_dropped, or the stale-drop line's running total where
  // that is more (the last window of a session may end unreported).
  static uint64_t host_dropped_video(const std::string& log) {
    uint64_t windows = 0, logged = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      const auto number = [&](const std::string& name) -> uint64_t {
        const size_t at = line.find(" " + name + "=");
        return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + name.size() + 2, nullptr, 10);
      };
      if (line.find("[KL-ACCT-HOST] producer-vs-drain") != std::string::npos) windows += number("wire_video_dropped");
      if (line.find("stale video dropped from the") != std::string::npos) logged = std::max(logged, number("dropped_total"));
    }
    return std::max(windows, logged);
  }

  // The viewer (its "media ..." summary) misses only what the host dropped: video that
  // waited too long in the connection's queue (a loaded machine makes a viewer read late) is
  // dropped after it was sealed, which leaves a gap in the video sequence and skipped
  // nonces; nothing else goes missing. Returns how much the host dropped.
  static uint64_t expect_only_dropped_video_missing(const std::string& summary) {
    const auto count = [&](const std::string& name) -> uint64_t {
      const size_t at = summary.find(" " + name + "=");
      return at == std::string::npos ? UINT64_MAX : std::strtoull(summary.c_str() + at + name.size() + 2, nullptr, 10);
    };
    const uint64_t dropped = host_dropped_video(helper_log());
    EXPECT_LE(count("seq-gaps"), dropped) << summary;
    EXPECT_LE(count("nonce-skips"), dropped) << summary;
    EXPECT_EQ(count("lost-messages"), 0u) << summary;
    return dropped;
  }

 protected:
  // The operator's choices, read by start_host().
  std::optional<std::string> relay_url_override;  // stored as the relay-url state key
  std::string host_env;                           // more NAME=VALUE words for the console's env

  void SetUp() override {
    E2eMachine::SetUp();
    if (HasFatalFailure()) return;
    auto net = NetnsPair::create({.local = {std::string(kHostAddress) + "/24"},
                                  .peer = {std::string(kViewerAddress) + "/24"}});
    ASSERT_TRUE(net.ok()) << net.error().one_line();
    net_ = std::move(*net);
    const Status mode = winsim::change_output_mode(kOutput, kWidth, kHeight, winsim::kRotationIdentity, 30);
    ASSERT_TRUE(mode.ok()) << mode.error().one_line();
    ASSERT_EQ(winsim_cmd("audio tone " + std::to_string(static_cast<int>(kToneHz)) + " 0.5").status, 0);
    std::string err;
    viewer_bin_ = build_go_peer("ws_viewer", "ws-viewer", &err);
    ASSERT_FALSE(viewer_bin_.empty()) << err;
  }

  void TearDown() override {
    if (host_) {
      stop_host();
      expect_no_sanitizer_report("the console process", host_->stderr_text());
    }
    host_lines_.reset();
    host_.reset();
    E2eMachine::TearDown();  // kills what is left of the machine's processes, reads their output
    net_.reset();
  }

  // --- the host -----------------------------------------------------------------------

  static std::filesystem::path programdata() { return winsim::host_path("C:\\ProgramData\\Kelvara"); }
  static std::filesystem::path state_file(const std::string& key) { return programdata() / "agent" / key; }
  static std::string helper_log() { return read_host_file(programdata() / "helper.log"); }

  // Starts the console supervisor as an operator would from a SYSTEM shell. `asan_extra`
  // is appended to ASAN_OPTIONS for the console and the processes it starts.
  void start_host(const std::string& asan_extra = "") {
    if (relay_url_override) {
      std::filesystem::create_directories(state_file("").parent_path());
      write_host_file(state_file("relay-url"), *relay_url_override);
    }
    std::string env = "env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0";
    if (!asan_extra.empty()) {
      const char* asan = std::getenv("ASAN_OPTIONS");
      env += " ASAN_OPTIONS='" + std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + asan_extra + "'";
    }
    if (!host_env.empty()) env += " " + host_env;
    // Bounded even when the test process dies before its tear-down: `timeout` passes
    // Ctrl+C on to the console and ends it after 15 minutes at the latest.
    host_ = std::make_unique<ChildProcess>("exec timeout -s INT -k 30 900 " + env + " " + KV_HOST_SERVICE_BIN +
                                           " --console");
    host_lines_ = std::make_unique<Lines>(*host_, "console");
  }

  // The pid of the next helper the supervisor reports as spawned.
  std::optional<uint32_t> next_helper(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto line = console_line("helper spawned pid=", limit);
    if (!line) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(field(*line, "pid")));
  }
  // The next line of the supervisor (the console's standard output) that holds `text`.
  std::optional<std::string> console_line(const std::string& text,
                                          std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const auto line = host_lines_->next("", left);
      if (!line) return std::nullopt;
      if (line->find(text) != std::string::npos) return line;
    }
    return std::nullopt;
  }

  // Waits until the helper's runtime has said "host up" `count` times in all and the
  // pairing pipe is there; the LAN port it serves.
  std::string wait_host_up(size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(180)) {
    const bool up = eventually(
        [&] {
          return occurrences(helper_log(), "host up") >= count &&
                 std::filesystem::exists(winsim::host_path("\\\\.\\pipe\\Kelvara.HostService.Pairing"));
        },
        limit);
    if (!up) return {};
    std::string port = read_host_file(state_file("lan-port"));
    while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();
    return port;
  }

  // Ctrl+C, as an operator stops the foreground supervisor; its exit status, if it ended.
  std::optional<int> stop_host() {
    if (!host_ || !host_->started()) return std::nullopt;
    ::kill(host_->pid(), SIGINT);
    return host_->wait(std::chrono::seconds(30));
  }

  // The executable as the operator downloaded it onto the machine (a hard link: no copy),
  // run from a SYSTEM shell.
  static CommandResult run_downloaded(const std::string& args) {
    const std::filesystem::path exe = winsim::host_path("C:\\Users\\alice\\Downloads\\kelvara-host-service.exe");
    if (!std::filesystem::exists(exe)) {
      std::filesystem::create_directories(exe.parent_path());
      std::error_code ec;
      std::filesystem::create_hard_link(KV_HOST_SERVICE_BIN, exe, ec);
      if (ec) std::filesystem::copy_file(KV_HOST_SERVICE_BIN, exe);
    }
    return run_command("env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0 timeout -k 10 300 '" + exe.string() +
                       "' " + args);
  }

  // --- the operator tool over the pairing pipe ----------------------------------------

  CommandResult tool(const std::string& verb) const {
    return run_command("env WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=1 /usr/bin/python3 '" +
                       (source_dir() / "scripts/pairing-pipe.py").string() + "' --timeout 60 --json --qr '" +
                       (root_ / "pairing-qr.svg").string() + "' " + verb);
  }

  struct Round {
    std::string code;
    std::string lan_url;
    std::filesystem::path payload;  // the QR payload as the viewer scans it
    nlohmann::json payload_json;
  };
  // "arm_pairing": the panel of the new round; its QR payload written for the viewer.
  Round arm_round() {
    Round r;
    const auto reply = tool("arm_pairing");
    EXPECT_EQ(reply.status, 0) << reply.out << reply.err;
    // The raw reply is the first line (with --json the tool prints nothing else).
    const auto j = nlohmann::json::parse(reply.out.substr(0, reply.out.find('\n')), nullptr, false);
    if (!j.is_object() || !j.value("ok", false) || !j.contains("panel")) {
      ADD_FAILURE() << "arm_pairing answered " << reply.out.substr(0, 300) << reply.err;
      return r;
    }
    const auto& panel = j["panel"];
    r.code = panel.value("code", "");
    r.lan_url = panel["lan_url"].is_string() ? panel["lan_url"].get<std::string>() : std::string();
    if (!panel["payload_json"].is_string()) {
      ADD_FAILURE() << "the panel carries no QR payload: " << reply.out;
      return r;
    }
    r.payload_json = nlohmann::json::parse(panel["payload_json"].get<std::string>(), nullptr, false);
    r.payload = root_ / ("qr-payload-" + r.code + ".json");
    std::ofstream(r.payload) << panel["payload_json"].get<std::string>();
    return r;
  }

  // --- the viewer ---------------------------------------------------------------------

  // Flags for one viewer run: the round's payload, the viewer's identity (client id and a
  // kept key file, so a later run is the same viewer) and where its media goes.
  std::string viewer_args(const Round& round, const std::string& client_id, const std::filesystem::path& out) const {
    return "-qr " + round.payload.string() + " -client-id " + client_id + " -key " +
           (root_ / (client_id + ".key")).string() + " -out " + out.string();
  }
  ChildProcess start_viewer(const std::string& args) const {
    return net_->start_in_peer("exec " + viewer_bin_ + " " + args);
  }

  // --- what came out ------------------------------------------------------------------

  // The received video against the regenerated desktop (ffprobe, the counters, Y-PSNR on
  // pictures spread over the stream, as each reference picture costs a run of winsim).
  H264StreamCheck check_video(const std::filesystem::path& got) const {
    return check_viewer_video(read_viewer_video(got), got / "video-check", kWidth, kHeight, kOutput, kPsnrPictures);
  }
  // The received AAC packets (audio.idx gives their lengths) decoded by faad.
  AacStreamCheck check_audio(const std::filesystem::path& got) const {
    return check_viewer_audio(read_viewer_audio(got), got / "audio-check");
  }

  // The paired-client roster as stored.
  static nlohmann::json roster() {
    return nlohmann::json::parse(read_host_file(state_file("paired-clients")), nullptr, false);
  }

  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
  // The last line of `text` that holds `what`, or empty.
  static std::string last_line_with(const std::string& text, const std::string& what) {
    const size_t at = text.rfind(what);
    if (at == std::string::npos) return {};
    const size_t begin = text.rfind('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(from, text.find('\n', at) - from);
  }
  static std::string unquoted(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
  }
  static bool eventually(const std::function<bool()>& ok, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ok();
  }
  static void expect_no_sanitizer_report(const std::string& who, const std::string& text) {
    EXPECT_EQ(text.find("ERROR: AddressSanitizer"), std::string::npos) << who << ":\n" << text;
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << who << ":\n" << text;
  }
  std::string dump() const { return (host_lines_ ? host_lines_->dump() : std::string()) + "\nhelper.log:\n" +
                                    Lines::tail(helper_log()); }

  std::unique_ptr<NetnsPair> net_;
  std::string viewer_bin_;
  std::unique_ptr<ChildProcess> host_;
  std::unique_ptr<Lines> host_lines_;
};

// The checks every received stream must pass: the desktop's size with a keyframe first,
// its frame counters rising, its pictures those of the desktop, and the loopback tone.
inline void expect_desktop_media(const H264StreamCheck& video, const AacStreamCheck& audio,
                                 const std::filesystem::path& got, size_t min_pictures) {
  // The desktop's size, a keyframe with its parameter sets first, every unit decoded, the
  // counters rising and the compared pictures those of the desktop.
  expect_live_desktop_video(read_viewer_video(got), video, MainRoad::kWidth, MainRoad::kHeight);
  EXPECT_GE(video.decoded_frames, static_cast<int64_t>(min_pictures));
  EXPECT_GE(video.counters.size(), min_pictures);
  expect_loopback_tone(audio, MainRoad::kToneHz);
  EXPECT_GT(audio.decoded_frames, 0);
}

}  // namespace kv::test
