// The direct connection's outbound path (lan_enqueue_frame, the queue, the writer task with
// its stale-video policy and counters) to a WebSocket reader on loopback, beside bare
// synchronous Beast writes of the same frames to the same kind of reader. Both are measured
// in turn, several pairs in one run, so that a change of the machine's load weighs on both
// halves of a pair alike; the ratio printed at the end is the median of the pairs' ratios,
// with their range.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "host-core/transport/events.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "host-core/transport/lan/lan_server.hpp"
#include "platform/base/allocator.hpp"
#include "platform/net/socket_options.hpp"
#include "proto/frame.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kBatch = 64;

// A viewer that reads and discards every message, counting them. Its thread ends when the
// server side closes.
class Sink {
 public:
  explicit Sink(std::uint16_t port) : s_(std::make_shared<State>()) {
    std::thread([s = s_, port] {
      try {
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.read_message_max(0);
        ws.handshake("127.0.0.1", "/ws");
        boost::beast::flat_buffer buffer;
        for (;;) {
          ws.read(buffer);
          buffer.consume(buffer.size());
          // Only the message the sender waits for wakes it: a wake per message would cost
          // a waiting sender (the enqueuing thread) a context switch per frame, which the
          // bare writer, busy writing, never pays.
          if (s->received.fetch_add(1) + 1 >= s->wanted.load()) s->received.notify_all();
        }
      } catch (...) {
        s->done = true;
        s->received.fetch_add(1);
        s->received.notify_all();
      }
    }).detach();
  }
  // Sleeps (no spinning, which would take a core from the writer being measured) until
  // `n` messages have been read or the connection has ended.
  void wait_for(std::uint64_t n) const {
    s_->wanted.store(n);
    for (;;) {
      const std::uint64_t seen = s_->received.load();
      if (seen >= n || s_->done) return;
      s_->received.wait(seen);
    }
  }

 private:
  struct State {
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> wanted{UINT64_MAX};
  };
  std::shared_ptr<State> s_;
};

std::vector<std::uint8_t> audio_frame(std::size_t total) {
  return kv::proto::write_frame('"', 0, 1, std::vector<std::uint8_t>(total - 8, 0x5A));
}

// Sends batches of one frame's copies until the benchmark has run long enough; a batch
// counts once the sink has read all of it. `send` takes each copy and answers false on
// failure.
template <class Send>
void run_batches(benchmark::State& state, const Sink& sink, Send&& send) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto frame = audio_frame(size);
  std::uint64_t sent = 0;
  std::vector<std::vector<std::uint8_t>> batch;
  for (auto _ : state) {
    state.PauseTiming();
    batch.assign(kBatch, frame);
    state.ResumeTiming();
    for (auto& f : batch) {
      if (!send(f)) return state.SkipWithError("the frame was not sent");
    }
    sent += kBatch;
    sink.wait_for(sent);
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent * size));
}

void BM_LanEnqueueAndWriter(benchmark::State& state) {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  kv::transport::LanConnRegistry registry;
  kv::async::Semaphore permits(kv::transport::kLanMaxConnections);
  auto ingress = kv::transport::make_ingress();
  // The server's own listener, bound to loopback only for the benchmark.
  auto fd = kv::net::open_tcp_listener(asio::ip::make_address("127.0.0.1"), 0, kv::transport::kLanListenBacklog);
  if (!fd.ok()) return state.SkipWithError(fd.error().one_line().c_str());
  const std::uint16_t port = kv::net::local_port(*fd).value_or(0);
  kv::transport::LanListener listener(*fd, port);
  auto task = kv::transport::spawn_lan_accept_loop(io.get_executor(), std::move(listener), permits, ingress.tx, registry);
  if (!task.ok()) return state.SkipWithError(task.error().one_line().c_str());
  std::thread runner([&] { io.run(); });
  {
    Sink sink(port);
    while (!registry.contains(1)) std::this_thread::yield();
    run_batches(state, sink, [&](std::vector<std::uint8_t>& f) {
      return kv::transport::lan_enqueue_frame(registry, 1, std::move(f));
    });
    task->abort();
    guard.reset();
    io.stop();
    runner.join();
  }
}

// Bare Beast writes of the same frames to the same kind of reader, with the socket options
// of a direct connection; `async` makes them as a server of many connections on one thread
// must: non-blocking sends, and a wait for the socket's readiness whenever its send buffer
// is full. The asynchronous baseline is printed for reference beside the goal: what
// separates the path under test from the blocking baseline at large frames is this, not
// the path's own work.
void bare_beast_writes(benchmark::State& state, bool async) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  Sink sink(acceptor.local_endpoint().port());
  websocket::stream<tcp::socket> ws(acceptor.accept());
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.next_layer().set_option(asio::socket_base::send_buffer_size(kv::transport::kLanSendBufferBytes));
  ws.auto_fragment(false);
  ws.binary(true);
  ws.accept();
  run_batches(state, sink, [&](std::vector<std::uint8_t>& f) {
    boost::system::error_code ec;
    if (async) {
      ws.async_write(asio::buffer(f), [&](boost::system::error_code e, std::size_t) { ec = e; });
      io.restart();
      io.run();
    } else {
      ws.write(asio::buffer(f), ec);
    }
    return !ec;
  });
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
}

