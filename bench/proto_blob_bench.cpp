// The in-memory blob transfer rate: a BlobSender and a BlobReceiver moving a 4 MiB payload
// (the clipboard image cap) with every offer, chunk, ack and verdict encoded and decoded,
// the receiver reassembling and checking the SHA-256. Reported in bytes per second beside
// its baselines from the same run: a plain memcpy of the same payload, and the SHA-256 of
// it (which every transfer pays once at the receiver).
//
// The receiver alone: CPU time and peak heap to receive a 4 MiB clipboard image at 1-byte
// and 16,000-byte chunks (every ack encoded as it would be sent), beside the payload size
// as the memory baseline; and the cost and size of the one gap ack that a single far
// chunk provokes at 1-byte chunks.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bench/paired_ratio.hpp"
#include "bench/random_bytes.hpp"
#include "bench/ratio_reporter.hpp"
#include "platform/base/allocator.hpp"
#include "proto/blob_engine.hpp"
#include "proto/blob_messages.hpp"
#include "proto/blob_receiver.hpp"

// Live and peak heap bytes of this process, through the global allocation functions.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const int64_t live = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                       static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

using namespace kv::proto;

constexpr size_t kPayloadBytes = 4u << 20;

const std::vector<uint8_t>& payload() {
  static const std::vector<uint8_t> p = kv::bench::xorshift_bytes(kPayloadBytes);
  return p;
}

void BM_Baseline_Memcpy(benchmark::State& state) {
  const auto& src = payload();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Baseline_Memcpy);

