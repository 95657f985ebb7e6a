// kelvara-runtime-harness: the host runtime on the simulated machine of WINSIM_ROOT, with
// its video and audio replayed from files or made live, driven by operator verbs on
// standard input.
//
//   kelvara-runtime-harness --video FILE.h264 --audio FILE.aac --out DIR [--relay-url URL] [--fps N]
//   kelvara-runtime-harness --live-media --out DIR [--relay-url URL]
//
// With --live-media the runtime runs the helper's own media and audio threads: the
// machine's simulated desktop captured and encoded to H.264, its loopback audio to AAC.
// The video file is an Annex B H.264 stream with an access unit delimiter in front of
// every access unit; the audio file is AAC in ADTS. While media runs for a session the
// media thread hands the access units on in file order from the first one (looping), the
// bytes in front of a keyframe's first IDR slice as its codec configuration; the audio
// thread hands on the raw AAC packets with the AudioSpecificConfig on the first one.
//
// Verbs, one per line: arm | stop | start | teardown | decide approve|decline.
// Standard output, one line per event:
//   ready lan_port=N
//   armed code=C payload=DIR/qr-payload-N.json
//   sent VERB
//   decided ok | decided error=TEXT
//   input key code=N pressed=0|1 modifiers=N result=ok|KIND
//   input pointer kind=NAME x=X y=Y result=ok|KIND
//   exit status=0 | exit status=1 error=TEXT
// The runtime's log goes to standard error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/async.hpp"
#include "core/storage/state_store.hpp"
#include "host-runtime/host_runtime.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "platform/base/log.hpp"
#include "platform/win/fileapi.hpp"

namespace {

using namespace kv;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* kStateDir = "C:\\ProgramData\\Kelvara";

std::mutex out_mu;
void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

std::optional<Bytes> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct AccessUnit {
  Bytes config;  // empty unless a keyframe
  Bytes data;
  bool keyframe = false;
};

// Start code positions (index of the first 0x00 of 00 00 01 or 00 00 00 01) and the NAL
// header's position behind each.
struct Nal {
  size_t start = 0;
  size_t header = 0;
};
std::vector<Nal> find_nals(const Bytes& b) {
  std::vector<Nal> out;
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      const size_t start = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
      out.push_back({start, i + 3});
      i += 2;
    }
  }
  return out;
}

// Access units cut at every delimiter (NAL type 9).
std::vector<AccessUnit> split_access_units(const Bytes& b) {
  std::vector<AccessUnit> out;
  const auto nals = find_nals(b);
  std::vector<size_t> cuts;
  for (const auto& n : nals)
    if ((b[n.header] & 0x1f) == 9) cuts.push_back(n.start);
  for (size_t k = 0; k < cuts.size(); ++k) {
    const size_t from = cuts[k], to = k + 1 < cuts.size() ? cuts[k + 1] : b.size();
    AccessUnit au;
    size_t idr = to;
    for (const auto& n : nals) {
      if (n.start < from || n.start >= to) continue;
      if ((b[n.header] & 0x1f) == 5) {
        idr = n.start;
        break;
      }
    }
    au.keyframe = idr != to;
    if (au.keyframe) au.config.assign(b.begin() + from, b.begin() + idr);
    au.data.assign(b.begin() + (au.keyframe ? idr : from), b.begin() + to);
    out.push_back(std::move(au));
  }
  return out;
}

struct AudioTrack {
  Bytes asc;
  std::vector<Bytes> packets;
};
std::optional<AudioTrack> split_adts(const Bytes& b) {
  AudioTrack t;
  size_t i = 0;
  while (i + 7 <= b.size()) {
    if (b[i] != 0xff || (b[i + 1] & 0xf0) != 0xf0) return std::nullopt;
    const bool crc = (b[i + 1] & 1) == 0;
    const size_t len = ((b[i + 3] & 3u) << 11) | (size_t(b[i + 4]) << 3) | (b[i + 5] >> 5);
    const size_t head = crc ? 9 : 7;
    if (len < head || i + len > b.size()) return std::nullopt;
    if (t.asc.empty()) {
      const uint8_t obj = ((b[i + 2] >> 6) & 3) + 1, rate = (b[i + 2] >> 2) & 0xf;
      const uint8_t ch = ((b[i + 2] & 1) << 2) | (b[i + 3] >> 6);
      t.asc = {uint8_t(obj << 3 | rate >> 1), uint8_t((rate & 1) << 7 | ch << 3)};
    }
    t.packets.emplace_back(b.begin() + i + head, b.begin() + i + len);
    i += len;
  }
  if (i != b.size() || t.packets.empty()) return std::nullopt;
  return t;
}

uint64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<int> bodies_running{0};

