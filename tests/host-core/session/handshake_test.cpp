// The XX responder through the driver: superseding a live session, feeding handshake
// messages, and admitting only the pinned key of an active paired client; the emitted
// control frames decoded by python3-msgpack.
#include <algorithm>
#include <fstream>
#include <set>

#include "tests/host-core/session/driver_fixture.hpp"
#include "tests/support/hex.hpp"

namespace kv::session::test {
namespace {

using namespace std::chrono_literals;

class Handshake : public DriverTest {
 protected:
  // Runs a handshake whose pinned key or standing the test arranged; the final actions.
  SessionActions handshake_with(Viewer& v, const std::string& client, uint64_t conn = 1) {
    const std::string sid = request_lan_session(conn, client);
    return run_handshake(v, FrameSource::lan(conn), sid);
  }
  void expect_refused(const SessionActions& acts, const char* log_text) {
    ASSERT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::SessionEnded}));
    const Value end = payload_of(acts[0].as<action::SendFrame>().frame);
    ASSERT_EQ(end.as_array()->size(), 2u) << "a LAN refusal carries the second element";
    EXPECT_EQ((*end.as_array())[1].as_bool(), true);
    EXPECT_FALSE(d_.live);
    EXPECT_EQ(count_log(log_text), 1u);
    EXPECT_EQ(count_log("reason=\"post_handshake_authorize_refused\""), 1u);
  }
};

TEST_F(Handshake, EstablishedSessionGetsTheDisplayInfoTwice) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  SessionActions start;
  const std::string sid = request_lan_session(1, "viewer-1", false, &start);
  EXPECT_EQ(start[2].as<action::SendFrame>().frame, *d_.display_info);
  auto done = run_handshake(v, FrameSource::lan(1), sid);
  ASSERT_EQ(kinds(done), (std::vector<K>{K::SessionEstablished, K::SendFrame}));
  EXPECT_EQ(done[0].as<action::SessionEstablished>().session_id, sid);
  EXPECT_EQ(done[0].as<action::SessionEstablished>().client_id, "viewer-1");
  EXPECT_EQ(done[1].as<action::SendFrame>().frame, *d_.display_info);
  EXPECT_EQ(d_.live->authorized_peer, "viewer-1");
  EXPECT_EQ(d_.live->noise.remote_static, v.key.public_key);
}

TEST_F(Handshake, WithoutStoredDisplayInfoOnlyTheParametersGreet) {
  d_.display_info.reset();
  Viewer v;
  pair("viewer-1", v.key_b64());
  SessionActions start;
  const std::string sid = request_lan_session(1, "viewer-1", false, &start);
  EXPECT_EQ(start.size(), 2u);
  EXPECT_EQ(kinds(run_handshake(v, FrameSource::lan(1), sid)), std::vector<K>{K::SessionEstablished});
}

TEST_F(Handshake, WrongKeyIsRefusedAsMitmEvenForAnActiveClient) {
  Viewer v, impostor;
  pair("viewer-1", v.key_b64());
  expect_refused(handshake_with(impostor, "viewer-1"), "PEER STATIC MISMATCH — possible MITM, refusing");
}

TEST_F(Handshake, KeyOf31BytesCountsAsNoPinnedKey) {
  Viewer v;
  // A record whose key decodes to 31 bytes (kept by the reader as it stands).
  pair("viewer-1", v.key_b64());
  auto roster = storage::load_paired_clients();
  roster[0].public_key = base64_encode(std::span<const uint8_t>(v.key.public_key).first(31));
  ASSERT_TRUE(storage::save_paired_clients(roster).ok());
  expect_refused(handshake_with(v, "viewer-1"), "no pinned key for client — refusing (no TOFU)");
}

TEST_F(Handshake, ClientRevokedDuringTheHandshakeIsRefused) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  const std::string sid = request_lan_session(1, "viewer-1");
  auto r1 = in(FrameSource::lan(1), proto::encode_handshake_message(sid, v.write()));
  ASSERT_TRUE(v.read((*payload_of(r1[0].as<action::SendFrame>().frame).as_array())[1].as_bin()->bytes));
  ASSERT_TRUE(storage::set_paired_client_status("viewer-1", "unpaired").ok());
  expect_refused(in(FrameSource::lan(1), proto::encode_handshake_message(sid, v.write())), "authorization failed");
  EXPECT_NE(log_line("authorization failed").find("device viewer-1 is not an active paired client — refusing session"),
            std::string::npos);

  // The slot is free again: an authorized viewer starts normally.
  Viewer w;
  lan_session(w, 2, "viewer-2");
  EXPECT_TRUE(active_session_id(d_));
}

TEST_F(Handshake, ForeignOrStaleHandshakeMessagesAreIgnored) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  const std::string sid = request_lan_session(1, "viewer-1");
  const Bytes m1 = v.write();
  EXPECT_TRUE(in(FrameSource::lan(1), proto::encode_handshake_message("other-session", m1)).empty());
  EXPECT_TRUE(in(FrameSource::lan(2), proto::encode_handshake_message(sid, m1)).empty());
  EXPECT_TRUE(in(FrameSource::relay(), proto::encode_handshake_message(sid, m1)).empty());
  EXPECT_TRUE(in(FrameSource::lan(1), ctl(32, arr({str(sid), u(7)}))).empty()) << "undecodable";
  // The handshake is untouched: the real message still works.
  auto r1 = in(FrameSource::lan(1), proto::encode_handshake_message(sid, m1));
  ASSERT_EQ(kinds(r1), std::vector<K>{K::SendFrame});
  ASSERT_TRUE(v.read((*payload_of(r1[0].as<action::SendFrame>().frame).as_array())[1].as_bin()->bytes));
  ASSERT_EQ(kinds(in(FrameSource::lan(1), proto::encode_handshake_message(sid, v.write()))),
            (std::vector<K>{K::SessionEstablished, K::SendFrame}));
  EXPECT_TRUE(in(FrameSource::lan(1), proto::encode_handshake_message(sid, m1)).empty())
      << "an established session ignores handshake messages";
  EXPECT_TRUE(d_.live && d_.live->established());
}

