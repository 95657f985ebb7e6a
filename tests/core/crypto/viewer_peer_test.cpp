// Our Noise code against an independent implementation: the Go viewer (flynn/noise) is
// the XX initiator against the host's responder session and the IK responder against our
// IK initiator with a prologue; then v2 frames go both ways, including fragmented
// messages that the viewer reassembles and reports back by length and SHA-256.
#include <gtest/gtest.h>

#include "core/crypto/fragment.hpp"
#include "tests/core/crypto/session_pair.hpp"
#include "tests/core/crypto/viewer_peer.hpp"
#include "tests/support/hex.hpp"

namespace kv::crypto {
namespace {

using test::PeerFrame;
using test::ViewerPeer;


// Makes wire bytes of the characters alone, with no terminating zero, so text compares directly
// with a decrypted payload.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads a big-endian number by shifting in one byte at a time: bytes 01 02 with width 2 give
// 0x0102, or 258. There is no bounds check, so the caller must know that at + width lies inside b;
// width may be at most 8 for the result to fit.
uint64_t be(const Bytes& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | b[at + i];
  return v;
}

// What the viewer reports for each whole message it received.
struct Report {
  uint8_t op, flags, kind;
  uint16_t first_seq, last_seq;
  uint32_t message_id;
  uint16_t count;
  uint64_t len;
  Bytes sha256;
  uint64_t first_nonce, last_nonce;
};

// Turns a missing or unexpected frame into text for a failed expectation. An 'E' frame carries the
// viewer's own error message, which says more than the op would.
std::string describe(const std::optional<PeerFrame>& f) {
  if (!f) return "no frame (the viewer closed its output or timed out)";
  if (f->op == 'E') return "viewer error: " + std::string(f->payload.begin(), f->payload.end());
  return "frame op " + std::to_string(f->op);
}

class ViewerPeerTest : public ::testing::Test {
 protected:
  // A new key pair for each test, since gtest builds the fixture anew each time.
  NoiseKeypair host = generate_noise_keypair().value();

  // A failed start is only recorded here, because a fatal assertion cannot be used in a function
  // that returns a value. Callers therefore check running() themselves and return early.
  std::unique_ptr<ViewerPeer> start(std::vector<std::string> args) {
    auto peer = std::make_unique<ViewerPeer>(args);
    EXPECT_TRUE(peer->running()) << peer->start_error();
    return peer;
  }

  // Does not stop the test: a frame with another op is returned as it is, and no frame becomes an
  // empty one, so later steps fail on its contents.
  PeerFrame expect_frame(ViewerPeer& peer, uint8_t op) {
    auto f = peer.receive();
    EXPECT_TRUE(f && f->op == op) << "wanted op " << int(op) << ", got " << describe(f);
    return f ? *f : PeerFrame{};
  }

  // Reads and opens the viewer's next report.
  std::optional<Report> report(ViewerPeer& peer, NoiseSession& s) {
    // Reports are sealed like any other message, so opening one advances the session's receiving
    // nonce. They must be opened in the order in which the viewer sent them, together with its 'D'
    // frames.
    PeerFrame f = expect_frame(peer, 'R');
    auto plain = noise_decrypt_v2(s, f.payload);
    EXPECT_TRUE(plain.ok()) << (plain.ok() ? "" : plain.error().one_line());
    // The last 16 are the two 8-byte nonces. The sum is 69, which is where the final read below
    // ends (61 + 8), so this check keeps every be() call in bounds.
    if (!plain.ok() || plain->size() != 3 + 2 + 2 + 4 + 2 + 8 + 32 + 16) return std::nullopt;
    const Bytes& p = *plain;
    Report r;
    r.op = p[0];
    r.flags = p[1];
    r.kind = p[2];
    r.first_seq = static_cast<uint16_t>(be(p, 3, 2));
    r.last_seq = static_cast<uint16_t>(be(p, 5, 2));
    r.message_id = static_cast<uint32_t>(be(p, 7, 4));
    r.count = static_cast<uint16_t>(be(p, 11, 2));
    r.len = be(p, 13, 8);
    r.sha256 = Bytes(p.begin() + 21, p.begin() + 53);
    r.first_nonce = be(p, 53, 8);
    r.last_nonce = be(p, 61, 8);
    return r;
  }

