// One turn of the run loop's select over its sixteen sources with exactly one ready (the
// ingress), beside a bare try_recv on the same kind of channel, measured in the same run;
// the ratio of the two is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "host-runtime/runtime_select.hpp"

namespace {

using namespace kv;

struct IntTypes {
  using Frame = int;
  using Ingress = int;
  using Command = int;
  using Video = int;
  using Audio = int;
};
using Select = runtime::RuntimeSelect<IntTypes>;

void BM_BareTryRecv(benchmark::State& state) {
  auto [tx, rx] = async::Channel<int>::bounded(1024);
  for (auto _ : state) {
    tx.try_send(1);
    auto r = rx.try_recv();
    benchmark::DoNotOptimize(r);
  }
}

void BM_SelectTurnSixteenSourcesOneReady(benchmark::State& state) {
  ManualClock clock;  // never moved: after the first ticks no timer is due
  auto [ext_tx, ext_rx] = async::Channel<int>::bounded(8);
  auto [appr_tx, appr_rx] = async::Channel<int>::bounded(1);
  auto [ing_tx, ing_rx] = async::Channel<int>::bounded(1024);
  auto [cmd_tx, cmd_rx] = async::Channel<int>::unbounded();
  auto [vid_tx, vid_rx] = async::Channel<int>::bounded(4);
  auto [aud_tx, aud_rx] = async::Channel<int>::bounded(64);
  runtime::RuntimeTimers timers(clock);
  Select::Slots slots;
  slots.external_control = &ext_rx;
  slots.approved = &appr_rx;
  slots.ingress = &ing_rx;
  slots.command = &cmd_rx;
  slots.video = &vid_rx;
  slots.audio = &aud_rx;
  timers.fill(slots.timers);
  Select select(12345);
  for (int i = 0; i < 20; ++i) {  // take the ticks due at creation
    select.arm(slots, 0);
    while (select.poll()) {
    }
  }
  for (auto _ : state) {
    ing_tx.try_send(1);
    select.arm(slots, 0);
    auto ev = select.poll();
    if (!ev || ev->index() != 2) {
      // The budget's yield pass answers pending without polling; take the turn again.
      select.arm(slots, 0);
      ev = select.poll();
    }
    benchmark::DoNotOptimize(ev);
  }
}

BENCHMARK(BM_BareTryRecv);
BENCHMARK(BM_SelectTurnSixteenSourcesOneReady);

void print_ratio(const kv::bench::RatioReporter& reporter) {
  auto bare = reporter.time_per_iteration("BM_BareTryRecv");
  auto turn = reporter.time_per_iteration("BM_SelectTurnSixteenSourcesOneReady");
  if (bare && turn && *bare > 0) {
    std::printf("select turn over 16 sources (one ready) / bare try_recv: %.2f (%.1f ns / %.1f ns)\n", *turn / *bare,
                *turn, *bare);
  }
}

}  // namespace

int main(int argc, char** argv) { return kv::bench::run_benchmarks_with_ratios(argc, argv, print_ratio); }
