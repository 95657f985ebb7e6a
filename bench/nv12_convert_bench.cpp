// The CPU BGRA to NV12 conversion of the software encoding path (BT.709 studio range,
// integer arithmetic) on a 1920x1080 desktop picture, beside a plain per-pixel loop of the
// same formulas and libswscale's BGRA to NV12 with BT.709 coefficients, in the same run.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <vector>

#include "host-windows/encoder/nv12_cpu.hpp"
#include "platform/sim/sim_display.hpp"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

const std::vector<uint8_t>& picture() {
  // The static is filled on the first call and reused after that. Each benchmark calls this before
  // its loop, so drawing the picture is not timed, and all three convert the same bytes.
  static const std::vector<uint8_t> bgra = [] {
    std::vector<uint8_t> b(size_t(kW) * kH * 4);
    kv::winsim::draw_desktop(1, 7, 123'456, kW, kH, b.data(), size_t(kW) * 4);
    return b;
  }();
  return bgra;
}

// The baseline: the same formulas, one pixel at a time, in the most direct form.
std::vector<uint8_t> plain_nv12(const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h) {
  // Three bytes for every two pixels: 1920x1080 gives 2,073,600 bytes of Y followed by 1,036,800
  // of interleaved chroma.
  std::vector<uint8_t> out(size_t(w) * h * 3 / 2, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
      // The bytes are B, G, R, and the weights sum to 220. White gives (220 * 255 + 128) >> 8 =
      // 219, plus 16 is 235; black gives 16.
      out[size_t(y) * w + x] = static_cast<uint8_t>(((16 * p[0] + 157 * p[1] + 47 * p[2] + 128) >> 8) + 16);
    }
  for (uint32_t j = 0; j < h / 2; ++j)
    for (uint32_t i = 0; i < w / 2; ++i) {
      int s[3] = {0, 0, 0};
      for (uint32_t dy = 0; dy < 2; ++dy)
        for (uint32_t dx = 0; dx < 2; ++dx)
          for (int k = 0; k < 3; ++k) s[k] += bgra[(size_t(2 * j + dy) * w + 2 * i + dx) * 4 + k];
      // The mean of the 2x2 block rounds down: samples 1, 1, 1, 0 sum to 3 and give 0.
      const int b = s[0] >> 2, g = s[1] >> 2, r = s[2] >> 2;
      const size_t o = size_t(w) * h + 2 * (size_t(j) * (w / 2) + i);
      // The weights sum to zero, so any grey lands on 128. The shift floors negative values: pure
      // red gives (-6630 + 128) >> 8 = -26, hence 102.
      out[o] = static_cast<uint8_t>(128 + ((113 * b - 26 * r - 87 * g + 128) >> 8));
      out[o + 1] = static_cast<uint8_t>(128 + ((113 * r - 102 * g - 11 * b + 128) >> 8));
    }
  return out;
}

void BM_BgraToNv12Cpu(benchmark::State& state) {
  const auto& bgra = picture();
  for (auto _ : state) benchmark::DoNotOptimize(kv::host_windows::encoder::bgra_to_nv12_cpu(bgra, kW, kH));
  // One iteration is one picture, so the rate counter reads as pictures per second.
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PlainPerPixelLoop(benchmark::State& state) {
  const auto& bgra = picture();
  for (auto _ : state) benchmark::DoNotOptimize(plain_nv12(bgra, kW, kH));
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SwsScaleBt709(benchmark::State& state) {
  const auto& bgra = picture();
  SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_BGRA, kW, kH, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // The 1 marks the source as full range and the 0 after the second table asks for studio range
  // output, to match the formulas above. Brightness stays 0; contrast and saturation are 16.16
  // fixed point, so 1 << 16 is 1.0.
  sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  // Allocated once and overwritten in every iteration, whereas plain_nv12 allocates and zeroes a
  // new buffer per call.
  std::vector<uint8_t> out(size_t(kW) * kH * 3 / 2);
  const uint8_t* src[] = {bgra.data()};
  const int src_stride[] = {static_cast<int>(kW * 4)};
  uint8_t* dst[] = {out.data(), out.data() + size_t(kW) * kH};
  const int dst_stride[] = {static_cast<int>(kW), static_cast<int>(kW)};
  for (auto _ : state) {
    sws_scale(ctx, src, src_stride, 0, kH, dst, dst_stride);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(ctx);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BgraToNv12Cpu)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPerPixelLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwsScaleBt709)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