  // Runs the viewer's XX handshake against the host's responder session.
  NoiseSession xx_handshake(ViewerPeer& peer) {
    // The viewer announces its static public key before the handshake. It is kept until the end,
    // when it is compared with the key that the handshake itself delivered.
    const PeerFrame k = expect_frame(peer, 'K');
    NoiseSession s = build_noise_responder(host.private_key.view()).value();
    const PeerFrame m1 = expect_frame(peer, 32);
    EXPECT_TRUE(s.handshake->read_message(m1.payload).ok());
    peer.send(32, 0, 0, s.handshake->write_message({}).value());
    const PeerFrame m3 = expect_frame(peer, 32);
    auto payload = s.handshake->read_message(m3.payload);
    // The third XX message carries the initiator's static key, so only after it has been read can
    // the handshake be finished and that key checked.
    EXPECT_TRUE(payload.ok()) << (payload.ok() ? "" : payload.error().one_line());
    EXPECT_TRUE(s.handshake->is_finished());
    EXPECT_TRUE(finish_noise_handshake(s).ok());
    EXPECT_TRUE(check_remote_static_key(s, k.payload).ok()) << "the viewer's key is the pinned one";
    const PeerFrame h = expect_frame(peer, 'H');
    // Equal hashes mean that both sides processed the same handshake transcript.
    EXPECT_EQ(s.handshake_hash, h.payload);
    return s;
  }
};

// The i >> 12 term changes the pattern every 4096 bytes. Without it the bytes would repeat every
// 256, and swapped fragments could go unnoticed: with salt 0, byte 0 is 0 and byte 4096 is 1.
Bytes message_of(size_t n, uint8_t salt) {
  Bytes m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 13 + salt + (i >> 12));
  return m;
}

TEST_F(ViewerPeerTest, XxHandshakeThenSingleAndFragmentedMessagesBothWays) {
  auto peer = start({"-mode", "xx", "-host-key", kv::test::to_hex(host.public_key)});
  if (!peer->running()) return;
  NoiseSession s = xx_handshake(*peer);
  ASSERT_TRUE(s.is_transport());

  // Sequence numbers start away from the nonces, so a report that mixed up the two would fail.
  uint16_t seq = 100;
  // Starts just below the top of the 32-bit range, so the ids wrap: the six lengths get
  // 0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 2 and 3.
  uint32_t message_id = 0xFFFFFFFE;
  // The nonce the next sealed frame will use. Each fragment is sealed by itself and takes one, so
  // this grows by the frame count and not by one per message.
  uint64_t nonce = 0;
  for (size_t len : {size_t{0}, size_t{1}, size_t{65000}, size_t{65001}, size_t{200008}, size_t{1} << 20}) {
    SCOPED_TRACE("length " + std::to_string(len));
    const Bytes msg = message_of(len, static_cast<uint8_t>(len));
    auto sealed = seal_v2_single_or_fragments(s, msg, message_id, 0x22);
    ASSERT_TRUE(sealed.ok()) << sealed.error().one_line();
    const uint16_t first_seq = seq;
    // Fragments differ from a single message in flag bit 0x10, and every frame sent takes its own
    // sequence number.
    if (sealed->is_single()) {
      peer->send('!', 0x0C, seq++, sealed->single());
    } else {
      for (const auto& f : sealed->fragments()) peer->send('!', 0x1C, seq++, f);
    }
    auto r = report(*peer, s);
    ASSERT_TRUE(r);
    const size_t count = sealed->is_single() ? 1 : sealed->fragments().size();
    EXPECT_EQ(r->len, len);
    const auto digest = sha256({msg});
    EXPECT_EQ(r->sha256, Bytes(digest.begin(), digest.end()));
    EXPECT_EQ(r->count, count);
    EXPECT_EQ(r->first_seq, first_seq);
    EXPECT_EQ(r->first_nonce, nonce);
    // Both ends are inclusive: three fragments starting at nonce 5 would use 5, 6 and 7.
    EXPECT_EQ(r->last_nonce, nonce + count - 1);
    if (!sealed->is_single()) {
      EXPECT_EQ(r->message_id, message_id);
      EXPECT_EQ(r->kind, 0x22);
      EXPECT_EQ(r->flags, 0x1C);
    }
    nonce += count;
    ++message_id;
  }

  // A sealed message lost on the way: the viewer steps over its nonce.
  auto lost = noise_encrypt_v2(s, text_bytes("lost"));
  auto next = noise_encrypt_v2(s, text_bytes("next"));
  ASSERT_TRUE(lost.ok() && next.ok());
  peer->send('@', 0x0C, 0, *next);
  auto r = report(*peer, s);
  ASSERT_TRUE(r);
  // The unsent message took `nonce` itself, so the one that arrived has the nonce after it.
  EXPECT_EQ(r->first_nonce, nonce + 1);

  // The viewer's own sealed messages open here, with its nonces.
  peer->send('C', 0, 0, text_bytes("send 65519"));
  // 65519 bytes plus the 16-byte tag make 65535, the largest message Noise allows.
  PeerFrame d = expect_frame(*peer, 'D');
  auto big = noise_decrypt_v2(s, d.payload);
  ASSERT_TRUE(big.ok()) << big.error().one_line();
  ASSERT_EQ(big->size(), 65519u);
  // The viewer's fill pattern runs 1, 8, 15 and so on. It repeats every 251 bytes, which lines up
  // with no power of two, so a shifted block would show.
  for (size_t i = 0; i < big->size(); ++i) ASSERT_EQ((*big)[i], static_cast<uint8_t>(i * 7 % 251 + 1)) << i;

  // A forward jump of exactly 10000 is stepped over; a resent frame is a replay.
  peer->send('C', 0, 0, text_bytes("gap 10000"));
  d = expect_frame(*peer, 'D');
  // Taken before decrypting, because success moves it: the frame carries before + 10000, and the
  // receiver then expects before + 10001.
  const uint64_t before = s.transport->receiver().nonce();
  auto after_gap = noise_decrypt_v2(s, d.payload);
  ASSERT_TRUE(after_gap.ok()) << after_gap.error().one_line();
  EXPECT_EQ(*after_gap, text_bytes("after-gap"));
  EXPECT_EQ(s.transport->receiver().nonce(), before + 10001);
  peer->send('C', 0, 0, text_bytes("replay"));
  d = expect_frame(*peer, 'D');
  auto replay = noise_decrypt_v2(s, d.payload);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().one_line(), "replay detected: provided nonce " + std::to_string(before + 10000) +
                                           " < expected " + std::to_string(before + 10001));
  peer->send('C', 0, 0, text_bytes("gap 10001"));
  d = expect_frame(*peer, 'D');
  auto too_far = noise_decrypt_v2(s, d.payload);
  ASSERT_FALSE(too_far.ok());
  EXPECT_EQ(too_far.error().one_line(), "nonce gap 10001 exceeds MAX_NONCE_SKIP (10000)");
  // A refused frame must leave the receiving nonce where it was, or one bad frame could shut out
  // the valid ones after it.
  EXPECT_EQ(s.transport->receiver().nonce(), before + 10001);

