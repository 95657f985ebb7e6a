#include "core/crypto/keypair_store.hpp"

#include <openssl/crypto.h>

#include "core/crypto/noise_session.hpp"
#include "core/encoding/base64.hpp"
#include "core/storage/held_key.hpp"
#include "core/storage/state_store.hpp"
#include "platform/base/log.hpp"

namespace kv::crypto {

namespace {

constexpr const char* kKeypairStoreTarget = "kelvara_core::crypto";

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

// The pair as stored, the public key checked against the private one. A public key file
// that is not the private key's (two first creations raced before this was guarded) is
// put right from the private key, which is the identity every handshake used.
Result<NoiseKeypair> load_pair(std::string& private_text, const std::string& public_text) {
  auto private_key = decode_key(storage::keys::kNoisePrivateKey, private_text);
  wipe_text(private_text);
  KV_TRY_ASSIGN(Bytes priv, std::move(private_key));
  NoiseKeypair pair;
  pair.private_key = SecretBytes(std::move(priv));
  KV_TRY_ASSIGN(pair.public_key, decode_key(storage::keys::kNoisePublicKey, public_text));
  KV_TRY_ASSIGN(Bytes derived, x25519_public_key(pair.private_key.view()));
  if (derived != pair.public_key) {
    KV_WARN(kKeypairStoreTarget, "stored Noise public key is not the private key's; rewriting it from the private key");
    KV_TRY(storage::write_state_key(storage::keys::kNoisePublicKey, base64_encode(derived)));
    pair.public_key = std::move(derived);
  }
  KV_INFO(kKeypairStoreTarget, "Loaded existing Noise keypair from state dir");
  return pair;
}

// Under the hold on the public key: the private key first, then the public key through the
// hold, so another creator waiting on the hold finds both or neither.
Result<NoiseKeypair> create_first_keypair(storage::HeldStateKey& held) {
  KV_TRY_ASSIGN(NoiseKeypair generated, generate_noise_keypair());
  std::string private_text = base64_encode(generated.private_key.view());
  Status wrote = storage::write_state_key(storage::keys::kNoisePrivateKey, private_text);
  wipe_text(private_text);
  KV_TRY(std::move(wrote));
  KV_TRY(held.commit(base64_encode(generated.public_key)));
  KV_TRY_ASSIGN(std::string read_back, storage::read_state_key(storage::keys::kNoisePrivateKey));
  // The key in use is the one the file holds, not the copy generated in memory.
  generated.private_key = SecretBytes();
  auto decoded = decode_key(storage::keys::kNoisePrivateKey, read_back);
  wipe_text(read_back);
  KV_TRY_ASSIGN(Bytes private_key, std::move(decoded));
  NoiseKeypair pair;
  pair.private_key = SecretBytes(std::move(private_key));
  pair.public_key = std::move(generated.public_key);
  KV_INFO(kKeypairStoreTarget, "Generated and stored new Noise keypair (first-time create)");
  return pair;
}

}  // namespace

Result<NoiseKeypair> load_or_create_noise_keypair() {
  auto private_text = storage::read_state_key(storage::keys::kNoisePrivateKey);
  auto public_text = storage::read_state_key(storage::keys::kNoisePublicKey);
  if (private_text.ok() && public_text.ok()) return load_pair(*private_text, *public_text);
  if (private_text.ok()) wipe_text(*private_text);

  // Not both there: a first creation may be under way in another process. Hold the public
  // key (waiting for such a creator to finish) and look again.
  auto held = storage::hold_state_key(storage::keys::kNoisePublicKey);
  if (!held) return std::move(held).error().context("hold the Noise key pair for its first creation");
  private_text = storage::read_state_key(storage::keys::kNoisePrivateKey);
  public_text = storage::read_state_key(storage::keys::kNoisePublicKey);
  if (private_text.ok() && public_text.ok()) return load_pair(*private_text, *public_text);
  if (!private_text.ok() && !public_text.ok() && storage::is_not_found(private_text.error()) &&
      storage::is_not_found(public_text.error())) {
    return create_first_keypair(*held);
  }
  if (private_text.ok()) wipe_text(*private_text);
  const bool private_present = private_text.ok();
  const bool public_present = public_text.ok();
  KV_WARN(kKeypairStoreTarget,
          "Noise keypair read is not a clean both-absent first-create — refusing to regenerate (a fresh key would "
          "orphan every pinned pairing)",
          log::field("private_present", private_present), log::field("public_present", public_present));
  return Error(std::string("refusing to regenerate Noise keypair: private_present=") +
               (private_present ? "true" : "false") + ", public_present=" + (public_present ? "true" : "false") +
               " (expected BOTH cleanly absent for a first-time create, or BOTH present to load); a fresh key would "
               "orphan every pinned pairing");
}

}  // namespace kv::crypto