TEST_F(Handshake, HandshakeMessageAsArrayOfBytesIsAccepted) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  const std::string sid = request_lan_session(1, "viewer-1");
  mp::Array items;
  for (uint8_t byte : v.write()) items.push_back(u(byte));
  EXPECT_EQ(kinds(in(FrameSource::lan(1), ctl(32, arr({str(sid), arr(std::move(items))})))),
            std::vector<K>{K::SendFrame});
}

TEST_F(Handshake, UnreadableMessageEndsTheSessionWithTheEnd) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  const std::string sid = request_lan_session(1, "viewer-1");
  auto acts = in(FrameSource::lan(1), proto::encode_handshake_message(sid, Bytes{1, 2, 3}));
  ASSERT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::SessionEnded}));
  EXPECT_EQ(acts[0].as<action::SendFrame>().frame, proto::encode_session_end(sid, true));
  EXPECT_EQ(count_log("noise read failed — ending session"), 1u);
  EXPECT_EQ(count_log("reason=\"noise_read_failed\""), 1u);

  // Over the relay the end carries no second element.
  Viewer r;
  pair("viewer-r", r.key_b64());
  in(FrameSource::relay(), ctl(5, arr({str("rs-1"), str("viewer-r")})));
  auto relay = in(FrameSource::relay(), proto::encode_handshake_message("rs-1", Bytes(5, 0)));
  ASSERT_EQ(kinds(relay), (std::vector<K>{K::SendFrame, K::SessionEnded}));
  EXPECT_EQ(relay[0].as<action::SendFrame>().frame, proto::encode_session_end("rs-1", false));
}

// The same viewer on a second connection: its request waits beside the live session,
// which ends only when the new handshake proves the pinned key; then the old session's
// opcode 6 and SessionEnded come before the new session's establishment.
TEST_F(Handshake, SupersedeWaitsUntilTheNewHandshakeProvesThePinnedKey) {
  Viewer v;
  const std::string old_sid = lan_session(v, 1, "viewer-1");
  in(FrameSource::lan(2), ctl(1, arr({str("viewer-1")})));
  auto acts = in(FrameSource::lan(2), ctl(4, arr({str("again")})));
  ASSERT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::SendFrame, K::SendFrame}));
  const auto& reply = acts[0].as<action::SendFrame>();
  EXPECT_EQ(reply.route, FrameSource::lan(2));
  EXPECT_EQ(reply.frame[0], 5) << "over the LAN the reply comes first of all";
  const std::string new_sid = text_at(payload_of(reply.frame), 0);
  EXPECT_EQ(acts[1].as<action::SendFrame>().route, FrameSource::lan(2));
  EXPECT_EQ(acts[1].as<action::SendFrame>().frame[0], 81);
  EXPECT_EQ(acts[2].as<action::SendFrame>().frame, *d_.display_info);
  ASSERT_TRUE(d_.live && pending_on(d_, FrameSource::lan(2)));
  EXPECT_EQ(d_.live->session_id, old_sid) << "the live session goes on while the new one proves itself";
  EXPECT_EQ(pending_on(d_, FrameSource::lan(2))->session_id, new_sid);

  Viewer again(v.key);
  auto done = run_handshake(again, FrameSource::lan(2), new_sid);
  ASSERT_EQ(kinds(done), (std::vector<K>{K::SendFrame, K::SessionEnded, K::SessionEstablished, K::SendFrame}));
  EXPECT_EQ(done[0].as<action::SendFrame>().route, FrameSource::lan(1));
  EXPECT_EQ(done[0].as<action::SendFrame>().frame, proto::encode_session_end(old_sid, true));
  EXPECT_EQ(done[1].as<action::SessionEnded>().session_id, old_sid);
  EXPECT_TRUE(done[1].as<action::SessionEnded>().superseded);
  EXPECT_EQ(done[2].as<action::SessionEstablished>().session_id, new_sid);
  EXPECT_EQ(done[3].as<action::SendFrame>().route, FrameSource::lan(2));
  EXPECT_EQ(done[3].as<action::SendFrame>().frame, *d_.display_info);
  EXPECT_EQ(active_session_id(d_), new_sid);
  EXPECT_TRUE(d_.pending.empty());
  EXPECT_EQ(count_log("reason=\"superseded_by_new_session\""), 1u);

  // Another client superseding a LAN session: the end has no second element.
  Viewer w;
  pair("viewer-2", w.key_b64());
  const std::string third = request_lan_session(3, "viewer-2");
  ASSERT_EQ(d_.pending.size(), 1u);
  auto other = run_handshake(w, FrameSource::lan(3), third);
  ASSERT_EQ(kinds(other), (std::vector<K>{K::SendFrame, K::SessionEnded, K::SessionEstablished, K::SendFrame}));
  EXPECT_EQ(other[0].as<action::SendFrame>().frame, proto::encode_session_end(new_sid, false));
  EXPECT_EQ(active_session_id(d_), third);
}

