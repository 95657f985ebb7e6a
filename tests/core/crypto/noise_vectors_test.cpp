// Replays published Noise_XX_25519_ChaChaPoly_SHA256 vectors (cacophony format; the copy
// under tests/core/crypto/data, or the file NOISE_VECTORS_FILE names) through
// both roles of the handshake and the transport: every ciphertext that one side writes
// must equal the vector's, the other side must read back the payload, and both must end
// with the vector's handshake hash.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "core/crypto/noise.hpp"
#include "tests/core/crypto/session_pair.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::crypto {
namespace {

// A variable that is set but empty counts as unset. The default path is built from the source
// directory, so it does not depend on the working directory.
std::string vectors_path() {
  if (const char* p = std::getenv("NOISE_VECTORS_FILE"); p && *p) return p;
  return (test::source_dir() / "tests" / "core" / "crypto" / "data" / "noise_xx_25519_chachapoly_sha256.json").string();
}


// Each vector runs in two phases within one message loop: handshake states carry the messages
// until both sides finish, then transports made from them carry the rest. Each reader is given the
// ciphertext just written, not the vector's copy.
TEST(NoiseVectors, EveryXxVectorMatchesCiphertextsAndHandshakeHash) {
  std::ifstream in(vectors_path());
  ASSERT_TRUE(in) << "no vector file at " << vectors_path();
  const auto doc = nlohmann::json::parse(in);
  // Accepts both an object with a "vectors" list and a bare list at the top level.
  const auto& vectors = doc.contains("vectors") ? doc["vectors"] : doc;
  int replayed = 0;
  for (const auto& v : vectors) {
    const std::string name = v.value("protocol_name", "");
    // Entries for other protocols are skipped and not counted; the check on replayed at the end
    // keeps a file without a matching entry from passing.
    if (name != kNoiseXxProtocol) continue;
    SCOPED_TRACE("vector " + std::to_string(replayed));
    ASSERT_FALSE(v.contains("init_psks") || v.contains("resp_psks")) << "pre-shared keys are not served";

    const Bytes init_prologue = kv::test::from_hex(v.value("init_prologue", ""));
    const Bytes resp_prologue = kv::test::from_hex(v.value("resp_prologue", ""));
    HandshakeConfig ic;
    ic.pattern = NoisePattern::XX;
    ic.initiator = true;
    ic.prologue = init_prologue;
    const Bytes init_static = kv::test::from_hex(v["init_static"]);
    ic.local_static_private = init_static;
    // Ephemeral keys are normally random, which would change the ciphertexts on each run; fixing
    // them to the vector's makes the output comparable byte for byte.
    ic.fixed_ephemeral_for_tests = kv::test::from_hex(v["init_ephemeral"]);
    HandshakeConfig rc;
    rc.pattern = NoisePattern::XX;
    rc.initiator = false;
    rc.prologue = resp_prologue;
    const Bytes resp_static = kv::test::from_hex(v["resp_static"]);
    rc.local_static_private = resp_static;
    rc.fixed_ephemeral_for_tests = kv::test::from_hex(v["resp_ephemeral"]);

    auto init = HandshakeState::create(ic);
    auto resp = HandshakeState::create(rc);
    ASSERT_TRUE(init.ok()) << init.error().one_line();
    ASSERT_TRUE(resp.ok()) << resp.error().one_line();
    // Both stay empty until the handshake is done, so the loop also uses the first one to tell
    // which phase it is in.
    std::optional<TransportState> it;
    std::optional<TransportState> rt;

    size_t index = 0;
    for (const auto& m : v["messages"]) {
      SCOPED_TRACE("message " + std::to_string(index));
      const Bytes payload = kv::test::from_hex(m["payload"]);
      const std::string want = m["ciphertext"];
      // The sides take turns from message 0 on, and the turns run on into the transport phase:
      // message 2 ends the XX handshake and message 3 is the responder's first transport message.
      const bool from_initiator = index % 2 == 0;
      if (!it) {
        HandshakeState& w = from_initiator ? *init : *resp;
        HandshakeState& r = from_initiator ? *resp : *init;
        auto ct = w.write_message(payload);
        ASSERT_TRUE(ct.ok()) << ct.error().one_line();
        EXPECT_EQ(kv::test::to_hex(*ct), want);
        auto pt = r.read_message(*ct);
        ASSERT_TRUE(pt.ok()) << pt.error().one_line();
        EXPECT_EQ(*pt, payload);
        // Tested after the read, because the writer of the last message finishes on writing it and
        // the reader only on reading it.
        if (init->is_finished()) {
          ASSERT_TRUE(resp->is_finished());
          EXPECT_EQ(kv::test::to_hex(init->handshake_hash()), v["handshake_hash"].get<std::string>());
          EXPECT_EQ(kv::test::to_hex(resp->handshake_hash()), v["handshake_hash"].get<std::string>());
          // XX carries both static keys inside the handshake, so each side must end up with the
          // public key that belongs to the other's private key.
          EXPECT_EQ(resp->remote_static(), x25519_public_key(init_static).value());
          EXPECT_EQ(init->remote_static(), x25519_public_key(resp_static).value());
          // into_transport consumes the handshake state, so the hashes and peer keys have to be
          // checked before this point.
          auto a = std::move(*init).into_transport();
          auto b = std::move(*resp).into_transport();
          ASSERT_TRUE(a.ok() && b.ok());
          it.emplace(std::move(a).value());
          rt.emplace(std::move(b).value());
        }
      } else {
        TransportState& w = from_initiator ? *it : *rt;
        TransportState& r = from_initiator ? *rt : *it;
        // A transport message is the payload plus the 16-byte tag. No nonce is sent, since both
        // sides count their own.
        Bytes ct(payload.size() + kNoiseTagLen);
        auto n = w.write_message(payload.data(), payload.size(), ct.data());
        ASSERT_TRUE(n.ok()) << n.error().one_line();
        EXPECT_EQ(kv::test::to_hex(ct), want);
        Bytes pt(payload.size());
        auto k = r.read_message(ct.data(), ct.size(), pt.data());
        ASSERT_TRUE(k.ok()) << k.error().one_line();
        EXPECT_EQ(pt, payload);
      }
      ++index;
    }
    // Catches a vector with too few messages, for which the transport branch would never have run.
    EXPECT_TRUE(it.has_value()) << "the vector never finished its handshake";
    ++replayed;
  }
  EXPECT_GT(replayed, 0) << "the file holds no " << kNoiseXxProtocol << " vector";
}

// A tampered handshake message is refused and leaves the handshake unusable.
TEST(NoiseVectors, TamperedHandshakeMessageIsRefused) {
  const Bytes is = kv::test::from_hex("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1");
  const Bytes rs = kv::test::from_hex("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
  HandshakeConfig ic{NoisePattern::XX, true, {}, is, {}, std::nullopt};
  HandshakeConfig rc{NoisePattern::XX, false, {}, rs, {}, std::nullopt};
  auto init = HandshakeState::create(ic).value();
  auto resp = HandshakeState::create(rc).value();
  ASSERT_TRUE(resp.read_message(init.write_message({}).value()).ok());
  // With an empty payload this message is 96 bytes: a 32-byte ephemeral key, the static key sealed
  // to 48 bytes (32 to 79), and a 16-byte tag. Byte 40 is therefore the ninth byte of the sealed
  // key.
  Bytes m2 = resp.write_message({}).value();
  m2[40] ^= 1;  // inside the sealed static key
  auto r = init.read_message(m2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(), "noise: decryption failed");
  // Had the second message been accepted, this write would produce the third; after the failed
  // read it must be refused.
  EXPECT_FALSE(init.write_message({}).ok());
  EXPECT_FALSE(init.is_finished());
}

}  // namespace
}  // namespace kv::crypto
