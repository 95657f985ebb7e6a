// Checks detached minisign signatures (Ed25519): the prehashed form ("ED", the signature
// over the BLAKE2b-512 digest of the data) and the legacy form ("Ed", over the data
// itself), and the global signature that binds the trusted comment to the data signature.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace kv::minisign {

// The verifier's own failure texts.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kWrongKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

struct PublicKey {
  uint8_t key_id[8] = {};
  uint8_t key[32] = {};
};

// A public-key file: an untrusted-comment line, then the key line (Base64 of "Ed", the
// key id and the key). Lines end with LF or CRLF; the final line ending is optional.
Result<PublicKey> parse_public_key_file(std::string_view text);

// A signature file: untrusted comment, signature, "trusted comment: ..." and the global
// signature, one a line, with the same line endings.
struct Signature {
  bool prehashed = false;  // "ED"
  uint8_t key_id[8] = {};
  uint8_t signature[64] = {};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  uint8_t global_signature[64] = {};
};
Result<Signature> parse_signature_file(std::string_view text);

// Checks the key id, the data signature and the global signature; the trusted comment.
Result<std::string> verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> data);

// The same check over data given piece by piece, never held whole: begin() checks the key
// id (kWrongKey) before any data is read; each piece is hashed as it comes (BLAKE2b-512
// for the prehashed form, SHA-512 of the legacy form's Ed25519 equation); finish() checks
// the data signature and the global signature and answers the trusted comment, or
// kVerificationFailed.
class StreamVerification {
 public:
  static Result<StreamVerification> begin(const PublicKey& key, const Signature& sig);
  ~StreamVerification();
  StreamVerification(StreamVerification&&) noexcept;
  StreamVerification& operator=(StreamVerification&&) noexcept;

  void update(std::span<const uint8_t> piece);
  // Call once.
  Result<std::string> finish();

 private:
  struct State;
  explicit StreamVerification(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kv::minisign
