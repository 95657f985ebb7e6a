// The media frame builders over a real Noise session: frame layouts and flags, the
// single-frame boundary at 65000 bytes with and without the timestamp prefix, fragments
// and the viewer's refusal of them, the shared sequence and the message id with their
// wraps; every frame is opened on the viewer's side (ours, and the Go viewer's).
#include <gtest/gtest.h>

#include "core/crypto/media_sealer.hpp"
#include "platform/base/log.hpp"
#include "proto/frame.hpp"
#include "tests/core/crypto/session_pair.hpp"
#include "tests/core/crypto/viewer_peer.hpp"
#include "tests/support/hex.hpp"

namespace kv::crypto {
namespace {

using proto::EncodedAudioPacket;
using proto::EncodedVideoPacket;
using proto::MediaFramingState;

using test::SessionPair;

// Builds video and audio frames through a NoiseMediaSealer, then parses them and opens their
// payloads as the viewer would. MediaFramingState is changed by the builders: the sequence grows
// by one per frame, for video and audio alike, and the message id by one per video message sent,
// so the order of the build calls fixes the numbers expected. The last test hands the frames to a
// separate Go program and checks its reports. bytes_of fills a payload from its index and a salt,
// and different salts keep the payloads of one packet apart.
Bytes bytes_of(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + salt);
  return b;
}

// Puts the timestamp before the payload as 8 bytes, highest byte first, so 99 becomes seven zero
// bytes and 0x63. These 8 bytes count toward the 65000-byte limit.
Bytes with_timestamp(uint64_t ts, const Bytes& payload) {
  Bytes out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(ts >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// All eight bytes differ, so a wrong byte order cannot pass unseen.
constexpr uint64_t kPts = 0x0102030405060708ull;

TEST(MediaFrames, VideoLayoutsTable) {
  struct Case {
    std::string name;
    size_t payload_len;
    size_t config_len;
    bool keyframe;
    bool timestamps;
    // Whether the viewer takes fragments. An empty value means it did not say, and fragments are
    // then sent as if it had agreed.
    std::optional<bool> accepts;
    std::vector<uint8_t> flags;  // of the frames in order
    // A single-frame message takes an id too, although no header carries it; a dropped message
    // takes none.
    uint32_t ids_taken;
    bool warned;
  };
  // With the 8-byte timestamp, 64992 bytes just fill one frame, while 65000 become 65008 and need
  // two fragments. Single frames show the timestamp as 0x20 in the flags; fragments have 0x10
  // there and carry the timestamp bit in their header's kind. The keyframe bit 0x02 appears in
  // both places. When an oversized frame is dropped, its configuration frame is still sent, which
  // is why the last case expects 0x0D alone.
  const std::vector<Case> cases = {
      {"65000 bytes without timestamps", 65000, 0, false, false, false, {0x0C}, 1, false},
      {"65000 bytes with timestamps fragments", 65000, 0, false, true, true, {0x1C, 0x1C}, 1, false},
      {"65000 bytes with timestamps, fragments refused", 65000, 0, false, true, false, {}, 0, true},
      {"64992 bytes with timestamps", 64992, 0, false, true, false, {0x2C}, 1, false},
      {"64992-byte keyframe with timestamps", 64992, 0, true, true, false, {0x2E}, 1, false},
      {"keyframe with configuration", 1000, 30, true, false, std::nullopt, {0x0D, 0x0E}, 1, false},
      {"200000-byte keyframe", 200000, 0, true, false, true, {0x1E, 0x1E, 0x1E, 0x1E}, 1, false},
      {"200000-byte keyframe, fragments not stated", 200000, 0, true, false, std::nullopt, {0x1E, 0x1E, 0x1E, 0x1E}, 1,
       false},
      {"oversized with configuration, fragments refused", 70000, 30, true, false, false, {0x0D}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<log::MemorySink>();
    log::install(sink);
    SessionPair p;
    NoiseMediaSealer sealer(p.session);
    MediaFramingState state{7, 500, c.accepts, c.timestamps};
    EncodedVideoPacket packet{bytes_of(c.payload_len, 1), std::nullopt, kPts, c.keyframe};
    if (c.config_len) packet.codec_config = bytes_of(c.config_len, 9);
    auto frames = proto::build_video(state, sealer, packet);
    // The lines are copied and the sink removed before the first ASSERT, because a failing ASSERT
    // leaves the test at once and would leave the sink installed.
    const auto lines = sink->lines();
    log::uninstall_for_tests();
    ASSERT_TRUE(frames.ok()) << frames.error().one_line();
    ASSERT_EQ(frames->size(), c.flags.size());
    // The sequence counts frames and the id counts messages: the 200000-byte keyframe moves the
    // sequence from 500 to 504 but the id only from 7 to 8.
    EXPECT_EQ(state.sequence, 500 + c.flags.size());
    EXPECT_EQ(state.message_id, 7 + c.ids_taken);
    EXPECT_EQ(p.session.transport->sender().nonce(), c.flags.size()) << "one nonce per frame";

    const Bytes message = c.timestamps ? with_timestamp(kPts, packet.data) : packet.data;
    Bytes joined;
    for (size_t i = 0; i < frames->size(); ++i) {
      auto f = proto::parse_frame((*frames)[i]);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->opcode, '!');
      EXPECT_EQ(f->flags, c.flags[i]) << "frame " << i;
      EXPECT_EQ(f->sequence, 500 + i);
      const Bytes plain = p.viewer_open(f->payload);
      if (f->flags == 0x0D) {
        EXPECT_EQ(plain, *packet.codec_config);
      } else if (f->flags & 0x10) {
        auto h = V2Fragment::read_from(plain);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->message_id, 7u);
        EXPECT_EQ(h->kind, (c.timestamps ? 0x20 : 0) | (c.keyframe ? 0x02 : 0));
        // Fragments of one message share the same flags, so counting the frames with these flags
        // gives the expected count and leaves out a configuration frame.
        EXPECT_EQ(h->count, static_cast<size_t>(std::count(c.flags.begin(), c.flags.end(), f->flags)));
        joined.insert(joined.end(), plain.begin() + 9, plain.end());
      } else {
        EXPECT_EQ(plain, message);
      }
    }
    // The size test comes first because a refused message can leave the list empty, where back()
    // must not be called.
    if (c.flags.size() > 1 && (c.flags.back() & 0x10)) {
      EXPECT_EQ(joined, message);
    }
    std::string all;
    for (const auto& l : lines) all += l;
    // The length in the warning is that of the message to be sealed, timestamp included: 65008 for
    // the 65000-byte case.
    const std::string warning = "WARN kelvara_proto::media_frames: oversized frame dropped: peer advertises no "
                                "fragmentation (never plaintext) len=" +
                                std::to_string(message.size());
    // Compares in both directions, so a warning in a case that sends its frames fails as well.
    EXPECT_EQ(all.find(warning) != std::string::npos, c.warned) << all;
  }
}

TEST(MediaFrames, AudioLayoutsAndTheOversizedRefusal) {
  SessionPair p;
  NoiseMediaSealer sealer(p.session);
  MediaFramingState state{3, 10, false, true};
  // The side payload goes out first in a frame of its own and, unlike the sound data, gets no
  // timestamp even though the state asks for one.
  EncodedAudioPacket packet{bytes_of(400, 2), bytes_of(2, 5), 99};
  auto frames = proto::build_audio(state, sealer, packet);
  ASSERT_TRUE(frames.ok()) << frames.error().one_line();
  ASSERT_EQ(frames->size(), 2u);
  auto companion = proto::parse_frame((*frames)[0]);
  auto media = proto::parse_frame((*frames)[1]);
  EXPECT_EQ(companion->opcode, '"');
  EXPECT_EQ(companion->flags, 0x0D);
  EXPECT_EQ(companion->sequence, 10);
  EXPECT_EQ(p.viewer_open(companion->payload), *packet.side_payload);
  EXPECT_EQ(media->opcode, '"');
  EXPECT_EQ(media->flags, 0x2C);
  EXPECT_EQ(media->sequence, 11);
  EXPECT_EQ(p.viewer_open(media->payload), with_timestamp(99, packet.data));
  EXPECT_EQ(state.message_id, 3u) << "audio never takes a message id";

  state.wants_timestamps = false;
  // Exactly 65000 bytes still fit when no timestamp is added.
  auto plain = proto::build_audio(state, sealer, EncodedAudioPacket{bytes_of(65000, 3), std::nullopt, 1});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(proto::parse_frame(plain->at(0))->flags, 0x0C);

  state.wants_timestamps = true;
  // 64993 bytes and the 8-byte timestamp make 65001, one over the limit. Audio has no fragment
  // path, so this is an error to the caller, unlike video, where the frame is dropped with a
  // warning and the build succeeds.
  auto over = proto::build_audio(state, sealer, EncodedAudioPacket{bytes_of(64993, 3), std::nullopt, 1});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().one_line(), "build_audio: oversized audio packet (65001 B) — never fragmented");
}

TEST(MediaFrames, EmptyPacketsAreRefusedBeforeAnythingIsSealed) {
  SessionPair p;
  NoiseMediaSealer sealer(p.session);
  MediaFramingState state;
  // The configuration is valid here, so the packet must be checked before its companion frame is
  // sealed; otherwise a nonce and a sequence number would be spent on a refused packet.
  auto v = proto::build_video(state, sealer, EncodedVideoPacket{{}, bytes_of(5, 1), 0, true});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().one_line(), "build_video: empty packet");
  auto a = proto::build_audio(state, sealer, EncodedAudioPacket{{}, bytes_of(5, 1), 0});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().one_line(), "build_audio: empty packet");
  EXPECT_EQ(p.session.transport->sender().nonce(), 0u);
  EXPECT_EQ(state.sequence, 0);
  EXPECT_EQ(state.message_id, 0u);
}

