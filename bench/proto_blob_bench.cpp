// The in-memory blob transfer rate: a BlobSender and a BlobReceiver moving a 4 MiB payload
// (the clipboard image cap) with every offer, chunk, ack and verdict encoded and decoded,
// the receiver reassembling and checking the SHA-256. Reported in bytes per second beside
// its baselines from the same run: a plain memcpy of the same payload, and the SHA-256 of
// it (which every transfer pays once at the receiver).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "proto/blob_engine.hpp"
#include "proto/blob_messages.hpp"
#include "proto/blob_receiver.hpp"

namespace {

using namespace kv::proto;

constexpr size_t kPayloadBytes = 4u << 20;

const std::vector<uint8_t>& payload() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> v(kPayloadBytes);
    uint32_t x = 2463534242u;
    for (auto& b : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    return v;
  }();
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

// One whole transfer per iteration; the argument is chunk_bytes. The receiver grants a
// window of 4, so acks go out every 2 chunks.
void BM_BlobTransferInMemory(benchmark::State& state) {
  const auto& src = payload();
  const BlobDigest digest = blob_sha256(src);
  const auto chunk_bytes = static_cast<uint32_t>(state.range(0));
  const BlobOfferPolicy policy{kPayloadBytes, 0, 4, false, true};
  uint64_t chunks = 0;
  for (auto _ : state) {
    auto made = blob_sender_new(0x01, "viewer", 1, BlobKind::ClipboardPng, "clipboard.png", "image/png", src, digest,
                                chunk_bytes, 0);
    BlobSender sender = std::move(made).value();
    const auto offer = decode_blob_offer(*encode_blob_offer(blob_sender_offer(sender)));
    auto admission = blob_receiver_admit_offer(*offer, policy, 0);
    auto& accepted = std::get<BlobAccepted>(admission);
    BlobReceiver receiver = std::move(accepted.receiver);
    (void)blob_sender_on_response(sender, *decode_blob_offer_response(encode_blob_offer_response(accepted.response)),
                                  0);
    std::vector<uint8_t> result;
    while (sender.state == BlobSendState::Sending || sender.state == BlobSendState::AllAcked) {
      auto chunk = blob_sender_next_chunk(sender, 0);
      if (!chunk) break;
      ++chunks;
      auto ack = blob_receiver_on_chunk(receiver, *decode_blob_chunk(*encode_blob_chunk(*chunk)), 0);
      if (ack.ok() && *ack) (void)blob_sender_on_ack(sender, *decode_blob_ack(encode_blob_ack(**ack)), 0);
      if (receiver.chunks.size() == receiver.chunk_count) {
        auto done = finish_clipboard_receive(receiver);
        const bool ok = done.ok();
        if (ok) result = std::move(done).value();
        blob_sender_on_verdict(sender,
                               *decode_blob_verdict(encode_blob_verdict(blob_transfer_verdict(receiver, ok, ""))));
      }
    }
    if (sender.state != BlobSendState::Verified || result.size() != src.size()) {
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

}  // namespace

BENCHMARK_MAIN();
