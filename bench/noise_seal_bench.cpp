// Sealing and opening throughput of the v2 transport (nonce prefix, Noise transport
// message, fragments above 65000 bytes) beside raw OpenSSL ChaCha20-Poly1305 on the same
// sizes, measured in the same run; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/paired_ratio.hpp"
#include "bench/ratio_reporter.hpp"
#include "core/crypto/fragment.hpp"
#include "tests/core/crypto/session_pair.hpp"

namespace {

using namespace kv::crypto;

using kv::test::SessionPair;

Bytes payload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131);
  return b;
}

void BM_V2Seal(benchmark::State& state) {
  SessionPair s;
  const Bytes msg = payload(static_cast<size_t>(state.range(0)));
  uint32_t id = 0;
  for (auto _ : state) {
    auto sealed = seal_v2_single_or_fragments(s.session, msg, id++, 0);
    if (!sealed.ok()) state.SkipWithError(sealed.error().one_line().c_str());
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same into frames kept from one message to the next, as a sender that reuses its
// buffers seals.
void BM_V2SealInto(benchmark::State& state) {
  SessionPair s;
  const Bytes msg = payload(static_cast<size_t>(state.range(0)));
  std::vector<V2Frame> frames;
  uint32_t id = 0;
  for (auto _ : state) {
    auto sealed = seal_v2_into(s.session, msg, id++, 0, frames);
    if (!sealed.ok()) state.SkipWithError(sealed.error().one_line().c_str());
    benchmark::DoNotOptimize(frames.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// What the viewer sealed, cut into fragments as the host cuts them.
std::vector<V2Frame> viewer_frames(SessionPair& s, const Bytes& msg) {
  std::vector<V2Frame> frames;
  if (msg.size() <= kFragmentDataLen) {
    frames.push_back(s.viewer_seal(0, msg));
  } else {
    const size_t count = (msg.size() + kFragmentDataLen - 1) / kFragmentDataLen;
    for (size_t i = 0; i < count; ++i) {
      const size_t at = i * kFragmentDataLen;
      Bytes fragment(kFragmentHeaderLen);
      V2Fragment{1, static_cast<uint16_t>(i), static_cast<uint16_t>(count), 0}.write_to(fragment.data());
      fragment.insert(fragment.end(), msg.begin() + at, msg.begin() + std::min(msg.size(), at + kFragmentDataLen));
      frames.push_back(s.viewer_seal(i, fragment));
    }
  }
  return frames;
}

void BM_V2Open(benchmark::State& state) {
  SessionPair s;
  const Bytes msg = payload(static_cast<size_t>(state.range(0)));
  const std::vector<V2Frame> frames = viewer_frames(s, msg);
  for (auto _ : state) {
    s.session.transport->receiver().set_nonce(0);
    for (const auto& f : frames) {
      auto plain = noise_decrypt_v2(s.session, f);
      if (!plain.ok()) state.SkipWithError(plain.error().one_line().c_str());
      benchmark::DoNotOptimize(plain);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same into plaintext buffers kept from one message to the next, one a fragment, as a
// receiver keeps each fragment's plaintext until the message is whole (and as the sealing
// side keeps one frame a fragment). One buffer for all the fragments would keep only the
// last fragment's plaintext, and would grow back from the short last fragment to a full one
// at every message: a vector zero-fills what it grows by, 64 KB a 64 KiB message, which
// cost that measurement 2 to 4 % beside raw AEAD.
void BM_V2OpenInto(benchmark::State& state) {
  SessionPair s;
  const Bytes msg = payload(static_cast<size_t>(state.range(0)));
  const std::vector<V2Frame> frames = viewer_frames(s, msg);
  std::vector<Bytes> plains(frames.size());
  for (auto _ : state) {
    s.session.transport->receiver().set_nonce(0);
    for (size_t i = 0; i < frames.size(); ++i) {
      auto opened = noise_decrypt_v2_into(s.session, frames[i], plains[i]);
      if (!opened.ok()) state.SkipWithError(opened.error().one_line().c_str());
      benchmark::DoNotOptimize(plains[i].data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same AEAD as one OpenSSL call per payload: key set once, a fresh nonce per message,
// output into a buffer allocated once.
struct RawAead {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  uint8_t key[32] = {7};
  RawAead() {
    EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  }
  ~RawAead() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  static void iv_of(uint64_t n, uint8_t iv[12]) {
    for (int i = 0; i < 4; ++i) iv[i] = 0;
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  }
  void seal(uint64_t n, const Bytes& in, uint8_t* out) { seal(n, in.data(), in.size(), out); }
  void seal(uint64_t n, const uint8_t* in, size_t len, uint8_t* out) {
    uint8_t iv[12];
    iv_of(n, iv);
    int l = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    // A length that is not a multiple of 256 bytes goes in as such a multiple and a tail,
    // OpenSSL's fast path (the sizes measured here are multiples; fragments are not).
    const size_t head = len & ~size_t{255};
    if (head > 0) EVP_EncryptUpdate(enc, out, &l, in, static_cast<int>(head));
    if (len > head) EVP_EncryptUpdate(enc, out + head, &l, in + head, static_cast<int>(len - head));
    EVP_EncryptFinal_ex(enc, out + len, &l);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, out + len);
  }
  bool open(uint64_t n, const uint8_t* in, size_t len, uint8_t* out) {
    uint8_t iv[12];
    iv_of(n, iv);
    int l = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    const size_t plain = len - 16;
    const size_t head = plain & ~size_t{255};
    if (head > 0) EVP_DecryptUpdate(dec, out, &l, in, static_cast<int>(head));
    if (plain > head) EVP_DecryptUpdate(dec, out + head, &l, in + head, static_cast<int>(plain - head));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(in + len - 16));
    return EVP_DecryptFinal_ex(dec, out + len - 16, &l) == 1;
  }
};

void BM_RawSeal(benchmark::State& state) {
  RawAead aead;
  const Bytes msg = payload(static_cast<size_t>(state.range(0)));
  Bytes out(msg.size() + 16);
  uint64_t n = 0;
  for (auto _ : state) {
    aead.seal(n++, msg, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RawOpen(benchmark::State& state) {
  RawAead aead;
  const Bytes msg = payload(static_cast<size_t>(state.range(0)));
  Bytes sealed(msg.size() + 16);
  aead.seal(0, msg, sealed.data());
  Bytes out(msg.size());
  for (auto _ : state) {
    if (!aead.open(0, sealed.data(), sealed.size(), out.data())) state.SkipWithError("raw open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The plaintext lengths the transport seals for a message: the message itself up to
// 65000 bytes, else one 9-byte header and up to 65000 data bytes per fragment.
std::vector<size_t> transport_pieces(size_t len) {
  if (len <= kFragmentDataLen) return {len};
  std::vector<size_t> pieces;
  for (size_t at = 0; at < len; at += kFragmentDataLen) {
    pieces.push_back(kFragmentHeaderLen + std::min(kFragmentDataLen, len - at));
  }
  return pieces;
}

// Raw ChaCha20-Poly1305 over the pieces the transport seals for the same message, one
// message each: the baseline that the wire format's 65000-byte fragments allow, apart
// from the rest of the transport's work.
void BM_RawSealPieces(benchmark::State& state) {
  RawAead aead;
  const Bytes msg = payload(static_cast<size_t>(state.range(0)) + 64 * kFragmentHeaderLen);
  const std::vector<size_t> pieces = transport_pieces(static_cast<size_t>(state.range(0)));
  Bytes out(kFragmentDataLen + kFragmentHeaderLen + 16);
  uint64_t n = 0;
  for (auto _ : state) {
    size_t at = 0;
    for (size_t len : pieces) {
      aead.seal(n++, msg.data() + at, len, out.data());
      at += len;
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RawOpenPieces(benchmark::State& state) {
  RawAead aead;
  const std::vector<size_t> pieces = transport_pieces(static_cast<size_t>(state.range(0)));
  std::vector<Bytes> sealed;
  for (size_t len : pieces) {
    const Bytes piece = payload(len);
    sealed.emplace_back(len + 16);
    aead.seal(sealed.size() - 1, piece, sealed.back().data());
  }
  Bytes out(kFragmentDataLen + kFragmentHeaderLen);
  for (auto _ : state) {
    for (size_t i = 0; i < sealed.size(); ++i) {
      if (!aead.open(i, sealed[i].data(), sealed[i].size(), out.data())) state.SkipWithError("raw open failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

constexpr int64_t kSizes[] = {1 << 10, 64 << 10, 1 << 20};

BENCHMARK(BM_RawSeal)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
BENCHMARK(BM_V2Seal)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
BENCHMARK(BM_RawOpen)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
BENCHMARK(BM_V2SealInto)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
BENCHMARK(BM_V2Open)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
BENCHMARK(BM_V2OpenInto)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
BENCHMARK(BM_RawSealPieces)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
BENCHMARK(BM_RawOpenPieces)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

// The targets, each measured in alternating pairs against raw ChaCha20-Poly1305 over the
// whole message (see paired_ratio.hpp): sealing into kept frames and opening into kept
// buffers, one a fragment, as in BM_V2SealInto and BM_V2OpenInto; and what raw AEAD over
// the pieces the wire format cuts the message into allows, beside the same whole.
void print_targets() {
  std::printf("\nTargets (sealing into kept frames, opening into kept buffers, one a fragment; raw AEAD over the whole message):\n");
  for (int64_t size : kSizes) {
    const Bytes msg = payload(static_cast<size_t>(size));
    const std::string label = size >= (1 << 20) ? std::to_string(size >> 20) + " MiB" : std::to_string(size >> 10) + " KiB";
    {
      SessionPair s;
      RawAead aead;
      Bytes out(msg.size() + 16);
      std::vector<V2Frame> frames;
      uint64_t n = 0;
      uint32_t id = 0;
      bool failed = false;
      const auto share = kv::bench::paired_share(
          [&] {
            aead.seal(n++, msg, out.data());
            benchmark::DoNotOptimize(out.data());
          },
          [&] {
            failed |= !seal_v2_into(s.session, msg, id++, 0, frames).ok();
            benchmark::DoNotOptimize(frames.data());
          },
          static_cast<double>(size));
      if (failed) std::printf("  sealing failed\n");
      kv::bench::print_share_line(("seal " + label + ":").c_str(), "raw seal", share, 95);
    }
    {
      SessionPair s;
      RawAead aead;
      Bytes sealed(msg.size() + 16);
      aead.seal(0, msg, sealed.data());
      Bytes out(msg.size());
      const std::vector<V2Frame> frames = viewer_frames(s, msg);
      std::vector<Bytes> plains(frames.size());
      bool failed = false;
      const auto share = kv::bench::paired_share(
          [&] {
            failed |= !aead.open(0, sealed.data(), sealed.size(), out.data());
            benchmark::DoNotOptimize(out.data());
          },
          [&] {
            s.session.transport->receiver().set_nonce(0);
            for (size_t i = 0; i < frames.size(); ++i) {
              failed |= !noise_decrypt_v2_into(s.session, frames[i], plains[i]).ok();
            }
            benchmark::DoNotOptimize(plains.data());
          },
          static_cast<double>(size));
      if (failed) std::printf("  opening failed\n");
      kv::bench::print_share_line(("open " + label + ":").c_str(), "raw open", share, 95);
    }
    {
      // What the wire format's cut alone allows: raw AEAD over the pieces the transport
      // seals (one message per fragment and its header) beside raw AEAD over the whole.
      RawAead aead;
      const Bytes padded = payload(msg.size() + 64 * kFragmentHeaderLen);
      const std::vector<size_t> pieces = transport_pieces(msg.size());
      Bytes out(msg.size() + 16);
      Bytes piece_out(kFragmentDataLen + kFragmentHeaderLen + 16);
      uint64_t n = 0;
      const auto share = kv::bench::paired_share(
          [&] {
            aead.seal(n++, msg, out.data());
            benchmark::DoNotOptimize(out.data());
          },
          [&] {
            size_t at = 0;
            for (size_t len : pieces) {
              aead.seal(n++, padded.data() + at, len, piece_out.data());
              at += len;
            }
            benchmark::DoNotOptimize(piece_out.data());
          },
          static_cast<double>(size));
      std::printf("  %-22s %5.1f %% of raw seal (middle half %.1f-%.1f %%): what the cut into fragments leaves\n",
                  ("raw seal pieces " + label + ":").c_str(), 100.0 * share.median, 100.0 * share.low,
                  100.0 * share.high);
    }
    {
      // The same for opening: raw AEAD opening the pieces beside opening the whole.
      RawAead aead;
      Bytes sealed(msg.size() + 16);
      aead.seal(0, msg, sealed.data());
      Bytes out(msg.size());
      std::vector<Bytes> sealed_pieces;
      for (size_t len : transport_pieces(msg.size())) {
        const Bytes piece = payload(len);
        sealed_pieces.emplace_back(len + 16);
        aead.seal(sealed_pieces.size() - 1, piece, sealed_pieces.back().data());
      }
      Bytes piece_out(kFragmentDataLen + kFragmentHeaderLen);
      bool failed = false;
      const auto share = kv::bench::paired_share(
          [&] {
            failed |= !aead.open(0, sealed.data(), sealed.size(), out.data());
            benchmark::DoNotOptimize(out.data());
          },
          [&] {
            for (size_t i = 0; i < sealed_pieces.size(); ++i) {
              failed |= !aead.open(i, sealed_pieces[i].data(), sealed_pieces[i].size(), piece_out.data());
            }
            benchmark::DoNotOptimize(piece_out.data());
          },
          static_cast<double>(size));
      if (failed) std::printf("  raw opening failed\n");
      std::printf("  %-22s %5.1f %% of raw open (middle half %.1f-%.1f %%): what the cut into fragments leaves\n",
                  ("raw open pieces " + label + ":").c_str(), 100.0 * share.median, 100.0 * share.low,
                  100.0 * share.high);
    }
  }
}

void print_ratios(const kv::bench::RatioReporter& reporter) {
  std::printf("\nv2 throughput as a share of raw ChaCha20-Poly1305 (same run):\n");
  // A fresh buffer per message, then buffers kept from one message to the next.
  for (const char* how : {"", "Into"}) {
    for (const char* op : {"Seal", "Open"}) {
      for (int64_t size : kSizes) {
        const std::string arg = "/" + std::to_string(size);
        auto raw = reporter.rate(std::string("BM_Raw") + op + arg);
        auto v2 = reporter.rate(std::string("BM_V2") + op + how + arg);
        if (!raw || !v2 || *raw <= 0) continue;
        std::printf("  %-8s %8lld bytes: raw %8.1f MiB/s, v2 %8.1f MiB/s, ratio %5.1f%%\n",
                    (std::string(op) + how).c_str(), static_cast<long long>(size), *raw / (1 << 20), *v2 / (1 << 20),
                    100.0 * *v2 / *raw);
      }
    }
  }
  std::printf("\nv2 into kept buffers as a share of raw ChaCha20-Poly1305 over the same pieces (one AEAD\n"
              "message per 65000-byte fragment and its header, as the wire format cuts the message):\n");
  for (const char* op : {"Seal", "Open"}) {
    for (int64_t size : kSizes) {
      const std::string arg = "/" + std::to_string(size);
      auto raw = reporter.rate(std::string("BM_Raw") + op + "Pieces" + arg);
      auto v2 = reporter.rate(std::string("BM_V2") + op + "Into" + arg);
      if (!raw || !v2 || *raw <= 0) continue;
      std::printf("  %-8s %8lld bytes: raw pieces %8.1f MiB/s, v2 %8.1f MiB/s, ratio %5.1f%%\n",
                  (std::string(op) + "Into").c_str(), static_cast<long long>(size), *raw / (1 << 20),
                  *v2 / (1 << 20), 100.0 * *v2 / *raw);
    }
  }
  print_targets();
}

}  // namespace

int main(int argc, char** argv) { return kv::bench::run_benchmarks_with_ratios(argc, argv, print_ratios); }