// Replays the access units while media runs for a session; each new run starts again at
// the first access unit (a keyframe).
runtime::MediaThreadBody video_body(std::shared_ptr<const std::vector<AccessUnit>> units, int fps) {
  return [units, fps](runtime::MediaThreadArgs args) {
    ++bodies_running;
    size_t next = 0;
    const auto period = std::chrono::microseconds(1000000 / fps);
    while (true) {
      if (!args.media->running.load()) {
        next = 0;
        if (args.video.is_closed()) break;
        std::this_thread::sleep_for(5ms);
        continue;
      }
      const auto& au = (*units)[next % units->size()];
      proto::EncodedVideoPacket p;
      p.data = au.data;
      if (!au.config.empty()) p.codec_config = au.config;
      p.keyframe = au.keyframe;
      p.pts = now_micros();
      if (args.video.blocking_send(std::move(p)) != async::SendResult::accepted) break;
      ++next;
      std::this_thread::sleep_for(period);
    }
    --bodies_running;
  };
}

runtime::AudioThreadBody audio_body(std::shared_ptr<const AudioTrack> track) {
  return [track](runtime::AudioThreadArgs args) {
    ++bodies_running;
    size_t next = 0;
    while (!args.audio.is_closed()) {
      if (!args.media->running.load()) {
        next = 0;
        std::this_thread::sleep_for(5ms);
        continue;
      }
      proto::EncodedAudioPacket p;
      p.data = track->packets[next % track->packets.size()];
      if (next == 0) p.side_payload = track->asc;
      p.timestamp = now_micros();
      // A full channel drops the packet as the audio thread does.
      if (args.audio.try_send(std::move(p)) == async::SendResult::closed) break;
      ++next;
      std::this_thread::sleep_for(21333us);  // 1024 samples at 48 kHz
    }
    --bodies_running;
  };
}

std::string_view pointer_kind_name(proto::MouseEventType t) {
  static constexpr std::string_view names[] = {"Move", "LeftDown", "LeftUp", "LeftDragged",
                                               "RightDown", "RightUp", "Scroll"};
  const auto i = static_cast<size_t>(t);
  return i < std::size(names) ? names[i] : "?";
}

// Records every key and pointer event in order on standard output, then hands it on.
class RecordingInjector : public session::InputInjector {
 public:
  explicit RecordingInjector(runtime::InputInjectorBox inner) : inner_(std::move(inner)) {}
  session::InjectStatus key_event(const proto::KeyEvent& e) override {
    auto r = inner_->key_event(e);
    say("input key code=" + std::to_string(e.key_code) + " pressed=" + (e.pressed ? "1" : "0") +
        " modifiers=" + std::to_string(e.modifiers) + " result=" + result(r));
    return r;
  }
  session::InjectStatus mouse_event(const proto::MouseEvent& e) override {
    auto r = inner_->mouse_event(e);
    char xy[64];
    std::snprintf(xy, sizeof xy, " x=%g y=%g", e.x, e.y);
    say("input pointer kind=" + std::string(pointer_kind_name(e.event_type)) + xy + " result=" + result(r));
    return r;
  }
  session::InjectStatus release_held_keys() override { return inner_->release_held_keys(); }
  std::optional<session::ReleaseEdgeCounts> release_edge_counts() override { return inner_->release_edge_counts(); }
  session::InjectStatus wake_jiggle() override { return inner_->wake_jiggle(); }

 private:
  static std::string result(const session::InjectStatus& r) {
    return r.ok() ? "ok" : std::string(session::inject_error_kind_text(r.error().kind));
  }
  runtime::InputInjectorBox inner_;
};

