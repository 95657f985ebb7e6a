// The relay writer's kind-1 path (queue, stale-video rule, accounting, one message per
// frame) to a loopback TLS WebSocket sink, beside bare Beast writes of the same frames to
// the same sink, in the same run; the ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "core/async/task.hpp"
#include "host-core/transport/relay.hpp"
#include "platform/sim/winsim.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr std::size_t kFrame = 16 * 1024;
constexpr std::size_t kBatch = 8;
// One iteration moves 64 batches of 8 frames of 16 KiB, which is 8 MiB, so connection-independent
// work dominates a single timing.
constexpr int kBatchesPerIteration = 64;

// Set by main before any benchmark runs; Sink loads its certificate and key from here.
std::string g_dir;
// Zero means that the benchmark gave no figure; main prints the ratio only when both are above
// zero.
double g_bare_ns = 0;
double g_relay_ns = 0;

// A loopback wss sink that reads and discards every message, on its own thread.
struct Sink {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor is built from
  // io, so io has to be declared before it.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  // The coroutine is detached, so its own copy of the shared pointer is what keeps the stream
  // alive until the connection ends.
  static asio::awaitable<void> serve(std::shared_ptr<websocket::stream<beast::ssl_stream<tcp::socket>>> ws) {
    boost::system::error_code ec;
    // Errors land in ec instead of being thrown. A failed handshake therefore skips the accept and
    // the read loop, and the coroutine simply ends.
    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await ws->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    ws->read_message_max(1 << 20);
    beast::flat_buffer buf;
    while (!ec) {
      // Without this the messages would pile up in the buffer, since async_read appends to it.
      buf.clear();
      co_await ws->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  static asio::awaitable<void> accept_loop(Sink* s) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock = co_await s->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto ws = std::make_shared<websocket::stream<beast::ssl_stream<tcp::socket>>>(std::move(sock), s->tls);
      // Each connection gets its own coroutine, so the loop can go back to accepting at once.
      asio::co_spawn(s->io, serve(ws), asio::detached);
    }
  }
  Sink() {
    tls.use_certificate_chain_file(g_dir + "/server.pem");
    tls.use_private_key_file(g_dir + "/server.key", asio::ssl::context::pem);
    // Spawned before the thread starts, because io.run() returns immediately when it has nothing
    // to do.
    asio::co_spawn(io, accept_loop(this), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Sink() {
    // The pending accept never runs out of work by itself, so joining without the stop would wait
    // forever.
    io.stop();
    thread.join();
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// One media batch: an audio frame, a keyframe and delta video frames. The keyframe decides
// the batch for sending however long it waited, so both sides write the same bytes.
std::vector<kv::transport::Bytes> batch() {
  std::vector<kv::transport::Bytes> frames;
  for (std::size_t i = 0; i < kBatch; ++i) {
    kv::transport::Bytes f(kFrame, 0x5a);
    // Frame 0 is the audio frame, frame 1 the keyframe, and frames 2 to 7 are delta video.
    f[0] = i == 0 ? '"' : '!';
    f[1] = i == 1 ? 0x02 : 0;
    frames.push_back(std::move(f));
  }
  return frames;
}

void BM_BareBeastWrites(benchmark::State& state) {
  Sink sink;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The sink's certificate is signed by a test CA, and this client does not check it.
  ctx.set_verify_mode(asio::ssl::verify_none);
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, ctx);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sink.port()));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.binary(true);
  // Each write goes out as a single WebSocket frame instead of being split into pieces of the
  // write buffer's size.
  ws.auto_fragment(false);
  ws.handshake("127.0.0.1", "/ws");
  const auto frames = batch();
  for (auto _ : state) {
    for (int b = 0; b < kBatchesPerIteration; ++b)
      for (const auto& f : frames) ws.write(asio::buffer(f));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatchesPerIteration * kBatch * kFrame);
}

void BM_RelayWriterKind1(benchmark::State& state) {
  Sink sink;
  asio::io_context io;
  // Keeps io.run() from returning while the relay is idle. It must be reset before runner is
  // joined, or the join never ends.
  auto work = asio::make_work_guard(io);
  kv::transport::Ingress ingress = kv::transport::make_ingress();
  std::promise<kv::transport::RelayHandle> made;
  // The relay is created on the thread that runs io, and the promise carries its handle back to
  // this one.
  asio::post(io, [&] {
    made.set_value(kv::transport::spawn_relay(io.get_executor(), "wss://127.0.0.1:" + std::to_string(sink.port()) + "/ws",
                                              {"bench", "BENCH", "Windows", "1.0"}, ingress.tx));
  });
  std::thread runner([&] { io.run(); });
  kv::transport::RelayHandle relay = made.get_future().get();
  // Waits for the registration so that connecting and the handshakes stay out of the timing. Other
  // events read meanwhile are dropped, and after 20 seconds the benchmark is skipped.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool registered = false;
  while (!registered && std::chrono::steady_clock::now() < give_up) {
    auto ev = ingress.rx.try_recv();
    registered = ev.has_item() && std::holds_alternative<kv::transport::RelayRegistered>(*ev);
    if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!registered) {
    state.SkipWithError("the relay task did not register with the sink");
    // The same three steps as at the normal end. Returning with runner still joinable would
    // terminate the process.
    kv::transport::relay_request_shutdown(relay);
    work.reset();
    runner.join();
    return;
  }
  std::uint64_t expected = 0;
  for (auto _ : state) {
    state.PauseTiming();  // the frames are made outside the measured time, as for the baseline
    std::vector<std::vector<kv::transport::Bytes>> batches;
    // New batches are needed each time because queueing moves the frames away.
    for (int b = 0; b < kBatchesPerIteration; ++b) batches.push_back(batch());
    state.ResumeTiming();
    for (auto& frames : batches) {
      kv::transport::relay_queue_frames_kind1(relay, std::move(frames));
      expected += kBatch * kFrame;
    }
    while (kv::transport::relay_has_queued_frames(relay, true)) std::this_thread::yield();
  }
  // Catches frames that left the queue without being written, which would make the relay look
  // faster than it is. After three iterations the count must be exactly 25,165,824 bytes.
  if (kv::transport::relay_queue_counters(relay).drained_bytes != expected) {
    state.SkipWithError("the relay writer did not write every frame");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatchesPerIteration * kBatch * kFrame);
  kv::transport::relay_request_shutdown(relay);
  work.reset();
  runner.join();
}

// Collects the time per iteration of both benchmarks from the reporter: the median when
// the run has repetitions, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      // With repetitions the single runs are passed over and only their median aggregate is taken.
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1 && r.iterations != 0;
      if (!median && !single) continue;
      // The value is in the unit set at registration, milliseconds for both benchmarks despite the
      // variable's name. The unit cancels out in the ratio.
      const double ns = r.GetAdjustedRealTime();
      // The function name excludes suffixes such as the real-time marker, so a plain comparison is
      // enough.
      if (r.run_name.function_name == "BM_BareBeastWrites") g_bare_ns = ns;
      if (r.run_name.function_name == "BM_RelayWriterKind1") g_relay_ns = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_BareBeastWrites)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is needed here: the writing happens on the runner thread, which the CPU time of the
