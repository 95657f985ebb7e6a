// The host runtime end to end: kelvara-runtime-harness runs it on a fresh simulated machine
// inside a network namespace, with the relay stand-in on its loopback; the Go viewer
// (tests/peers/ws_viewer) runs in the peer namespace and pairs, authenticates, shakes hands
// and receives sealed media. Two media sources: replay bodies over ffmpeg-made files, whose
// media must come out byte for byte as it went in; and the helper's own media and audio
// threads over the simulated desktop and loopback tone, whose media must decode to them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_display.hpp"
#include "tests/e2e/media_checks.hpp"
#include "tests/host-core/transport/relay_fixture.hpp"
#include "tests/support/child_lines.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One line per stage on the test's output.
// The value of name=value in a line, or empty.
std::string field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The source looped: true when `got` is exactly the first got.size() bytes of src, src, ...
bool is_looped_prefix(const std::string& got, const std::string& src) {
  if (src.empty()) return false;
  for (size_t at = 0; at < got.size(); at += src.size()) {
    const size_t n = std::min(src.size(), got.size() - at);
    if (got.compare(at, n, src, 0, n) != 0) return false;
  }
  return true;
}

// ADTS frames without their headers, and the AudioSpecificConfig of the first header.
struct Adts {
  std::string raw;
  std::string asc;
  size_t packets = 0;
};
Adts strip_adts(const std::string& b) {
  Adts out;
  size_t i = 0;
  while (i + 7 <= b.size()) {
    const auto u = [&](size_t k) { return static_cast<uint8_t>(b[i + k]); };
    const size_t len = ((u(3) & 3u) << 11) | (size_t(u(4)) << 3) | (u(5) >> 5);
    const size_t head = (u(1) & 1) ? 7 : 9;
    if (out.asc.empty()) {
      const uint8_t obj = ((u(2) >> 6) & 3) + 1, rate = (u(2) >> 2) & 0xf, ch = ((u(2) & 1) << 2) | (u(3) >> 6);
      out.asc = {static_cast<char>(obj << 3 | rate >> 1), static_cast<char>((rate & 1) << 7 | ch << 3)};
    }
    out.raw += b.substr(i + head, len - head);
    ++out.packets;
    i += len;
  }
  return out;
}

