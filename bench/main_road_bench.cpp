// Glass-to-viewer latency of the host on loopback, beside the encoder's own time for the
// same frames in the same run.
//
// The road measured is the helper's: the host runtime with its real media thread (the
// capturer over the simulated desktop, the latest-frame mailbox, pacing, the encoder the
// product picks), its real audio thread, run loop, sealing and LAN WebSocket server. It
// runs in a child process of this benchmark (this program again, with --host-role), so its
// CPU time and peak RSS are its own. The only additions are thin wrappers round the media
// thread's capturer and encoder that note when each frame left the mailbox and the
// instants around each encode call.
//
// The viewer is the Go viewer of tests/peers/ws_viewer: it pairs with the armed round's
// code, authenticates on the LAN, completes the XX handshake and receives the stream,
// noting when the last byte of each access unit was read.
//
// Time base: the simulated desktop writes each present's performance-counter microseconds
// into its second strip (64 cells, most significant bit first); the simulated performance
// counter is the machine's CLOCK_MONOTONIC, and the viewer reads CLOCK_MONOTONIC too. Both
// processes share one kernel clock (no time namespace), so no offset is applied; the run
// checks it by bracketing the viewer's first reading between two readings of its own.
//
// Per frame received in the steady window (after a warm-up):
//   latency   receipt of the access unit's last byte - present time read from its pixels
//   encode    the media thread's encode call for that present
//   overhead  latency - encode, split into the frame's age when the media thread took it
//             (capture and the wait in the mailbox), taken -> encode call, and encode
//             returned -> received (hand-off, run loop, sealing, queueing, socket, viewer)
// and p50/p95/p99 of each; the aim is an overhead under 1 ms at p95 (reported, not
// asserted). Also the host process's CPU time per frame received in the window and its
// peak RSS.
//
// Time to first picture (BM_MainRoadFirstPicture): ten sessions in a row against one host
// process at 1920x1080, 30 Hz. The same Go viewer pairs once (keeping its key in a file)
// and then, for each session, connects, authenticates on the LAN, asks for the session
// and receives until its first keyframe. Each session is timed from the viewer's session
// request (its CLOCK_MONOTONIC reading just before it writes the session request, after
// LAN authentication) to the read of the last byte of the first keyframe access unit,
// which must carry its parameter sets (SPS and PPS) to count as decodable. Between two
// sessions the benchmark waits until the host logged the previous session's end, then one
// second more (a viewer that reconnects). p50 and p95 of the ten are printed beside the
// goal of 300 ms, with each session's figure.
//
// Everything runs inside a network namespace of the benchmark's own, on its loopback.
// The window is 30 s (KV_MAIN_ROAD_SECONDS overrides it); KV_MAIN_ROAD_SMOKE=1 runs one
// short 640x360 pass instead of the two sizes, and two sessions of the time to first
// picture at 640x360, for the build's smoke test;
// KV_MAIN_ROAD_KEEP=1 keeps each pass's folder (machine, logs, received stream). The host
// process inherits the environment, so KELVARA_ENCODER_BACKEND=software measures the
// software encoder instead of the one the host picks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/encode_stamps.hpp"
#include "bench/ratio_reporter.hpp"
#include "core/async/async.hpp"
#include "core/storage/state_store.hpp"
#include "host-runtime/host_runtime.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/media_loop.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "platform/base/allocator.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim.hpp"

// The checkout's and the build's folders (bench/main_road_dirs.cpp).
extern const char* const kMainRoadSourceDir;
extern const char* const kMainRoadBinaryDir;