TEST(MediaFrames, SharedSequenceAndMessageIdWrap) {
  SessionPair p;
  NoiseMediaSealer sealer(p.session);
  // Both counters start near their ends. The first video frame takes sequence 0xFFFE and the last
  // id, the audio frame takes 0xFFFF and no id, and the two fragments take 0 and 1.
  MediaFramingState state{0xFFFFFFFF, 0xFFFE, true, false};
  auto v1 = proto::build_video(state, sealer, EncodedVideoPacket{bytes_of(10, 1), std::nullopt, 0, false});
  auto a = proto::build_audio(state, sealer, EncodedAudioPacket{bytes_of(10, 2), std::nullopt, 0});
  auto v2 = proto::build_video(state, sealer, EncodedVideoPacket{bytes_of(70000, 3), std::nullopt, 0, false});
  ASSERT_TRUE(v1.ok() && a.ok() && v2.ok());
  EXPECT_EQ(proto::parse_frame(v1->at(0))->sequence, 0xFFFE);
  EXPECT_EQ(proto::parse_frame(a->at(0))->sequence, 0xFFFF);
  EXPECT_EQ(proto::parse_frame(v2->at(0))->sequence, 0);
  EXPECT_EQ(proto::parse_frame(v2->at(1))->sequence, 1);
  EXPECT_EQ(state.sequence, 2);
  // The first video message took id 0xFFFFFFFF, the fragmented one 0 after the wrap.
  auto h = V2Fragment::read_from(p.viewer_open(proto::parse_frame(v2->at(0))->payload));
  EXPECT_EQ(h->message_id, 0u);
  EXPECT_EQ(state.message_id, 1u);
}