// benchmark thread would leave out.
BENCHMARK(BM_RelayWriterKind1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // A throw-away simulated machine and a test CA for the loopback sink.
  char tmpl[] = "/tmp/kv-relay-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so every run gets a directory of its own.
  g_dir = ::mkdtemp(tmpl);
  ::setenv("WINSIM_ROOT", (g_dir + "/machine").c_str(), 1);
  for (const auto& [k, v] : kv::winsim::default_environment()) ::setenv(k.c_str(), v.c_str(), 1);
  (void)kv::winsim::init_machine();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string cmd =
      "cd " + g_dir + " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl req -x509" + ec +
      " -keyout ca.key -out ca.pem -days 1 -subj '/CN=bench CA' -addext basicConstraints=critical,CA:TRUE"
      " 2>/dev/null && openssl req" + ec + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext"
      " -out server.pem 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "cannot make the test certificates\n");
    return 1;
  }
  ::setenv("SSL_CERT_FILE", (g_dir + "/ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (g_dir + "/empty").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A command-line filter can leave one side unmeasured, and the check then avoids a division by
  // zero. With 12 ms for the relay and 10 ms for the bare writes it prints 1.20; above 1 the relay
  // is slower.
  if (g_bare_ns > 0 && g_relay_ns > 0) {
    std::printf("relay writer kind-1 / bare Beast writes (time per %d batches of %zu x %zu bytes): %.2f\n",
                kBatchesPerIteration, kBatch, kFrame, g_relay_ns / g_bare_ns);
  }
  benchmark::Shutdown();
  // Runs after the last Sink is gone, and takes the keys, certificates and simulated machine with
  // it.
  std::filesystem::remove_all(g_dir);
  return 0;
}
