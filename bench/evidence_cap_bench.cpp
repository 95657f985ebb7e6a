// The host section's size cap on its worst input: a session with the full 1,800 windows in
// every series and 500 events, whose gzip length must come down to 256 KiB. Reported: the
// time of the whole host section (build, cap passes with a gzip of the text each, validation)
// beside its baseline from the same run, one compact serialisation and one gzip of the
// uncut document, so the number of passes the cap costs shows as a ratio. The upload builds
// this body on the blocking pool, never on the run loop's thread.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "host-runtime/evidence/gzip.hpp"
#include "host-runtime/evidence/host_section.hpp"

namespace {

constexpr uint64_t kNow = 1'700'000'000'000;

// Rows with noisy values in every field, so the text compresses as badly as real evidence.
std::vector<kv::evidence::SessionRecord> worst_records() {
  std::mt19937 rng(7);
  auto u = [&] { return static_cast<uint32_t>(rng()); };
  kv::evidence::SessionRecord r;
  r.session_id = "bench-session";
  r.started_unix_ms = kNow - 1'800'000;
  for (int i = 0; i < 1'800; ++i) {
    kv::evidence::HostRow h;
    h.unix_ms = r.started_unix_ms + 1'000ull * (i + 1);
    h.window_ms = 1'000;
    // A different full-range value in every field: the text compresses about 2:1, so the
    // gzip cap must cut.
    for (auto* f : {&h.target_fps, &h.bitrate_kbps, &h.r_hat_kbps, &h.r_spend_kbps, &h.delivered_kbps, &h.offered_kbps,
                    &h.local_q_ms, &h.producer_q_ms, &h.enc_fps10, &h.sender_fps10, &h.enc_bpf_b, &h.max_h,
                    &h.bpp_x1e4, &h.deficit_windows, &h.v_received_fps10, &h.v_throughput_kbps, &h.v_skips,
                    &h.v_jitter_ms10, &h.v_depth, &h.v_decode_fps10, &h.v_max_gap_ms, &h.v_owd_min_ms10,
                    &h.v_owd_samples, &h.depth_peak_b, &h.written_kb, &h.write_blocked_ms, &h.acct_enc_kb,
                    &h.acct_enc_frames, &h.acct_wire_video_kb, &h.acct_wire_video_msgs, &h.acct_wire_audio_kb,
                    &h.acct_wire_other_kb, &h.cap_skipped, &h.encoded_width, &h.encoded_height}) {
      *f = u();
    }
    h.class_ = "WifiRelay";
    h.encoder_backend = "hardware";
    r.rows.push_back(h);
  }
  for (int i = 0; i < 500; ++i) {
    r.events.push_back({r.started_unix_ms + 3'600ull * i, "host_busy",
                        {{"state", std::string("busy")}, {"severity", int64_t(u() % 3)}, {"state_ms", int64_t(u())}}});
  }
  return {r};
}

kv::evidence::HostSectionRequest request() {
  kv::evidence::HostSectionRequest q;
  q.version = "0.0.103";
  q.producer = "host-service";
  q.flavour = "host-service-windows";
  q.report_id = "bench-report-0001";
  q.collected_at_unix_ms = kNow;
  q.full_scope = true;
  return q;
}

void BM_HostSectionUnderTheGzipCap(benchmark::State& state) {
  const auto records = worst_records();
  size_t text = 0;
  for (auto _ : state) {
    auto built = kv::evidence::build_host_section(records, request(),
                                                  [](std::string_view t) { return kv::evidence::gzip_length(t); });
    text = std::get<kv::evidence::BuiltHostSection>(built).text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(text);
  state.counters["raw_cap_only_bytes"] = static_cast<double>(
      std::get<kv::evidence::BuiltHostSection>(
          kv::evidence::build_host_section(records, request(), [](std::string_view) { return uint64_t(0); }))
          .text.size());
}
BENCHMARK(BM_HostSectionUnderTheGzipCap)->Unit(benchmark::kMillisecond);

// Baseline: the same section without a size measure (one serialisation), then one gzip.
void BM_OneSerialisationAndGzip(benchmark::State& state) {
  const auto records = worst_records();
  for (auto _ : state) {
    auto built = kv::evidence::build_host_section(records, request(), [](std::string_view) { return uint64_t(0); });
    const auto& text = std::get<kv::evidence::BuiltHostSection>(built).text;
    benchmark::DoNotOptimize(kv::evidence::gzip_bytes(text).size());
  }
}
BENCHMARK(BM_OneSerialisationAndGzip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