// A peer that knows only the client id (it crosses the LAN in clear) cannot end the live
// session: a failed, silent, closed or abandoned request beside it leaves it untouched.
TEST_F(Handshake, SupersedeByAnImpostorLeavesTheLiveSessionUntouched) {
  Viewer v;
  const std::string sid = lan_session(v, 1, "viewer-1");
  const auto live_still_works = [&](std::chrono::nanoseconds at) {
    EXPECT_EQ(active_session_id(d_), sid);
    EXPECT_EQ(kinds(in(FrameSource::lan(1), v.seal('0', pack(arr({u(36), b(true), u(1)}))), at)),
              std::vector<K>{K::ForceFrames});
  };

  // The wrong key: refused on its own connection only.
  Viewer impostor;
  const std::string bad = request_lan_session(2, "viewer-1");
  auto refused = run_handshake(impostor, FrameSource::lan(2), bad);
  ASSERT_EQ(kinds(refused), std::vector<K>{K::SendFrame});
  EXPECT_EQ(refused[0].as<action::SendFrame>().route, FrameSource::lan(2));
  EXPECT_EQ(refused[0].as<action::SendFrame>().frame, proto::encode_session_end(bad, true));
  EXPECT_EQ(count_log("PEER STATIC MISMATCH — possible MITM, refusing"), 1u);
  EXPECT_TRUE(d_.pending.empty());
  live_still_works({});

  // An unreadable handshake message.
  const std::string garbled = request_lan_session(3, "viewer-1");
  EXPECT_EQ(kinds(in(FrameSource::lan(3), proto::encode_handshake_message(garbled, Bytes{1, 2, 3}))),
            std::vector<K>{K::SendFrame});
  live_still_works({});

  // A connection that closes, and one that sends opcode 6, in the middle of the handshake.
  request_lan_session(4, "viewer-1");
  EXPECT_TRUE(on_lan_conn_closed(d_, 4).empty());
  EXPECT_TRUE(d_.pending.empty());
  request_lan_session(5, "viewer-1");
  EXPECT_TRUE(in(FrameSource::lan(5), ctl(6, arr({str("x")}))).empty());
  EXPECT_TRUE(d_.pending.empty());
  live_still_works({});

  // Two such requests wait side by side: neither ends the other. A connection that asks
  // again replaces only its own waiting request, which is told so.
  const std::string first = request_lan_session(6, "viewer-1");
  SessionActions second_acts;
  const std::string second = request_lan_session(7, "viewer-1", false, &second_acts);
  ASSERT_EQ(kinds(second_acts), (std::vector<K>{K::SendFrame, K::SendFrame, K::SendFrame}));
  for (const auto& a : second_acts) EXPECT_EQ(a.as<action::SendFrame>().route, FrameSource::lan(7));
  ASSERT_EQ(d_.pending.size(), 2u);
  SessionActions again_acts;
  const std::string third = request_lan_session(7, "viewer-1", false, &again_acts);
  ASSERT_EQ(kinds(again_acts), (std::vector<K>{K::SendFrame, K::SendFrame, K::SendFrame, K::SendFrame}));
  EXPECT_EQ(again_acts[1].as<action::SendFrame>().route, FrameSource::lan(7));
  EXPECT_EQ(again_acts[1].as<action::SendFrame>().frame, proto::encode_session_end(second, true));
  ASSERT_EQ(d_.pending.size(), 2u);
  EXPECT_EQ(pending_on(d_, FrameSource::lan(6))->session_id, first);
  EXPECT_EQ(pending_on(d_, FrameSource::lan(7))->session_id, third);
  // A handshake message for the replaced request is nobody's.
  Viewer late;
  EXPECT_TRUE(in(FrameSource::lan(7), proto::encode_handshake_message(second, late.write())).empty());

  // Waiting requests that fall silent are reaped by the usual rule, the live one is kept.
  in(FrameSource::lan(1), ctl(7, arr({})), 10s);
  auto reaped = tick_session_driver(d_, t0_ + 15s + 1ns);
  ASSERT_EQ(kinds(reaped), (std::vector<K>{K::SendFrame, K::SendFrame}));
  EXPECT_EQ(reaped[0].as<action::SendFrame>().frame, proto::encode_session_end(first, true));
  EXPECT_EQ(reaped[1].as<action::SendFrame>().frame, proto::encode_session_end(third, true));
  EXPECT_TRUE(d_.pending.empty());
  live_still_works(11s);
  EXPECT_EQ(count_log("[KL-SESSEND]"), 0u) << "no session end was decided";
}