namespace {

using namespace kv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kStateDir = "C:\\ProgramData\\Kelvara";

uint64_t mono_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// ======================= the host process (--host-role) =======================

// One encode call of the media thread, and when the thread took that frame from the
// latest-frame mailbox.
struct EncodeStamp {
  uint64_t captured_at_us = 0, taken_us = 0, start_us = 0, end_us = 0;
  size_t bytes = 0;
  bool keyframe = false;
};

// The media thread's capturer, noting when each frame left the mailbox (by capture time).
class TakeStampingCapture final : public runtime::MediaCapture {
 public:
  TakeStampingCapture(std::unique_ptr<runtime::MediaCapture> inner, std::shared_ptr<std::mutex> mu,
                      std::shared_ptr<std::map<uint64_t, uint64_t>> taken)
      : inner_(std::move(inner)), mu_(std::move(mu)), taken_(std::move(taken)) {}
  Status start() override { return inner_->start(); }
  capture::CapturedFrame wait_latest(std::chrono::nanoseconds timeout) override {
    capture::CapturedFrame f = inner_->wait_latest(timeout);
    if (f.is_frame()) {
      const uint64_t now = bench::capture_clock_us();
      std::lock_guard lock(*mu_);
      if (taken_->size() < (1u << 16)) taken_->emplace(f.captured_at_us, now);
    }
    return f;
  }
  std::optional<std::string> failure_reason() override { return inner_->failure_reason(); }
  void stop() override { inner_->stop(); }
  void set_fps_ceiling(uint32_t fps) override { inner_->set_fps_ceiling(fps); }
  void set_hardware_path(bool hardware) override { inner_->set_hardware_path(hardware); }

 private:
  std::unique_ptr<runtime::MediaCapture> inner_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<std::map<uint64_t, uint64_t>> taken_;
};

void host_say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// main_road_bench --host-role WIDTH HEIGHT HZ STAMPS_FILE, with WINSIM_ROOT set. Prints
// "armed port=P payload=FILE" once a pairing round is armed; "stop" on standard input (or
// its end) tears the runtime down; then the encode stamps are written and "stamps n=N" is
// printed.
int host_role(int argc, char** argv) {
  if (argc != 6) return 2;
  const uint32_t width = static_cast<uint32_t>(std::atoi(argv[2]));
  const uint32_t height = static_cast<uint32_t>(std::atoi(argv[3]));
  const uint32_t hz = static_cast<uint32_t>(std::atoi(argv[4]));
  const std::string stamps_path = argv[5];
  keep_freed_memory_for_reuse();  // as the host executable does
  log::install(log::make_stderr_sink());
  auto fail = [](const std::string& what, const Status& st) {
    host_say("error " + what + ": " + st.error().one_line());
    return 1;
  };
  if (auto st = winsim::init_machine(); !st.ok()) return fail("init machine", st);
  winsim::DisplayWorld world = winsim::default_display_world();
  world.outputs.at(0).width = width;
  world.outputs.at(0).height = height;
  world.outputs.at(0).refresh_hz = hz;
  if (auto st = winsim::set_display_world(world); !st.ok()) return fail("display world", st);
  if (auto st = win::create_directory_all(kStateDir); !st.ok()) return fail("state dir", st);
  storage::set_state_dir_override(kStateDir);

  auto mu = std::make_shared<std::mutex>();
  auto stamps = std::make_shared<std::vector<EncodeStamp>>();
  stamps->reserve(1 << 16);
  auto taken = std::make_shared<std::map<uint64_t, uint64_t>>();
  runtime::RuntimeOptions options;
  options.media_body = [mu, stamps, taken](runtime::MediaThreadArgs args) {
    runtime::MediaLoopOptions o;
    o.outputs = displays::capture_outputs_of(displays::desktop_output_world());
    o.make_capture = [outputs = o.outputs, mu, taken](runtime::MediaCtl& media, const capture::ReattachHook& hook) {
      return std::make_unique<TakeStampingCapture>(runtime::new_local_media_capture(outputs, media, hook), mu, taken);
    };
    o.make_encoder = [mu, stamps] {
      return std::make_unique<bench::StampingEncoder>(
          runtime::new_local_media_encoder(),
          [mu, stamps](const capture::CapturedFrame& frame, uint64_t start, uint64_t end,
                       const Result<proto::EncodedVideoPacket>& out) {
            if (!out.ok() || out->data.empty()) return;
            std::lock_guard lock(*mu);
            if (stamps->size() < stamps->capacity())
              stamps->push_back({frame.captured_at_us, 0, start, end, out->data.size(), out->keyframe});
          });
    };
    runtime::media_loop(std::move(args), std::move(o));
  };
  runtime::bind_default_media_bodies(options);  // the real audio thread
  runtime::HelperHooks hooks;
  hooks.state_dir = kStateDir;

  std::thread([] {
    std::string port;
    for (int i = 0; i < 1200 && port.empty(); ++i) {
      auto p = storage::read_state_key("lan-port");
      if (p.ok()) port = *p;
      if (port.empty()) std::this_thread::sleep_for(25ms);
    }
    bool armed = false;
    for (int i = 0; i < 200 && !armed && !port.empty(); ++i) {
      armed = runtime::send_ui_cmd(runtime::ui_cmd::ArmPairing{}).ok();
      if (!armed) std::this_thread::sleep_for(50ms);
    }
    std::optional<std::string> payload;
    for (int i = 0; i < 600 && armed && !payload; ++i) {
      {
        auto status = runtime::lock_host_status();
        if (status->pairing && status->pairing->payload_json) payload = status->pairing->payload_json;
      }
      if (!payload) std::this_thread::sleep_for(50ms);
    }
    if (!payload) {
      host_say("error no pairing round armed");
    } else {
      const std::string path = winsim::root().string() + "/qr-payload.json";
      std::ofstream(path) << *payload;
      host_say("armed port=" + port + " payload=" + path);
    }
    for (std::string line; std::getline(std::cin, line);)
      if (line == "stop") break;
    for (int i = 0; i < 200 && !runtime::send_ui_cmd(runtime::ui_cmd::Teardown{}).ok(); ++i)
      std::this_thread::sleep_for(50ms);
  }).detach();

  Status end = async::block_on(runtime::run_host_runtime_loop(std::move(hooks), std::move(options)));
  std::vector<EncodeStamp> copy;
  {
    std::lock_guard lock(*mu);
    copy = *stamps;
    for (auto& s : copy)
      if (auto it = taken->find(s.captured_at_us); it != taken->end()) s.taken_us = it->second;
  }
  std::ofstream out(stamps_path);
  for (const auto& s : copy)
    out << s.captured_at_us << ' ' << s.taken_us << ' ' << s.start_us << ' ' << s.end_us << ' ' << s.bytes << ' ' << (s.keyframe ? 1 : 0)
        << '\n';
  out.close();
  host_say("stamps n=" + std::to_string(copy.size()) + (end.ok() ? "" : " error=" + end.error().one_line()));
  // The media and audio threads may still be winding down: leave without unwinding them.
  std::_Exit(end.ok() ? 0 : 1);
}

// ======================= the benchmark =======================

std::string g_self;  // this program's path

// A child process with its standard input and output on pipes, its standard error in a
// file; lines of its output are read with a time bound.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& stderr_path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (err >= 0) ::dup2(err, 2);
      ::setpgid(0, 0);
      ::execv(args[0], args.data());
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0) ::close(err);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      wait_exit(10s);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void write_line(const std::string& s) {
    const std::string t = s + "\n";
    if (in_ >= 0) (void)!::write(in_, t.data(), t.size());
  }
  // The next line that starts with `prefix` (other lines are kept in `seen`), or nothing
  // by the deadline or the end of output.
  std::optional<std::string> next(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (true) {
        const auto nl = buf_.find('\n');
        if (nl == std::string::npos) break;
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        seen.push_back(line);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      const ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        continue;
      }
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  bool wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!reaped_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || r < 0) {
        reaped_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::vector<std::string> seen;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool reaped_ = false;
  std::string buf_;
};

