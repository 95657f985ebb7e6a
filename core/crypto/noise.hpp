// The Noise protocol framework over OpenSSL: X25519, ChaCha20-Poly1305 and SHA-256 with
// HMAC-based HKDF; the cipher, symmetric and handshake states for the XX and IK patterns
// in either role, and the transport state that a finished handshake splits into.
// Secrets held here are wiped when they are dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kNoiseMaxMessageLen = 65535;
inline constexpr size_t kNoiseTagLen = 16;
inline constexpr size_t kNoiseMaxPlaintextLen = kNoiseMaxMessageLen - kNoiseTagLen;  // 65519
inline constexpr size_t kDhLen = 32;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kKeyLen = 32;
// The largest nonce is reserved: a cipher state whose nonce reached it refuses to work.
inline constexpr uint64_t kNonceLimit = UINT64_MAX;

inline constexpr std::string_view kNoiseXxProtocol = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kNoiseIkProtocol = "Noise_IK_25519_ChaChaPoly_SHA256";

// Overwrites a buffer with zeros over its whole allocated capacity.
void wipe(Bytes& bytes);
void wipe(std::span<uint8_t> bytes);

// A byte vector that is wiped when it is dropped or replaced.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : b_(std::move(b)) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) {}
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(b_); }

  const Bytes& bytes() const { return b_; }
  Bytes& mut() { return b_; }
  ByteView view() const { return b_; }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }

 private:
  Bytes b_;
};

// The host's static X25519 key pair. The private half is wiped when dropped.
struct NoiseKeypair {
  SecretBytes private_key;  // 32 bytes
  Bytes public_key;         // 32 bytes
};

// SHA-256 of one or more parts.
std::array<uint8_t, kHashLen> sha256(std::initializer_list<ByteView> parts);

// The X25519 public key of a private key; an error for a key that is not 32 bytes.
Result<Bytes> x25519_public_key(ByteView private_key);
// A fresh X25519 key pair from the cryptographic random generator.
Result<NoiseKeypair> x25519_generate();
// Whether a 32-byte X25519 public key can never agree a secret: the all-zero key and the
// other points of small order, whose product with any private key is zero, so no
// handshake with them completes. Any other size counts as unusable too.
bool x25519_key_is_low_order(ByteView public_key);

// One direction of a Noise channel: a ChaCha20-Poly1305 key and its 64-bit nonce. The
// AEAD nonce is four zero bytes followed by the counter in little-endian order. The
// OpenSSL contexts are set up once per key and reused for every message.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&& o) noexcept;
  CipherState& operator=(CipherState&& o) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  void initialize_key(std::span<const uint8_t, kKeyLen> key);
  bool has_key() const { return has_key_; }
  uint64_t nonce() const { return n_; }
  void set_nonce(uint64_t n) { n_ = n; }

  // Seals `plaintext` into `out` (plaintext size + 16 bytes; `out` may start at the same
  // place as `plaintext`) and advances the nonce. Without a key the plaintext is copied
  // as it stands. Returns the bytes written.
  Result<size_t> encrypt_with_ad(ByteView ad, const uint8_t* plaintext, size_t len, uint8_t* out);
  // The same for a plaintext given in two pieces, `head` then `body`, sealed as one
  // message into `out` (room for both + 16 bytes; neither piece may overlap `out`).
  Result<size_t> encrypt_with_ad(ByteView ad, ByteView head, ByteView body, uint8_t* out);
  // Opens `ciphertext` into `out` (ciphertext size - 16 bytes) and advances the nonce;
  // a failed authentication leaves the nonce unchanged. Returns the plaintext size.
  Result<size_t> decrypt_with_ad(ByteView ad, const uint8_t* ciphertext, size_t len, uint8_t* out);

 private:
  void release();
  std::array<uint8_t, kKeyLen> k_{};
  bool has_key_ = false;
  uint64_t n_ = 0;
  void* enc_ = nullptr;  // EVP_CIPHER_CTX
  void* dec_ = nullptr;  // EVP_CIPHER_CTX
};

enum class NoisePattern : uint8_t { XX, IK };

// The pattern named by a full protocol name; only the two names above are served.
Result<NoisePattern> parse_noise_protocol_name(std::string_view name);

// The two cipher states of a finished handshake, chosen by role: the initiator sends with
// the first and receives with the second, the responder the other way round.
class TransportState {
 public:
  TransportState(CipherState c1, CipherState c2, bool initiator);

  bool is_initiator() const { return initiator_; }
  CipherState& sender() { return initiator_ ? c1_ : c2_; }
  CipherState& receiver() { return initiator_ ? c2_ : c1_; }
  const CipherState& sender() const { return initiator_ ? c1_ : c2_; }
  const CipherState& receiver() const { return initiator_ ? c2_ : c1_; }

  // One transport message: plaintext of at most 65519 bytes into `out` (room for
  // plaintext + 16); returns the bytes written.
  Result<size_t> write_message(const uint8_t* plaintext, size_t len, uint8_t* out);
  // The same for a plaintext in two pieces, `head` then `body` (see encrypt_with_ad).
  Result<size_t> write_message(ByteView head, ByteView body, uint8_t* out);
  // Ciphertext of at most 65535 bytes into `out` (room for ciphertext - 16); returns
  // the plaintext size.
  Result<size_t> read_message(const uint8_t* ciphertext, size_t len, uint8_t* out);

 private:
  CipherState c1_;
  CipherState c2_;
  bool initiator_;
};

struct HandshakeConfig {
  NoisePattern pattern = NoisePattern::XX;
  bool initiator = false;
  ByteView prologue;
  ByteView local_static_private;   // required by both patterns
  ByteView remote_static_public;   // the responder's key, known beforehand in IK
  // Tests only: the ephemeral private key to use instead of a fresh random one, so that
  // published vectors can be replayed.
  std::optional<Bytes> fixed_ephemeral_for_tests;
};

class HandshakeState {
 public:
  static Result<HandshakeState> create(const HandshakeConfig& config);
  HandshakeState(HandshakeState&&) noexcept;
  HandshakeState& operator=(HandshakeState&&) noexcept;
  ~HandshakeState();

  // Writes the next handshake message carrying `payload`; fails when it is not this side's
  // turn or the message would exceed `max_len` (at most 65535).
  Result<Bytes> write_message(ByteView payload, size_t max_len = kNoiseMaxMessageLen);
  // Reads the peer's next handshake message and returns its payload. A failed read
  // leaves the handshake unusable.
  Result<Bytes> read_message(ByteView message);

  bool is_initiator() const;
  bool is_finished() const;
  // Whether the peer's next message, read well, finishes the handshake.
  bool next_read_finishes() const;
  // The peer's static public key once it has been received (or given beforehand).
  std::optional<Bytes> remote_static() const;
  // The handshake hash h (final once the handshake is finished).
  Bytes handshake_hash() const;
  // Splits a finished handshake into its transport state; consumes the handshake.
  Result<TransportState> into_transport() &&;

 private:
  struct Impl;
  explicit HandshakeState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::crypto
