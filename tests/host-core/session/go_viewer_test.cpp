// The driver against an independent viewer: the Go viewer of tests/peers (flynn/noise)
// runs the XX initiator with its own static key. This harness carries the frames between
// them: the viewer's raw handshake messages go to the driver inside opcode 32, the
// driver's opcode 32 replies go back to the viewer, and sealed frames pass unchanged.
#include <openssl/sha.h>

#include "proto/clipboard_text.hpp"
#include "tests/core/crypto/session_pair.hpp"
#include "tests/core/crypto/viewer_peer.hpp"
#include "tests/host-core/session/driver_fixture.hpp"
#include "tests/support/hex.hpp"

namespace kv::session::test {
namespace {

using kv::test::PeerFrame;
using kv::test::ViewerPeer;

std::string describe(const std::optional<PeerFrame>& f) {
  if (!f) return "no frame";
  if (f->op == 'E') return "viewer error: " + std::string(f->payload.begin(), f->payload.end());
  return "frame op " + std::to_string(f->op);
}

class GoViewer : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    peer_ = std::make_unique<ViewerPeer>(std::vector<std::string>{"-mode", "xx", "-host-key", kv::test::to_hex(host_public_)});
    ASSERT_TRUE(peer_->running()) << peer_->start_error();
    viewer_key_ = expect('K').payload;
    ASSERT_EQ(viewer_key_.size(), 32u);
  }

  PeerFrame expect(uint8_t op) { return expect_on(*peer_, op); }
  static PeerFrame expect_on(ViewerPeer& p, uint8_t op) {
    auto f = p.receive();
    EXPECT_TRUE(f && f->op == op) << "wanted op " << int(op) << ", got " << describe(f);
    return f ? *f : PeerFrame{};
  }

  // Every frame the driver asked to send, kept by route.
  void keep(const SessionActions& acts) {
    for (const auto& a : acts)
      if (a.is<action::SendFrame>()) sent_.push_back(a.as<action::SendFrame>());
  }
  size_t display_info_sent() const {
    size_t n = 0;
    for (const auto& s : sent_) n += s.frame == *d_.display_info;
    return n;
  }

  // LAN auth, session request and the three XX messages; the actions of the last one.
  SessionActions lan_handshake(const std::string& client, std::string* sid_out,
                               const std::function<void()>& before_last = [] {}) {
    auto auth = in(FrameSource::lan(1), ctl(1, arr({str(client)})));
    keep(auth);
    EXPECT_EQ(auth.at(0).as<action::SendFrame>().frame, ctl(2, arr({b(true), Value()})));
    auto start = in(FrameSource::lan(1), ctl(4, arr({str("go"), b(false)})));
    keep(start);
    EXPECT_EQ(kinds(start), (std::vector<K>{K::SendFrame, K::SendFrame, K::SendFrame}));
    EXPECT_EQ(start.at(0).as<action::SendFrame>().frame[0], 5) << "the reply comes first";
    const std::string sid = text_at(payload_of(start.at(0).as<action::SendFrame>().frame), 0);
    *sid_out = sid;

    const PeerFrame m1 = expect(32);
    auto r1 = in(FrameSource::lan(1), proto::encode_handshake_message(sid, m1.payload));
    keep(r1);
    EXPECT_EQ(kinds(r1), std::vector<K>{K::SendFrame});
    if (r1.empty()) return {};
    const Value reply = payload_of(r1[0].as<action::SendFrame>().frame);
    EXPECT_EQ(text_at(reply, 0), sid);
    peer_->send(32, 0, 0, (*reply.as_array())[1].as_bin()->bytes);
    const PeerFrame m3 = expect(32);
    before_last();
    auto done = in(FrameSource::lan(1), proto::encode_handshake_message(sid, m3.payload));
    keep(done);
    return done;
  }