// A direct connection whose permit a newcomer took before its handshake proved the key gets
// no session: the transport refuses to mark it proven, and the handshake ends as the
// connection's end would end it (nothing more is sent on it). The transport is asked only
// once the key and the client's standing are checked, only for a direct connection, and a
// waiting request refused so ends no live session.
TEST_F(Handshake, AConnectionLostBeforeItsKeyWasProvenGetsNoSession) {
  std::vector<uint64_t> asked;
  std::set<uint64_t> lost;
  d_.prove_lan_conn = [&](uint64_t conn) {
    asked.push_back(conn);
    return !lost.contains(conn);
  };
  auto established = [](const SessionActions& acts) {
    return std::any_of(acts.begin(), acts.end(), [](const SessionAction& a) { return a.is<action::SessionEstablished>(); });
  };

  // The live session's own handshake.
  Viewer v;
  pair("viewer-1", v.key_b64());
  lost.insert(1);
  const std::string sid = request_lan_session(1, "viewer-1");
  auto done = run_handshake(v, FrameSource::lan(1), sid);
  EXPECT_FALSE(established(done));
  for (const auto& a : done) EXPECT_FALSE(a.is<action::SendFrame>()) << "nothing more goes to a lost connection";
  EXPECT_FALSE(d_.live);
  EXPECT_EQ(asked, std::vector<uint64_t>{1});
  EXPECT_EQ(count_log("reason=\"lan_conn_closed\""), 1u);

  // A key that proves nothing is refused before the transport is asked.
  Viewer impostor;
  const std::string bad = request_lan_session(2, "viewer-1");
  (void)run_handshake(impostor, FrameSource::lan(2), bad);
  EXPECT_EQ(asked, std::vector<uint64_t>{1});

  // Proven: the session is established, and the transport was asked first.
  Viewer next(v.key);
  const std::string live = lan_session(next, 3, "viewer-1");
  EXPECT_EQ(asked, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(active_session_id(d_), live);

  // A request waiting beside the live session, lost before its key is proven, supersedes
  // nothing.
  lost.insert(4);
  Viewer again(v.key);
  const std::string waiting = request_lan_session(4, "viewer-1");
  ASSERT_TRUE(pending_on(d_, FrameSource::lan(4)));
  auto refused = run_handshake(again, FrameSource::lan(4), waiting);
  EXPECT_FALSE(established(refused));
  for (const auto& a : refused) EXPECT_FALSE(a.is<action::SessionEnded>()) << "the live session goes on";
  EXPECT_EQ(active_session_id(d_), live);
  EXPECT_TRUE(d_.pending.empty());
  EXPECT_EQ(asked, (std::vector<uint64_t>{1, 3, 4}));

  // The relay's sessions are none of the direct transport's business.
  (void)on_lan_conn_closed(d_, 3);
  Viewer r;
  relay_session(r);
  EXPECT_EQ(asked, (std::vector<uint64_t>{1, 3, 4}));
}

// Before its last handshake message a viewer looks like any peer that names its client id
// (which crosses the network in clear). Such peers' requests, asked again and again from two
// connections at any point of the viewer's handshake, end neither the viewer's handshake nor
// its waiting request: the handshakes run side by side, the first that proves the pinned key
// takes the slot, and the peers' own last messages are refused on their own connections.
TEST_F(Handshake, RequestsFromOtherConnectionsEndNoHandshake) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  const HostIdentity identity = d_.identity;
  // When the peers ask, against the viewer's own steps.
  enum class When { before_its_request, before_its_first_message, before_its_last_message };
  for (const When when : {When::before_its_request, When::before_its_first_message, When::before_its_last_message}) {
    SCOPED_TRACE(static_cast<int>(when));
    d_ = new_session_driver(identity);
    set_display_info(d_, proto::encode_single_display_topology(1920, 1080, "\\\\.\\DISPLAY1", 960, 540));
    const FrameSource viewer_conn = FrameSource::lan(1);
    std::vector<Viewer> peers(2);
    std::vector<std::string> peer_sids(2);
    std::string sid;
    auto peers_ask = [&] {
      for (int round = 0; round < 10; ++round) {
        for (size_t i = 0; i < peers.size(); ++i) {
          const FrameSource conn = FrameSource::lan(11 + i);
          SessionActions acts;
          peer_sids[i] = request_lan_session(conn.conn, "viewer-1", false, &acts);
          peers[i] = Viewer();
          auto reply = in(conn, proto::encode_handshake_message(peer_sids[i], peers[i].write()));
          ASSERT_EQ(kinds(reply), std::vector<K>{K::SendFrame});
          ASSERT_TRUE(peers[i].read((*payload_of(reply[0].as<action::SendFrame>().frame).as_array())[1].as_bin()->bytes));
          append_actions(acts, std::move(reply));
          // (A peer whose own session held the slot ends it by asking again.)
          for (const auto& a : acts) {
            if (a.is<action::SendFrame>()) {
              EXPECT_EQ(a.as<action::SendFrame>().route, conn) << "nothing reaches the viewer's connection";
            } else {
              EXPECT_EQ(a.kind(), K::SessionEnded);
              EXPECT_NE(a.as<action::SessionEnded>().session_id, sid);
            }
          }
        }
      }
    };
    if (when == When::before_its_request) peers_ask();
    sid = request_lan_session(viewer_conn.conn, "viewer-1");
    if (when == When::before_its_first_message) peers_ask();
    auto r1 = in(viewer_conn, proto::encode_handshake_message(sid, v.write()));
    ASSERT_EQ(kinds(r1), std::vector<K>{K::SendFrame});
    ASSERT_TRUE(v.read((*payload_of(r1[0].as<action::SendFrame>().frame).as_array())[1].as_bin()->bytes));
    if (when == When::before_its_last_message) peers_ask();
    auto done = in(viewer_conn, proto::encode_handshake_message(sid, v.write()));
    v = Viewer(v.key);
    if (when == When::before_its_request) {
      // A peer's session held the slot: the viewer's proof supersedes it on its connection.
      ASSERT_EQ(kinds(done), (std::vector<K>{K::SendFrame, K::SessionEnded, K::SessionEstablished, K::SendFrame}));
      EXPECT_EQ(done[0].as<action::SendFrame>().route, FrameSource::lan(11));
      EXPECT_EQ(done[0].as<action::SendFrame>().frame, proto::encode_session_end(peer_sids[0], true));
      EXPECT_TRUE(done[1].as<action::SessionEnded>().superseded);
    } else {
      ASSERT_EQ(kinds(done), (std::vector<K>{K::SessionEstablished, K::SendFrame}));
    }
    EXPECT_EQ(active_session_id(d_), sid);
    EXPECT_EQ(d_.live->route, viewer_conn);
    // The peers still wait, and their last messages (another key) are refused on their own.
    const size_t waiting = when == When::before_its_request ? 1 : 2;
    ASSERT_EQ(d_.pending.size(), waiting);
    for (size_t i = peers.size() - waiting; i < peers.size(); ++i) {
      const FrameSource conn = FrameSource::lan(11 + i);
      ASSERT_NE(pending_on(d_, conn), nullptr);
      EXPECT_EQ(pending_on(d_, conn)->session_id, peer_sids[i]);
      auto refused = in(conn, proto::encode_handshake_message(peer_sids[i], peers[i].write()));
      ASSERT_EQ(kinds(refused), std::vector<K>{K::SendFrame});
      EXPECT_EQ(refused[0].as<action::SendFrame>().route, conn);
      EXPECT_EQ(refused[0].as<action::SendFrame>().frame, proto::encode_session_end(peer_sids[i], true));
    }
    EXPECT_TRUE(d_.pending.empty());
    EXPECT_EQ(active_session_id(d_), sid);
  }
}

