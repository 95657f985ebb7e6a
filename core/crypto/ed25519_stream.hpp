// Ed25519 signature verification (RFC 8032) over a message given piece by piece, for
// messages too large to hold whole: SHA-512 of R, the public key and the message is taken
// as the pieces come, and the group equation is checked at the end. Only public values
// are involved, so the arithmetic need not run in constant time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace kv::ed25519 {

class StreamVerifier {
 public:
  StreamVerifier(std::span<const uint8_t, 32> public_key, std::span<const uint8_t, 64> signature);
  ~StreamVerifier();
  StreamVerifier(StreamVerifier&&) noexcept;
  StreamVerifier& operator=(StreamVerifier&&) noexcept;

  void update(std::span<const uint8_t> piece);
  // Whether the signature holds for the pieces given: S below the group order, the key a
  // point of the curve, and the encoding of [S]B - [k]A equal to R's 32 bytes, where k is
  // SHA-512(R || A || message) reduced by the group order (the cofactorless equation, as
  // OpenSSL checks it). Call once.
  bool finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kv::ed25519