  void expect_refused_on_lan(const SessionActions& done, const std::string& sid, const char* log_text) {
    ASSERT_EQ(kinds(done), (std::vector<K>{K::SendFrame, K::SessionEnded}));
    EXPECT_EQ(done[0].as<action::SendFrame>().route, FrameSource::lan(1));
    EXPECT_EQ(done[0].as<action::SendFrame>().frame, ctl(6, arr({str(sid), b(true)})));
    EXPECT_EQ(done[1].as<action::SessionEnded>().session_id, sid);
    EXPECT_FALSE(d_.live);
    EXPECT_EQ(count_log(log_text), 1u);
    EXPECT_EQ(count_log("reason=\"post_handshake_authorize_refused\""), 1u);
  }

  std::unique_ptr<ViewerPeer> peer_;
  Bytes viewer_key_;
  std::vector<action::SendFrame> sent_;
};

TEST_F(GoViewer, PinnedViewerIsEstablishedAndTalksSealedFramesBothWays) {
  pair("go-viewer", base64_encode(viewer_key_));
  std::string sid;
  auto done = lan_handshake("go-viewer", &sid);
  ASSERT_EQ(kinds(done), (std::vector<K>{K::SessionEstablished, K::SendFrame}));
  EXPECT_EQ(done[0].as<action::SessionEstablished>().session_id, sid);
  EXPECT_EQ(done[0].as<action::SessionEstablished>().client_id, "go-viewer");
  EXPECT_EQ(display_info_sent(), 2u) << "once with opcode 81, once after establishment";
  EXPECT_EQ(active_session_id(d_), sid);
  // Both ends agree on the handshake.
  EXPECT_EQ(expect('H').payload, d_.live->noise.handshake_hash);

  // Viewer to host: a key event sealed by flynn/noise reaches the injector.
  const Bytes key = pack(arr({u(36), b(true), u(1)}));
  const std::string command = "seal 48 " + kv::test::to_hex(key);
  peer_->send('C', 0, 0, Bytes(command.begin(), command.end()));
  const PeerFrame sealed = expect('0');
  EXPECT_EQ(sealed.flags, 0x0C);
  auto acts = in(FrameSource::lan(1), proto::write_frame(sealed.op, sealed.flags, sealed.seq, sealed.payload));
  EXPECT_EQ(kinds(acts), std::vector<K>{K::ForceFrames});
  ASSERT_EQ(injector_.keys.size(), 1u);
  EXPECT_EQ(injector_.keys[0], (proto::KeyEvent{36, true, 1}));

  // Host to viewer: clipboard text sealed by the driver opens in flynn/noise.
  in(FrameSource::lan(1), caps_frame(Caps{.clipboard = true}));
  auto clip = seal_clipboard_text(d_, "from the host", false);
  ASSERT_TRUE(clip);
  peer_->send_raw(clip->frame);
  const PeerFrame report = expect('R');
  auto opened = crypto::noise_decrypt_v2(d_.live->noise, report.payload);
  ASSERT_TRUE(opened.ok()) << opened.error().one_line();
  const Bytes& r = *opened;
  ASSERT_EQ(r.size(), 69u);
  EXPECT_EQ(r[0], '@');
  EXPECT_EQ(r[1], 0x0C);
  const Bytes plain = *proto::encode_clipboard_text_message(sid, "from the host", false);
  uint8_t digest[32];
  SHA256(plain.data(), plain.size(), digest);
  EXPECT_EQ(Bytes(r.begin() + 21, r.begin() + 53), Bytes(digest, digest + 32));
  EXPECT_EQ(peer_->finish(), 0);
}

TEST_F(GoViewer, WrongPinnedKeyIsRefusedAsMitm) {
  Viewer other;
  pair("go-viewer", other.key_b64());
  std::string sid;
  auto done = lan_handshake("go-viewer", &sid);
  expect_refused_on_lan(done, sid, "PEER STATIC MISMATCH — possible MITM, refusing");
  EXPECT_NE(log_line("PEER STATIC MISMATCH").find("Remote static key does not match paired key — possible MITM"),
            std::string::npos);
}

