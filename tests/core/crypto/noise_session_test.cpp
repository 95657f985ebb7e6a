// The host's XX responder session and the v2 transport: handshake to transport mode,
// the pinned-key check, and the nonce rules of opening (in order, skips, replays, gaps,
// failures that must not move the receiving nonce) and the size limits of sealing.
#include <gtest/gtest.h>

#include <memory>

#include "core/crypto/noise_session.hpp"
#include "platform/base/log.hpp"
#include "tests/core/crypto/session_pair.hpp"

namespace kv::crypto {
namespace {

using test::SessionPair;

// The SessionPair constructor has already exchanged the three XX messages and called
// finish_noise_handshake, so the test only inspects what that left: the handshake state is gone,
// and the session holds the viewer's public key and a hash that both ends agree on.
TEST(NoiseSession, HandshakeReachesTransportModeAndKeepsPeerKeyAndHash) {
  auto p = std::make_unique<SessionPair>();
  EXPECT_FALSE(p->session.handshake.has_value());
  ASSERT_TRUE(p->session.is_transport());
  EXPECT_EQ(p->session.remote_static, p->viewer_keys.public_key);
  EXPECT_EQ(p->session.handshake_hash, p->viewer_hash);
  EXPECT_EQ(p->session.handshake_hash->size(), 32u);

  // Both directions work and the host's sending nonce starts at 0.
  const Bytes hello = {'h', 'i'};
  auto sealed = noise_encrypt_v2(p->session, hello);
  ASSERT_TRUE(sealed.ok());
  // A v2 payload starts with its nonce as 8 big-endian bytes, so the first seal, under nonce 0,
  // starts with eight zero bytes.
  EXPECT_EQ(Bytes(sealed->begin(), sealed->begin() + 8), Bytes(8, 0));
  Bytes back(2);
  // The viewer's transport counts its own receiving nonce, also 0 here, so only the ciphertext and
  // tag behind the prefix go in.
  ASSERT_TRUE(p->viewer->read_message(sealed->data() + 8, sealed->size() - 8, back.data()).ok());
  EXPECT_EQ(back, hello);
  auto opened = noise_decrypt_v2(p->session, p->viewer_seal(0, hello));
  ASSERT_TRUE(opened.ok()) << opened.error().one_line();
  EXPECT_EQ(*opened, hello);
}

TEST(NoiseSession, RemoteStaticKeyCheck) {
  auto p = std::make_unique<SessionPair>();
  const Bytes& key = p->viewer_keys.public_key;
  EXPECT_TRUE(check_remote_static_key(p->session, key).ok());
  const std::string mismatch = "Remote static key does not match paired key — possible MITM";
  // A 31-byte prefix of the right key must fail too: matching every byte that was given is not
  // enough.
  Bytes shorter(key.begin(), key.begin() + 31);
  EXPECT_EQ(check_remote_static_key(p->session, shorter).error().one_line(), mismatch);
  Bytes other = key;
  // Only the top bit of the last byte differs, so a comparison that stopped before the end would
  // wrongly pass.
  other[31] ^= 0x80;
  EXPECT_EQ(check_remote_static_key(p->session, other).error().one_line(), mismatch);
  EXPECT_EQ(check_remote_static_key(p->session, {}).error().one_line(), mismatch);

  // A responder that has read no message knows no peer key, and that must be told apart from a
  // mismatch.
  auto fresh = build_noise_responder(p->host.private_key.view()).value();
  EXPECT_EQ(check_remote_static_key(fresh, key).error().one_line(), "Handshake not complete, no remote key available");
}

TEST(NoiseSession, ResponderRefusesABadPrivateKey) {
  // X25519 private keys are 32 bytes, so this one is a single byte short.
  const Bytes short_key(31, 1);
  auto r = build_noise_responder(short_key);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().one_line().find("private key"), std::string::npos) << r.error().one_line();
}

TEST(NoiseSession, FinishBeforeTheHandshakeCompletesLeavesNoTransport) {
  NoiseKeypair host = generate_noise_keypair().value();
  auto s = build_noise_responder(host.private_key.view()).value();
  // No message has been exchanged, so finishing must report an error and must not put a transport
  // into the session.
  EXPECT_FALSE(finish_noise_handshake(s).ok());
  EXPECT_FALSE(s.is_transport());
}

TEST(NoiseSession, SealingAndOpeningBeforeTheHandshakeFail) {
  NoiseKeypair host = generate_noise_keypair().value();
  auto s = build_noise_responder(host.private_key.view()).value();
  EXPECT_EQ(noise_encrypt_v2(s, Bytes{1, 2, 3}).error().one_line(), "Transport not established");
  // 40 bytes have room for the 8-byte nonce and the 16-byte tag, so the length check passes and
  // the missing transport is what gets reported.
  EXPECT_EQ(noise_decrypt_v2(s, Bytes(40, 0)).error().one_line(), "Transport not established");
  // The length check comes first, even before the session is established.
  EXPECT_EQ(noise_decrypt_v2(s, Bytes(7, 0)).error().one_line(), "v2 payload shorter than 8-byte nonce prefix");
}

TEST(NoiseSession, SealingSizeLimits) {
  auto p = std::make_unique<SessionPair>();
  // A Noise message holds at most 65535 bytes including its 16-byte tag, which leaves 65519 for
  // the plaintext.
  auto at_limit = noise_encrypt_v2(p->session, Bytes(65519, 0x5A));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().one_line();
  // The 24 extra bytes are the 8-byte nonce prefix and the 16-byte tag.
  EXPECT_EQ(at_limit->size(), 65519u + 24u);
  auto over = noise_encrypt_v2(p->session, Bytes(65520, 0x5A));
  EXPECT_FALSE(over.ok());
  // A refused plaintext does not use up a nonce.
  EXPECT_EQ(p->session.transport->sender().nonce(), 1u);

  auto empty = noise_encrypt_v2(p->session, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 24u);
}

TEST(NoiseSession, SealingRefusesTheReservedLastNonce) {
  auto p = std::make_unique<SessionPair>();
  // Noise reserves nonce 2^64-1. The first seal uses the last allowed value, 2^64-2, and moves the
  // counter onto the reserved one, so the second seal is refused.
  p->session.transport->sender().set_nonce(UINT64_MAX - 1);
  EXPECT_TRUE(noise_encrypt_v2(p->session, Bytes{1}).ok());
  auto r = noise_encrypt_v2(p->session, Bytes{1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(), "noise: nonce exhausted");
}

// One step of the opening table: the nonce the viewer seals under (or a raw payload), and
// what must come of it.
struct OpenStep {
  uint64_t nonce;
  // Flips the lowest bit of the frame's last byte, which lies in the tag.
  bool corrupt_tag = false;
  // Counts from the start of the frame, nonce prefix included: 8 keeps the prefix alone.
  std::optional<size_t> raw_len;  // send this many bytes of the frame instead
  std::string error;              // empty: must open
  // The host's receiving nonce after the step: one past the frame's nonce if it opened, unchanged
  // if it was refused.
  uint64_t expected_after;
};
struct OpenCase {
  std::string name;
  // Set on the host's receiver before the first step, so a case can start in mid-stream.
  uint64_t expected_before;
  std::vector<OpenStep> steps;
};

// The gap is the frame's nonce minus the expected one, and 10000 is the largest allowed. From 5,
// nonce 10005 opens and moves the expectation to 10006, while 10006 is a gap of 10001 and leaves
// it at 5. Steps of a case share one session, so a good frame after a refused one shows that the
// refusal did no harm.
TEST(NoiseSession, OpeningNonceRulesTable) {
  const std::vector<OpenCase> cases = {
      {"in order from 0", 0, {{0, false, {}, "", 1}, {1, false, {}, "", 2}, {2, false, {}, "", 3}}},
      {"in order at 1024", 1024, {{1024, false, {}, "", 1025}}},
      {"skip of exactly 10000", 5, {{10005, false, {}, "", 10006}}},
      {"skip of 10001 refused, then in order",
       5,
       {{10006, false, {}, "nonce gap 10001 exceeds MAX_NONCE_SKIP (10000)", 5}, {5, false, {}, "", 6}}},
      {"corrupted tag restores the expected nonce",
       5,
       {{9, true, {}, "noise: decryption failed", 5}, {5, false, {}, "", 6}}},
      {"replay refused", 7, {{6, false, {}, "replay detected: provided nonce 6 < expected 7", 7}}},
      {"replay of an opened frame", 0, {{0, false, {}, "", 1}, {0, false, {}, "replay detected: provided nonce 0 < expected 1", 1}}},
      {"8-byte payload (no room for the tag)", 3, {{3, false, 8, "noise: decryption failed", 3}}},
      {"tag cut short after a skip", 3, {{9, false, 8 + 15, "noise: decryption failed", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_unique<SessionPair>();
    p->session.transport->receiver().set_nonce(c.expected_before);
    for (const auto& s : c.steps) {
      SCOPED_TRACE("nonce " + std::to_string(s.nonce));
      // The last byte is the low byte of the nonce, so consecutive frames differ in content: nonce
      // 10005 (0x2715) gives 0x15.
      const Bytes plain = {'v', '2', static_cast<uint8_t>(s.nonce)};
      // viewer_seal sets the sending nonce itself, so steps may jump ahead, go back or repeat.
      Bytes frame = p->viewer_seal(s.nonce, plain);
      if (s.corrupt_tag) frame.back() ^= 0x01;
      // The full frame is 8 + 3 + 16 = 27 bytes. Cut to 23, it has 15 bytes after the prefix,
      // fewer than a tag needs.
      if (s.raw_len) frame.resize(*s.raw_len);
      auto r = noise_decrypt_v2(p->session, frame);
      if (s.error.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().one_line();
        EXPECT_EQ(*r, plain);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().one_line(), s.error);
      }
      EXPECT_EQ(p->host_expected_nonce(), s.expected_after);
    }
  }
}

TEST(NoiseSession, OpeningOversizedCiphertextIsRefusedWithoutMovingTheNonce) {
  auto p = std::make_unique<SessionPair>();
  // The ciphertext is one byte over the 65535-byte limit. The zero prefix reads as nonce 0, the
  // expected one, so neither the replay nor the gap rule is what refuses it.
  Bytes frame(8 + 65536, 0);
  auto r = noise_decrypt_v2(p->session, frame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(p->host_expected_nonce(), 0u);
}

TEST(NoiseSession, RefusalsAreLoggedWithTheirNonces) {
  // Installed before the pair is built, because the handshake line is logged during its
  // construction.
  auto sink = std::make_shared<log::MemorySink>();
  ASSERT_TRUE(log::install(sink));
  auto p = std::make_unique<SessionPair>();
  p->session.transport->receiver().set_nonce(7);
  EXPECT_FALSE(noise_decrypt_v2(p->session, p->viewer_seal(6, Bytes{1})).ok());
  // 10008 - 7 = 10001, one more than the allowed skip.
  EXPECT_FALSE(noise_decrypt_v2(p->session, p->viewer_seal(10008, Bytes{1})).ok());
  const auto lines = sink->lines();
  log::uninstall_for_tests();
  std::string all;
  for (const auto& l : lines) all += l;
  EXPECT_NE(all.find("kelvara_core::crypto: Noise XX handshake complete, transport mode active"), std::string::npos);
  EXPECT_NE(all.find("WARN kelvara_core::crypto: v2 decrypt: replay rejected (nonce went backwards) "
                     "provided_nonce=6 expected_nonce=7"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("v2 decrypt: nonce gap exceeds MAX_NONCE_SKIP — refusing to skip provided_nonce=10008 "
                     "expected_nonce=7 gap=10001 max_skip=10000"),
            std::string::npos)
      << all;
}

// A message that fails authentication leaves no plaintext behind: the part of the output
// buffer that the cipher wrote before the tag was checked is wiped, and the nonce stays.
TEST(NoiseSession, FailedDecryptionWipesItsOutputBuffer) {
  std::array<uint8_t, kKeyLen> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  CipherState sender;
  CipherState receiver;
  sender.initialize_key(key);
  receiver.initialize_key(key);
  const Bytes secret(200, 0x5A);
  Bytes sealed(secret.size() + kNoiseTagLen);
  ASSERT_TRUE(sender.encrypt_with_ad({}, secret.data(), secret.size(), sealed.data()).ok());
  // Both positions must give the same error and the same wiped buffer.
  for (size_t flip : {sealed.size() - 1, size_t{0}}) {  // the tag, then the ciphertext
    SCOPED_TRACE(flip);
    Bytes forged = sealed;
    forged[flip] ^= 0x01;
    // The filler differs from the plaintext's 0x5A and from 0, so an output that was never touched
    // cannot pass for a wiped one.
    Bytes out(secret.size(), 0xEE);
    auto r = receiver.decrypt_with_ad({}, forged.data(), forged.size(), out.data());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), "noise: decryption failed");
    EXPECT_EQ(out, Bytes(secret.size(), 0)) << "no byte of the forged message's plaintext may stay";
    EXPECT_EQ(receiver.nonce(), 0u);
  }
  Bytes out(secret.size());
  // The untouched message still opens under nonce 0 after two failures, so neither the key nor the
  // counter was disturbed.
  ASSERT_TRUE(receiver.decrypt_with_ad({}, sealed.data(), sealed.size(), out.data()).ok());
  EXPECT_EQ(out, secret);
}

TEST(NoiseSession, DroppedSessionWipesItsSecretCopies) {
  auto p = std::make_unique<SessionPair>();
  // Both optionals must end up empty, not merely hold zeroed bytes.
  zeroize_noise_session_secrets(p->session);
  EXPECT_FALSE(p->session.remote_static.has_value());
  EXPECT_FALSE(p->session.handshake_hash.has_value());
  // The transport still works: its keys are not among the copies.
  EXPECT_TRUE(noise_encrypt_v2(p->session, Bytes{1}).ok());
}

}  // namespace
}  // namespace kv::crypto
