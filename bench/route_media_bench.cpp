// The run loop's video arm (build, seal, queue on a direct connection's outbound queue,
// count) beside `build_video` alone on the same packets, measured in the same run; the
// ratios are printed at the end. The queue is the real registry entry; the bench takes
// the frames out of it after every packet as a writer would.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "core/crypto/media_sealer.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "host-runtime/media_routing.hpp"
#include "tests/core/crypto/session_pair.hpp"

namespace {

using namespace kv;

proto::EncodedVideoPacket packet(size_t size) {
  proto::EncodedVideoPacket p;
  p.data.resize(size);
  for (size_t i = 0; i < size; ++i) p.data[i] = static_cast<uint8_t>(i * 131);
  p.pts = 1;
  return p;
}

void BM_BuildVideo(benchmark::State& state) {
  test::SessionPair s;
  proto::MediaFramingState framing;
  crypto::NoiseMediaSealer sealer(s.session);
  const auto p = packet(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto frames = proto::build_video(framing, sealer, p);
    if (!frames.ok()) state.SkipWithError(frames.error().one_line().c_str());
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RouteVideoLan(benchmark::State& state) {
  test::SessionPair s;
  session::SessionDriver driver = session::new_session_driver(HostIdentity{});
  session::LiveSession live;
  live.route = session::FrameSource::lan(1);
  live.noise = std::move(s.session);
  driver.live = std::move(live);

  transport::LanConnRegistry registry(process_clock());
  auto [tx, rx] = async::Channel<transport::LanOutboundFrame>::unbounded();
  auto cells = std::make_shared<transport::LanConnCells>();
  transport::LanConn conn;
  conn.created_at = process_clock().mono_now();
  conn.writer_tx = std::move(tx);
  conn.cells = cells;
  conn.close_connection = [] {};
  registry.insert(1, std::move(conn));

  proto::MediaFramingState framing;
  runtime::ActionContext context;
  context.driver = &driver;
  context.framing = &framing;
  context.lan = &registry;
  context.lan_enqueue = [&registry](uint64_t id, std::vector<uint8_t> frame) {
    return transport::lan_enqueue_frame(registry, id, std::move(frame));
  };
  context.media = runtime::new_media_ctl();
  runtime::MediaRouting routing(process_clock(), false);

  const auto p = packet(static_cast<size_t>(state.range(0)));
  uint64_t frames = 0;
  for (auto _ : state) {
    runtime::route_encoded_video(routing, context, p);
    // The writer's part: take what was queued and give its bytes back.
    for (;;) {
      auto r = rx.try_recv();
      if (!r.has_item()) break;
      benchmark::DoNotOptimize(r.take());
      ++frames;
    }
    cells->queued_bytes.store(0);
  }
  if (frames < static_cast<uint64_t>(state.iterations())) state.SkipWithError("frames were not queued");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_BuildVideo)->Arg(20'000)->Arg(200'000);
BENCHMARK(BM_RouteVideoLan)->Arg(20'000)->Arg(200'000);

void print_ratios(const bench::RatioReporter& r) {
  std::printf("\nvideo arm into a LAN queue vs build_video alone (time per packet, same run):\n");
  for (const char* size : {"20000", "200000"}) {
    const auto route = r.time_per_iteration(std::string("BM_RouteVideoLan/") + size);
    const auto build = r.time_per_iteration(std::string("BM_BuildVideo/") + size);
    if (!route || !build || *build <= 0) continue;
    std::printf("  %6s B: route %.0f ns, build %.0f ns, ratio %.3f\n", size, *route, *build, *route / *build);
  }
}

}  // namespace

int main(int argc, char** argv) { return kv::bench::run_benchmarks_with_ratios(argc, argv, print_ratios); }