// Sends one command, waiting up to 10 s for the runtime's command slot.
bool send(runtime::UiCmd cmd) {
  for (int i = 0; i < 200; ++i) {
    if (send_ui_cmd(std::move(cmd)).ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void run_verbs(const std::string& out_dir) {
  int rounds = 0;
  std::string last_code;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    if (line == "arm") {
      if (!send(runtime::ui_cmd::ArmPairing{})) {
        say("error verb=arm runtime-gone");
        continue;
      }
      std::optional<runtime::PairingPanel> panel;
      for (int i = 0; i < 200 && !panel; ++i) {
        {
          auto status = runtime::lock_host_status();
          if (status->pairing && status->pairing->code != last_code && status->pairing->payload_json)
            panel = status->pairing;
        }
        if (!panel) std::this_thread::sleep_for(50ms);
      }
      if (!panel) {
        say("error verb=arm no-round");
        continue;
      }
      last_code = panel->code;
      const std::string path = out_dir + "/qr-payload-" + std::to_string(++rounds) + ".json";
      std::ofstream(path) << *panel->payload_json;
      say("armed code=" + panel->code + " payload=" + path);
    } else if (line == "stop" || line == "start") {
      const bool ok = line == "stop" ? send(runtime::ui_cmd::StopHost{}) : send(runtime::ui_cmd::StartHost{});
      say(ok ? "sent " + line : "error verb=" + line + " runtime-gone");
    } else if (line == "teardown") {
      const bool ok = send(runtime::ui_cmd::Teardown{});
      say(ok ? "sent teardown" : "error verb=teardown runtime-gone");
      return;
    } else if (line == "decide approve" || line == "decide decline") {
      std::promise<std::optional<Status>> answer;
      auto fut = answer.get_future();
      runtime::ui_cmd::DecideTailnetPairing d;
      d.approve = line == "decide approve";
      d.reply = runtime::DecisionReply([&answer](std::optional<Status> s) { answer.set_value(std::move(s)); });
      if (!send(std::move(d)) || fut.wait_for(10s) != std::future_status::ready) {
        say("error verb=decide no-answer");
        continue;
      }
      auto s = fut.get();
      if (!s) say("decided dropped");
      else if (s->ok()) say("decided ok");
      else say("decided error=" + s->error().one_line());
    } else {
      say("error unknown-verb=" + line);
    }
  }
  // Standard input closed: leave as the operator would.
  send(runtime::ui_cmd::Teardown{});
}

}  // namespace

int main(int argc, char** argv) {
  std::string video, audio, out_dir, relay_url;
  int fps = 30;
  bool live = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--live-media") {
      live = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string v = argv[++i];
    if (a == "--video") video = v;
    else if (a == "--audio") audio = v;
    else if (a == "--out") out_dir = v;
    else if (a == "--relay-url") relay_url = v;
    else if (a == "--fps") fps = std::max(1, std::atoi(v.c_str()));
  }
  if (out_dir.empty() || (!live && (video.empty() || audio.empty()))) {
    std::cerr << "usage: kelvara-runtime-harness --video FILE.h264 --audio FILE.aac --out DIR [--relay-url URL] [--fps N]\n"
                 "       kelvara-runtime-harness --live-media --out DIR [--relay-url URL]\n";
    return 2;
  }
  runtime::RuntimeOptions options;
  if (live) {
    // The helper's own bodies, counted like the replay bodies so the exit waits for them.
    runtime::bind_default_media_bodies(options);
    options.media_body = [real = options.media_body](runtime::MediaThreadArgs args) {
      ++bodies_running;
      real(std::move(args));
      --bodies_running;
    };
    options.audio_body = [real = options.audio_body](runtime::AudioThreadArgs args) {
      ++bodies_running;
      real(std::move(args));
      --bodies_running;
    };
  } else {
    auto vbytes = read_file(video);
    auto abytes = read_file(audio);
    if (!vbytes || !abytes) {
      say("exit status=1 error=cannot read the media files");
      return 1;
    }
    auto units = std::make_shared<const std::vector<AccessUnit>>(split_access_units(*vbytes));
    auto track = split_adts(*abytes);
    if (units->empty() || !(*units)[0].keyframe || !track) {
      say("exit status=1 error=the media files are not delimited H.264 and ADTS AAC");
      return 1;
    }
    options.media_body = video_body(units, fps);
    options.audio_body = audio_body(std::make_shared<const AudioTrack>(std::move(*track)));
  }
  log::install(log::make_stderr_sink());

  if (auto made = win::create_directory_all(kStateDir); !made.ok()) {
    say("exit status=1 error=" + made.error().one_line());
    return 1;
  }
  storage::set_state_dir_override(kStateDir);
  if (!relay_url.empty()) {
    if (auto w = storage::write_state_key("relay-url", relay_url); !w.ok()) {
      say("exit status=1 error=" + w.error().one_line());
      return 1;
    }
  }

  runtime::HelperHooks hooks;
  hooks.state_dir = kStateDir;
  hooks.input_guard_factory = [](runtime::InputInjectorBox inner) -> runtime::InputInjectorBox {
    return std::make_unique<RecordingInjector>(std::move(inner));
  };

  std::thread verbs([out_dir] {
    // Ready once the start-up has stored the LAN port.
    for (int i = 0; i < 400; ++i) {
      auto port = storage::read_state_key("lan-port");
      if (port.ok() && !port->empty()) {
        say("ready lan_port=" + *port);
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
    run_verbs(out_dir);
  });
  verbs.detach();

  Status end = async::block_on(runtime::run_host_runtime_loop(std::move(hooks), std::move(options)));
  // The media and audio bodies end once the runtime has dropped their channels.
  for (int i = 0; i < 200 && bodies_running.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  if (!end.ok()) {
    say("exit status=1 error=" + end.error().one_line());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  say("exit status=0");
  std::fflush(nullptr);
  // The verb reader may still wait on standard input: leave without unwinding it.
  std::_Exit(0);
}
