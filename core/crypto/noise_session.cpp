/*
 * Runs the responder side of a Noise XX handshake, then seals and opens frames made of an 8-byte
 * big-endian nonce, the ciphertext and its tag. A session starts with a handshake state; finishing
 * it stores the peer's static key and the handshake hash, then swaps the handshake for a transport
 * state. Sealing and opening return an error until that swap. Each direction counts its own
 * nonces, and the nonce carried in a frame lets the receiver step over lost frames while refusing
 * old ones.
 */
#include "core/crypto/noise_session.hpp"

#include <openssl/crypto.h>

#include <string>

#include "platform/base/log.hpp"

namespace kv::crypto {

namespace {

constexpr const char* kTarget = "kelvara_core::crypto";

// Fills from the last byte backwards, so 0x0102 becomes six zero bytes, then 01 and 02. This order
// serves the frame prefix only; the AEAD nonce is little-endian.
void put_u64_be(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t get_u64_be(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Resetting alone would free the buffer with its contents still in memory.
void wipe_optional(std::optional<Bytes>& b) {
  if (b) wipe(*b);
  b.reset();
}

}  // namespace

NoiseSession& NoiseSession::operator=(NoiseSession&& o) noexcept {
  if (this != &o) {
    // Moving over the old vectors would release them unwiped; the self-check above keeps a
    // self-assignment from erasing its own data.
    zeroize_noise_session_secrets(*this);
    handshake = std::move(o.handshake);
    remote_static = std::move(o.remote_static);
    handshake_hash = std::move(o.handshake_hash);
    transport = std::move(o.transport);
  }
  return *this;
}

NoiseSession::~NoiseSession() { zeroize_noise_session_secrets(*this); }

void zeroize_noise_session_secrets(NoiseSession& session) {
  wipe_optional(session.remote_static);
  wipe_optional(session.handshake_hash);
}

Result<NoiseSession> build_noise_responder(ByteView private_key) {
  KV_TRY_ASSIGN(NoisePattern pattern, parse_noise_protocol_name(kNoiseXxProtocol));
  HandshakeConfig config;
  config.pattern = pattern;
  config.initiator = false;
  config.local_static_private = private_key;
  KV_TRY_ASSIGN(HandshakeState hs, HandshakeState::create(config));
  NoiseSession session;
  session.handshake.emplace(std::move(hs));
  return session;
}

// Call this only once the handshake is finished: the handshake state is dropped even when the
// split fails, so there is no second try.
Status finish_noise_handshake(NoiseSession& session) {
  if (!session.handshake) return Error("noise: no handshake in progress");
  // The key and the hash must be copied out before into_transport, which consumes the handshake.
  if (auto rs = session.handshake->remote_static()) {
    wipe_optional(session.remote_static);
    session.remote_static = std::move(*rs);
  }
  wipe_optional(session.handshake_hash);
  session.handshake_hash = session.handshake->handshake_hash();
  auto transport = std::move(*session.handshake).into_transport();
  session.handshake.reset();
  if (!transport.ok()) return std::move(transport).error();
  session.transport.reset();
  session.transport.emplace(std::move(transport).value());
  KV_INFO(kTarget, "Noise XX handshake complete, transport mode active");
  return ok();
}

Status check_remote_static_key(const NoiseSession& session, ByteView pinned_key) {
  if (!session.remote_static) return Error("Handshake not complete, no remote key available");
  const Bytes& rs = *session.remote_static;
  // Sizes are compared first because CRYPTO_memcmp reads the same count from both buffers; its
  // time does not depend on where they differ.
  if (rs.size() != pinned_key.size() || CRYPTO_memcmp(rs.data(), pinned_key.data(), rs.size()) != 0) {
    return Error("Remote static key does not match paired key — possible MITM");
  }
  return ok();
}

// The plaintext must already lie kV2NonceLen bytes into the frame, with 16 bytes free behind it
// for the tag: 100 bytes of plaintext need a 124-byte frame.
Status seal_v2_in_place(NoiseSession& session, uint8_t* frame, size_t plaintext_len) {
  if (!session.transport) return Error("Transport not established");
  CipherState& sender = session.transport->sender();
  // Read before write_message, which advances the counter; afterwards the prefix would name the
  // next frame's nonce.
  put_u64_be(frame, sender.nonce());
  KV_TRY_ASSIGN(size_t n, session.transport->write_message(frame + kV2NonceLen, plaintext_len, frame + kV2NonceLen));
  (void)n;
  return ok();
}

Status seal_v2_parts(NoiseSession& session, ByteView head, ByteView body, uint8_t* frame) {
  if (!session.transport) return Error("Transport not established");
  put_u64_be(frame, session.transport->sender().nonce());
  KV_TRY_ASSIGN(size_t n, session.transport->write_message(head, body, frame + kV2NonceLen));
  (void)n;
  return ok();
}

// Keeps the first `at` bytes of `out` and replaces what follows. The plaintext must not view
// `out`, since resizing may move its buffer.
Status noise_encrypt_v2_into(NoiseSession& session, ByteView plaintext, Bytes& out, size_t at) {
  if (!session.transport) return Error("Transport not established");
  if (plaintext.size() > kNoiseMaxPlaintextLen) return Error("noise: message exceeds 65535 bytes");
  out.resize(at + plaintext.size() + kV2Overhead);
  uint8_t* frame = out.data() + at;
  put_u64_be(frame, session.transport->sender().nonce());
  KV_TRY_ASSIGN(size_t n, session.transport->write_message(plaintext.data(), plaintext.size(), frame + kV2NonceLen));
  out.resize(at + kV2NonceLen + n);
  return ok();
}

Result<V2Frame> noise_encrypt_v2(NoiseSession& session, ByteView plaintext) {
  V2Frame out;
  KV_TRY(noise_encrypt_v2_into(session, plaintext, out));
  return out;
}

// Every error path leaves `plain` empty.
Status noise_decrypt_v2_into(NoiseSession& session, ByteView p, Bytes& plain) {
  if (p.size() < kV2NonceLen) {
    plain.clear();
    return Error("v2 payload shorter than 8-byte nonce prefix");
  }
  const uint64_t provided = get_u64_be(p.data());
  if (!session.transport) {
    plain.clear();
    return Error("Transport not established");
  }
  CipherState& receiver = session.transport->receiver();
  const uint64_t expected = receiver.nonce();
  // The receiver's nonce is the next one it will accept. After expecting 5 and opening 8 it
  // expects 9, so 5 to 7 arriving late are refused here.
  if (provided < expected) {
    KV_WARN(kTarget, "v2 decrypt: replay rejected (nonce went backwards)", log::field("provided_nonce", provided),
            log::field("expected_nonce", expected));
    plain.clear();
    return Error("replay detected: provided nonce " + std::to_string(provided) + " < expected " +
                 std::to_string(expected));
  }
  if (provided > expected) {
    const uint64_t gap = provided - expected;
    if (gap > kMaxNonceSkip) {
      KV_WARN(kTarget, "v2 decrypt: nonce gap exceeds MAX_NONCE_SKIP — refusing to skip",
              log::field("provided_nonce", provided), log::field("expected_nonce", expected),
              log::field("gap", gap), log::field("max_skip", kMaxNonceSkip));
      plain.clear();
      return Error("nonce gap " + std::to_string(gap) + " exceeds MAX_NONCE_SKIP (" + std::to_string(kMaxNonceSkip) +
                   ")");
    }
    KV_DEBUG(kTarget, "v2 decrypt: skipping forward past dropped frame(s)", log::field("provided_nonce", provided),
             log::field("expected_nonce", expected), log::field("gap", gap));
    receiver.set_nonce(provided);
  } else if ((provided & 0x3FF) == 0) {
    KV_DEBUG(kTarget, "v2 decrypt: in-order accept (sampled 1/1024)", log::field("nonce", provided));
  }
  const size_t clen = p.size() - kV2NonceLen;
  // Keeps the unsigned subtraction from wrapping when the ciphertext is shorter than a tag; 40
  // bytes give 24.
  plain.resize(clen > kNoiseTagLen ? clen - kNoiseTagLen : 0);
  auto n = session.transport->read_message(p.data() + kV2NonceLen, clen, plain.data());
  if (!n.ok()) {
    // Undoes a skip made on the word of a prefix that failed to authenticate; otherwise one bad
    // frame would make the genuine frames before that nonce look like replays.
    receiver.set_nonce(expected);
    plain.clear();
    return std::move(n).error();
  }
  plain.resize(*n);
  return ok();
}

Result<Bytes> noise_decrypt_v2(NoiseSession& session, ByteView p) {
  Bytes plain;
  KV_TRY(noise_decrypt_v2_into(session, p, plain));
  return plain;
}

Result<NoiseKeypair> generate_noise_keypair() {
  KV_TRY(parse_noise_protocol_name(kNoiseXxProtocol));
  return x25519_generate();
}

}  // namespace kv::crypto