class E2eRuntime : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    auto net = NetnsPair::create({.local = {"192.0.2.1/24"}, .peer = {"192.0.2.2/24"}});
    ASSERT_TRUE(net.ok()) << net.error().one_line();
    net_ = std::move(*net);
  }
  void TearDown() override {
    view_.reset();
    viewer_.reset();
    host_.reset();
    harness_.reset();
    if (verbs_fd_ >= 0) ::close(verbs_fd_);
    RelayFixture::TearDown();
  }

  void verb(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(verbs_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string dump() const { return (view_ ? view_->dump() + "\n" : std::string()) + (host_ ? host_->dump() : ""); }

  // The road up to the media: the harness starts the runtime with `media_args`, the relay
  // stand-in sees its registration, the operator arms a pairing round, and the viewer pairs
  // with the code over the LAN, passes LAN auth, asks for a session, completes the XX
  // handshake, sends its input after the first keyframe and receives media until
  // `viewer_media` is met (its -video/-audio/-seconds flags). Leaves the viewer's media
  // summary in summary_ and its files in got_.
  void pair_and_stream(const std::string& media_args, const std::string& viewer_media) {
    std::string err;
    const std::string viewer_bin = build_go_peer("ws_viewer", "ws-viewer", &err);
    ASSERT_FALSE(viewer_bin.empty()) << err;

    start_standin("serve");
    ASSERT_NE(port_, 0);
    stage("relay stand-in on port " + std::to_string(port_));

    const fs::path out = root_ / "harness";
    fs::create_directories(out);
    const fs::path fifo = root_ / "verbs.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    verbs_fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(verbs_fd_, 0);
    harness_ = std::make_unique<ChildProcess>(std::string("exec ") + KV_RUNTIME_HARNESS_BIN + " " + media_args +
                                              " --out " + out.string() + " --relay-url " + url() + " < " +
                                              fifo.string());
    host_ = std::make_unique<Lines>(*harness_, "harness");
    const auto ready = host_->next("ready ", 60s);
    ASSERT_TRUE(ready) << dump();
    const std::string lan_port = field(*ready, "lan_port");
    stage("host runtime up, LAN port " + lan_port);
    ASSERT_TRUE(eventually([&] { return !registrations().empty(); }, 30s)) << dump();
    stage("relay registration seen by the stand-in: " + registrations().front());

    verb("arm");
    const auto armed = host_->next("armed ", 30s);
    ASSERT_TRUE(armed) << dump();
    const std::string payload = field(*armed, "payload");
    stage("pairing round armed, code " + field(*armed, "code"));
    // The round is announced to the relay as a pairing offer (opcode 16).
    ASSERT_TRUE(eventually(
        [&] {
          auto hex = received_hex();
          return std::any_of(hex.begin(), hex.end(), [](const std::string& h) { return h.rfind("10", 0) == 0; });
        },
        20s))
        << dump();
    stage("pairing offer announced on the relay");

    got_ = root_ / "viewer";
    viewer_ = std::make_unique<ChildProcess>(net_->start_in_peer(
        "exec " + viewer_bin + " -qr " + payload + " -url ws://192.0.2.1:" + lan_port + "/ws -pair -method code" +
        " -client-id e2e-viewer-1 -key " + (root_ / "viewer.key").string() + " -out " + got_.string() + " " +
        viewer_media + " -until close -timeout 180"
        " -input 'key:0:1:1;ptr:100:200:Move;ptr:100:200:LeftDown;ptr:110:210:LeftUp'"));
    view_ = std::make_unique<Lines>(*viewer_, "viewer");

    const auto paired = view_->next("paired ", 60s);
    ASSERT_TRUE(paired) << dump();
    EXPECT_EQ(field(*paired, "key-match"), "true");
    ASSERT_EQ(field(*paired, "sas").size(), 6u);
    stage("viewer paired with the code; opcode 16 key matches the QR payload; SAS " + field(*paired, "sas"));
    ASSERT_TRUE(view_->next("lan-auth accepted", 30s)) << dump();
    stage("LAN auth accepted");
    const auto session = view_->next("session ", 30s);
    ASSERT_TRUE(session) << dump();
    session_id_ = field(*session, "id");
    stage("session request answered, session " + session_id_);
    const auto hs = view_->next("handshake complete", 30s);
    ASSERT_TRUE(hs) << dump();
    EXPECT_EQ(field(*hs, "host-static-match"), "true");
    stage("XX handshake complete; the host's static key is the QR payload's");

    const auto summary = view_->next("media ", 120s);
    ASSERT_TRUE(summary) << dump();
    ASSERT_TRUE(view_->next("media-done", 5s)) << dump();
    summary_ = *summary;
    // Every sealed frame in sequence, every nonce in step, every fragmented message whole.
    EXPECT_EQ(field(summary_, "seq-gaps"), "0") << summary_;
    EXPECT_EQ(field(summary_, "nonce-skips"), "0") << summary_;
    EXPECT_EQ(field(summary_, "lost-messages"), "0") << summary_;
    EXPECT_GE(std::stoi(field(summary_, "video-config")), 1) << summary_;
    EXPECT_EQ(field(summary_, "audio-config"), "1") << summary_;
    stage("sealed media received: " + summary_.substr(6));
  }

  // The rest of the road: the viewer's input reached the injector in order, `stop` ends
  // the session with opcode 6 and the operator's reason, the accounting counts the input,
  // and `teardown` ends the harness, the viewer's connection and the relay's.
  void input_stop_teardown() {
    ASSERT_TRUE(view_->next("input sent keys=1 pointers=3", 5s)) << dump();
    const std::vector<std::string> want = {
        "input key code=0 pressed=1 modifiers=1", "input pointer kind=Move x=100 y=200",
        "input pointer kind=LeftDown x=100 y=200", "input pointer kind=LeftUp x=110 y=210"};
    for (const auto& w : want) ASSERT_TRUE(host_->next(w + " ", 20s)) << w << "\n" << dump();
    EXPECT_EQ(host_->all("input ").size(), want.size()) << dump();
    stage("one key and three pointer events injected in order");

    verb("stop");
    const auto ended = view_->next("session-end ", 30s);
    ASSERT_TRUE(ended) << dump();
    // The operator's pause ends the session with opcode 6 naming the session; the reason is
    // the host's log's.
    EXPECT_EQ(field(*ended, "text"), session_id_) << *ended;
    ASSERT_TRUE(eventually(
        [&] {
          const auto log = harness_->stderr_text();
          return log.find("[KL-SESSEND] session end decided") != std::string::npos &&
                 log.find("[KL-HOST-INPUT] session input accounting") != std::string::npos;
        },
        20s))
        << dump();
    const std::string log = harness_->stderr_text();
    const auto why = log.find("[KL-SESSEND] session end decided");
    const std::string why_line = log.substr(why, log.find('\n', why) - why);
    EXPECT_NE(why_line.find("reason=\"operator_pause_end_active_session\""), std::string::npos) << why_line;
    EXPECT_NE(why_line.find(session_id_), std::string::npos) << why_line;
    const auto acct = log.find("[KL-HOST-INPUT] session input accounting");
    const std::string acct_line = log.substr(acct, log.find('\n', acct) - acct);
    EXPECT_NE(acct_line.find("mouse_moves=1 clicks=2 scrolls=0 keys=1"), std::string::npos) << acct_line;
    stage("stop: viewer got opcode 6 (" + ended->substr(12) + "); log: " + why_line);
    stage("input accounting: " + acct_line.substr(acct_line.find("mouse_moves")));

    verb("teardown");
    ASSERT_TRUE(host_->next("exit status=0", 30s)) << dump();
    EXPECT_EQ(harness_->wait(30s), std::optional<int>(0));
    ASSERT_TRUE(view_->next("closed ", 30s)) << dump();
    EXPECT_EQ(viewer_->wait(30s), std::optional<int>(0)) << dump();
    ASSERT_TRUE(eventually([&] { return !standin_events("closed").empty(); }, 20s));
    stage("teardown: harness exited 0, the viewer and the relay stand-in saw their connections close");
  }

  std::unique_ptr<NetnsPair> net_;
  int verbs_fd_ = -1;
  std::unique_ptr<ChildProcess> harness_;
  std::unique_ptr<Lines> host_;
  std::unique_ptr<ChildProcess> viewer_;
  std::unique_ptr<Lines> view_;
  fs::path got_;
  std::string session_id_;
  std::string summary_;
};

TEST_F(E2eRuntime, LanPairStreamStop) {
  // Media made now: 2 s of 1280x720 H.264 (a keyframe every 15 frames, keyframes well
  // above one frame's 65,000 bytes, a delimiter in front of every access unit) and 2 s of
  // a 1 kHz AAC tone in ADTS.
  const fs::path media = root_ / "media";
  fs::create_directories(media);
  const auto made = run_command(
      "cd " + media.string() +
      " && timeout 60 ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -t 2"
      " -c:v libx264 -preset ultrafast -g 15 -bf 0 -qp 12 -pix_fmt yuv420p -bsf:v h264_metadata=aud=insert"
      " -f h264 clip.h264"
      " && timeout 60 ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=1000:sample_rate=48000"
      " -t 2 -c:a aac -b:a 96k -f adts tone.aac 2>&1");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string clip = read_bytes(media / "clip.h264");
  const Adts tone = strip_adts(read_bytes(media / "tone.aac"));
  ASSERT_GT(tone.packets, 50u);
  stage("media made: " + std::to_string(clip.size()) + " bytes of H.264, " + std::to_string(tone.packets) +
        " AAC packets");

  ASSERT_NO_FATAL_FAILURE(pair_and_stream(
      "--video " + (media / "clip.h264").string() + " --audio " + (media / "tone.aac").string(),
      "-video 45 -audio 60 -seconds 1"));
  EXPECT_GE(std::stoi(field(summary_, "fragmented")), 3) << summary_;
  EXPECT_GE(std::stoi(field(summary_, "video-config")), 3) << summary_;

  // Byte for byte: the access units (each keyframe's configuration in front) and the AAC
  // packets are the files' own, in order from their start.
  const std::string video = read_bytes(got_ / "video.h264");
  ASSERT_GT(video.size(), clip.size() / 2);
  EXPECT_TRUE(is_looped_prefix(video, clip)) << "received video differs from the clip";
  const std::string audio = read_bytes(got_ / "audio.raw");
  ASSERT_FALSE(audio.empty());
  EXPECT_TRUE(is_looped_prefix(audio, tone.raw)) << "received AAC packets differ from the tone's";
  EXPECT_EQ(read_bytes(got_ / "audio.asc"), tone.asc);
  stage("access units and AAC packets byte-identical to the replayed files");

  const auto probe = run_command("timeout 60 ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
                                 (got_ / "video.h264").string());
  ASSERT_EQ(probe.status, 0) << probe.err;
  std::istringstream idx(read_bytes(got_ / "video.idx"));
  size_t units = 0;
  for (std::string l; std::getline(idx, l);) ++units;
  EXPECT_EQ(probe.out, "h264,1280,720," + std::to_string(units) + "\n");
  const auto faad = run_command("timeout 60 faad -q -o " + (root_ / "tone.wav").string() + " " +
                                (got_ / "audio.adts").string() + " 2>&1");
  ASSERT_EQ(faad.status, 0) << faad.out;
  EXPECT_GT(fs::file_size(root_ / "tone.wav"), 44u);
  stage("ffprobe reads " + std::to_string(units) + " 1280x720 H.264 frames; faad decodes the AAC");

  ASSERT_NO_FATAL_FAILURE(input_stop_teardown());
  if (!HasFailure()) std::cout << "PASS" << std::endl;
}

// The same road on the helper's own media threads: the simulated desktop captured and
// encoded, the loopback tone encoded to AAC. The check is decodability and likeness, not
// bytes: H.264 at the desktop's size with a keyframe first, the desktop's frame counters
// rising, every picture's luma close to the frame the simulator regenerates for its
// counter, and the AAC decoding to the tone; a few seconds of both.
TEST_F(E2eRuntime, LanPairStreamStopLiveMedia) {
  constexpr int kWidth = 640, kHeight = 360;
  constexpr double kToneHz = 750.0;
  winsim::DisplayWorld world = winsim::default_display_world();
  ASSERT_EQ(world.outputs.size(), 1u);
  world.outputs[0].width = kWidth;
  world.outputs[0].height = kHeight;
  ASSERT_TRUE(winsim::set_display_world(world).ok());
  ASSERT_TRUE(winsim::set_audio_tone(kToneHz, 0.5).ok());
  const std::string output = world.outputs[0].device_name;
  stage("simulated desktop " + std::to_string(kWidth) + "x" + std::to_string(kHeight) + " on " + output +
        ", loopback tone " + std::to_string(static_cast<int>(kToneHz)) + " Hz");

  ASSERT_NO_FATAL_FAILURE(pair_and_stream("--live-media", "-video 60 -audio 130 -seconds 3.5 -timestamps"));
  // The viewer's files are complete at media-done; the decoding takes longer than the
  // host waits for a silent viewer, so the session is stopped first.
  ASSERT_NO_FATAL_FAILURE(input_stop_teardown());

  const ViewerVideo video = read_viewer_video(got_);
  const H264StreamCheck vcheck = check_viewer_video(video, root_ / "video-check", kWidth, kHeight, output);
  ASSERT_NO_FATAL_FAILURE(expect_live_desktop_video(video, vcheck, kWidth, kHeight));
  const double video_seconds = stamped_seconds(video);
  EXPECT_GE(video_seconds, 2.0) << "too little video";
  stage("ffprobe/ffmpeg: " + std::to_string(vcheck.decoded_frames) + " " + std::to_string(kWidth) + "x" +
        std::to_string(kHeight) + " H.264 pictures over " + std::to_string(video_seconds) +
        " s, keyframe first, stamped with their pictures' present times, counters " +
        std::to_string(vcheck.counters.front()) + ".." + std::to_string(vcheck.counters.back()) +
        " rising, Y-PSNR min " + std::to_string(vcheck.psnr_min) + " dB whole, " +
        std::to_string(vcheck.psnr_outside_busy_min) + " dB outside the busy region, whole mean " +
        std::to_string(vcheck.psnr_mean) + " dB");

  const ViewerAudio audio = read_viewer_audio(got_);
  ASSERT_TRUE(audio.error.empty()) << audio.error;
  const AacStreamCheck acheck = check_viewer_audio(audio, root_ / "audio-check");
  ASSERT_NO_FATAL_FAILURE(expect_loopback_tone(acheck, kToneHz));
  ASSERT_NO_FATAL_FAILURE(expect_gapless_audio(audio, acheck.sample_rate));
  const double audio_seconds =
      acheck.sample_rate > 0 ? static_cast<double>(acheck.decoded_frames) / acheck.sample_rate : 0.0;
  EXPECT_GE(audio_seconds, 2.0) << "too little audio";
  stage("faad: " + std::to_string(audio.packets.size()) + " AAC packets, " + std::to_string(audio_seconds) +
        " s at " + std::to_string(acheck.sample_rate) + " Hz without a gap, tone " +
        std::to_string(acheck.frequency_hz) + " Hz");
  if (!HasFailure()) std::cout << "PASS" << std::endl;
}

}  // namespace
}  // namespace kv::test
