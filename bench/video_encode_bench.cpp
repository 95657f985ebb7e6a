// The software encoding path at 1920x1080 (CPU BGRA to NV12 conversion, the video encoder
// facade and the synchronous OpenH264-backed transform with two threads) beside bare
// OpenH264 with the same settings and threads on the same frames, converted from BGRA
// inside the timed loop as the product converts them, for desktop-like content (the
// synthetic desktop: strips, a moving box and a noisy region) and full-motion content (a
// detailed texture scrolling every frame). Counters: fps and the real-time factor
// (fps / 30); the ratio is the two fps figures of one content side by side.
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/process_cpu.hpp"
#include "bench/ratio_reporter.hpp"
#include "host-windows/encoder/nv12_cpu.hpp"
#include "host-windows/encoder/video_encoder.hpp"
#include "platform/allocator.hpp"
#include "platform/log.hpp"
#include "platform/sim_display.hpp"
#include "platform/winsim.hpp"

namespace {

using namespace kv::host_windows::encoder;

constexpr uint32_t kW = 1920, kH = 1080, kFrames = 8, kBitrate = 8'000'000;
constexpr double kTargetFps = 30.0;

enum Content { kDesktop = 0, kMotion = 1 };

const std::vector<std::vector<uint8_t>>& frames(int content) {
  static std::vector<std::vector<uint8_t>> sets[2];
  auto& set = sets[content];
  if (!set.empty()) return set;
  if (content == kDesktop) {
    for (uint32_t n = 0; n < kFrames; ++n) {
      std::vector<uint8_t> b(size_t(kW) * kH * 4);
      kv::winsim::draw_desktop(1, n + 1, 1000 + n * 16'667, kW, kH, b.data(), size_t(kW) * 4);
      set.push_back(std::move(b));
    }
  } else {
    // A smoothed random texture larger than the picture; frame n shows it shifted by n.
    constexpr uint32_t kPad = 64;
    const uint32_t tw = kW + kPad, th = kH + kPad;
    std::vector<uint8_t> tex(size_t(tw) * th * 3);
    std::mt19937 rng(7);
    for (auto& v : tex) v = static_cast<uint8_t>(rng());
    for (int pass = 0; pass < 2; ++pass)
      for (uint32_t y = 1; y < th; ++y)
        for (uint32_t x = 1; x < tw; ++x)
          for (int k = 0; k < 3; ++k) {
            auto& v = tex[(size_t(y) * tw + x) * 3 + k];
            v = static_cast<uint8_t>((2 * v + tex[(size_t(y - 1) * tw + x) * 3 + k] + tex[(size_t(y) * tw + x - 1) * 3 + k]) / 4);
          }
    for (uint32_t n = 0; n < kFrames; ++n) {
      std::vector<uint8_t> b(size_t(kW) * kH * 4);
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
          const uint8_t* t = &tex[(size_t(y + 2 * n) * tw + x + 3 * n) * 3];
          uint8_t* p = &b[(size_t(y) * kW + x) * 4];
          p[0] = t[0], p[1] = t[1], p[2] = t[2], p[3] = 255;
        }
      set.push_back(std::move(b));
    }
  }
  return set;
}

// A simulated machine of its own, with the software backend forced.
void ensure_machine() {
  static bool done = [] {
    char dir[] = "/tmp/kv-video-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    setenv("WINSIM_ROOT", dir, 1);
    setenv("KELVARA_ENCODER_BACKEND", "software", 1);
    if (!kv::winsim::init_machine().ok()) std::abort();
    kv::log::install(std::make_shared<kv::log::MemorySink>());
    return true;
  }();
  (void)done;
}

// The last CPU time per frame of each side and content, for the ratio lines.
std::map<std::string, double>& cpu_per_frame() {
  static std::map<std::string, double> m;
  return m;
}

void add_rate(benchmark::State& state, const char* side, double cpu_ms) {
  state.counters["cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
  if (state.iterations() > 0)
    cpu_per_frame()[std::string(side) + "/" + std::to_string(state.range(0))] =
        cpu_ms / static_cast<double>(state.iterations());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / kTargetFps, benchmark::Counter::kIsRate);
}

void BM_BareOpenH264(benchmark::State& state) {
  const int content = static_cast<int>(state.range(0));
  const auto& bgra = frames(content);
  // Each picture is converted as the product converts it (BGRA to NV12), then to OpenH264's
  // I420, inside the timed loop: the product's path converts every frame too. Same settings
  // as the product's transform: real-time camera usage, 8 Mbit/s bitrate mode, 30 fps,
  // no frame skipping, IDR every 120, constant parameter-set ids, no scene-change
  // detection, CABAC (Main), two threads with two fixed slices.
  const size_t luma = size_t(kW) * kH, quarter = luma / 4;
  std::vector<uint8_t> nv12, i420(luma + 2 * quarter);  // kept from frame to frame, as the path keeps its own
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc) {
    state.SkipWithError("WelsCreateSVCEncoder failed");
    return;
  }
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = kW;
  p.iPicHeight = kH;
  p.iTargetBitrate = kBitrate;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = 30.0f;
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = 120;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableSceneChangeDetect = false;
  p.iEntropyCodingModeFlag = 1;
  p.iMultipleThreadIdc = 2;
  p.iSpatialLayerNum = 1;
  auto& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = kW;
  layer.iVideoHeight = kH;
  layer.fFrameRate = 30.0f;
  layer.iSpatialBitrate = kBitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.uiProfileIdc = PRO_MAIN;
  layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  layer.sSliceArgument.uiSliceNum = 2;
  int quiet = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  if (enc->InitializeExt(&p) != cmResultSuccess) {
    WelsDestroySVCEncoder(enc);
    state.SkipWithError("InitializeExt failed");
    return;
  }
  int64_t ts = 0;
  size_t i = 0;
  const double cpu_start = kv::bench::process_cpu_ms();
  for (auto _ : state) {
    bgra_to_nv12_cpu_into(bgra[i++ % bgra.size()], kW, kH, nv12);
    std::copy(nv12.begin(), nv12.begin() + static_cast<ptrdiff_t>(luma), i420.begin());
    for (size_t k = 0; k < quarter; ++k) {
      i420[luma + k] = nv12[luma + 2 * k];
      i420[luma + quarter + k] = nv12[luma + 2 * k + 1];
    }
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = kW;
    pic.iPicHeight = kH;
    pic.iStride[0] = kW;
    pic.iStride[1] = pic.iStride[2] = kW / 2;
    pic.pData[0] = i420.data();
    pic.pData[1] = i420.data() + luma;
    pic.pData[2] = pic.pData[1] + size_t(kW) * kH / 4;
    pic.uiTimeStamp = ts += 33;
    SFrameBSInfo info{};
    if (enc->EncodeFrame(&pic, &info) != cmResultSuccess) state.SkipWithError("EncodeFrame failed");
    benchmark::DoNotOptimize(info);
  }
  const double cpu_used = kv::bench::process_cpu_ms() - cpu_start;
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
  add_rate(state, "bare", cpu_used);
}

