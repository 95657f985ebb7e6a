#include "core/crypto/keypair_store.hpp"

#include <openssl/crypto.h>

#include "core/crypto/noise_session.hpp"
#include "core/encoding/base64.hpp"
#include "core/storage/state_store.hpp"
#include "platform/log.hpp"

namespace kv::crypto {

namespace {

constexpr const char* kTarget = "kelvara_core::crypto";

// Overwrites a text's whole buffer before it is freed.
void wipe_text(std::string& s) {
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

Result<Bytes> decode_key(std::string_view key, std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return Error("invalid standard Base64 text").context("decode state key " + std::string(key));
  return std::move(*bytes);
}

Result<NoiseKeypair> create_first_keypair() {
  KV_TRY_ASSIGN(NoiseKeypair generated, generate_noise_keypair());
  std::string private_text = base64_encode(generated.private_key.view());
  Status wrote = storage::write_state_key(storage::keys::kNoisePrivateKey, private_text);
  wipe_text(private_text);
  KV_TRY(std::move(wrote));
  KV_TRY(storage::write_state_key(storage::keys::kNoisePublicKey, base64_encode(generated.public_key)));
  KV_TRY_ASSIGN(std::string read_back, storage::read_state_key(storage::keys::kNoisePrivateKey));
  // The key in use is the one the file holds, not the copy generated in memory.
  generated.private_key = SecretBytes();
  auto decoded = decode_key(storage::keys::kNoisePrivateKey, read_back);
  wipe_text(read_back);
  KV_TRY_ASSIGN(Bytes private_key, std::move(decoded));
  NoiseKeypair pair;
  pair.private_key = SecretBytes(std::move(private_key));
  pair.public_key = std::move(generated.public_key);
  KV_INFO(kTarget, "Generated and stored new Noise keypair (first-time create)");
  return pair;
}

}  // namespace

Result<NoiseKeypair> load_or_create_noise_keypair() {
  auto private_text = storage::read_state_key(storage::keys::kNoisePrivateKey);
  auto public_text = storage::read_state_key(storage::keys::kNoisePublicKey);
  if (private_text.ok() && public_text.ok()) {
    auto private_key = decode_key(storage::keys::kNoisePrivateKey, *private_text);
    wipe_text(*private_text);
    KV_TRY_ASSIGN(Bytes priv, std::move(private_key));
    NoiseKeypair pair;
    pair.private_key = SecretBytes(std::move(priv));
    KV_TRY_ASSIGN(pair.public_key, decode_key(storage::keys::kNoisePublicKey, *public_text));
    KV_INFO(kTarget, "Loaded existing Noise keypair from state dir");
    return pair;
  }
  if (!private_text.ok() && !public_text.ok() && storage::is_not_found(private_text.error()) &&
      storage::is_not_found(public_text.error())) {
    return create_first_keypair();
  }
  if (private_text.ok()) wipe_text(*private_text);
  const bool private_present = private_text.ok();
  const bool public_present = public_text.ok();
  KV_WARN(kTarget,
          "Noise keypair read is not a clean both-absent first-create — refusing to regenerate (a fresh key would "
          "orphan every pinned pairing)",
          log::field("private_present", private_present), log::field("public_present", public_present));
  return Error(std::string("refusing to regenerate Noise keypair: private_present=") +
               (private_present ? "true" : "false") + ", public_present=" + (public_present ? "true" : "false") +
               " (expected BOTH cleanly absent for a first-time create, or BOTH present to load); a fresh key would "
               "orphan every pinned pairing");
}

}  // namespace kv::crypto