void BM_Baseline_Sha256(benchmark::State& state) {
  const auto& src = payload();
  for (auto _ : state) {
    auto d = blob_sha256(src);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Baseline_Sha256);

// One whole transfer of `image` at `chunk_bytes`, every message encoded and decoded; the
// receiver grants a window of 4, so acks go out every 2 chunks. The sender owns its
// payload, as the host's sender owns the image it offers; afterwards `image` holds it
// again and `result` what the receiver reassembled. Answers whether the transfer verified.
bool transfer_once(std::vector<uint8_t>& image, const BlobDigest& digest, uint32_t chunk_bytes,
                   std::vector<uint8_t>& result, uint64_t& chunks) {
  const BlobOfferPolicy policy{kPayloadBytes, 0, 4, false, true};
  const size_t size = image.size();
  auto made = blob_sender_new(0x01, "viewer", 1, BlobKind::ClipboardPng, "clipboard.png", "image/png",
                              std::move(image), digest, chunk_bytes, 0);
  BlobSender sender = std::move(made).value();
  const auto offer = decode_blob_offer(*encode_blob_offer(blob_sender_offer(sender)));
  auto admission = blob_receiver_admit_offer(*offer, policy, 0);
  auto& accepted = std::get<BlobAccepted>(admission);
  BlobReceiver receiver = std::move(accepted.receiver);
  (void)blob_sender_on_response(sender, *decode_blob_offer_response(encode_blob_offer_response(accepted.response)),
                                0);
  result.clear();
  while (sender.state == BlobSendState::Sending || sender.state == BlobSendState::AllAcked) {
    auto chunk = blob_sender_next_chunk_encoded(sender, 0);
    if (!chunk) break;
    ++chunks;
    auto ack = blob_receiver_on_chunk(receiver, *decode_blob_chunk(*chunk), 0);
    if (ack.ok() && *ack) (void)blob_sender_on_ack(sender, *decode_blob_ack(encode_blob_ack(**ack)), 0);
    if (receiver.held == receiver.chunk_count) {
      auto done = finish_clipboard_receive(receiver);
      const bool ok = done.ok();
      if (ok) result = std::move(done).value();
      blob_sender_on_verdict(sender,
                             *decode_blob_verdict(encode_blob_verdict(blob_transfer_verdict(receiver, ok, ""))));
    }
  }
  image = std::move(sender.payload);
  return sender.state == BlobSendState::Verified && result.size() == size;
}

// One whole transfer per iteration; the argument is chunk_bytes.
void BM_BlobTransferInMemory(benchmark::State& state) {
  const auto& src = payload();
  const BlobDigest digest = blob_sha256(src);
  const auto chunk_bytes = static_cast<uint32_t>(state.range(0));
  uint64_t chunks = 0;
  std::vector<uint8_t> image;
  std::vector<uint8_t> result;
  for (auto _ : state) {
    // The host hands the sender the image it read (moved, not copied): the copy that
    // stands for that image is made outside the timing.
    state.PauseTiming();
    image = src;
    state.ResumeTiming();
    if (!transfer_once(image, digest, chunk_bytes, result, chunks)) {
      state.SkipWithError("the transfer did not verify");
      break;
    }
    benchmark::DoNotOptimize(result.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["chunks/transfer"] =
      benchmark::Counter(static_cast<double>(chunks) / static_cast<double>(std::max<int64_t>(1, state.iterations())));
}
BENCHMARK(BM_BlobTransferInMemory)->Arg(16000)->Arg(64000)->Unit(benchmark::kMillisecond);

BlobReceiver admitted_receiver(const BlobDigest& digest, uint32_t chunk_bytes) {
  const BlobOffer offer{"viewer", 1, BlobKind::ClipboardPng, "clipboard.png", "image/png", kPayloadBytes, digest,
                        chunk_bytes, "", "", false};
  auto admission = blob_receiver_admit_offer(offer, BlobOfferPolicy{kPayloadBytes, 0, 4, false, true}, 0);
  return std::move(std::get<BlobAccepted>(admission).receiver);
}

// One whole 4 MiB clipboard image received in order per iteration (the argument is
// chunk_bytes): every chunk stored, every ack built and encoded, then reassembly and the
// digest check. Peak is the most heap held at once during an iteration, above what was
// held before it; the baseline beside it is the payload itself.
void BM_BlobReceiveClipboardImage(benchmark::State& state) {
  const auto& src = payload();
  const BlobDigest digest = blob_sha256(src);
  const auto chunk_bytes = static_cast<uint32_t>(state.range(0));
  int64_t peak_above = 0;
  uint64_t ack_bytes = 0;
  BlobChunk chunk{"viewer", 1, 0, {}};
  chunk.data.reserve(chunk_bytes);
  for (auto _ : state) {
    const int64_t before = g_live.load();
    g_peak.store(before);
    BlobReceiver receiver = admitted_receiver(digest, chunk_bytes);
    for (uint32_t k = 0; k < receiver.chunk_count; ++k) {
      const size_t start = size_t{k} * chunk_bytes;
      chunk.index = k;
      chunk.data.assign(src.begin() + static_cast<ptrdiff_t>(start),
                        src.begin() + static_cast<ptrdiff_t>(std::min(src.size(), start + chunk_bytes)));
      auto ack = blob_receiver_on_chunk(receiver, chunk, 0);
      if (ack.ok() && *ack) ack_bytes += encode_blob_ack(**ack).size();
    }
    auto done = finish_clipboard_receive(receiver);
    if (!done.ok() || done->size() != src.size()) {
      state.SkipWithError("the image did not verify");
      break;
    }
    benchmark::DoNotOptimize(done->data());
    peak_above = std::max(peak_above, g_peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["peak_MiB"] = benchmark::Counter(static_cast<double>(peak_above) / (1 << 20));
  state.counters["payload_MiB"] = benchmark::Counter(static_cast<double>(src.size()) / (1 << 20));
  state.counters["ack_KiB/image"] = benchmark::Counter(
      static_cast<double>(ack_bytes) / 1024.0 / static_cast<double>(std::max<int64_t>(1, state.iterations())));
}
BENCHMARK(BM_BlobReceiveClipboardImage)->Arg(1)->Arg(16000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The ack that one far chunk provokes at 1-byte chunks: the last chunk of a 4 MiB image
// arrives first, so every index below it is missing. Reports the time to build and encode
// that ack and its size.
void BM_BlobGapAckAfterOneFarChunk(benchmark::State& state) {
  const auto& src = payload();
  const BlobDigest digest = blob_sha256(src);
  BlobReceiver receiver = admitted_receiver(digest, 1);
  const uint32_t last = receiver.chunk_count - 1;
  auto first = blob_receiver_on_chunk(receiver, BlobChunk{"viewer", 1, last, {src.back()}}, 0);
  if (!first.ok() || !*first) {
    state.SkipWithError("no ack for the far chunk");
    return;
  }
  size_t bytes = 0;
  size_t listed = 0;
  for (auto _ : state) {
    const BlobAck ack = blob_receiver_ack(receiver);
    const auto encoded = encode_blob_ack(ack);
    bytes = encoded.size();
    listed = ack.missing.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.counters["ack_bytes"] = benchmark::Counter(static_cast<double>(bytes));
  state.counters["missing_listed"] = benchmark::Counter(static_cast<double>(listed));
}
BENCHMARK(BM_BlobGapAckAfterOneFarChunk)->Unit(benchmark::kMicrosecond);

void print_ratios(const kv::bench::RatioReporter& reporter) {
  std::printf("\nHashed blob transfer as a share of SHA-256 alone over the same payload (same run):\n");
  const auto sha = reporter.rate("BM_Baseline_Sha256");
  for (const char* chunk : {"16000", "64000"}) {
    const auto transfer = reporter.rate(std::string("BM_BlobTransferInMemory/") + chunk);
    if (!sha || !transfer || *sha <= 0) continue;
    std::printf("  %5s-byte chunks: SHA-256 %8.1f MiB/s, transfer %8.1f MiB/s, ratio %5.1f%%\n", chunk,
                *sha / (1 << 20), *transfer / (1 << 20), 100.0 * *transfer / *sha);
  }
  // The targets, each measured in alternating pairs of SHA-256 alone and one whole
  // transfer (see paired_ratio.hpp). The image goes to the sender and comes back from it
  // after each transfer, so neither side copies it outside the transfer.
  std::printf("\nTargets (one 4 MiB transfer beside SHA-256 of the same payload):\n");
  const auto& src = payload();
  const BlobDigest digest = blob_sha256(src);
  for (uint32_t chunk_bytes : {16000u, 64000u}) {
    std::vector<uint8_t> image = src;
    std::vector<uint8_t> result;
    uint64_t chunks = 0;
    bool failed = false;
    const auto share = kv::bench::paired_share(
        [&] {
          auto d = blob_sha256(src);
          benchmark::DoNotOptimize(d.data());
        },
        [&] {
          failed |= !transfer_once(image, digest, chunk_bytes, result, chunks);
          benchmark::DoNotOptimize(result.data());
        },
        static_cast<double>(src.size()), 21, 20'000'000);
    if (failed) std::printf("  a transfer did not verify\n");
    kv::bench::print_share_line(("transfer, " + std::to_string(chunk_bytes) + "-byte chunks:").c_str(), "SHA-256",
                                share, 90);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The heap policy of the host process: a transfer's 4 MiB buffers are reused, not
  // faulted in afresh for every image.
  kv::keep_freed_memory_for_reuse();
  return kv::bench::run_benchmarks_with_ratios(argc, argv, print_ratios);
}