TEST_F(GoViewer, StoredKeyOf31BytesRefusesWithoutTrustOnFirstUse) {
  pair("go-viewer", base64_encode(viewer_key_));
  auto roster = storage::load_paired_clients();
  roster[0].public_key = base64_encode(std::span<const uint8_t>(viewer_key_).first(31));
  ASSERT_TRUE(storage::save_paired_clients(roster).ok());
  std::string sid;
  auto done = lan_handshake("go-viewer", &sid);
  expect_refused_on_lan(done, sid, "no pinned key for client — refusing (no TOFU)");
  // The key the viewer proved was not stored by the refusal.
  EXPECT_EQ(storage::load_paired_clients()[0].public_key, roster[0].public_key);
}

TEST_F(GoViewer, InactiveClientIsRefused) {
  pair("go-viewer", base64_encode(viewer_key_));
  std::string sid;
  // The client is revoked while its handshake runs: the right key is not enough.
  auto done = lan_handshake("go-viewer", &sid, [] {
    ASSERT_TRUE(storage::set_paired_client_status("go-viewer", "unpaired").ok());
  });
  expect_refused_on_lan(done, sid, "authorization failed");
  // And it cannot authenticate on the LAN any more.
  auto auth = in(FrameSource::lan(2), ctl(1, arr({str("go-viewer")})));
  EXPECT_EQ(auth.at(0).as<action::SendFrame>().frame, ctl(2, arr({b(false), str("Not paired")})));
}

