#include "core/crypto/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/encoding/base64.hpp"

namespace kv::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The text's lines: LF or CRLF endings, the last one optional; a bare CR inside a line is
// refused, so a comment cannot hide a line break.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    lines.push_back(line);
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
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, msg.data(), msg.size()) == 1;
}

std::optional<std::vector<uint8_t>> blake2b512(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(64);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    return std::nullopt;
  return out;
}

}  // namespace

Result<PublicKey> parse_public_key_file(std::string_view text) {
  const auto lines = split_lines(text);
  if (!lines || lines->size() != 2 || !(*lines)[0].starts_with(kUntrustedPrefix)) return invalid();
  const auto raw = base64_decode((*lines)[1]);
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

Result<std::string> verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> data) {
  if (std::memcmp(key.key_id, sig.key_id, 8) != 0) return Error(std::string(kWrongKey));
  bool data_ok = false;
  if (sig.prehashed) {
    const auto digest = blake2b512(data);
    data_ok = digest && ed25519_verify(key.key, sig.signature, *digest);
  } else {
    data_ok = ed25519_verify(key.key, sig.signature, data);
  }
  if (!data_ok) return Error(std::string(kVerificationFailed));
  std::vector<uint8_t> global(sig.signature, sig.signature + 64);
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.key, sig.global_signature, global)) return Error(std::string(kVerificationFailed));
  return sig.trusted_comment;
}

}  // namespace kv::minisign
