/*
 * Parses minisign key and signature files and checks a signature over data given whole or in
 * pieces. A check starts by comparing key ids, feeds the data either to a BLAKE2b-512 hash or to
 * the streaming Ed25519 verifier, and ends with two signature checks: one for the data, one for
 * the trusted comment. The comment is handed out only when both hold. Whole-buffer verification is
 * the streaming check fed with one piece.
 */
#include "core/crypto/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/crypto/ed25519_stream.hpp"
#include "core/encoding/base64.hpp"

namespace kv::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The text's lines: LF or CRLF endings, the last one optional; a bare CR inside a line is
// refused, so a comment cannot hide a line break.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line ending adds no empty line: "a\nb\n" and "a\nb" both give two lines, while "a\n\n"
  // gives "a" and an empty one.
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    lines.push_back(line);
    // Must come before the removal below, since npos + 1 wraps to 0 and the loop would never end.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

Error invalid() { return Error(std::string(kInvalidEncoding)); }

bool ed25519_verify(const uint8_t (&key)[32], const uint8_t* sig, std::span<const uint8_t> msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, sizeof key), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing. OpenSSL takes its message in one
  // call, which is why the legacy form needs StreamVerifier for pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, msg.data(), msg.size()) == 1;
}

}  // namespace

Result<PublicKey> parse_public_key_file(std::string_view text) {
  const auto lines = split_lines(text);
  if (!lines || lines->size() != 2 || !(*lines)[0].starts_with(kUntrustedPrefix)) return invalid();
  const auto raw = base64_decode((*lines)[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 below.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return invalid();
  PublicKey key;
  std::memcpy(key.key_id, raw->data() + 2, 8);
  std::memcpy(key.key, raw->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature_file(std::string_view text) {
  const auto lines = split_lines(text);
  if (!lines || lines->size() != 4 || !(*lines)[0].starts_with(kUntrustedPrefix) ||
      !(*lines)[2].starts_with(kTrustedPrefix))
    return invalid();
  const auto raw = base64_decode((*lines)[1]);
  const auto global = base64_decode((*lines)[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. Lengths are
  // checked before the algorithm, so an unknown algorithm of another length is reported as an
  // invalid encoding.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return invalid();
  Signature sig;
  if ((*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) return Error(std::string(kUnsupportedAlgorithm));
  sig.prehashed = (*raw)[1] == 'D';
  std::memcpy(sig.key_id, raw->data() + 2, 8);
  std::memcpy(sig.signature, raw->data() + 10, 64);
  sig.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
  std::memcpy(sig.global_signature, global->data(), 64);
  return sig;
}

// Either prehash or legacy is in use, as sig.prehashed decides in begin().
struct StreamVerification::State {
  PublicKey key;
  Signature sig;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> prehash{nullptr, EVP_MD_CTX_free};  // "ED"
  std::optional<ed25519::StreamVerifier> legacy;                                              // "Ed"
  bool broken = false;  // the hash could not be started or fed
};

StreamVerification::StreamVerification(std::unique_ptr<State> s) : s_(std::move(s)) {}
StreamVerification::~StreamVerification() = default;
StreamVerification::StreamVerification(StreamVerification&&) noexcept = default;
StreamVerification& StreamVerification::operator=(StreamVerification&&) noexcept = default;

Result<StreamVerification> StreamVerification::begin(const PublicKey& key, const Signature& sig) {
  if (std::memcmp(key.key_id, sig.key_id, 8) != 0) return Error(std::string(kWrongKey));
  auto s = std::make_unique<State>();
  s->key = key;
  s->sig = sig;
  if (sig.prehashed) {
    s->prehash.reset(EVP_MD_CTX_new());
    // A hash that can't be started is not reported here: begin() still succeeds, update() ignores
    // the data and finish() answers kVerificationFailed.
    s->broken = !s->prehash || EVP_DigestInit_ex(s->prehash.get(), EVP_blake2b512(), nullptr) != 1;
  } else {
    s->legacy.emplace(std::span<const uint8_t, 32>(key.key), std::span<const uint8_t, 64>(sig.signature));
  }
  return StreamVerification(std::move(s));
}

void StreamVerification::update(std::span<const uint8_t> piece) {
  if (s_->broken || piece.empty()) return;
  if (s_->legacy) {
    s_->legacy->update(piece);
  } else if (EVP_DigestUpdate(s_->prehash.get(), piece.data(), piece.size()) != 1) {
    s_->broken = true;
  }
}

Result<std::string> StreamVerification::finish() {
  bool data_ok = false;
  if (!s_->broken && s_->legacy) {
    data_ok = s_->legacy->finish();
  } else if (!s_->broken) {
    uint8_t digest[64];
    unsigned int len = 0;
    // The 64 digest bytes are themselves the message of an ordinary Ed25519 signature.
    data_ok = EVP_DigestFinal_ex(s_->prehash.get(), digest, &len) == 1 && len == 64 &&
              ed25519_verify(s_->key.key, s_->sig.signature, std::span<const uint8_t>(digest, 64));
  }
  s_->broken = true;  // once only
  if (!data_ok) return Error(std::string(kVerificationFailed));
  // The global signature covers the 64 signature bytes followed by the comment text, so a comment
  // moved from another signature fails.
  std::vector<uint8_t> global(s_->sig.signature, s_->sig.signature + 64);
  global.insert(global.end(), s_->sig.trusted_comment.begin(), s_->sig.trusted_comment.end());
  if (!ed25519_verify(s_->key.key, s_->sig.global_signature, global)) return Error(std::string(kVerificationFailed));
  return s_->sig.trusted_comment;
}

Result<std::string> verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> data) {
  KV_TRY_ASSIGN(StreamVerification check, StreamVerification::begin(key, sig));
  check.update(data);
  return check.finish();
}

}  // namespace kv::minisign