// Supersede needs the proof, not the name: a second Go viewer that knows only the client id
// cannot end the real viewer's session, while the real viewer (the same static key in a
// new process) still supersedes its old session. Over the LAN each comes on a connection
// of its own; over the relay every one comes on the relay's one route, told apart by the
// session ids of its offer and handshake messages, and a session's end carries no second
// element.
TEST_F(GoViewer, SupersedeNeedsThePinnedKeyButTheRealViewerStillReconnects) {
  const auto keys = crypto::generate_noise_keypair().value();
  const std::string priv_hex = kv::test::to_hex(keys.private_key.bytes());
  pair("go-viewer", base64_encode(keys.public_key));

  // One Go viewer process's way in: LAN auth and a session request on connection `n`, or a
  // relay offer for session "rs-n"; then the three XX messages. The actions of the request
  // or offer and of the last message.
  struct Run {
    std::string sid;
    FrameSource route;
    SessionActions start;
    SessionActions done;
  };
  const auto connect = [&](ViewerPeer& p, bool relayed, uint64_t n) {
    Run run;
    run.route = relayed ? FrameSource::relay() : FrameSource::lan(n);
    if (relayed) {
      run.sid = "rs-" + std::to_string(n);
      run.start = in(run.route, ctl(5, arr({str(run.sid), str("go-viewer")})));
    } else {
      auto auth = in(run.route, ctl(1, arr({str("go-viewer")})));
      EXPECT_EQ(kinds(auth), std::vector<K>{K::SendFrame});
      run.start = in(run.route, ctl(4, arr({str("go"), b(false)})));
      if (run.start.empty()) return run;
      run.sid = text_at(payload_of(run.start[0].as<action::SendFrame>().frame), 0);
    }
    auto m1 = p.receive();
    EXPECT_TRUE(m1 && m1->op == 32) << describe(m1);
    if (!m1) return run;
    auto r1 = in(run.route, proto::encode_handshake_message(run.sid, m1->payload));
    EXPECT_EQ(kinds(r1), std::vector<K>{K::SendFrame});
    if (r1.empty()) return run;
    p.send(32, 0, 0, (*payload_of(r1[0].as<action::SendFrame>().frame).as_array())[1].as_bin()->bytes);
    auto m3 = p.receive();
    EXPECT_TRUE(m3 && m3->op == 32) << describe(m3);
    if (!m3) return run;
    run.done = in(run.route, proto::encode_handshake_message(run.sid, m3->payload));
    return run;
  };
  const auto start_viewer = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args{"-mode", "xx", "-host-key", kv::test::to_hex(host_public_)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<ViewerPeer>(args);
    EXPECT_TRUE(p->running()) << p->start_error();
    return p;
  };
  // A key event sealed by the Go viewer reaches the injector through the driver.
  const auto types_a_key = [&](ViewerPeer& p, FrameSource route) {
    const std::string command = "seal 48 " + kv::test::to_hex(pack(arr({u(36), b(true), u(1)})));
    p.send('C', 0, 0, Bytes(command.begin(), command.end()));
    auto sealed = p.receive();
    if (!sealed || sealed->op != '0') return false;
    return kinds(in(route, proto::write_frame(sealed->op, sealed->flags, sealed->seq, sealed->payload))) ==
           std::vector<K>{K::ForceFrames};
  };

  const HostIdentity identity = d_.identity;
  for (const bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "over the relay" : "over the LAN");
    d_ = new_session_driver(identity);
    set_display_info(d_, proto::encode_single_display_topology(1920, 1080, "\\\\.\\DISPLAY1", 960, 540));
    const size_t mismatches = count_log("PEER STATIC MISMATCH — possible MITM, refusing");
    auto real = start_viewer({"-static-private", priv_hex});
    auto k = real->receive();
    ASSERT_TRUE(k && k->op == 'K');
    ASSERT_EQ(k->payload, keys.public_key);
    const Run first = connect(*real, relayed, 1);
    ASSERT_EQ(kinds(first.done), (std::vector<K>{K::SessionEstablished, K::SendFrame}));
    ASSERT_EQ(expect_on(*real, 'H').payload, d_.live->noise.handshake_hash);

    // The impostor (a Go viewer with a key of its own) names the same client.
    auto impostor_peer = start_viewer({});
    ASSERT_EQ(expect_on(*impostor_peer, 'K').payload.size(), 32u);
    const Run impostor = connect(*impostor_peer, relayed, 2);
    const size_t greeting = relayed ? 2 : 3;
    ASSERT_EQ(kinds(impostor.start), std::vector<K>(greeting, K::SendFrame))
        << "no opcode 6 for the live session before any proof";
    for (const auto& a : impostor.start) EXPECT_EQ(a.as<action::SendFrame>().route, impostor.route);
    ASSERT_EQ(kinds(impostor.done), std::vector<K>{K::SendFrame});
    EXPECT_EQ(impostor.done[0].as<action::SendFrame>().route, impostor.route);
    EXPECT_EQ(impostor.done[0].as<action::SendFrame>().frame, proto::encode_session_end(impostor.sid, !relayed));
    EXPECT_EQ(count_log("PEER STATIC MISMATCH — possible MITM, refusing") - mismatches, 1u);
    EXPECT_EQ(active_session_id(d_), first.sid);
    EXPECT_TRUE(types_a_key(*real, first.route)) << "the real viewer's session is untouched";

    // The real viewer again, from a new process: it supersedes.
    auto again = start_viewer({"-static-private", priv_hex});
    ASSERT_EQ(expect_on(*again, 'K').payload, keys.public_key);
    const Run second = connect(*again, relayed, 3);
    ASSERT_EQ(kinds(second.done),
              (std::vector<K>{K::SendFrame, K::SessionEnded, K::SessionEstablished, K::SendFrame}));
    EXPECT_EQ(second.done[0].as<action::SendFrame>().route, first.route);
    EXPECT_EQ(second.done[0].as<action::SendFrame>().frame, proto::encode_session_end(first.sid, !relayed));
    EXPECT_EQ(second.done[1].as<action::SessionEnded>().session_id, first.sid);
    EXPECT_TRUE(second.done[1].as<action::SessionEnded>().superseded);
    EXPECT_EQ(second.done[2].as<action::SessionEstablished>().session_id, second.sid);
    EXPECT_EQ(second.done[3].as<action::SendFrame>().route, second.route);
    EXPECT_EQ(expect_on(*again, 'H').payload, d_.live->noise.handshake_hash);
    EXPECT_TRUE(types_a_key(*again, second.route));
    EXPECT_EQ(again->finish(), 0);
    EXPECT_EQ(impostor_peer->finish(), 0);
    EXPECT_EQ(real->finish(), 0);
  }
}

}  // namespace
}  // namespace kv::session::test
