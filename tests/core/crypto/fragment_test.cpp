// Sealing of long session messages: single frame up to 65000 bytes, fragments beyond,
// the fragment header's bytes, sizes, nonces, the fragment-count limit, and failures.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "core/crypto/fragment.hpp"
#include "tests/core/crypto/session_pair.hpp"

namespace kv::crypto {
namespace {

using test::SessionPair;

// Seals byte messages on the host's side of a session and opens the results on the viewer's side,
// checking sizes, headers and the nonces spent. Short messages become one frame without a header;
// longer ones are cut into fragments that rejoin once their headers are stripped. Tests that seal
// set up their own session, because the sender's nonce carries over from one sealing to the next.
// message_of gives byte i the value i * 31 + (i >> 16), so misplaced pieces show.
Bytes message_of(size_t n) {
  Bytes m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 31 + (i >> 16));
  return m;
}

TEST(Fragment, HeaderBytes) {
  uint8_t b[9];
  V2Fragment{0x01020304, 1, 2, 0x22}.write_to(b);
  EXPECT_EQ(Bytes(b, b + 9), (Bytes{0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x22}));
  auto back = V2Fragment::read_from(ByteView(b, 9));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message_id, 0x01020304u);
  EXPECT_EQ(back->index, 1);
  EXPECT_EQ(back->count, 2);
  EXPECT_EQ(back->kind, 0x22);
  // Eight bytes are one short of a header, so reading gives nothing rather than a partly filled
  // header.
  EXPECT_FALSE(V2Fragment::read_from(ByteView(b, 8)));
}

// Size, shape and reassembly by length: each case is sealed, opened on the viewer's side
// and put back together.
TEST(Fragment, SingleOrFragmentsBySize) {
  struct Case {
    size_t len;
    bool single;
    std::vector<size_t> data_lens;
  };
  // 130000 divides evenly into two fragments with no empty third one; 200008 is three full
  // fragments of 65000 and a last one of 5008.
  const std::vector<Case> cases = {
      {0, true, {}},
      {1, true, {}},
      {65000, true, {}},
      {65001, false, {65000, 1}},
      {130000, false, {65000, 65000}},
      {200008, false, {65000, 65000, 65000, 5008}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.len));
    SessionPair p;
    const Bytes msg = message_of(c.len);
    auto sealed = seal_v2_single_or_fragments(p.session, msg, 0xA0B0C0D0, 0x22);
    ASSERT_TRUE(sealed.ok()) << sealed.error().one_line();
    ASSERT_EQ(sealed->is_single(), c.single);
    if (c.single) {
      // Sealing adds 24 bytes, so 65000 bytes make a frame of 65024. A full fragment also carries
      // its 9-byte header and reaches 65033.
      EXPECT_EQ(sealed->single().size(), c.len + 24);
      EXPECT_EQ(test::frame_nonce(sealed->single()), 0u);
      const Bytes plain = p.viewer_open(sealed->single());
      EXPECT_EQ(plain, msg);
      EXPECT_EQ(p.session.transport->sender().nonce(), 1u);
      continue;
    }
    const auto& frags = sealed->fragments();
    ASSERT_EQ(frags.size(), c.data_lens.size());
    Bytes joined;
    for (size_t i = 0; i < frags.size(); ++i) {
      EXPECT_EQ(frags[i].size(), 9 + c.data_lens[i] + 24);
      EXPECT_EQ(test::frame_nonce(frags[i]), i) << "fragments carry consecutive nonces";
      const Bytes plain = p.viewer_open(frags[i]);
      auto h = V2Fragment::read_from(plain);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->message_id, 0xA0B0C0D0u);
      EXPECT_EQ(h->index, i);
      EXPECT_EQ(h->count, frags.size());
      EXPECT_EQ(h->kind, 0x22);
      // The header is sealed together with the data, so it is cut from the opened text before
      // joining.
      joined.insert(joined.end(), plain.begin() + 9, plain.end());
    }
    EXPECT_EQ(joined, msg);
    EXPECT_EQ(p.session.transport->sender().nonce(), frags.size());
  }
}

// Only the direct call refuses an empty message; seal_v2_single_or_fragments seals it as a single
// frame, as the length 0 case above shows.
TEST(Fragment, EmptyMessageIsRefusedByTheFragmenter) {
  SessionPair p;
  auto r = encrypt_v2_fragment(p.session, {}, 1, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(), "encrypt_v2_fragment: plaintext empty");
}

// Address space for a message of the largest sizes, never touched by the refusals below.
struct Reserved {
  explicit Reserved(size_t n) : len(n) {
    // PROT_NONE makes any access fault, so a read of the message would end the test, and
    // MAP_NORESERVE lets the range exceed 4 GB without swap set aside for it.
    p = ::mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~Reserved() {
    if (p != MAP_FAILED) ::munmap(p, len);
  }
  ByteView view(size_t n) const { return ByteView(static_cast<const uint8_t*>(p), n); }
  void* p;
  size_t len;
};

TEST(Fragment, FragmentCountLimit) {
  // The fragment count is a 16-bit number, so 65535 full fragments are the most; one byte more
  // needs 65536. Starting from size_t keeps the product from being computed in 32 bits, where it
  // does not fit.
  const size_t limit = size_t{65535} * 65000;  // 4259775000
  Reserved mem(limit + 1);
  ASSERT_NE(mem.p, MAP_FAILED);
  SessionPair p;
  auto over = encrypt_v2_fragment(p.session, mem.view(limit + 1), 1, 0);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().one_line(), "encrypt_v2_fragment: too many chunks (65536 > u16::MAX)");
  EXPECT_EQ(p.session.transport->sender().nonce(), 0u) << "nothing was sealed";
  auto through = seal_v2_single_or_fragments(p.session, mem.view(limit + 1), 1, 0);
  EXPECT_EQ(through.error().one_line(), "encrypt_v2_fragment: too many chunks (65536 > u16::MAX)");

  // At the limit the size is accepted: sealing starts (and here fails for want of a
  // transport, before any byte of the message is read).
  NoiseKeypair host = generate_noise_keypair().value();
  auto handshaking = build_noise_responder(host.private_key.view()).value();
  auto at = encrypt_v2_fragment(handshaking, mem.view(limit), 1, 0);
  ASSERT_FALSE(at.ok());
  EXPECT_EQ(at.error().one_line(), "Transport not established");
}

TEST(Fragment, SealingFailureMidwayKeepsTheUsedNonces) {
  SessionPair p;
  // 65001 bytes need two nonces. The first fragment takes UINT64_MAX - 1; the second would need
  // UINT64_MAX, which Noise reserves, so it fails and the counter stays where the first one left
  // it.
  p.session.transport->sender().set_nonce(UINT64_MAX - 1);
  auto r = encrypt_v2_fragment(p.session, message_of(65001), 9, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(), "noise: nonce exhausted");
  EXPECT_EQ(p.session.transport->sender().nonce(), UINT64_MAX);
}

TEST(Fragment, BeforeTheHandshakeNothingIsSealed) {
  NoiseKeypair host = generate_noise_keypair().value();
  auto s = build_noise_responder(host.private_key.view()).value();
  EXPECT_EQ(seal_v2_single_or_fragments(s, message_of(10), 1, 0).error().one_line(), "Transport not established");
  // Ten bytes take the single-frame path and 70000 the fragment path; both give the same error.
  EXPECT_EQ(seal_v2_single_or_fragments(s, message_of(70000), 1, 0).error().one_line(), "Transport not established");
}

}  // namespace
}  // namespace kv::crypto