TEST(MediaFrames, SealingBeforeTheHandshakeEndsTheBuild) {
  NoiseKeypair host = generate_noise_keypair().value();
  NoiseSession handshaking = build_noise_responder(host.private_key.view()).value();
  NoiseMediaSealer sealer(handshaking);
  MediaFramingState state;
  // The sealer's error comes out of the builder unchanged, with no text added about the frame that
  // was being built.
  auto v = proto::build_video(state, sealer, EncodedVideoPacket{bytes_of(10, 1), bytes_of(3, 1), 0, true});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().one_line(), "Transport not established");
  auto a = proto::build_audio(state, sealer, EncodedAudioPacket{bytes_of(10, 1), std::nullopt, 0});
  EXPECT_EQ(a.error().one_line(), "Transport not established");
}

// The Go viewer opens and reassembles what the builders make, and reports every whole
// message by its frames' flags and sequences, its kind byte, message id, length and digest.
TEST(MediaFrames, GoViewerReassemblesBuiltFrames) {
  NoiseKeypair host = generate_noise_keypair().value();
  test::ViewerPeer peer({"-mode", "xx", "-host-key", kv::test::to_hex(host.public_key)});
  ASSERT_TRUE(peer.running()) << peer.start_error();
  ASSERT_EQ(peer.receive()->op, 'K');
  NoiseSession s = build_noise_responder(host.private_key.view()).value();
  // The XX handshake has three messages: the viewer's, the host's answer and the viewer's last.
  // They must be handled in this order, and finish_noise_handshake must follow before anything can
  // be sealed.
  ASSERT_TRUE(s.handshake->read_message(peer.receive()->payload).ok());
  peer.send(32, 0, 0, s.handshake->write_message({}).value());
  ASSERT_TRUE(s.handshake->read_message(peer.receive()->payload).ok());
  ASSERT_TRUE(finish_noise_handshake(s).ok());
  ASSERT_EQ(peer.receive()->op, 'H');

  NoiseMediaSealer sealer(s);
  // Starting at 65534 makes the sequence wrap inside the fragmented keyframe, so the viewer has to
  // join fragments across the wrap.
  MediaFramingState state{41, 65534, std::nullopt, true};
  struct Expect {
    uint8_t op, flags, kind;
    uint16_t first_seq, last_seq;
    // Compared only for fragmented messages, so the entries for single frames simply hold 0.
    uint32_t id;
    uint16_t count;
    Bytes message;
  };
  std::vector<Expect> expected;
  std::vector<Bytes> frames;
  const Bytes config = bytes_of(40, 4);
  const Bytes key = bytes_of(200000, 5);
  auto v = proto::build_video(state, sealer, EncodedVideoPacket{key, config, kPts, true});
  ASSERT_TRUE(v.ok()) << v.error().one_line();
  frames.insert(frames.end(), v->begin(), v->end());
  expected.push_back({'!', 0x0D, 0, 65534, 65534, 0, 1, config});
  // The timestamp brings the keyframe to 200008 bytes and thus four fragments, with sequences
  // 65535, 0, 1 and 2. Its kind 0x22 joins the timestamp and keyframe bits.
  expected.push_back({'!', 0x1E, 0x22, 65535, 2, 41, 4, with_timestamp(kPts, key)});
  const Bytes delta = bytes_of(3000, 6);
  v = proto::build_video(state, sealer, EncodedVideoPacket{delta, std::nullopt, 77, false});
  ASSERT_TRUE(v.ok());
  frames.insert(frames.end(), v->begin(), v->end());
  expected.push_back({'!', 0x2C, 0, 3, 3, 0, 1, with_timestamp(77, delta)});
  const Bytes sound = bytes_of(300, 7);
  auto a = proto::build_audio(state, sealer, EncodedAudioPacket{sound, std::nullopt, 88});
  ASSERT_TRUE(a.ok());
  frames.insert(frames.end(), a->begin(), a->end());
  expected.push_back({'"', 0x2C, 0, 4, 4, 0, 1, with_timestamp(88, sound)});

  // All frames are sent before the first report is read, and the reports are expected in the order
  // in which the messages were built.
  for (const auto& f : frames) peer.send_raw(f);
  for (const auto& e : expected) {
    auto f = peer.receive();
    // If the viewer answers with 'E', its payload is printed as the reason for the failure.
    ASSERT_TRUE(f && f->op == 'R') << (f && f->op == 'E' ? std::string(f->payload.begin(), f->payload.end()) : "");
    // The report comes back sealed, so reading it also exercises the direction from viewer to
    // host.
    auto r = noise_decrypt_v2(s, f->payload);
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    const Bytes& b = *r;
    // Reads w bytes from offset at, highest byte first; the bytes 0xFF 0xFE give 65534.
    auto be = [&](size_t at, int w) {
      uint64_t x = 0;
      for (int i = 0; i < w; ++i) x = x << 8 | b[at + i];
      return x;
    };
    EXPECT_EQ(b[0], e.op);
    EXPECT_EQ(b[1], e.flags);
    EXPECT_EQ(b[2], e.kind);
    EXPECT_EQ(be(3, 2), e.first_seq);
    EXPECT_EQ(be(5, 2), e.last_seq);
    if (e.flags & 0x10) {
      EXPECT_EQ(be(7, 4), e.id);
    }
    EXPECT_EQ(be(11, 2), e.count);
    EXPECT_EQ(be(13, 8), e.message.size());
    // The digest covers the timestamp prefix as well, since the expected message includes it. It
    // fills the 32 bytes from 21 up to 53.
    const auto digest = sha256({e.message});
    EXPECT_EQ(Bytes(b.begin() + 21, b.begin() + 53), Bytes(digest.begin(), digest.end()));
  }
  peer.send('C', 0, 0, Bytes{'e', 'n', 'd'});
  // An exit status of 0 is expected only after the closing message has been sent.
  EXPECT_EQ(peer.finish(), 0);
}

}  // namespace
}  // namespace kv::crypto