void BM_BareBeastWrite(benchmark::State& state) { bare_beast_writes(state, false); }
void BM_BareBeastAsyncWrite(benchmark::State& state) { bare_beast_writes(state, true); }

struct Goal {
  int64_t size;
  double share;  // the least share of the baseline's rate
};
constexpr Goal kGoals[] = {{1 << 10, 0.70}, {64 << 10, 0.90}, {256 << 10, 0.90}};
// Pairs measured per size (each measurement runs Google Benchmark's least time, 0.5 s
// unless --benchmark_min_time says otherwise).
constexpr int kPairs = 5;

// Pair after pair, each size's baseline and then the path under test.
void register_pairs() {
  for (int pair = 0; pair < kPairs; ++pair) {
    for (const Goal& g : kGoals) {
      for (auto [name, fn] : {std::pair{"BM_BareBeastWrite", &BM_BareBeastWrite},
                              std::pair{"BM_BareBeastAsyncWrite", &BM_BareBeastAsyncWrite},
                              std::pair{"BM_LanEnqueueAndWriter", &BM_LanEnqueueAndWriter}}) {
        benchmark::RegisterBenchmark(name, fn)
            ->Args({g.size, pair})
            ->ArgNames({"", "pair"})
            ->UseRealTime();
      }
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of the pairs' ratios of `subject` to `baseline` at one size, with their range
// and each side's median rate; nullopt when no pair has both.
struct SizeRatio {
  double ratio, low, high, base_mib_s, subject_mib_s;
  std::size_t pairs;
};
std::optional<SizeRatio> size_ratio(const kv::bench::RatioReporter& reporter, const std::string& baseline,
                                    const std::string& subject, int64_t size) {
  std::vector<double> base_rates, subject_rates, ratios;
  for (int pair = 0; pair < kPairs; ++pair) {
    const std::string arg = "/" + std::to_string(size) + "/pair:" + std::to_string(pair) + "/real_time";
    auto base = reporter.rate(baseline + arg);
    auto sub = reporter.rate(subject + arg);
    if (!base || !sub || *base <= 0) continue;
    base_rates.push_back(*base);
    subject_rates.push_back(*sub);
    ratios.push_back(*sub / *base);
  }
  if (ratios.empty()) return std::nullopt;
  return SizeRatio{median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                   *std::max_element(ratios.begin(), ratios.end()), median(base_rates) / (1 << 20),
                   median(subject_rates) / (1 << 20), ratios.size()};
}

void print_ratios(const kv::bench::RatioReporter& reporter) {
  std::printf("\nDirect-connection outbound path as a share of bare Beast writes (median of the pairs' ratios):\n");
  for (const Goal& g : kGoals) {
    auto r = size_ratio(reporter, "BM_BareBeastWrite", "BM_LanEnqueueAndWriter", g.size);
    if (!r) continue;
    std::printf("  %6lld bytes: bare %7.1f MiB/s, enqueue+writer %7.1f MiB/s, ratio %5.1f%% (%zu pairs, %.1f-%.1f%%), goal >= %.0f%%: %s\n",
                static_cast<long long>(g.size), r->base_mib_s, r->subject_mib_s, 100.0 * r->ratio, r->pairs,
                100.0 * r->low, 100.0 * r->high, 100.0 * g.share, r->ratio >= g.share ? "met" : "NOT met");
  }
  std::printf("For reference, the same as a share of bare asynchronous Beast writes, and those of the blocking ones:\n");
  for (const Goal& g : kGoals) {
    auto lan = size_ratio(reporter, "BM_BareBeastAsyncWrite", "BM_LanEnqueueAndWriter", g.size);
    auto async = size_ratio(reporter, "BM_BareBeastWrite", "BM_BareBeastAsyncWrite", g.size);
    if (!lan || !async) continue;
    std::printf("  %6lld bytes: bare async %7.1f MiB/s; enqueue+writer / bare async %5.1f%% (%.1f-%.1f%%); bare async / bare %5.1f%% (%.1f-%.1f%%)\n",
                static_cast<long long>(g.size), lan->base_mib_s, 100.0 * lan->ratio, 100.0 * lan->low,
                100.0 * lan->high, 100.0 * async->ratio, 100.0 * async->low, 100.0 * async->high);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The heap policy of the host process, whose writers free every frame they wrote.
  kv::keep_freed_memory_for_reuse();
  register_pairs();
  return kv::bench::run_benchmarks_with_ratios(argc, argv, print_ratios);
}