// A request that waits beside the live session takes handshake messages from its own
// connection only: the same session id from another connection, the relay or the live
// session's connection changes nothing, and its own messages still complete it.
TEST_F(Handshake, AWaitingSupersedeTakesMessagesOnlyFromItsOwnConnection) {
  Viewer v;
  const std::string live = lan_session(v, 1, "viewer-1");
  const std::string waiting = request_lan_session(2, "viewer-1");
  ASSERT_EQ(d_.pending.size(), 1u);
  Viewer again(v.key);
  const Bytes m1 = again.write();
  for (const FrameSource from : {FrameSource::lan(3), FrameSource::lan(1), FrameSource::relay()}) {
    SCOPED_TRACE(to_debug(from));
    EXPECT_TRUE(in(from, proto::encode_handshake_message(waiting, m1)).empty());
    ASSERT_EQ(d_.pending.size(), 1u);
    EXPECT_FALSE(d_.pending.front().established());
    EXPECT_EQ(active_session_id(d_), live);
  }
  auto r1 = in(FrameSource::lan(2), proto::encode_handshake_message(waiting, m1));
  ASSERT_EQ(kinds(r1), std::vector<K>{K::SendFrame});
  ASSERT_TRUE(again.read((*payload_of(r1[0].as<action::SendFrame>().frame).as_array())[1].as_bin()->bytes));
  const Bytes m3 = again.write();
  // The last message from elsewhere does not finish it either.
  EXPECT_TRUE(in(FrameSource::lan(3), proto::encode_handshake_message(waiting, m3)).empty());
  EXPECT_EQ(active_session_id(d_), live);
  auto done = in(FrameSource::lan(2), proto::encode_handshake_message(waiting, m3));
  ASSERT_EQ(kinds(done), (std::vector<K>{K::SendFrame, K::SessionEnded, K::SessionEstablished, K::SendFrame}));
  EXPECT_EQ(active_session_id(d_), waiting);
}

// The live session ends on its own while a request waits: the waiting one takes the slot
// and completes like any fresh session, with the capability record it sent while waiting.
TEST_F(Handshake, AWaitingRequestTakesTheSlotWhenTheLiveSessionEnds) {
  Viewer v;
  lan_session(v, 1, "viewer-1");
  const std::string sid = request_lan_session(2, "viewer-1");
  EXPECT_TRUE(in(FrameSource::lan(2), caps_frame(Caps{.clipboard = true, .direct_paths = true})).empty());
  auto closed = on_lan_conn_closed(d_, 1);
  ASSERT_EQ(kinds(closed), (std::vector<K>{K::SessionEnded, K::SetPeerFragmentation, K::SetPeerFrameTimestamps,
                                           K::TransportClass, K::LocalCursor, K::SendDirectPaths}));
  ASSERT_TRUE(d_.live);
  EXPECT_EQ(d_.live->session_id, sid);
  EXPECT_FALSE(d_.live->established());
  EXPECT_TRUE(d_.live->peer.clipboard_text);
  EXPECT_TRUE(d_.pending.empty());
  Viewer again(v.key);
  EXPECT_EQ(kinds(run_handshake(again, FrameSource::lan(2), sid)), (std::vector<K>{K::SessionEstablished, K::SendFrame}));

  // A relay offer for the client of an established LAN session waits beside it too.
  auto offered = in(FrameSource::relay(), ctl(5, arr({str("rs-1"), str("viewer-1")})));
  EXPECT_EQ(kinds(offered), (std::vector<K>{K::SendFrame, K::SendFrame}));
  ASSERT_EQ(d_.pending.size(), 1u);
  EXPECT_TRUE(d_.pending.front().route.is_relay());
  EXPECT_EQ(active_session_id(d_), sid);
  // Operator pause drops it with the live session.
  auto paused = end_session_for_operator_pause(d_);
  ASSERT_EQ(kinds(paused), (std::vector<K>{K::SendFrame, K::SendFrame, K::SessionEnded}));
  EXPECT_EQ(paused[0].as<action::SendFrame>().frame, proto::encode_session_end("rs-1", false));
  EXPECT_FALSE(d_.live || !d_.pending.empty());
}

