// The software encoding path at 1920x1080 (CPU BGRA to NV12 conversion, the video encoder
// facade and the synchronous OpenH264-backed transform with two threads) beside bare
// OpenH264 with the same settings and threads on the same frames, converted from BGRA
// inside the timed loop as the product converts them, for desktop-like content (the
// synthetic desktop: strips, a moving box and a noisy region) and full-motion content (a
// detailed texture scrolling every frame). Counters: fps and the real-time factor
// (fps / 30). The target line of each content comes from alternating turns of the two
// sides (bare first in one pair, the path first in the next), each turn encoding the same
// frames in the same place of its stream, timed in the process's CPU time (OpenH264's own
// threads work for the caller, so the caller's thread time alone would miss most of it):
// the share is the median pair's, which a neighbour's burst on a loaded machine moves far
// less than two separate runs seconds apart.
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/process_cpu.hpp"
#include "bench/ratio_reporter.hpp"
#include "host-windows/encoder/nv12_cpu.hpp"
#include "host-windows/encoder/video_encoder.hpp"
#include "platform/base/allocator.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/winsim.hpp"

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

// Bare OpenH264 fed as the product's path feeds it: each picture is converted as the
// product converts it (BGRA to NV12), then to OpenH264's I420, in every call (the path
// converts every frame too). Same settings as the product's transform: real-time camera
// usage, 8 Mbit/s bitrate mode, 30 fps, no frame skipping, IDR every 120, constant
// parameter-set ids, no scene-change detection, CABAC (Main), two threads with two fixed
// slices.
class BareEncoder {
 public:
  explicit BareEncoder(int content) : bgra_(frames(content)), i420_(kLuma + 2 * kQuarter) {
    if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) {
      enc_ = nullptr;
      return;
    }
    SEncParamExt p;
    enc_->GetDefaultParams(&p);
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
    enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    if (enc_->InitializeExt(&p) != cmResultSuccess) {
      WelsDestroySVCEncoder(enc_);
      enc_ = nullptr;
    }
  }
  BareEncoder(const BareEncoder&) = delete;
  BareEncoder& operator=(const BareEncoder&) = delete;
  ~BareEncoder() {
    if (!enc_) return;
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }

  bool ready() const { return enc_ != nullptr; }

  // Converts and encodes the next frame; false when OpenH264 fails.
  bool encode_next() {
    bgra_to_nv12_cpu_into(bgra_[n_++ % bgra_.size()], kW, kH, nv12_);
    std::copy(nv12_.begin(), nv12_.begin() + static_cast<ptrdiff_t>(kLuma), i420_.begin());
    const uint8_t* uv = nv12_.data() + kLuma;
    uint8_t* u = i420_.data() + kLuma;
    uint8_t* v = u + kQuarter;
    for (size_t k = 0; k < kQuarter; ++k) {
      u[k] = uv[2 * k];
      v[k] = uv[2 * k + 1];
    }
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = kW;
    pic.iPicHeight = kH;
    pic.iStride[0] = kW;
    pic.iStride[1] = pic.iStride[2] = kW / 2;
    pic.pData[0] = i420_.data();
    pic.pData[1] = u;
    pic.pData[2] = v;
    pic.uiTimeStamp = static_cast<long long>(n_) * 33'333 / 1000;  // ms, the path's capture times
    SFrameBSInfo info{};
    const bool ok = enc_->EncodeFrame(&pic, &info) == cmResultSuccess;
    benchmark::DoNotOptimize(info);
    for (int l = 0; ok && l < info.iLayerNum; ++l)
      for (int k = 0; k < info.sLayerInfo[l].iNalCount; ++k)
        bytes_ += static_cast<uint64_t>(info.sLayerInfo[l].pNalLengthInByte[k]);
    return ok;
  }

  uint64_t bytes() const { return bytes_; }  // of every access unit so far

 private:
  static constexpr size_t kLuma = size_t(kW) * kH, kQuarter = kLuma / 4;
  const std::vector<std::vector<uint8_t>>& bgra_;
  std::vector<uint8_t> nv12_, i420_;  // kept from frame to frame, as the path keeps its own
  ISVCEncoder* enc_ = nullptr;
  size_t n_ = 0;
  uint64_t bytes_ = 0;
};

