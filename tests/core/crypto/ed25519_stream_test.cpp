// The piecewise Ed25519 verifier against OpenSSL's own one-shot verifier, on signatures
// OpenSSL made: the same verdict for every valid signature and for every change to the
// signature, the key or the message, however the message is cut into pieces.
#include "core/crypto/ed25519_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

namespace kv::ed25519 {
namespace ed25519_stream_test {

using Bytes = std::vector<uint8_t>;

// Holds the public key in the raw 32-byte form that both verifiers take, next to the OpenSSL key
// used for signing. The unique_ptr makes the pair move-only.
struct KeyPair {
  std::array<uint8_t, 32> pub{};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

// OpenSSL draws the key from its own random source, so keys and signatures differ from run to run
// even though the test seeds its own generator.
KeyPair make_key() {
  KeyPair k;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  EXPECT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &raw) == 1);
  k.key.reset(raw);
  // Passes the size of the buffer in and receives the number of bytes written.
  size_t len = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(raw, k.pub.data(), &len), 1);
  return k;
}

std::array<uint8_t, 64> sign(const KeyPair& k, const Bytes& msg) {
  std::array<uint8_t, 64> sig{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing, and OpenSSL refuses one here.
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()), 1);
  return sig;
}

// A key that does not load, a failed setup and a wrong signature all count as refused.
// EVP_DigestVerify can also return negative values for errors, hence the comparison with 1.
bool openssl_verdict(const std::array<uint8_t, 32>& pub, const std::array<uint8_t, 64>& sig, const Bytes& msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// Ours, with the message cut at the given sizes (the rest in one piece).
bool our_verdict(const std::array<uint8_t, 32>& pub, const std::array<uint8_t, 64>& sig, const Bytes& msg,
                 const std::vector<size_t>& cuts = {}) {
  StreamVerifier v{std::span<const uint8_t, 32>(pub), std::span<const uint8_t, 64>(sig)};
  size_t at = 0;
  for (size_t n : cuts) {
    // Clamping lets one list of cuts serve every length: a message of 100 bytes cut at 1, 0, 7, 64
    // and 1000 arrives as 1, 0, 7, 64 and 28 bytes, followed by an empty last piece.
    n = std::min(n, msg.size() - at);
    v.update(std::span<const uint8_t>(msg.data() + at, n));
    at += n;
  }
  v.update(std::span<const uint8_t>(msg.data() + at, msg.size() - at));
  return v.finish();
}

// S + L: the same point equation, but S not below the group order, which both refuse.
std::array<uint8_t, 64> with_s_plus_order(std::array<uint8_t, 64> sig) {
  static constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // S is the second half of the signature, lowest byte first, so the carry moves upwards: 0x20 +
  // 0xed is 0x10d, which stores 0x0d and carries 1. S and the order are both below 2^253, so the
  // sum fits in 32 bytes and no carry is left over.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

TEST(Ed25519Stream, SameVerdictAsOpenSsl) {
  std::mt19937 rng(20240611);
  const auto random_bytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  size_t accepted = 0, refused = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    const KeyPair k = make_key();
    // Round 0 signs the empty message, for which the two rows that alter or shorten the message
    // are left out.
    const Bytes msg = random_bytes(round == 0 ? 0 : rng() % 3000);
    const auto sig = sign(k, msg);
    struct Case {
      const char* what;
      std::array<uint8_t, 32> pub;
      std::array<uint8_t, 64> sig;
      Bytes msg;
    };
    std::vector<Case> cases;
    cases.push_back({"valid", k.pub, sig, msg});
    auto r_bit = sig;
    r_bit[rng() % 32] ^= static_cast<uint8_t>(1u << (rng() % 8));
    cases.push_back({"a bit of R", k.pub, r_bit, msg});
    auto s_bit = sig;
    // The top byte of S is not touched, so S almost certainly stays below the group order and the
    // refusal has to come from the point equation, not from the range check.
    s_bit[32 + rng() % 31] ^= static_cast<uint8_t>(1u << (rng() % 8));
    cases.push_back({"a bit of S", k.pub, s_bit, msg});
    cases.push_back({"S plus the order", k.pub, with_s_plus_order(sig), msg});
    auto key_bit = k.pub;
    // The changed key may no longer decode to a curve point, so this row can also reach the
    // handling of an invalid key.
    key_bit[rng() % 32] ^= static_cast<uint8_t>(1u << (rng() % 8));
    cases.push_back({"a bit of the key", key_bit, sig, msg});
    cases.push_back({"another key", make_key().pub, sig, msg});
    if (!msg.empty()) {
      Bytes changed = msg;
      changed[rng() % changed.size()] ^= 1;
      cases.push_back({"a bit of the message", k.pub, sig, changed});
      cases.push_back({"the message one byte short", k.pub, sig, Bytes(msg.begin(), msg.end() - 1)});
    }
    Bytes longer = msg;
    longer.push_back(0);
    cases.push_back({"the message one byte longer", k.pub, sig, longer});
    std::array<uint8_t, 64> garbage{};
    // About fifteen in sixteen random values of S lie above the group order, so most of these rows
    // are refused for their range.
    for (auto& b : garbage) b = static_cast<uint8_t>(rng());
    cases.push_back({"a random signature", k.pub, garbage, msg});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const bool theirs = openssl_verdict(c.pub, c.sig, c.msg);
      EXPECT_EQ(our_verdict(c.pub, c.sig, c.msg), theirs);
      EXPECT_EQ(our_verdict(c.pub, c.sig, c.msg, {1, 0, 7, 64, 1000}), theirs);
      (theirs ? accepted : refused) += 1;
    }
  }
  // Both sides of the verdict were seen: the valid rows, and every change refused.
  EXPECT_EQ(accepted, 16u);
  // Each round adds nine changed rows, or seven when the message is empty. Without these counts,
  // two verifiers that refused everything would agree and pass.
  EXPECT_GT(refused, 16u * 7);
}

}  // namespace ed25519_stream_test
}  // namespace kv::ed25519