// The relay carries every relayed viewer on one route, so a session offer that names the
// live relayed session's client says nothing about who holds that client's key. The offer
// waits beside the live session, greeted like any new session; what its peer then does
// decides. Only a handshake that proves the pinned key supersedes the live session (its end
// without the second element, then the new session); an offer that fails its handshake, or
// falls silent past its deadline (relay frames of the live session do not keep it), or that
// a newer offer replaces, is dropped with its own end, and the live session keeps working.
TEST_F(Handshake, ARelayOfferReplacesTheLiveRelayedSessionOnlyOnceItProvesTheKey) {
  enum class Then { ProvesTheKey, WrongKey, UnreadableMessage, SilentAfterOffer, SilentAfterFirstMessage, NewerOffer };
  struct Row {
    const char* name;
    Then then;
  };
  const Row rows[] = {
      {"the same viewer's new instance proves the key", Then::ProvesTheKey},
      {"a peer with another key", Then::WrongKey},
      {"an unreadable first message", Then::UnreadableMessage},
      {"nothing after the offer", Then::SilentAfterOffer},
      {"nothing after the first message", Then::SilentAfterFirstMessage},
      {"another offer comes, which then proves the key", Then::NewerOffer},
  };
  const HostIdentity identity = d_.identity;
  const Bytes key_event = pack(arr({u(36), b(true), u(1)}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    d_ = new_session_driver(identity);
    set_display_info(d_, proto::encode_single_display_topology(1920, 1080, "\\\\.\\DISPLAY1", 960, 540));
    const size_t superseded_before = count_log("superseded=true");
    Viewer v;
    const std::string live = relay_session(v, "rs-live", "viewer-r");
    auto live_works = [&](std::chrono::nanoseconds at) {
      EXPECT_EQ(active_session_id(d_), live);
      EXPECT_EQ(kinds(in(FrameSource::relay(), v.seal('0', key_event), at)), std::vector<K>{K::ForceFrames});
    };

    auto offered = in(FrameSource::relay(), ctl(5, arr({str("rs-new"), str("viewer-r")})), 1s);
    ASSERT_EQ(kinds(offered), (std::vector<K>{K::SendFrame, K::SendFrame})) << "no end for the live session";
    EXPECT_EQ(offered[0].as<action::SendFrame>().route, FrameSource::relay());
    EXPECT_EQ(offered[0].as<action::SendFrame>().frame[0], 81);
    EXPECT_EQ(offered[1].as<action::SendFrame>().frame, *d_.display_info);
    ASSERT_NE(pending_on(d_, FrameSource::relay()), nullptr);
    EXPECT_EQ(pending_on(d_, FrameSource::relay())->session_id, "rs-new");
    live_works(2s);

    Viewer again(v.key);
    Viewer impostor;
    SessionActions last;
    std::string replacing = "rs-new";
    switch (row.then) {
      case Then::ProvesTheKey:
        last = run_handshake(again, FrameSource::relay(), "rs-new");
        break;
      case Then::WrongKey:
        last = run_handshake(impostor, FrameSource::relay(), "rs-new");
        break;
      case Then::UnreadableMessage:
        last = in(FrameSource::relay(), proto::encode_handshake_message("rs-new", Bytes(5, 0)), 3s);
        break;
      case Then::SilentAfterOffer:
      case Then::SilentAfterFirstMessage: {
        std::chrono::nanoseconds heard = 1s;
        if (row.then == Then::SilentAfterFirstMessage) {
          heard = 3s;
          ASSERT_EQ(kinds(in(FrameSource::relay(), proto::encode_handshake_message("rs-new", impostor.write()), heard)),
                    std::vector<K>{K::SendFrame});
        }
        // The relay's keep-alives and the live viewer's frames come all along; the tick at
        // exactly the deadline keeps the offer.
        in(FrameSource::relay(), ctl(7, arr({})), heard + 5s);
        in(FrameSource::relay(), ctl(7, arr({})), heard + 10s);
        live_works(heard + 14s);
        EXPECT_TRUE(tick_session_driver(d_, t0_ + heard + kWaitingRelayOfferSilence).empty());
        ASSERT_NE(pending_on(d_, FrameSource::relay()), nullptr);
        const size_t reaped_before = count_log("reason=\"inbound_timeout_reap\"");
        last = tick_session_driver(d_, t0_ + heard + kWaitingRelayOfferSilence + 1ns);
        EXPECT_EQ(count_log("reason=\"inbound_timeout_reap\"") - reaped_before, 1u);
        break;
      }
      case Then::NewerOffer: {
        auto newer = in(FrameSource::relay(), ctl(5, arr({str("rs-newer"), str("viewer-r")})), 3s);
        ASSERT_EQ(kinds(newer), (std::vector<K>{K::SendFrame, K::SendFrame, K::SendFrame}));
        EXPECT_EQ(newer[0].as<action::SendFrame>().frame, proto::encode_session_end("rs-new", false))
            << "the waiting offer is told it was replaced";
        ASSERT_EQ(d_.pending.size(), 1u) << "one offer waits on the relay at a time";
        EXPECT_EQ(d_.pending.front().session_id, "rs-newer");
        live_works(4s);
        EXPECT_TRUE(in(FrameSource::relay(), proto::encode_handshake_message("rs-new", impostor.write())).empty())
            << "a message for the replaced offer is nobody's";
        replacing = "rs-newer";
        last = run_handshake(again, FrameSource::relay(), "rs-newer");
        break;
      }
    }

    if (row.then == Then::ProvesTheKey || row.then == Then::NewerOffer) {
      ASSERT_EQ(kinds(last), (std::vector<K>{K::SendFrame, K::SessionEnded, K::SessionEstablished, K::SendFrame}));
      EXPECT_EQ(last[0].as<action::SendFrame>().route, FrameSource::relay());
      EXPECT_EQ(last[0].as<action::SendFrame>().frame, proto::encode_session_end(live, false));
      EXPECT_EQ(last[1].as<action::SessionEnded>().session_id, live);
      EXPECT_TRUE(last[1].as<action::SessionEnded>().superseded);
      EXPECT_EQ(last[2].as<action::SessionEstablished>().session_id, replacing);
      EXPECT_EQ(last[3].as<action::SendFrame>().frame, *d_.display_info);
      EXPECT_EQ(active_session_id(d_), replacing);
      EXPECT_TRUE(d_.pending.empty());
      EXPECT_EQ(count_log("superseded=true") - superseded_before, 1u);
      // The new instance's keys open the session; the old instance's no longer reach it.
      EXPECT_EQ(kinds(in(FrameSource::relay(), again.seal('0', key_event), 30s)), std::vector<K>{K::ForceFrames});
      EXPECT_TRUE(in(FrameSource::relay(), v.seal('0', key_event), 30s).empty());
      continue;
    }
    // Refused or dropped: its own end only, nothing for the live session.
    ASSERT_EQ(kinds(last), std::vector<K>{K::SendFrame});
    EXPECT_EQ(last[0].as<action::SendFrame>().route, FrameSource::relay());
    EXPECT_EQ(last[0].as<action::SendFrame>().frame, proto::encode_session_end("rs-new", false));
    EXPECT_TRUE(d_.pending.empty());
    EXPECT_EQ(count_log("superseded=true") - superseded_before, 0u);
    live_works(40s);
    EXPECT_TRUE(tick_session_driver(d_, t0_ + 45s).empty()) << "the live session was heard from";
  }
  EXPECT_EQ(count_log("PEER STATIC MISMATCH — possible MITM, refusing"), 1u);
}

// A relayed session still in its handshake is not ended by an offer either: both
// handshakes run on the relay's route, told apart by their session ids, and the first to
// prove the key keeps the slot. Then a waiting offer's viewer gives up: the relay's end
// that names it drops it alone, and an end that names the live session ends that one, the
// offer then taking the slot.
TEST_F(Handshake, RelayedHandshakesRunSideBySideAndTheirEndsNameThem) {
  Viewer v;
  pair("viewer-r", v.key_b64());
  ASSERT_EQ(kinds(in(FrameSource::relay(), ctl(5, arr({str("rs-1"), str("viewer-r")})))),
            (std::vector<K>{K::SendFrame, K::SendFrame}));
  const Bytes v1 = v.write();
  auto r1 = in(FrameSource::relay(), proto::encode_handshake_message("rs-1", v1));
  ASSERT_EQ(kinds(r1), std::vector<K>{K::SendFrame});
  ASSERT_TRUE(v.read((*payload_of(r1[0].as<action::SendFrame>().frame).as_array())[1].as_bin()->bytes));

  // A peer that knows the client id offers before the viewer's last message.
  Viewer peer;
  ASSERT_EQ(kinds(in(FrameSource::relay(), ctl(5, arr({str("rs-2"), str("viewer-r")})))),
            (std::vector<K>{K::SendFrame, K::SendFrame}));
  ASSERT_EQ(kinds(in(FrameSource::relay(), proto::encode_handshake_message("rs-2", peer.write()))),
            std::vector<K>{K::SendFrame});
  const Bytes last = proto::encode_handshake_message("rs-1", v.write());
  EXPECT_TRUE(finishes_a_handshake(d_, FrameSource::relay(), last)) << "the live session's last message, by its id";
  ASSERT_EQ(kinds(in(FrameSource::relay(), last)), (std::vector<K>{K::SessionEstablished, K::SendFrame}));
  v.finish();
  EXPECT_EQ(active_session_id(d_), "rs-1");
  ASSERT_NE(pending_on(d_, FrameSource::relay()), nullptr);

  // The waiting offer's viewer leaves: the relay's end names it.
  const size_t decided = count_log("[KL-SESSEND]");
  EXPECT_TRUE(in(FrameSource::relay(), ctl(6, arr({str("rs-2")}))).empty());
  EXPECT_TRUE(d_.pending.empty());
  EXPECT_EQ(active_session_id(d_), "rs-1");
  EXPECT_EQ(count_log("[KL-SESSEND]"), decided);

  // Another offer waits; then the end of the live session comes: the offer takes the slot.
  in(FrameSource::relay(), ctl(5, arr({str("rs-3"), str("viewer-r")})));
  auto ended = in(FrameSource::relay(), ctl(6, arr({str("rs-1")})));
  ASSERT_EQ(kinds(ended), std::vector<K>{K::SessionEnded});
  EXPECT_EQ(ended[0].as<action::SessionEnded>().session_id, "rs-1");
  EXPECT_FALSE(ended[0].as<action::SessionEnded>().superseded);
  ASSERT_TRUE(d_.live);
  EXPECT_EQ(d_.live->session_id, "rs-3");
  Viewer again(v.key);
  EXPECT_EQ(kinds(run_handshake(again, FrameSource::relay(), "rs-3")),
            (std::vector<K>{K::SessionEstablished, K::SendFrame}));
}

// A capability record names no session: on the relay it belongs to the viewer whose offer
// or handshake message the relay carried last. The offering viewer's record waits with its
// offer and reaches its session when it takes the slot; the live viewer's record, sent
// after the offer came (its own handshake message last), reaches the live session.
TEST_F(Handshake, ARelayedCapabilityRecordGoesToTheViewerTheRelayNamedLast) {
  Viewer v;
  pair("viewer-r", v.key_b64());
  in(FrameSource::relay(), ctl(5, arr({str("rs-live"), str("viewer-r")})));
  auto r1 = in(FrameSource::relay(), proto::encode_handshake_message("rs-live", v.write()));
  ASSERT_TRUE(v.read((*payload_of(r1[0].as<action::SendFrame>().frame).as_array())[1].as_bin()->bytes));
  const Bytes live_last = proto::encode_handshake_message("rs-live", v.write());

  // The offer comes before the live viewer's last message.
  in(FrameSource::relay(), ctl(5, arr({str("rs-new"), str("viewer-r")})));
  EXPECT_TRUE(in(FrameSource::relay(), caps_frame(Caps{.clipboard = true})).empty()) << "the offering viewer's";
  ASSERT_EQ(kinds(in(FrameSource::relay(), live_last)), (std::vector<K>{K::SessionEstablished, K::SendFrame}));
  v.finish();
  auto live_caps = in(FrameSource::relay(), caps_frame(Caps{.cursor = true, .file_caps = 3}));
  ASSERT_FALSE(live_caps.empty()) << "the live viewer's record applies at once";
  EXPECT_TRUE(d_.live->peer.local_cursor);
  EXPECT_EQ(d_.live->peer.file_caps, 3);
  EXPECT_FALSE(d_.live->peer.clipboard_text);

  Viewer again(v.key);
  auto done = run_handshake(again, FrameSource::relay(), "rs-new");
  ASSERT_EQ(kinds(done), (std::vector<K>{K::SendFrame, K::SessionEnded, K::SessionEstablished, K::SendFrame,
                                         K::SetPeerFragmentation, K::SetPeerFrameTimestamps, K::TransportClass,
                                         K::LocalCursor}));
  EXPECT_EQ(active_session_id(d_), "rs-new");
  EXPECT_TRUE(d_.live->peer.clipboard_text);
  EXPECT_FALSE(d_.live->peer.local_cursor);
}

// The same connection asks again while its session is in its handshake: the old session is
// superseded, and a responder that cannot be built leaves no session.
TEST_F(Handshake, ResponderThatCannotBeBuiltLeavesNoSession) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  const std::string old_sid = request_lan_session(1, "viewer-1");  // still in its handshake
  d_.identity.private_key = crypto::SecretBytes(Bytes(31, 1));     // the Noise code refuses this key
  auto acts = in(FrameSource::lan(1), ctl(4, arr({str("x")})));
  ASSERT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::SendFrame, K::SessionEnded}));
  EXPECT_EQ(acts[1].as<action::SendFrame>().frame, proto::encode_session_end(old_sid, true));
  EXPECT_FALSE(d_.live);
  EXPECT_EQ(count_log("responder init failed"), 1u);
}