  peer->send('C', 0, 0, text_bytes("end"));
  EXPECT_EQ(peer->finish(), 0);
}

// The viewer is told to expect another host key. In XX the responder's static key arrives in the
// second message, so the viewer accepts the exchange up to our reply and then sends an error in
// place of its third message.
TEST_F(ViewerPeerTest, XxViewerRefusesAHostWithAnotherStaticKey) {
  NoiseKeypair other = generate_noise_keypair().value();
  auto peer = start({"-mode", "xx", "-host-key", kv::test::to_hex(other.public_key)});
  if (!peer->running()) return;
  expect_frame(*peer, 'K');
  NoiseSession s = build_noise_responder(host.private_key.view()).value();
  ASSERT_TRUE(s.handshake->read_message(expect_frame(*peer, 32).payload).ok());
  peer->send(32, 0, 0, s.handshake->write_message({}).value());
  const PeerFrame e = expect_frame(*peer, 'E');
  EXPECT_NE(std::string(e.payload.begin(), e.payload.end()).find("is not the expected one"), std::string::npos);
  EXPECT_EQ(peer->finish(), 1);
}

// Adds the prologue that both sides mix into the handshake hash. It is never sent, so each side
// must be given the same bytes.
class IkTest : public ViewerPeerTest {
 protected:
  const Bytes prologue = text_bytes("kelvara recovery enrollment v1");
};

