// One idle turn of each periodic timer of the run loop (no session, no file service, no
// clipboard-image transfer, nothing changed): the timer's poll and its handler, beside the
// same turn of the housekeeping timer, which has no handler. The ratios are printed at the
// end.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "core/async/interval_timer.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-runtime/media_control.hpp"
#include "host-runtime/periodic_timers.hpp"

namespace {

using namespace kv;
using runtime::RuntimeSource;

// One row per timer: which source to tick, how far to move the clock for it to fall due, and the
// name shown in the label and the ratio table.
struct Source {
  RuntimeSource source;
  std::chrono::milliseconds period;
  const char* name;
};
// A row's index is its benchmark argument, so housekeeping must stay first: `print_ratios` takes
// "BM_IdleTimerTurn/0" as its base and starts its rows at index 1.
constexpr std::array<Source, 10> kSources = {{
    {RuntimeSource::Housekeeping, std::chrono::milliseconds(25), "housekeeping"},
    {RuntimeSource::Session, std::chrono::milliseconds(5000), "session"},
    {RuntimeSource::TopologyHold, std::chrono::milliseconds(500), "topology_hold"},
    {RuntimeSource::DesktopState, std::chrono::milliseconds(1000), "desktop_state"},
    {RuntimeSource::MediaStatus, std::chrono::milliseconds(1000), "media_status"},
    {RuntimeSource::AudioRetry, std::chrono::milliseconds(25), "audio_retry"},
    {RuntimeSource::ClipboardPoll, std::chrono::milliseconds(700), "clipboard_poll"},
    {RuntimeSource::Transfer, std::chrono::milliseconds(10), "transfer"},
    {RuntimeSource::CaptureWatch, std::chrono::milliseconds(100), "capture_watch"},
    {RuntimeSource::DepthHeartbeat, std::chrono::milliseconds(250), "depth_heartbeat"},
}};

// The fixture is built once per run and reused by every turn, so whatever a handler changes in it
// carries over to the next turn.
void BM_IdleTimerTurn(benchmark::State& state) {
  const Source& s = kSources[static_cast<size_t>(state.range(0))];
  ManualClock clock;
  HostIdentity identity;
  identity.device_id = "bench-host";
  identity.host_name = "BENCH";
  session::SessionDriver driver = session::new_session_driver(identity);
  runtime::SharedMediaCtl media = runtime::new_media_ctl();
  runtime::publish_extent(*media, {1920, 1080});
  runtime::AudioConfigRetryState audio_retry;
  auto resend = std::make_shared<std::atomic<bool>>(false);
  std::optional<uint8_t> last_desktop_state;
  std::optional<pairing::PairingCode> round;

  // The context and the hooks hold raw pointers to the locals above, which must therefore outlive
  // the loop.
  runtime::ActionContext context;
  context.driver = &driver;
  context.media = media;
  context.audio_retry = &audio_retry;
  context.audio_config_resend = resend;
  context.last_desktop_state = &last_desktop_state;

  runtime::TimerHooks hooks;
  hooks.clock = &clock;
  hooks.pairing_round = &round;
  hooks.display_generation = std::make_shared<std::atomic<uint64_t>>(0);
  hooks.host_name = "BENCH";
  hooks.tick_topology_handover = [] { return false; };
  runtime::PeriodicTimers timers(hooks);
  // The same size as published to `media` above; keep the two equal, so that the turn stays one in
  // which nothing changed.
  timers.set_advertised({1920, 1080}, 0);

  async::IntervalTimer timer(s.period, clock);
  for (auto _ : state) {
    // The manual clock moves only here, by one whole period a turn, so the poll below finds a tick
    // due. Its cost is in every row, the base included.
    clock.advance(s.period);
    auto due = timer.poll();
    // The handler runs only if the poll reports a tick.
    bool handled = due && timers.on_tick(s.source, context);
    benchmark::DoNotOptimize(handled);
  }
  state.SetLabel(s.name);
}

// DenseRange includes its upper bound, hence the - 1: ten rows give arguments 0 to 9.
BENCHMARK(BM_IdleTimerTurn)->DenseRange(0, static_cast<int>(kSources.size()) - 1);

// Without a housekeeping result, for example when a filter leaves it out, nothing is printed. A
// turn of 50 ns over a base of 20 ns prints as 2.50.
void print_ratios(const kv::bench::RatioReporter& reporter) {
  auto base = reporter.time_per_iteration("BM_IdleTimerTurn/0");
  if (!base || *base <= 0) return;
  std::printf("idle timer turn / empty housekeeping turn (%.1f ns):\n", *base);
  for (size_t i = 1; i < kSources.size(); ++i) {
    auto t = reporter.time_per_iteration("BM_IdleTimerTurn/" + std::to_string(i));
    if (t) std::printf("  %-16s %6.2f  (%.1f ns)\n", kSources[i].name, *t / *base, *t);
  }
}

}  // namespace

int main(int argc, char** argv) { return kv::bench::run_benchmarks_with_ratios(argc, argv, print_ratios); }