std::string run_text(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char b[4096];
  size_t n;
  while ((n = std::fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  const int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

// The Go viewer, built once per run into the build tree (GOPATH mode against the Debian Go
// packages, as the tests build it).
std::string viewer_binary(std::string* error) {
  static std::string bin;
  static std::string err;
  static bool tried = false;
  if (!tried) {
    tried = true;
    const std::string out = std::string(kMainRoadBinaryDir) + "/main-road-ws-viewer";
    const char* home = std::getenv("HOME");
    const std::string cache = std::string(home && *home ? home : "/tmp") + "/.cache/go-build";
    int st = 0;
    const std::string log = run_text("cd '" + std::string(kMainRoadSourceDir) + "/tests/peers/ws_viewer' && GOPATH=/usr/share/gocode "
                                     "GO111MODULE=off GOFLAGS= GOCACHE='" + cache + "' timeout 600 go build -o '" +
                                         out + "' . 2>&1",
                                     &st);
    if (st == 0) bin = out;
    else err = "building the Go viewer failed: " + log;
  }
  if (bin.empty()) *error = err;
  return bin;
}

// utime + stime of a process, in µs.
std::optional<uint64_t> cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string f;
  uint64_t ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {  // fields 3.. after the name
    if (i == 14) ut = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) st = std::strtoull(f.c_str(), nullptr, 10);
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  return (ut + st) * 1'000'000ull / static_cast<uint64_t>(hz > 0 ? hz : 100);
}

// VmHWM of a process, in KiB.
uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::string field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// Reads the present time from the second strip of each decoded picture of an Annex B
// stream, in decoding order (no B-frames, so also display order).
Result<std::vector<uint64_t>> present_times(const std::string& h264) {
  const std::string probe = run_text("timeout 60 ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                                     "-of csv=p=0:s=x '" + h264 + "'");
  unsigned w = 0, h = 0;
  if (std::sscanf(probe.c_str(), "%ux%u", &w, &h) != 2 || w < 64 || h < 27)
    return Error("ffprobe gave no picture size: " + probe);
  FILE* p = ::popen(("timeout 600 ffmpeg -v error -f h264 -i '" + h264 +
                     "' -vsync passthrough -f rawvideo -pix_fmt gray - 2>/dev/null")
                        .c_str(),
                    "r");
  if (!p) return Error("cannot run ffmpeg");
  std::vector<uint8_t> y(static_cast<size_t>(w) * h);
  std::vector<uint64_t> out;
  const unsigned cw = w / 64, ch = h / 27;
  while (std::fread(y.data(), 1, y.size(), p) == y.size()) {
    uint64_t v = 0;
    const size_t row = static_cast<size_t>(ch + ch / 2) * w;
    for (unsigned i = 0; i < 64; ++i) v = (v << 1) | (y[row + i * cw + cw / 2] >= 128 ? 1u : 0u);
    out.push_back(v);
  }
  ::pclose(p);
  return out;
}

struct Figures {
  uint32_t width = 0, height = 0, hz = 0;
  size_t frames = 0, unmatched = 0;
  double seconds = 0, fps = 0;
  double lat50 = 0, lat95 = 0, lat99 = 0;
  double enc50 = 0, enc95 = 0, enc99 = 0;
  double over50 = 0, over95 = 0, over99 = 0;
  double age50 = 0, age95 = 0;        // present -> the media thread took the frame
  double before50 = 0, before95 = 0;  // took it -> encode call
  double after50 = 0, after95 = 0;    // encode returned -> the viewer read the last byte
  double cpu_ms_per_frame = 0, cpu_percent = 0, peak_rss_mib = 0;
  int64_t clock_bracket_us = 0;  // the viewer's first clock reading lay within this many µs of ours
  double load1 = 0;
  std::string backend;  // the encoder the host built, from its log
};
std::vector<Figures> g_figures;
int g_failed = 0;  // passes that could not measure

double load_average() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

// The last lines of a file, for an error message.
std::string tail_of(const fs::path& p, size_t lines) {
  std::ifstream in(p);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + " | ";
  return out;
}

// The host process's command line for a pass in `dir`.
std::vector<std::string> host_argv(const fs::path& dir, uint32_t width, uint32_t height, uint32_t hz) {
  return {g_self, "--host-role", std::to_string(width), std::to_string(height), std::to_string(hz),
          (dir / "encode-stamps.txt").string()};
}

// The pairing round the host armed: its LAN port and the payload file of its code.
struct ArmedRound {
  std::string port, payload;
};
Result<ArmedRound> armed_round(Child& host, const fs::path& dir) {
  if (!host.started()) return Error("cannot start the host process");
  const auto armed = host.next("armed ", 120s);
  if (!armed) return Error("the host armed no round; its log ends: " + tail_of(dir / "host.log", 8));
  return ArmedRound{field(*armed, "port"), field(*armed, "payload")};
}

// One pass in `dir`: the host process, the viewer, the steady window, then the figures.
Result<Figures> run_in(const fs::path& dir, const std::string& viewer, uint32_t width, uint32_t height, uint32_t hz,
                       double seconds, double warm) {
  ::setenv("WINSIM_ROOT", dir.c_str(), 1);
  Child host(host_argv(dir, width, height, hz), (dir / "host.log").string());
  auto round = armed_round(host, dir);
  if (!round.ok()) return std::move(round).error();
  const std::string port = round->port, payload = round->payload;

  const uint64_t before_spawn = mono_us();
  const int total = static_cast<int>(warm + seconds + 1.5);
  Child view({viewer, "-qr", payload, "-pair", "-url", "ws://127.0.0.1:" + port, "-recv-times", "-keepalive", "1", "-out",
              (dir / "viewer").string(), "-seconds", std::to_string(total), "-timeout", std::to_string(total + 90)},
             (dir / "viewer.err").string());
  auto viewer_lines = [&view] {
    std::string seen;
    for (const auto& l : view.seen) seen += l + "; ";
    return seen;
  };
  const auto clock_line = view.next("clock ", 30s);
  const uint64_t after_line = mono_us();
  const auto key = view.next("first-keyframe ", 60s);
  if (!clock_line || !key) return Error("the viewer got no keyframe: " + viewer_lines());
  const uint64_t viewer_clock = std::strtoull(field(*clock_line, "monotonic_us").c_str(), nullptr, 10);
  if (viewer_clock < before_spawn || viewer_clock > after_line)
    return Error("the viewer's monotonic clock is not this process's");

  // The steady window: after the warm-up, `seconds` long, on the shared clock.
  std::this_thread::sleep_for(std::chrono::duration<double>(warm));
  const uint64_t t0 = mono_us();
  const auto c0 = cpu_us(host.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t t1 = mono_us();
  const auto c1 = cpu_us(host.pid());
  const double load = load_average();
  const auto done = view.next("media-done", std::chrono::milliseconds(static_cast<int>((warm + 60) * 1000)));
  view.wait_exit(30s);
  const uint64_t rss = peak_rss_kib(host.pid());
  host.write_line("stop");
  const auto stamped = host.next("stamps ", 60s);
  host.wait_exit(30s);
  if (!done || !stamped || !c0 || !c1) return Error("the run did not finish: " + viewer_lines());

  // Receipts, in arrival order.
  std::vector<uint64_t> recv;
  {
    std::ifstream in(dir / "viewer" / "video.recv");
    uint64_t idx = 0, at = 0;
    while (in >> idx >> at) recv.push_back(at);
  }
  std::map<uint64_t, EncodeStamp> enc;  // by present time
  {
    std::ifstream in(dir / "encode-stamps.txt");
    EncodeStamp s;
    int k = 0;
    while (in >> s.captured_at_us >> s.taken_us >> s.start_us >> s.end_us >> s.bytes >> k) enc[s.captured_at_us] = s;
  }
  KV_TRY_ASSIGN(auto presents, present_times((dir / "viewer" / "video.h264").string()));
  if (presents.size() != recv.size())
    return Error("decoded " + std::to_string(presents.size()) + " pictures but received " +
                 std::to_string(recv.size()) + " access units");
  std::vector<double> lat, en, over, age, before, after;
  Figures f;
  for (size_t i = 0; i < recv.size(); ++i) {
    if (recv[i] < t0 || recv[i] >= t1) continue;
    const uint64_t present = presents[i];
    const auto it = enc.find(present);
    if (it == enc.end() || present > recv[i]) {
      ++f.unmatched;
      continue;
    }
    const EncodeStamp& st = it->second;
    const double l = static_cast<double>(recv[i] - present);
    const double e = static_cast<double>(st.end_us - st.start_us);
    lat.push_back(l);
    en.push_back(e);
    over.push_back(l - e);
    if (st.taken_us >= present && st.taken_us <= st.start_us) {
      age.push_back(static_cast<double>(st.taken_us - present));
      before.push_back(static_cast<double>(st.start_us - st.taken_us));
    }
    after.push_back(static_cast<double>(recv[i] - st.end_us));
  }
  if (lat.empty()) return Error("no frame of the window matched an encode");
  using bench::percentile;
  f.width = width, f.height = height, f.hz = hz;
  f.frames = lat.size();
  f.seconds = static_cast<double>(t1 - t0) / 1e6;
  f.fps = static_cast<double>(lat.size() + f.unmatched) / f.seconds;
  f.lat50 = percentile(lat, .5), f.lat95 = percentile(lat, .95), f.lat99 = percentile(lat, .99);
  f.enc50 = percentile(en, .5), f.enc95 = percentile(en, .95), f.enc99 = percentile(en, .99);
  f.over50 = percentile(over, .5), f.over95 = percentile(over, .95), f.over99 = percentile(over, .99);
  f.age50 = percentile(age, .5), f.age95 = percentile(age, .95);
  f.before50 = percentile(before, .5), f.before95 = percentile(before, .95);
  f.after50 = percentile(after, .5), f.after95 = percentile(after, .95);
  f.cpu_ms_per_frame = static_cast<double>(*c1 - *c0) / 1000.0 / static_cast<double>(lat.size() + f.unmatched);
  f.cpu_percent = 100.0 * static_cast<double>(*c1 - *c0) / static_cast<double>(t1 - t0);
  f.peak_rss_mib = static_cast<double>(rss) / 1024.0;
  f.clock_bracket_us = static_cast<int64_t>(after_line - before_spawn);
  f.load1 = load;
  {
    std::ifstream in(dir / "host.log");
    for (std::string line; std::getline(in, line) && f.backend.empty();) {
      if (line.find("hardware MFT constructed") != std::string::npos) f.backend = "hardware MFT";
      if (line.find("software MFT constructed") != std::string::npos) f.backend = "software MFT";
    }
    if (f.backend.empty()) f.backend = "not logged";
  }
  return f;
}

// One pass in a folder of its own, removed afterwards (received streams are large) unless
// KV_MAIN_ROAD_KEEP=1.
Result<Figures> run_once(const std::string& viewer, uint32_t width, uint32_t height, uint32_t hz, double seconds,
                         double warm) {
  char tmpl[] = "/tmp/kv-main-road-XXXXXX";
  if (!::mkdtemp(tmpl)) return Error(std::string("mkdtemp: ") + std::strerror(errno));
  const fs::path dir = tmpl;
  auto f = run_in(dir, viewer, width, height, hz, seconds, warm);
  if (const char* keep = std::getenv("KV_MAIN_ROAD_KEEP"); keep && std::string(keep) == "1") {
    std::printf("kept %s\n", dir.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return f;
}

// ---- time to first picture ----

// Occurrences of `needle` in a file.
size_t count_in_file(const fs::path& p, const std::string& needle) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

struct FirstPictures {
  uint32_t width = 0, height = 0, hz = 0;
  std::vector<double> ms;  // per session, in order
  double p50 = 0, p95 = 0, load1 = 0;
  std::string backend;
};
std::vector<FirstPictures> g_first;
constexpr double kFirstPictureGoalMs = 300;

// `sessions` sessions in a row against one host process in `dir`, each timed from the
// viewer's session request to the last byte of its first keyframe with parameter sets.
Result<FirstPictures> run_sessions_in(const fs::path& dir, const std::string& viewer, uint32_t width, uint32_t height,
                                      uint32_t hz, int sessions) {
  ::setenv("WINSIM_ROOT", dir.c_str(), 1);
  Child host(host_argv(dir, width, height, hz), (dir / "host.log").string());
  auto round = armed_round(host, dir);
  if (!round.ok()) return std::move(round).error();
  const std::string port = round->port, payload = round->payload;
  const std::string key = (dir / "viewer.key").string();

  FirstPictures out;
  out.width = width, out.height = height, out.hz = hz;
  for (int i = 0; i < sessions; ++i) {
    std::vector<std::string> args{viewer, "-qr", payload, "-key", key, "-url", "ws://127.0.0.1:" + port,
                                  "-recv-times", "-video", "1", "-timeout", "60"};
    if (i == 0) args.push_back("-pair");
    Child view(args, (dir / ("viewer-" + std::to_string(i) + ".err")).string());
    auto lines = [&view] {
      std::string seen;
      for (const auto& l : view.seen) seen += l + "; ";
      return seen;
    };
    const auto asked = view.next("session-request ", 60s);
    const auto got = asked ? view.next("first-picture ", 60s) : std::nullopt;
    if (!asked || !got) return Error("session " + std::to_string(i) + ": no first picture: " + lines());
    if (field(*got, "parameter-sets") != "true")
      return Error("session " + std::to_string(i) + ": the first keyframe came without its parameter sets");
    const uint64_t from = std::strtoull(field(*asked, "monotonic_us").c_str(), nullptr, 10);
    const uint64_t to = std::strtoull(field(*got, "monotonic_us").c_str(), nullptr, 10);
    if (to < from) return Error("session " + std::to_string(i) + ": the first picture came before the request");
    out.ms.push_back(static_cast<double>(to - from) / 1000.0);
    if (!view.next("media-done", 30s) || !view.wait_exit(30s))
      return Error("session " + std::to_string(i) + ": the viewer did not finish: " + lines());
    // The host has ended this session before the next one asks.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (count_in_file(dir / "host.log", "session ended") < static_cast<size_t>(i + 1)) {
      if (std::chrono::steady_clock::now() >= until)
        return Error("session " + std::to_string(i) + ": the host logged no session end");
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1s);
  }
  out.load1 = load_average();
  host.write_line("stop");
  (void)host.next("stamps ", 60s);
  host.wait_exit(30s);
  using bench::percentile;
  out.p50 = percentile(out.ms, .5), out.p95 = percentile(out.ms, .95);
  std::ifstream in(dir / "host.log");
  for (std::string line; std::getline(in, line) && out.backend.empty();) {
    if (line.find("hardware MFT constructed") != std::string::npos) out.backend = "hardware MFT";
    if (line.find("software MFT constructed") != std::string::npos) out.backend = "software MFT";
  }
  if (out.backend.empty()) out.backend = "not logged";
  return out;
}

void BM_MainRoadFirstPicture(benchmark::State& state, uint32_t width, uint32_t height, uint32_t hz, int sessions) {
  std::string err;
  const std::string viewer = viewer_binary(&err);
  if (viewer.empty()) {
    ++g_failed;
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) {
    char tmpl[] = "/tmp/kv-main-road-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      ++g_failed;
      state.SkipWithError("mkdtemp failed");
      break;
    }
    const fs::path dir = tmpl;
    auto f = run_sessions_in(dir, viewer, width, height, hz, sessions);
    if (const char* keep = std::getenv("KV_MAIN_ROAD_KEEP"); keep && std::string(keep) == "1") {
      std::printf("kept %s\n", dir.c_str());
    } else {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    if (!f.ok()) {
      ++g_failed;
      state.SkipWithError(f.error().one_line().c_str());
      break;
    }
    g_first.push_back(*f);
    state.counters["first_picture_p50_ms"] = f->p50;
    state.counters["first_picture_p95_ms"] = f->p95;
  }
}

// Counters are printed in name order: each figure sits beside its encode baseline.
void BM_MainRoad(benchmark::State& state, uint32_t width, uint32_t height, uint32_t hz, double seconds, double warm) {
  std::string err;
  const std::string viewer = viewer_binary(&err);
  if (viewer.empty()) {
    ++g_failed;
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) {
    auto f = run_once(viewer, width, height, hz, seconds, warm);
    if (!f.ok()) {
      ++g_failed;
      state.SkipWithError(f.error().one_line().c_str());
      break;
    }
    g_figures.push_back(*f);
    state.counters["frames"] = static_cast<double>(f->frames);
    state.counters["fps"] = f->fps;
    state.counters["p50_encode_us"] = f->enc50;
    state.counters["p50_latency_us"] = f->lat50;
    state.counters["p50_overhead_us"] = f->over50;
    state.counters["p95_encode_us"] = f->enc95;
    state.counters["p95_latency_us"] = f->lat95;
    state.counters["p95_overhead_us"] = f->over95;
    state.counters["p95_post_encode_us"] = f->after95;
    state.counters["p95_taken_age_us"] = f->age95;
    state.counters["p99_encode_us"] = f->enc99;
    state.counters["p99_latency_us"] = f->lat99;
    state.counters["p99_overhead_us"] = f->over99;
    state.counters["z_cpu_ms_per_frame"] = f->cpu_ms_per_frame;
    state.counters["z_peak_rss_mib"] = f->peak_rss_mib;
  }
}

void print(const bench::RatioReporter&) {
  for (const auto& f : g_figures) {
    std::printf(
        "\n%ux%u at %u Hz, %s: %zu frames in %.1f s (%.1f fps), %zu unmatched; load average %.1f\n"
        "  glass-to-viewer   p50 %7.0f  p95 %7.0f  p99 %7.0f us\n"
        "  encode (same)     p50 %7.0f  p95 %7.0f  p99 %7.0f us\n"
        "  overhead          p50 %7.0f  p95 %7.0f  p99 %7.0f us  (aim: p95 < 1000 us: %s)\n"
        "    of which: present->taken from the mailbox p50 %.0f p95 %.0f us; taken->encode p50 %.0f p95 %.0f us;\n"
        "              encoded->received p50 %.0f p95 %.0f us\n"
        "  overhead / latency at p95 %.3f; overhead / encode at p95 %.3f\n"
        "  host CPU %.2f ms per frame (%.0f%% of a core), host peak RSS %.0f MiB; clocks bracketed within %" PRId64
        " us\n",
        f.width, f.height, f.hz, f.backend.c_str(), f.frames, f.seconds, f.fps, f.unmatched, f.load1, f.lat50, f.lat95, f.lat99, f.enc50,
        f.enc95, f.enc99, f.over50, f.over95, f.over99, f.over95 < 1000 ? "met" : "missed", f.age50, f.age95, f.before50, f.before95,
        f.after50, f.after95, f.lat95 > 0 ? f.over95 / f.lat95 : 0.0, f.enc95 > 0 ? f.over95 / f.enc95 : 0.0,
        f.cpu_ms_per_frame, f.cpu_percent, f.peak_rss_mib, f.clock_bracket_us);
  }
  for (const auto& f : g_first) {
    std::string each;
    for (double ms : f.ms) each += (each.empty() ? "" : " ") + std::to_string(static_cast<long>(ms + 0.5));
    std::printf("\n%ux%u at %u Hz, %s, %zu sessions: session request -> first decodable picture p50 %.0f ms p95 %.0f ms "
                "(goal p50 <= %.0f ms: %s); load average %.1f\n  each (ms): %s\n",
                f.width, f.height, f.hz, f.backend.c_str(), f.ms.size(), f.p50, f.p95, kFirstPictureGoalMs,
                f.p50 <= kFirstPictureGoalMs ? "met" : "missed", f.load1, each.c_str());
  }
}

// Moves this process into a network namespace of its own (a user namespace too when not
// root) with its loopback up, so the host's listeners, discovery and relay attempts stay
// inside.
bool enter_own_network_namespace(std::string* error) {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNET) != 0) return *error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno), false;
  } else {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return *error = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno), false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
                  ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  if (!up) *error = std::string("bringing lo up: ") + std::strerror(errno);
  return up;
}

double env_seconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  const double d = v ? std::atof(v) : 0;
  return d > 0 ? d : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--host-role") return host_role(argc, argv);
  g_self = fs::canonical("/proc/self/exe").string();
  std::string err;
  if (!enter_own_network_namespace(&err)) {
    std::fprintf(stderr, "main_road_bench: no network namespace of its own: %s\n", err.c_str());
    return 1;
  }
  const bool smoke = std::getenv("KV_MAIN_ROAD_SMOKE") && std::string(std::getenv("KV_MAIN_ROAD_SMOKE")) == "1";
  const double seconds = env_seconds("KV_MAIN_ROAD_SECONDS", smoke ? 2.0 : 30.0);
  const double warm = smoke ? 1.0 : 3.0;
  struct Size {
    const char* name;
    uint32_t w, h, hz;
  };
  const std::vector<Size> sizes =
      smoke ? std::vector<Size>{{"BM_MainRoad/640x360@30", 640, 360, 30}}
            : std::vector<Size>{{"BM_MainRoad/1920x1080@30", 1920, 1080, 30}, {"BM_MainRoad/1280x720@60", 1280, 720, 60}};
  for (const auto& s : sizes)
    benchmark::RegisterBenchmark(s.name, BM_MainRoad, s.w, s.h, s.hz, seconds, warm)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  if (smoke) {
    benchmark::RegisterBenchmark("BM_MainRoadFirstPicture/640x360@30/2", BM_MainRoadFirstPicture, 640u, 360u, 30u, 2)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  } else {
    benchmark::RegisterBenchmark("BM_MainRoadFirstPicture/1920x1080@30/10", BM_MainRoadFirstPicture, 1920u, 1080u, 30u, 10)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  const int status = kv::bench::run_benchmarks_with_ratios(argc, argv, print);
  // A pass that could not measure is a failure of the run, not only a line in the table.
  return status != 0 ? status : (g_failed > 0 ? 1 : 0);
}