TEST_F(IkTest, IkInitiatorWithPrologueAgainstTheViewer) {
  auto peer = start({"-mode", "ik", "-host-key", kv::test::to_hex(host.public_key), "-prologue", kv::test::to_hex(prologue)});
  if (!peer->running()) return;
  // An IK initiator must know the responder's static key before its first message, so the viewer's
  // key has to be read before the configuration is made.
  const PeerFrame k = expect_frame(*peer, 'K');
  HandshakeConfig c;
  c.pattern = NoisePattern::IK;
  c.initiator = true;
  c.prologue = prologue;
  c.local_static_private = host.private_key.view();
  c.remote_static_public = k.payload;
  auto hs = HandshakeState::create(c);
  ASSERT_TRUE(hs.ok()) << hs.error().one_line();
  const Bytes snapshot = text_bytes("{\"version\":1,\"epoch\":42}");
  auto m1 = hs->write_message(snapshot, 60000);
  ASSERT_TRUE(m1.ok()) << m1.error().one_line();
  peer->send(32, 0, 0, *m1);
  const PeerFrame m2 = expect_frame(*peer, 32);
  auto receipt = hs->read_message(m2.payload);
  ASSERT_TRUE(receipt.ok()) << receipt.error().one_line();
  // The viewer answers with its prefix followed by the payload it opened, which proves that it
  // decrypted the first message.
  Bytes want = text_bytes("receipt for ");
  want.insert(want.end(), snapshot.begin(), snapshot.end());
  EXPECT_EQ(*receipt, want);
  ASSERT_TRUE(hs->is_finished());
  EXPECT_EQ(hs->handshake_hash(), expect_frame(*peer, 'H').payload);
  EXPECT_EQ(hs->remote_static(), k.payload);

  // The split works the same way for the initiator: one message each way.
  NoiseSession s;
  // Converting to transport consumes the handshake state, so its hash and remote key are checked
  // above, before this step.
  s.transport.emplace(std::move(*hs).into_transport().value());
  auto sealed = noise_encrypt_v2(s, snapshot);
  ASSERT_TRUE(sealed.ok());
  peer->send('@', 0x0C, 0, *sealed);
  auto r = report(*peer, s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->len, snapshot.size());
  peer->send('C', 0, 0, text_bytes("send 3"));
  auto d = noise_decrypt_v2(s, expect_frame(*peer, 'D').payload);
  ASSERT_TRUE(d.ok()) << d.error().one_line();
  // The first three bytes of the viewer's fill pattern, i * 7 % 251 + 1.
  EXPECT_EQ(*d, (Bytes{1, 8, 15}));
  peer->send('C', 0, 0, text_bytes("end"));
  EXPECT_EQ(peer->finish(), 0);
}

// The viewer must refuse our first IK message when the prologue or the responder key that
// the initiator used differs from its own.
TEST_F(IkTest, IkMismatchesAreRefusedByTheViewer) {
  struct Case {
    std::string name;
    bool wrong_prologue;
    bool wrong_responder_key;
  };
  // Each case spoils one input and keeps the other right, so neither refusal can hide the other. A
  // viewer exits after refusing, so each case starts its own.
  for (const Case& c : {Case{"other prologue", true, false}, Case{"other responder key", false, true}}) {
    SCOPED_TRACE(c.name);
    auto peer = start({"-mode", "ik", "-host-key", kv::test::to_hex(host.public_key), "-prologue", kv::test::to_hex(prologue)});
    if (!peer->running()) return;
    const PeerFrame k = expect_frame(*peer, 'K');
    const Bytes other_prologue = text_bytes("kelvara recovery enrollment v2");
    const NoiseKeypair stranger = generate_noise_keypair().value();
    HandshakeConfig cfg;
    cfg.pattern = NoisePattern::IK;
    cfg.initiator = true;
    cfg.prologue = c.wrong_prologue ? ByteView(other_prologue) : ByteView(prologue);
    cfg.local_static_private = host.private_key.view();
    cfg.remote_static_public = c.wrong_responder_key ? ByteView(stranger.public_key) : ByteView(k.payload);
    auto hs = HandshakeState::create(cfg).value();
    peer->send(32, 0, 0, hs.write_message(text_bytes("x")).value());
    const PeerFrame e = expect_frame(*peer, 'E');
    // The error must come from reading the first message: either mismatch gives the two sides
    // different handshake state, and decryption fails there.
    EXPECT_NE(std::string(e.payload.begin(), e.payload.end()).find("read 1"), std::string::npos);
    EXPECT_EQ(peer->finish(), 1);
  }
}

}  // namespace
}  // namespace kv::crypto
