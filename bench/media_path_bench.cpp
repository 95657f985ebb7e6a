// The local video path as the media thread runs it, at 1920x1080 and 1280x720 with pacing
// off: the capturer over the simulated desktop, the latest-frame mailbox, the media
// thread's encode with the software encoder, the four-slot hand-off, and a consumer that
// builds and seals every packet as the run loop does. Per frame, on the capture clock,
// from the frame's capture time to its last sealed byte:
//   mailbox  capture time -> the media thread starts encoding it
//   encode   the media thread's encode call
//   handoff  encode returned -> the consumer took the packet from the channel
//   seal     build_video + seal of the packet
// The figures are p50 and p99 of each stage and of the total minus the encode. Beside
// them, in the same run, the bare encode_video_frame on the same frames with a fresh
// encoder. The aim: handoff + seal at p50 under 5% of the encode time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/encode_stamps.hpp"
#include "bench/ratio_reporter.hpp"
#include "core/crypto/media_sealer.hpp"
#include "host-runtime/media_loop.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "host-windows/qpc.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/winsim.hpp"
#include "proto/media_frames.hpp"
#include "tests/core/crypto/session_pair.hpp"

namespace {

using namespace kv;
using namespace std::chrono_literals;

constexpr size_t kFrames = 90;     // measured frames a size
constexpr size_t kWarmup = 5;      // frames left out (encoder start-up)
constexpr size_t kBareFrames = 30;  // frames kept for the bare encode

using bench::percentile;

uint64_t now_us() { return bench::capture_clock_us(); }

void ensure_machine() {
  static bool done = [] {
    char dir[] = "/tmp/kv-media-path-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    setenv("WINSIM_ROOT", dir, 1);
    setenv("KELVARA_ENCODER_BACKEND", "software", 1);
    if (!winsim::init_machine().ok()) std::abort();
    log::install(std::make_shared<log::MemorySink>());
    return true;
  }();
  (void)done;
}

Status set_desktop(uint32_t width, uint32_t height) {
  winsim::DisplayWorld w = winsim::default_display_world();
  w.outputs.at(0).width = width;
  w.outputs.at(0).height = height;
  return winsim::set_display_world(w);
}

// When the media thread began and ended encoding each frame, by its capture time.
struct Stamps {
  std::mutex mu;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> encode;  // captured_at_us -> (start, end)
  std::vector<capture::CapturedFrame> kept;                  // CPU frames for the bare encode
};

struct Figures {
  double mailbox50 = 0, mailbox99 = 0, handoff50 = 0, handoff99 = 0, seal50 = 0, seal99 = 0;
  double rest50 = 0, rest99 = 0, encode50 = 0, encode99 = 0, bare50 = 0, bare99 = 0;
};
std::map<int, Figures> g_figures;

void BM_MediaPath(benchmark::State& state) {
  ensure_machine();
  const uint32_t height = static_cast<uint32_t>(state.range(0));
  const uint32_t width = height * 16 / 9;
  if (auto st = set_desktop(width, height); !st.ok()) {
    state.SkipWithError(st.error().one_line().c_str());
    return;
  }
  for (auto _ : state) {
    auto stamps = std::make_shared<Stamps>();
    auto [tx, rx] = async::Channel<proto::EncodedVideoPacket>::bounded(runtime::kVideoChannelSlots);
    runtime::SharedMediaCtl media = runtime::new_media_ctl();
    media->running.store(true);  // fps 0: no pacing
    runtime::MediaLoopOptions options;
    options.outputs = displays::capture_outputs_of(displays::desktop_output_world());
    options.make_encoder = [stamps] {
      return std::make_unique<bench::StampingEncoder>(
          runtime::new_local_media_encoder(),
          [stamps](const capture::CapturedFrame& frame, uint64_t start, uint64_t end,
                   const Result<proto::EncodedVideoPacket>&) {
            std::lock_guard lock(stamps->mu);
            stamps->encode[frame.captured_at_us] = {start, end};
            if (stamps->kept.size() < kBareFrames && frame.kind == capture::FrameKind::Cpu)
              stamps->kept.push_back(frame);
          });
    };
    options.trace = false;
    std::thread thread([args = runtime::MediaThreadArgs{std::move(tx), media, std::nullopt, {}},
                        options = std::move(options)]() mutable {
      runtime::media_loop(std::move(args), std::move(options));
    });

    // The consumer: the run loop's framing and sealing of each packet.
    test::SessionPair pair;
    crypto::NoiseMediaSealer sealer(pair.session);
    proto::MediaFramingState framing;
    std::vector<double> mailbox, encode, handoff, seal, rest;
    size_t taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (taken < kWarmup + kFrames && std::chrono::steady_clock::now() < deadline) {
      auto got = rx.try_recv();
      if (got.is_empty()) {
        std::this_thread::yield();
        continue;
      }
      if (got.is_closed()) break;
      const uint64_t received = now_us();
      proto::EncodedVideoPacket packet = got.take();
      auto frames = proto::build_video(framing, sealer, packet);
      const uint64_t sealed = now_us();
      if (!frames.ok()) {
        state.SkipWithError(frames.error().one_line().c_str());
        break;
      }
      benchmark::DoNotOptimize(frames->back().data());
      if (taken++ < kWarmup) continue;
      std::pair<uint64_t, uint64_t> enc;
      {
        std::lock_guard lock(stamps->mu);
        auto it = stamps->encode.find(packet.pts);
        if (it == stamps->encode.end()) continue;
        enc = it->second;
      }
      const double m = static_cast<double>(enc.first - packet.pts);
      const double e = static_cast<double>(enc.second - enc.first);
      const double h = static_cast<double>(received - enc.second);
      const double s = static_cast<double>(sealed - received);
      mailbox.push_back(m);
      encode.push_back(e);
      handoff.push_back(h);
      seal.push_back(s);
      rest.push_back(m + h + s);
    }
    rx = {};
    thread.join();

    // The bare encode on the same frames, a fresh encoder.
    std::vector<double> bare;
    {
      auto enc = host_windows::encoder::new_video_encoder();
      std::lock_guard lock(stamps->mu);
      for (const auto& f : stamps->kept) {
        const uint64_t t0 = now_us();
        auto out = host_windows::encoder::encode_video_frame(enc, runtime::encoder_frame_view(f), false);
        const uint64_t t1 = now_us();
        if (!out.ok()) {
          state.SkipWithError(out.error().one_line().c_str());
          break;
        }
        benchmark::DoNotOptimize(out->data.data());
        bare.push_back(static_cast<double>(t1 - t0));
      }
      if (bare.size() > kWarmup) bare.erase(bare.begin(), bare.begin() + kWarmup);
    }
    if (encode.empty()) {
      state.SkipWithError("no frame went through the path");
      break;
    }
    Figures f{percentile(mailbox, .5), percentile(mailbox, .99), percentile(handoff, .5), percentile(handoff, .99),
              percentile(seal, .5),    percentile(seal, .99),    percentile(rest, .5),    percentile(rest, .99),
              percentile(encode, .5),  percentile(encode, .99),  percentile(bare, .5),    percentile(bare, .99)};
    g_figures[static_cast<int>(height)] = f;
    state.counters["frames"] = static_cast<double>(encode.size());
    state.counters["rest_p50_us"] = f.rest50;
    state.counters["rest_p99_us"] = f.rest99;
    state.counters["mailbox_p50_us"] = f.mailbox50;
    state.counters["handoff_p50_us"] = f.handoff50;
    state.counters["seal_p50_us"] = f.seal50;
    state.counters["encode_p50_us"] = f.encode50;
    state.counters["bare_encode_p50_us"] = f.bare50;
  }
}

void print(const bench::RatioReporter&) {
  for (const auto& [height, f] : g_figures) {
    std::printf(
        "%dp (us)   mailbox p50 %.0f p99 %.0f | handoff p50 %.0f p99 %.0f | build_video+seal p50 %.0f p99 %.0f\n"
        "           total-minus-encode p50 %.0f p99 %.0f | encode in path p50 %.0f p99 %.0f | bare encode p50 %.0f "
        "p99 %.0f\n"
        "           handoff+seal at p50 = %.2f%% of the encode (aim < 5%%)\n",
        height, f.mailbox50, f.mailbox99, f.handoff50, f.handoff99, f.seal50, f.seal99, f.rest50, f.rest99,
        f.encode50, f.encode99, f.bare50, f.bare99,
        f.encode50 > 0 ? 100.0 * (f.handoff50 + f.seal50) / f.encode50 : 0.0);
  }
}

}  // namespace

BENCHMARK(BM_MediaPath)->Arg(1080)->Arg(720)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return kv::bench::run_benchmarks_with_ratios(argc, argv, print); }