// The product's path: the video encoder facade on the software backend, CPU frames 30 fps
// apart in capture time.
class PathEncoder {
 public:
  explicit PathEncoder(int content) : bgra_(frames(content)) {
    ensure_machine();
    enc_ = new_video_encoder();
  }

  // Encodes the next frame; the error's text when the path fails.
  std::optional<std::string> encode_next() {
    FrameView v;
    v.kind = FrameView::Kind::cpu;
    v.pixels = bgra_[n_ % bgra_.size()];
    v.width = kW;
    v.height = kH;
    v.captured_at_us = ++n_ * 33'333;
    auto out = encode_video_frame(enc_, v, false);
    if (!out.ok()) return out.error().one_line();
    benchmark::DoNotOptimize(out->data.data());
    bytes_ += out->data.size();
    return std::nullopt;
  }

  uint64_t bytes() const { return bytes_; }  // of every access unit so far

 private:
  const std::vector<std::vector<uint8_t>>& bgra_;
  VideoEncoder enc_;
  uint64_t n_ = 0;
  uint64_t bytes_ = 0;
};

void BM_BareOpenH264(benchmark::State& state) {
  BareEncoder enc(static_cast<int>(state.range(0)));
  if (!enc.ready()) {
    state.SkipWithError("OpenH264 did not open");
    return;
  }
  const double cpu_start = kv::bench::process_cpu_ms();
  for (auto _ : state) {
    if (!enc.encode_next()) {
      state.SkipWithError("EncodeFrame failed");
      break;
    }
  }
  add_rate(state, "bare", kv::bench::process_cpu_ms() - cpu_start);
}

void BM_SoftwarePath(benchmark::State& state) {
  PathEncoder enc(static_cast<int>(state.range(0)));
  const double cpu_start = kv::bench::process_cpu_ms();
  for (auto _ : state) {
    if (auto failed = enc.encode_next()) {
      state.SkipWithError(failed->c_str());
      break;
    }
  }
  add_rate(state, "path", kv::bench::process_cpu_ms() - cpu_start);
}

