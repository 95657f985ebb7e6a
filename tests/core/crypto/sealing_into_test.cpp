// Sealing and opening into buffers the caller keeps: frames reused across messages of
// other sizes, room left in front of a sealed payload, a plaintext sealed from two pieces,
// and what a failed open leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/fragment.hpp"
#include "tests/core/crypto/session_pair.hpp"

namespace kv::crypto {
namespace sealing_into_test {

using test::SessionPair;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 29 + seed + (i >> 12));
  return m;
}

// One frames vector carries messages that grow, shrink and change shape; every frame
// opens to exactly its piece, so nothing of an earlier, longer message is left over.
TEST(SealingInto, ReusedFramesCarryEveryMessageExactly) {
  struct Case {
    size_t len;
    bool fragmented;
    size_t frames;
  };
  const std::vector<Case> cases = {
      {200008, true, 4}, {1, false, 1}, {130000, true, 2}, {0, false, 1},
      {65001, true, 2},  {65000, false, 1}, {70000, true, 2},
  };
  constexpr size_t kRoom = 8;
  SessionPair p;
  std::vector<V2Frame> frames;
  uint64_t nonce = 0;
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.len));
    const Bytes msg = pattern(c.len, seed++);
    auto sealed = seal_v2_into(p.session, msg, 77, 0x22, frames, kRoom);
    ASSERT_TRUE(sealed.ok()) << sealed.error().one_line();
    EXPECT_EQ(*sealed, c.fragmented);
    ASSERT_EQ(frames.size(), c.frames);
    Bytes joined;
    for (size_t i = 0; i < frames.size(); ++i) {
      const ByteView payload = ByteView(frames[i]).subspan(kRoom);
      EXPECT_EQ(test::frame_nonce(payload), nonce++);
      const Bytes plain = p.viewer_open(payload);
      if (!c.fragmented) {
        EXPECT_EQ(payload.size(), c.len + kV2Overhead);
        joined = plain;
        continue;
      }
      auto h = V2Fragment::read_from(plain);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->message_id, 77u);
      EXPECT_EQ(h->index, i);
      EXPECT_EQ(h->count, frames.size());
      EXPECT_EQ(h->kind, 0x22);
      joined.insert(joined.end(), plain.begin() + kFragmentHeaderLen, plain.end());
    }
    EXPECT_EQ(joined, msg);
  }
  EXPECT_EQ(p.session.transport->sender().nonce(), nonce);
}

// The bytes in front of `at` are the caller's and stay; the buffer ends with the payload.
TEST(SealingInto, SealIntoKeepsTheBytesInFront) {
  SessionPair p;
  Bytes out = pattern(100, 9);  // longer than the result: the tail must go
  const Bytes front(out.begin(), out.begin() + 5);
  const Bytes msg = pattern(40, 3);
  ASSERT_TRUE(noise_encrypt_v2_into(p.session, msg, out, 5).ok());
  ASSERT_EQ(out.size(), 5 + msg.size() + kV2Overhead);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), front);
  EXPECT_EQ(p.viewer_open(ByteView(out).subspan(5)), msg);

  // Too long for one Noise message: refused, and the nonce does not move.
  const Bytes big(kNoiseMaxPlaintextLen + 1, 1);
  EXPECT_FALSE(noise_encrypt_v2_into(p.session, big, out, 5).ok());
  EXPECT_EQ(p.session.transport->sender().nonce(), 1u);
}

// A reused plaintext buffer ends up exactly as long as each message; a frame that does not
// open, or a replay, leaves it empty (no stale or unauthenticated bytes) and the nonce put.
TEST(SealingInto, OpenIntoAReusedBuffer) {
  SessionPair p;
  Bytes plain = pattern(5000, 4);
  const Bytes first = pattern(300, 1);
  ASSERT_TRUE(noise_decrypt_v2_into(p.session, p.viewer_seal(0, first), plain).ok());
  EXPECT_EQ(plain, first);
  const Bytes empty;
  ASSERT_TRUE(noise_decrypt_v2_into(p.session, p.viewer_seal(1, empty), plain).ok());
  EXPECT_TRUE(plain.empty());

  V2Frame tampered = p.viewer_seal(2, pattern(64, 2));
  tampered.back() ^= 1;
  plain = pattern(64, 5);
  EXPECT_FALSE(noise_decrypt_v2_into(p.session, tampered, plain).ok());
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(p.host_expected_nonce(), 2u);

  plain = pattern(64, 5);
  EXPECT_FALSE(noise_decrypt_v2_into(p.session, p.viewer_seal(1, first), plain).ok());
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(p.host_expected_nonce(), 2u);

  const Bytes next = pattern(70, 6);
  ASSERT_TRUE(noise_decrypt_v2_into(p.session, p.viewer_seal(2, next), plain).ok());
  EXPECT_EQ(plain, next);
}

// A plaintext sealed from two pieces is the same message as the pieces sealed joined, at
// every split of the pieces against the cipher's 64- and 256-byte blocks.
TEST(SealingInto, TwoPiecesSealAsOneMessage) {
  struct Case {
    size_t head;
    size_t body;
  };
  const std::vector<Case> cases = {{0, 0},   {9, 0},    {0, 300},   {9, 1},      {9, 247}, {9, 248},
                                   {9, 536}, {255, 1},  {256, 256}, {300, 1000}, {9, 65000}};
  std::array<uint8_t, kKeyLen> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.head) + " + " + std::to_string(c.body));
    const Bytes head = pattern(c.head, 7);
    const Bytes body = pattern(c.body, 8);
    Bytes joined = head;
    joined.insert(joined.end(), body.begin(), body.end());
    CipherState one, two;
    one.initialize_key(key);
    two.initialize_key(key);
    one.set_nonce(5);
    two.set_nonce(5);
    Bytes expected(joined.size() + kNoiseTagLen);
    Bytes got(joined.size() + kNoiseTagLen);
    ASSERT_TRUE(one.encrypt_with_ad({}, joined.data(), joined.size(), expected.data()).ok());
    auto n = two.encrypt_with_ad({}, head, body, got.data());
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, joined.size() + kNoiseTagLen);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(two.nonce(), 6u);
  }
}

}  // namespace sealing_into_test
}  // namespace kv::crypto
