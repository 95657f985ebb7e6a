// One viewer session's Noise state (the host is the XX responder with its static key)
// and the v2 transport framing: every sealed message carries the sender's 64-bit nonce
// in front of its ciphertext, so the receiver refuses replays and steps over frames that
// were dropped on the way.
#pragma once

#include <cstdint>
#include <optional>

#include "core/crypto/noise.hpp"
#include "platform/base/error.hpp"

namespace kv::crypto {

// The largest forward gap between the expected and the received nonce that is stepped over.
inline constexpr uint64_t kMaxNonceSkip = 10000;
// Bytes of the nonce in front of a V2Frame's ciphertext.
inline constexpr size_t kV2NonceLen = 8;
// What sealing adds to a plaintext: the nonce prefix and the tag.
inline constexpr size_t kV2Overhead = kV2NonceLen + kNoiseTagLen;

// The sealed payload of one encrypted frame: the nonce (big-endian) and the ciphertext.
using V2Frame = Bytes;

class NoiseSession {
 public:
  NoiseSession() = default;
  NoiseSession(NoiseSession&&) noexcept = default;
  NoiseSession& operator=(NoiseSession&& o) noexcept;
  ~NoiseSession();

  std::optional<HandshakeState> handshake;
  std::optional<Bytes> remote_static;
  std::optional<Bytes> handshake_hash;
  std::optional<TransportState> transport;

  bool is_transport() const { return transport.has_value(); }
};

// Wipes the copies of the peer's static key and of the handshake hash over their whole
// capacity and frees them. The transport's cipher states wipe themselves when dropped.
void zeroize_noise_session_secrets(NoiseSession& session);

// The session of one viewer: the XX responder with the host's static private key.
Result<NoiseSession> build_noise_responder(ByteView private_key);

// Moves a completed handshake into transport mode, keeping copies of the peer's static
// key and of the handshake hash.
Status finish_noise_handshake(NoiseSession& session);

// Refuses a peer whose static key is not exactly the pinned one.
Status check_remote_static_key(const NoiseSession& session, ByteView pinned_key);

// Seals a plaintext of at most 65519 bytes as a V2Frame (one allocation).
Result<V2Frame> noise_encrypt_v2(NoiseSession& session, ByteView plaintext);
// Opens a V2Frame, refusing replays and gaps above kMaxNonceSkip; a frame that fails
// to open never moves the receiving nonce.
Result<Bytes> noise_decrypt_v2(NoiseSession& session, ByteView payload);

// The same two into a buffer the caller keeps: the sealed frame is written into `out`
// from offset `at` on (the bytes before it are kept, `out` ends where the frame ends),
// the opened plaintext into `plain` (which ends up exactly its size). Bytes the buffer
// already holds are written over, not zero-filled first, so a buffer reused for messages
// of similar sizes costs neither an allocation nor an extra pass over the data. The input
// must not lie inside the buffer. A failed open leaves `plain` empty.
Status noise_encrypt_v2_into(NoiseSession& session, ByteView plaintext, Bytes& out, size_t at = 0);
Status noise_decrypt_v2_into(NoiseSession& session, ByteView payload, Bytes& plain);

// Seals the plaintext that the caller already placed in `frame` at offset 8 (with 16
// bytes of room after it): writes the nonce in front and the tag behind. This is how
// messages are sealed without copying them a second time.
Status seal_v2_in_place(NoiseSession& session, uint8_t* frame, size_t plaintext_len);
// Seals a plaintext given in two pieces (a fragment's header, then its data) as one
// V2Frame at `frame` (room for 8 + both + 16 bytes), without first gathering the pieces.
Status seal_v2_parts(NoiseSession& session, ByteView head, ByteView body, uint8_t* frame);

// A fresh random static key pair.
Result<NoiseKeypair> generate_noise_keypair();

}  // namespace kv::crypto