void BM_SoftwarePath(benchmark::State& state) {
  ensure_machine();
  const int content = static_cast<int>(state.range(0));
  const auto& bgra = frames(content);
  VideoEncoder enc = new_video_encoder();
  uint64_t n = 0;
  const double cpu_start = kv::bench::process_cpu_ms();
  for (auto _ : state) {
    FrameView v;
    v.kind = FrameView::Kind::cpu;
    v.pixels = bgra[n % bgra.size()];
    v.width = kW;
    v.height = kH;
    v.captured_at_us = ++n * 33'333;
    auto out = encode_video_frame(enc, v, false);
    if (!out.ok()) {
      state.SkipWithError(out.error().one_line().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data.data());
  }
  add_rate(state, "path", kv::bench::process_cpu_ms() - cpu_start);
}

BENCHMARK(BM_BareOpenH264)->Arg(kDesktop)->Arg(kMotion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SoftwarePath)->Arg(kDesktop)->Arg(kMotion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void print_ratios(const kv::bench::RatioReporter& reporter) {
  std::printf("\nSoftware encoding path as a share of bare OpenH264 on the same frames (same run, fps):\n");
  const char* names[] = {"desktop-like", "full motion"};
  for (int content : {kDesktop, kMotion}) {
    const std::string arg = "/" + std::to_string(content) + "/min_time:3.000/real_time";
    const auto bare = reporter.time_per_iteration("BM_BareOpenH264" + arg);
    const auto path = reporter.time_per_iteration("BM_SoftwarePath" + arg);
    if (!bare || !path || *path <= 0) continue;
    std::printf("  %-12s: bare %6.1f fps, path %6.1f fps, ratio %5.2f\n", names[content], 1e3 / *bare, 1e3 / *path,
                *bare / *path);
    const auto& cpu = cpu_per_frame();
    const auto b = cpu.find("bare/" + std::to_string(content)), p = cpu.find("path/" + std::to_string(content));
    if (b != cpu.end() && p != cpu.end() && p->second > 0)
      std::printf("  %-12s: bare %6.2f CPU ms a frame, path %6.2f CPU ms a frame, ratio %5.2f\n", names[content],
                  b->second, p->second, b->second / p->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kv::keep_freed_memory_for_reuse();  // the host executable's heap policy, for both sides
  return kv::bench::run_benchmarks_with_ratios(argc, argv, print_ratios);
}
