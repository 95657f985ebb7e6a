// Fuzz target: what the host reads from a viewer before and after the Noise handshake.
//
// The first byte picks the road:
//   0  the responder reads an arbitrary first XX message, answers, then reads an arbitrary
//      third message;
//   1  after a completed handshake, the rest is cut into length-prefixed V2 frames that the
//      session opens; a genuine frame sealed by the viewer must still open afterwards, so
//      a refused frame never moved the receiving nonce;
//   2  the IK initiator reads an arbitrary reply.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/crypto/noise.hpp"
#include "core/crypto/noise_session.hpp"

namespace {

using kv::crypto::Bytes;
using kv::crypto::ByteView;

void check(bool condition) {
  if (!condition) std::abort();
}

const Bytes kHostPrivate(32, 0x11);
const Bytes kViewerPrivate(32, 0x22);

// The viewer's side of a completed XX handshake against a fresh host session.
struct Pair {
  kv::crypto::NoiseSession host;
  std::optional<kv::crypto::TransportState> viewer;
};

std::optional<Pair> handshake() {
  auto host = kv::crypto::build_noise_responder(kHostPrivate);
  if (!host.ok()) return std::nullopt;
  kv::crypto::HandshakeConfig cfg;
  cfg.pattern = kv::crypto::NoisePattern::XX;
  cfg.initiator = true;
  cfg.local_static_private = kViewerPrivate;
  auto viewer = kv::crypto::HandshakeState::create(cfg);
  check(viewer.ok());
  auto m1 = viewer->write_message({});
  check(m1.ok());
  check(host->handshake->read_message(*m1).ok());
  auto m2 = host->handshake->write_message({});
  check(m2.ok());
  check(viewer->read_message(*m2).ok());
  auto m3 = viewer->write_message({});
  check(m3.ok());
  check(host->handshake->read_message(*m3).ok());
  check(kv::crypto::finish_noise_handshake(*host).ok());
  auto vt = std::move(*viewer).into_transport();
  check(vt.ok());
  Pair p{std::move(*host), std::move(*vt)};
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t road = data[0] % 3;
  ByteView rest(data + 1, size - 1);

  if (road == 0) {
    auto host = kv::crypto::build_noise_responder(kHostPrivate);
    check(host.ok());
    // The next byte says how long the first message is; the remainder is the third.
    ByteView body = rest.empty() ? rest : rest.subspan(1);
    const size_t cut = rest.empty() ? 0 : std::min<size_t>(rest[0], body.size());
    ByteView first = body.first(cut);
    ByteView third = body.subspan(cut);
    if (!host->handshake->read_message(first).ok()) return 0;
    if (!host->handshake->write_message({}).ok()) return 0;
    if (host->handshake->read_message(third).ok()) {
      // Only a real viewer completes the handshake; random bytes cannot authenticate.
      check(!host->handshake->is_finished() || kv::crypto::finish_noise_handshake(*host).ok());
    }
    return 0;
  }

  if (road == 1) {
    auto pair = handshake();
    if (!pair) return 0;
    size_t i = 0;
    while (i + 2 <= rest.size()) {
      const size_t len = (size_t(rest[i]) << 8 | rest[i + 1]) % 2048;
      i += 2;
      ByteView frame = rest.subspan(i, std::min(len, rest.size() - i));
      i += frame.size();
      auto opened = kv::crypto::noise_decrypt_v2(pair->host, frame);
      if (opened.ok()) check(opened->size() + kv::crypto::kV2Overhead == frame.size());
    }
    // A genuine frame, sealed at the viewer's first nonce, still opens.
    uint8_t plain[3] = {'a', 'b', 'c'};
    Bytes sealed(kv::crypto::kV2NonceLen + sizeof plain + kv::crypto::kNoiseTagLen);
    auto n = pair->viewer->write_message(plain, sizeof plain, sealed.data() + kv::crypto::kV2NonceLen);
    check(n.ok());
    auto opened = kv::crypto::noise_decrypt_v2(pair->host, sealed);
    check(opened.ok() && opened->size() == 3 && (*opened)[0] == 'a');
    return 0;
  }

  kv::crypto::HandshakeConfig cfg;
  cfg.pattern = kv::crypto::NoisePattern::IK;
  cfg.initiator = true;
  const Bytes prologue = {'k', 'v'};
  cfg.prologue = prologue;
  cfg.local_static_private = kHostPrivate;
  auto server_public = kv::crypto::x25519_public_key(kViewerPrivate);
  check(server_public.ok());
  cfg.remote_static_public = *server_public;
  auto ik = kv::crypto::HandshakeState::create(cfg);
  check(ik.ok());
  check(ik->write_message({}).ok());
  (void)ik->read_message(rest);
  return 0;
}
