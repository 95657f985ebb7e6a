// The simulated machine's hardware H.264 encoder at 1920x1080: how long the transform
// takes from a picture's ProcessInput to its METransformHaveOutput, as the host's
// hardware backend opens it (the product's own setup: types, Direct3D manager, codec
// properties) and fed NV12 memory samples one at a time, as a 60 Hz stream gives them.
// Figures: p50, p95 and max of that time in ms over the measured pictures, beside the
// 60 Hz interval (16.7 ms), and the process CPU time a picture. Desktop-like content (the
// synthetic desktop: strips, a moving box and a noisy region) and full motion (a
// pseudo-random pattern moving every frame).
//
// Also the step before it on the hardware path: the simulated video engine converting a
// 1920x1080 BGRA texture into an NV12 one (VideoProcessorBlt, through the encoder input
// path's own call), p50 and p95 in ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/process_cpu.hpp"
#include "host-windows/encoder/d3d11_input.hpp"
#include "host-windows/encoder/hardware.hpp"
#include "host-windows/encoder/nv12_cpu.hpp"
#include "platform/base/allocator.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/win/mf_h264_sim.hpp"
#include "platform/sim/winsim.hpp"

namespace {

using namespace kv::host_windows::encoder;
using namespace kv::win;

constexpr uint32_t kW = 1920, kH = 1080, kFps = 60, kBitrate = 8'000'000;
constexpr size_t kDistinct = 16;   // distinct pictures, cycled
constexpr size_t kPictures = 240;  // measured pictures a content (4 s at 60 Hz)
constexpr double kIntervalMs = 1000.0 / kFps;

enum Content { kDesktop = 0, kMotion = 1 };

// NV12 pictures of one content, made once.
const std::vector<std::vector<uint8_t>>& pictures(int content) {
  static std::vector<std::vector<uint8_t>> sets[2];
  auto& set = sets[content];
  if (!set.empty()) return set;
  std::vector<uint8_t> bgra(size_t(kW) * kH * 4);
  for (uint32_t n = 0; n < kDistinct; ++n) {
    if (content == kDesktop) {
      kv::winsim::draw_desktop(1, n + 1, 1000 + n * 16'667, kW, kH, bgra.data(), size_t(kW) * 4);
    } else {
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
          // A hash of the moved position: detail everywhere, all of it moving.
          uint32_t h = (x + 5 * n) * 0x9E3779B1u ^ (y + 3 * n) * 0x85EBCA77u;
          h ^= h >> 15;
          h *= 0x2C1B3C6Du;
          h ^= h >> 12;
          uint8_t* p = &bgra[(size_t(y) * kW + x) * 4];
          p[0] = static_cast<uint8_t>(h), p[1] = static_cast<uint8_t>(h >> 8), p[2] = static_cast<uint8_t>(h >> 16);
          p[3] = 255;
        }
    }
    set.push_back(bgra_to_nv12_cpu(bgra, kW, kH));
  }
  return set;
}

// The simulated machine's folder, removed when the benchmarks end.
std::string& machine_dir() {
  static std::string dir;
  return dir;
}

void ensure_machine() {
  static bool done = [] {
    char dir[] = "/tmp/kv-hw-encode-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    machine_dir() = dir;
    setenv("WINSIM_ROOT", dir, 1);
    if (!kv::winsim::init_machine().ok()) std::abort();
    kv::log::install(std::make_shared<kv::log::MemorySink>());
    return true;
  }();
  (void)done;
}

// Waits (real time: the transform works on its own thread) for an event of `type`,
// skipping others; false on an error or a shut-down queue.
bool wait_event(IMFMediaEventGenerator* events, MediaEventType type) {
  for (;;) {
    ComPtr<IMFMediaEvent> event;
    if (FAILED(events->GetEvent(0, event.put())) || !event) return false;
    MediaEventType got = 0;
    if (FAILED(event->GetType(&got))) return false;
    if (got == type) return true;
    if (got == MEError) return false;
  }
}

struct Figures {
  double p50 = 0, p95 = 0, max = 0;
};
std::map<int, Figures>& figures() {
  static std::map<int, Figures> m;
  return m;
}
Figures& convert_figures() {
  static Figures f;
  return f;
}

Figures figures_of(std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  return Figures{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.back()};
}

void BM_SimVideoConvert1080p(benchmark::State& state) {
  ensure_machine();
  auto path = create_encoder_input_device(kW, kH);
  if (!path) {
    state.SkipWithError(path.error().one_line().c_str());
    return;
  }
  std::vector<uint8_t> bgra(size_t(kW) * kH * 4);
  kv::winsim::draw_desktop(1, 7, 1000, kW, kH, bgra.data(), size_t(kW) * 4);
  D3D11_TEXTURE2D_DESC d{kW, kH, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                         D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, 0};
  D3D11_SUBRESOURCE_DATA init{bgra.data(), kW * 4, 0};
  ComPtr<ID3D11Texture2D> texture;
  if (FAILED((*path)->device->CreateTexture2D(&d, &init, texture.put()))) {
    state.SkipWithError("CreateTexture2D failed");
    return;
  }
  std::vector<double> ms;
  double cpu_ms = 0;
  for (auto _ : state) {
    ms.clear();
    const double cpu_start = kv::bench::process_cpu_ms();
    for (size_t i = 0; i < kPictures; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!convert_bgra_to_nv12(**path, texture.get(), static_cast<uint32_t>(i & 1)).ok()) {
        state.SkipWithError("the conversion failed");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    cpu_ms = (kv::bench::process_cpu_ms() - cpu_start) / static_cast<double>(kPictures);
  }
  const Figures f = convert_figures() = figures_of(ms);
  state.counters["p50_ms"] = f.p50;
  state.counters["p95_ms"] = f.p95;
  state.counters["max_ms"] = f.max;
  state.counters["cpu_ms"] = cpu_ms;
}

BENCHMARK(BM_SimVideoConvert1080p)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SimHardwareEncode1080p(benchmark::State& state) {
  ensure_machine();
  const int content = static_cast<int>(state.range(0));
  const auto& nv12 = pictures(content);
  auto opened = activate_hardware_h264_candidate(0, kW, kH, kBitrate, kFps, 120);
  if (!opened) {
    state.SkipWithError(opened.error().one_line().c_str());
    return;
  }
  HardwareH264Encoder& enc = **opened;
  std::vector<double> ms;
  double cpu_ms = 0;
  for (auto _ : state) {
    ms.clear();
    const double cpu_start = kv::bench::process_cpu_ms();
    // One untimed picture first: the transform opens its codec on the first one.
    for (size_t i = 0; i <= kPictures; ++i) {
      ComPtr<IMFSample> sample;
      if (FAILED(sim_h264::make_memory_sample(nv12[i % nv12.size()], sample.put()))) {
        state.SkipWithError("making the input sample failed");
        return;
      }
      sample->SetSampleTime(static_cast<LONGLONG>(i) * 10'000'000 / kFps);
      sample->SetSampleDuration(10'000'000 / kFps);
      if (!wait_event(enc.events.get(), METransformNeedInput)) {
        state.SkipWithError("no METransformNeedInput");
        return;
      }
      const auto start = std::chrono::steady_clock::now();
      if (FAILED(enc.transform->ProcessInput(0, sample.get(), 0)) ||
          !wait_event(enc.events.get(), METransformHaveOutput)) {
        state.SkipWithError("the transform gave no output");
        return;
      }
      const auto took = std::chrono::steady_clock::now() - start;
      MFT_OUTPUT_DATA_BUFFER db{0, nullptr, 0, nullptr};
      DWORD status = 0;
      if (FAILED(enc.transform->ProcessOutput(0, 1, &db, &status)) || !db.pSample) {
        state.SkipWithError("ProcessOutput failed");
        return;
      }
      db.pSample->Release();
      if (db.pEvents) db.pEvents->Release();
      if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    cpu_ms = (kv::bench::process_cpu_ms() - cpu_start) / static_cast<double>(kPictures + 1);
  }
  const Figures f = figures()[content] = figures_of(ms);
  state.counters["p50_ms"] = f.p50;
  state.counters["p95_ms"] = f.p95;
  state.counters["max_ms"] = f.max;
  state.counters["cpu_ms"] = cpu_ms;
}

BENCHMARK(BM_SimHardwareEncode1080p)->Arg(kDesktop)->Arg(kMotion)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kv::keep_freed_memory_for_reuse();  // the host executable's heap policy
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nSimulated hardware encoder, 1920x1080, ProcessInput to output (ms) beside the 60 Hz interval (%.1f ms):\n",
              kIntervalMs);
  const char* names[] = {"desktop-like", "full motion"};
  for (const auto& [content, f] : figures())
    std::printf("  %-12s: p50 %5.2f, p95 %5.2f, max %5.2f; p95 is %3.0f %% of the interval\n", names[content], f.p50,
                f.p95, f.max, 100.0 * f.p95 / kIntervalMs);
  const Figures& c = convert_figures();
  std::printf("Simulated video engine, 1920x1080 BGRA -> NV12 conversion (ms): p50 %5.2f, p95 %5.2f, max %5.2f\n", c.p50,
              c.p95, c.max);
  benchmark::Shutdown();
  if (!machine_dir().empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(machine_dir(), ignored);
  }
  return 0;
}