TEST_F(Handshake, ResponderThatCannotBeBuiltBesideAnEstablishedSessionLeavesItAlone) {
  Viewer v;
  const std::string sid = lan_session(v, 1, "viewer-1");
  d_.identity.private_key = crypto::SecretBytes(Bytes(31, 1));
  in(FrameSource::lan(2), ctl(1, arr({str("viewer-1")})));
  EXPECT_EQ(kinds(in(FrameSource::lan(2), ctl(4, arr({str("x")})))), std::vector<K>{K::SendFrame});
  EXPECT_EQ(active_session_id(d_), sid);
  EXPECT_TRUE(d_.pending.empty());
  EXPECT_EQ(count_log("responder init failed"), 1u);
}

// Every control frame the driver emits, decoded by python3-msgpack into its layout.
TEST_F(Handshake, EmittedFramesDecodeWithPythonMsgpack) {
  set_host_codec_list(d_, {1, 0});
  d_.file_gate.capability_bits = 5;
  Viewer v;
  pair("viewer-1", v.key_b64());
  std::vector<std::pair<std::string, Bytes>> frames;
  auto keep = [&](const std::string& name, const SessionAction& a) { frames.emplace_back(name, a.as<action::SendFrame>().frame); };

  auto auth = in(FrameSource::lan(1), ctl(1, arr({str("viewer-1")})));
  keep("auth_ok", auth[0]);
  auto refused = in(FrameSource::lan(9), ctl(1, arr({str("nobody")})));
  keep("auth_refused", refused[0]);
  auto start = in(FrameSource::lan(1), ctl(4, arr({str("echo-text"), b(false)})));
  keep("reply", start[0]);
  keep("params", start[1]);
  const std::string sid = text_at(payload_of(start[0].as<action::SendFrame>().frame), 0);
  auto r1 = in(FrameSource::lan(1), proto::encode_handshake_message(sid, v.write()));
  keep("handshake", r1[0]);
  auto again = in(FrameSource::lan(1), ctl(4, arr({str("x")})));  // the same connection asks again
  keep("end_lan", again[1]);
  auto relay_refusal = in(FrameSource::relay(), ctl(5, arr({str("rs-9"), str("nobody")})));
  keep("end_relay", relay_refusal[0]);

  const auto dir = root_ / "frames";
  std::filesystem::create_directories(dir);
  const auto list = dir / "frames.txt";
  {
    std::ofstream out(list);
    for (const auto& [name, f] : frames) {
      out << name << ' ';
      out << kv::test::to_hex(f);
      out << '\n';
    }
  }
  const auto script = kv::test::source_dir() / "tests" / "host-core" / "session" / "frame_layout.py";
  auto r = kv::test::run_command("/usr/bin/python3 '" + script.string() + "' '" + list.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string m2_hex = [&] {
    const Value v32 = payload_of(r1[0].as<action::SendFrame>().frame);
    return kv::test::to_hex((*v32.as_array())[1].as_bin()->bytes);
  }();
  const std::string want =
      "auth_ok op=2 flags=0 seq=0 [true,null]\n"
      "auth_refused op=2 flags=0 seq=0 [false,\"Not paired\"]\n"
      "reply op=5 flags=0 seq=0 [\"" + sid + "\",\"echo-text\"]\n"
      "params op=81 flags=0 seq=0 [true,false,\"h265\",true,false,true,true,5,false,\"\",true,false,[]]\n"
      "handshake op=32 flags=0 seq=0 [\"" + sid + "\",{\"bin\":\"" + m2_hex + "\"}]\n"
      "end_lan op=6 flags=0 seq=0 [\"" + sid + "\",true]\n"
      "end_relay op=6 flags=0 seq=0 [\"rs-9\"]\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(m2_hex.size(), 2u * (32 + 48 + 16)) << "XX message 2: e, encrypted s, empty payload tag";
}

}  // namespace
}  // namespace kv::session::test
