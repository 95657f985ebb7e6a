// The capture loop's own cost for one frame of a 1920x1080 desktop, per path: native CPU
// readback, scaled to 540 lines with CPU readback, and scaled to 540 lines into the shared
// ring (the hardware encoder's hand-off). The presents come on a manual clock, so the loop
// never waits for one and each iteration is one frame's acquire, scale, copy and publish,
// taken by a consumer. The figure beside each: the share of a 30 fps frame interval that
// the frame costs; at 1.0 or above this machine cannot keep a ceiling of 30 and the loop
// sends every frame it can (the pacing releases none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "host-windows/capture/capture_backend.hpp"
#include "host-windows/capture/capture_loop.hpp"
#include "host-windows/capture/mailbox.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/winsim.hpp"

namespace {

using namespace kv;
using namespace std::chrono_literals;

void ensure_machine() {
  static bool done = [] {
    char dir[] = "/tmp/kv-capture-loop-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    setenv("WINSIM_ROOT", dir, 1);
    if (!winsim::init_machine().ok()) std::abort();
    log::install(std::make_shared<log::MemorySink>());
    winsim::DisplayWorld w = winsim::default_display_world();
    w.outputs.at(0).width = 1920;
    w.outputs.at(0).height = 1080;
    if (!winsim::set_display_world(w).ok()) std::abort();
    return true;
  }();
  (void)done;
}

// range(0): 0 native CPU frames, 1 CPU frames at 540 lines, 2 ring frames at 540 lines.
void BM_CaptureLoopFrame(benchmark::State& state) {
  ensure_machine();
  ManualClock clock;
  set_process_clock(&clock);
  auto outputs = displays::capture_outputs_of(displays::desktop_output_world());
  auto backend = capture::resolve_capture_backend(*outputs);
  if (!backend) {
    set_process_clock(nullptr);
    state.SkipWithError(backend.error().one_line().c_str());
    return;
  }
  capture::CaptureCells cells;
  cells.fps_ceiling->store(120);  // every present of the 60 Hz output is processed
  cells.scale_target_height->store(state.range(0) == 0 ? 0 : 540);
  cells.gpu_handoff->store(state.range(0) == 2);
  auto [producer, consumer] = capture::new_frame_mailbox();
  std::atomic<bool> stop{false};
  capture::CaptureLoopStats stats;
  const capture::ReattachHook hook;
  std::thread loop([&, producer = std::move(producer)]() mutable {
    (void)capture::capture_loop(**backend, producer, stop, cells, hook, *outputs, stats);
    producer.release();
  });

  // Warm-up: the scaler, the ring and the staging texture are built on the first frames.
  for (int i = 0; i < 5; ++i) (void)capture::take_latest_frame(consumer, 10s);
  const uint64_t processed0 = stats.sent.load() + stats.dropped.load();
  uint64_t taken = 0;
  for (auto _ : state) {
    capture::CapturedFrame f = capture::take_latest_frame(consumer, 10s);
    if (!f.is_frame()) {
      state.SkipWithError("the loop published no frame within 10 s");
      break;
    }
    benchmark::DoNotOptimize(f.captured_at_us);
    ++taken;
    if (taken % 256 == 0) (void)clock.take_sleeps();  // the manual clock keeps every sleep
  }
  const uint64_t processed = stats.sent.load() + stats.dropped.load() - processed0;
  stop = true;
  consumer.release();
  loop.join();
  set_process_clock(nullptr);

  state.counters["frames_processed"] = static_cast<double>(processed);
  const char* labels[] = {"native-cpu", "540-cpu", "540-ring"};
  state.SetLabel(labels[state.range(0)]);
}

BENCHMARK(BM_CaptureLoopFrame)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The share of a 30 fps frame interval each path's frame takes.
class IntervalShareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      const double ms = r.GetAdjustedRealTime();  // the run's unit is milliseconds
      std::printf("%-32s %-10s %.2f ms a frame, %.2f of a 30 fps interval\n", r.run_name.str().c_str(),
                  r.report_label.c_str(), ms, ms / (1000.0 / 30.0));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  IntervalShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