BENCHMARK(BM_BareOpenH264)->Arg(kDesktop)->Arg(kMotion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SoftwarePath)->Arg(kDesktop)->Arg(kMotion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

int64_t process_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Turn {
  int64_t cpu_ns = 1;
  int64_t wall_ns = 1;
};

// One turn of `frames` frames of a side, timed in process CPU time and in wall time.
Turn timed_turn(const std::function<bool()>& encode, int frames) {
  const int64_t cpu0 = process_cpu_ns(), wall0 = wall_ns();
  bool ok = true;
  for (int i = 0; i < frames && ok; ++i) ok = encode();
  Turn t{std::max<int64_t>(1, process_cpu_ns() - cpu0), std::max<int64_t>(1, wall_ns() - wall0)};
  if (!ok) t.cpu_ns = t.wall_ns = 0;
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The path's share of bare OpenH264 for one content: alternating turns of the same frames
// (each side's stream runs on from turn to turn, so a pair's two turns encode the same
// pictures at the same place in the same GOP), the median of the pairs' shares.
void print_paired_line(int content, const char* name) {
  constexpr int kPairs = 31;
  constexpr int kTurnFrames = static_cast<int>(kFrames);  // every frame of the set once
  BareEncoder bare(content);
  PathEncoder path(content);
  if (!bare.ready()) {
    std::printf("  %-12s: bare OpenH264 did not open\n", name);
    return;
  }
  std::optional<std::string> failed;
  const std::function<bool()> base_frame = [&] { return bare.encode_next(); };
  const std::function<bool()> path_frame = [&] {
    failed = path.encode_next();
    return !failed;
  };
  // A first turn each: the first keyframe, the encoders' buffers and the allocator's lists.
  timed_turn(base_frame, kTurnFrames);
  timed_turn(path_frame, kTurnFrames);
  std::vector<double> cpu_shares, wall_shares, base_cpu_ms, path_cpu_ms;
  for (int p = 0; p < kPairs; ++p) {
    Turn b, s;
    if (p % 2 == 0) {
      b = timed_turn(base_frame, kTurnFrames);
      s = timed_turn(path_frame, kTurnFrames);
    } else {
      s = timed_turn(path_frame, kTurnFrames);
      b = timed_turn(base_frame, kTurnFrames);
    }
    if (b.cpu_ns == 0 || s.cpu_ns == 0) {
      std::printf("  %-12s: %s failed: %s\n", name, b.cpu_ns == 0 ? "bare OpenH264" : "the path",
                  failed ? failed->c_str() : "EncodeFrame");
      return;
    }
    cpu_shares.push_back(static_cast<double>(b.cpu_ns) / static_cast<double>(s.cpu_ns));
    wall_shares.push_back(static_cast<double>(b.wall_ns) / static_cast<double>(s.wall_ns));
    base_cpu_ms.push_back(static_cast<double>(b.cpu_ns) / 1e6 / kTurnFrames);
    path_cpu_ms.push_back(static_cast<double>(s.cpu_ns) / 1e6 / kTurnFrames);
  }
  std::vector<double> sorted = cpu_shares;
  std::sort(sorted.begin(), sorted.end());
  const double share = sorted[sorted.size() / 2];
  // Both streams carry the same pictures at the same bitrate: their sizes show it (to
  // within a percent or so: with two threads OpenH264's rate control is not the same to
  // the byte from run to run).
  const double frames_each = static_cast<double>((kPairs + 1) * kTurnFrames);
  std::printf("  %-12s: %5.1f %% of bare OpenH264 (%.2f CPU ms a frame beside %.2f; middle half of %d pairs "
              "%.1f-%.1f %%; wall time %.1f %%; %.1f KB a frame beside %.1f), target >= 95 %%: %s\n",
              name, 100.0 * share, median(path_cpu_ms), median(base_cpu_ms), kPairs, 100.0 * sorted[sorted.size() / 4],
              100.0 * sorted[sorted.size() * 3 / 4], 100.0 * median(wall_shares),
              static_cast<double>(path.bytes()) / frames_each / 1e3, static_cast<double>(bare.bytes()) / frames_each / 1e3,
              share >= 0.95 ? "met" : "not met");
}

void print_ratios(const kv::bench::RatioReporter& reporter) {
  const char* names[] = {"desktop-like", "full motion"};
  std::printf("\nSeparate runs above (fps, and process CPU time a frame):\n");
  for (int content : {kDesktop, kMotion}) {
    const std::string arg = "/" + std::to_string(content) + "/min_time:3.000/real_time";
    const auto bare = reporter.time_per_iteration("BM_BareOpenH264" + arg);
    const auto path = reporter.time_per_iteration("BM_SoftwarePath" + arg);
    if (!bare || !path || *path <= 0) continue;
    const auto& cpu = cpu_per_frame();
    const auto b = cpu.find("bare/" + std::to_string(content)), p = cpu.find("path/" + std::to_string(content));
    if (b == cpu.end() || p == cpu.end()) continue;
    std::printf("  %-12s: bare %6.1f fps %6.2f CPU ms a frame, path %6.1f fps %6.2f CPU ms a frame\n", names[content],
                1e3 / *bare, b->second, 1e3 / *path, p->second);
  }
  std::printf("\nSoftware encoding path as a share of bare OpenH264 on the same frames (alternating turns of %u "
              "frames, process CPU time, the median pair):\n",
              kFrames);
  for (int content : {kDesktop, kMotion}) print_paired_line(content, names[content]);
}

}  // namespace

int main(int argc, char** argv) {
  kv::keep_freed_memory_for_reuse();  // the host executable's heap policy, for both sides
  return kv::bench::run_benchmarks_with_ratios(argc, argv, print_ratios);
}
