// The plaintext dispatch: the header check, one table of opcodes by source, LAN
// authentication, session requests and relay offers, the capability record with codec
// negotiation, and the two messages that only the live session's own route may send.
#include <functional>

#include "tests/host-core/session/driver_fixture.hpp"

namespace kv::session::test {
namespace {

using namespace std::chrono_literals;

// Feeds single frames into the session driver and checks three things: the actions it returns, the
// lines it logs and the state it keeps. A frame enters with its source and an offset from the
// start time, so no test waits for real time. The source, a numbered LAN connection or the relay,
// decides what an opcode may do. Repeated warnings are held back within one second, so tests that
// count log lines space their frames at least a second apart or reset the log's budget.
class Dispatch : public DriverTest {};

TEST_F(Dispatch, MalformedHeadersAreDroppedWithoutRefreshingTheSession) {
  Viewer v;
  lan_session(v);
  const Bytes seven = {7, 0, 0, 0, 0, 0, 0};
  // The eighth header byte is the low byte of the announced payload length. A frame is malformed
  // when the length differs in either direction, and also when it is shorter than the eight-byte
  // header, like the seven bytes above.
  Bytes short_payload = {7, 0, 0, 0, 0, 0, 0, 5, 0x90, 0, 0, 0};  // announces 5, carries 4
  Bytes long_payload = {7, 0, 0, 0, 0, 0, 0, 1, 0x90, 0x90};       // announces 1, carries 2
  // The frames arrive at 10, 11 and 12 s. The spacing gives each its own log line, and times other
  // than the session's start would show up in last_inbound if a frame were counted.
  auto at = 10s;
  for (const Bytes& f : {seven, short_payload, long_payload}) EXPECT_TRUE(in(FrameSource::lan(1), f, at++).empty());
  EXPECT_EQ(count_log("dropping malformed inbound frame"), 3u);
  EXPECT_EQ(d_.live->last_inbound, t0_) << "a malformed frame is not a sign of life";
  in(FrameSource::lan(1), raw_frame(0xEE, 0, {1, 2, 3}), 13s);
  EXPECT_EQ(d_.live->last_inbound, t0_ + 13s) << "an unknown opcode from the live source is";
}

// One row of the table: a frame, its source, the expected actions and a log text. An empty text
// means that the log is not checked, not that the frame must be silent.
struct OpcodeCase {
  const char* name;
  uint8_t opcode;
  Bytes payload;
  bool from_lan;
  std::vector<K> want;
  const char* log;  // a text the log must hold, or ""
};

Bytes bytes_of(std::initializer_list<uint8_t> b) { return Bytes(b); }

TEST_F(Dispatch, EachOpcodeByItsSource) {
  // A complete request has five elements. The undecodable row sends only the first of them, and
  // the LAN row sends this good one to show that the source alone rules it out.
  const Bytes evidence = pack(arr({str("rep-1"), str("sess-9"), u(1000), u(2000), str("token")}));
  // Most relay opcodes appear with a good payload from the relay, with a bad one, and with a
  // payload from the LAN. The first must act and the others must not, so a new opcode needs rows
  // for each of these to fix who may send it.
  const std::vector<OpcodeCase> cases = {
      {"keep-alive", 7, pack(arr({})), true, {}, ""},
      {"opcode 0", 0, pack(arr({})), false, {}, ""},
      {"unlisted opcode", 200, bytes_of({1}), false, {}, ""},
      {"paired clients", 18, pack(arr({})), false, {}, "tolerated MSG_PAIRED_CLIENTS (roster push not consumed)"},
      {"lan auth over the relay", 1, pack(arr({str("viewer-1")})), false, {}, ""},
      {"session request over the relay", 4, pack(arr({str("x")})), false, {}, ""},
      {"relay offer over the lan", 5, pack(arr({str("s"), str("viewer-1")})), true, {}, ""},
      {"agent status ok from the relay", 10, pack(arr({b(true)})), false, {K::SpawnHostReporter}, "relay agent status"},
      {"agent status ok from the lan", 10, pack(arr({b(true)})), true, {}, ""},
      {"agent status not ok", 10, pack(arr({b(false), str("expired")})), false, {}, "err=\"expired\""},
      {"agent status undecodable", 10, pack(arr({u(1)})), false, {}, ""},
      {"audio retry", 11, {}, false, {K::AudioConfigRetry}, ""},
      {"audio retry with a byte", 11, bytes_of({0}), false, {}, "ignoring malformed MSG_AUDIO_CONFIG_RETRY payload"},
      {"audio retry over the lan", 11, {}, true, {}, "ignoring MSG_AUDIO_CONFIG_RETRY from non-relay source"},
      {"wol forward", 13, pack(arr({str("site"), str("aa:bb:cc:dd:ee:ff")})), false, {K::WolForward}, ""},
      {"wol forward malformed", 13, pack(arr({u(3)})), false, {}, "ignoring malformed MSG_WOL_FORWARD payload"},
      {"wol forward over the lan", 13, pack(arr({str("a"), str("b")})), true, {},
       "ignoring MSG_WOL_FORWARD from non-relay source"},
      {"unpair notify over the lan", 20, pack(arr({str("viewer-1")})), true, {},
       "ignoring UNPAIR_NOTIFY from non-relay source — LAN peers cannot revoke"},
      {"unpair ack over the lan", 22, pack(arr({str("viewer-1")})), true, {},
       "ignoring UNPAIR_ACK from non-relay source"},
      {"congestion without level", 82, {}, false, {K::RelayCongestion}, ""},
      {"congestion with level", 82, bytes_of({0, 0, 1, 0x2C}), false, {K::RelayCongestion}, ""},
      {"congestion of 2 bytes", 82, bytes_of({0, 1}), false, {}, "ignoring malformed MSG_CONGESTION payload"},
      {"congestion over the lan", 82, bytes_of({0, 0, 1, 0x2C}), true, {},
       "ignoring MSG_CONGESTION from non-relay source"},
      {"update", 91, pack(arr({str("2.4.0"), str("notes"), str("https://u"), u(30), str("2.0.0")})), false,
       {K::UpdatePush}, "[KL-UPDATE] relay announced an update"},
      {"update without version", 91, pack(arr({})), false, {}, "ignoring MSG_UPDATE_AVAILABLE that names no version"},
      {"update over the lan", 91, pack(arr({str("2.4.0")})), true, {},
       "ignoring MSG_UPDATE_AVAILABLE from non-relay source"},
      {"evidence", 92, evidence, false, {K::EvidenceRequest}, "[KL-EVIDENCE] relay asked for a host section"},
      {"evidence undecodable", 92, pack(arr({str("rep-1")})), false, {},
       "ignoring MSG_EVIDENCE_REQUEST that cannot be posted"},
      {"evidence over the lan", 92, evidence, true, {}, "ignoring MSG_EVIDENCE_REQUEST from non-relay source"},
  };
  auto at = 0s;  // a second apart: each case's line is the first of its kind in that second
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t lines_before = sink_->lines().size();
    auto acts = in(c.from_lan ? FrameSource::lan(5) : FrameSource::relay(), raw_frame(c.opcode, 0, c.payload), at++);
    EXPECT_EQ(kinds(acts), c.want);
    if (*c.log) {
      bool found = false;
      auto lines = sink_->lines();
      // The search starts at the count taken before the frame, so an equal line from an earlier
      // row cannot satisfy this one.
      for (size_t i = lines_before; i < lines.size(); ++i) found |= lines[i].find(c.log) != std::string::npos;
      EXPECT_TRUE(found) << "log lacks: " << c.log;
    }
  }
  // No row authenticates a connection or opens a session, including the auth sent over the relay
  // and the offer sent over the LAN.
  EXPECT_FALSE(d_.live);
  EXPECT_TRUE(d_.lan_auth.empty());
}

// The relay's agent status is the relay's alone: from a direct connection, whatever it says,
// it is dropped before it is read or logged, and asks for no host report.
TEST_F(Dispatch, AgentStatusFromTheLanIsDroppedUnlogged) {
  const size_t before = sink_->lines().size();
  // The three payloads are an ok status, a refusal with its reason, and one that does not decode.
  // The line count afterwards must be unchanged, so not even a warning about the source may be
  // written.
  for (const Bytes& payload : {pack(arr({b(true)})), pack(arr({b(false), str("expired")})), pack(arr({u(1)}))}) {
    EXPECT_TRUE(in(FrameSource::lan(5), raw_frame(10, 0, payload)).empty());
  }
  EXPECT_EQ(sink_->lines().size(), before) << sink_->lines().back();
  // The same ok status from the relay does act, which proves that the silence above is due to the
  // source and not to the frame.
  EXPECT_EQ(kinds(in(FrameSource::relay(), ctl(10, arr({b(true)})))), std::vector<K>{K::SpawnHostReporter});
}

// The payload is four plain bytes, not a packed array: 00 00 01 2C is 1 * 256 + 44 = 300. An empty
// payload is valid too and gives the action without a level, which is different from a level of
// zero.
TEST_F(Dispatch, CongestionLevelIsTheRawBigEndianPayload) {
  auto with = in(FrameSource::relay(), raw_frame(82, 0, {0x00, 0x00, 0x01, 0x2C}));
  ASSERT_EQ(kinds(with), std::vector<K>{K::RelayCongestion});
  EXPECT_EQ(with[0].as<action::RelayCongestion>().level, 300u);
  auto without = in(FrameSource::relay(), raw_frame(82, 0, {}));
  ASSERT_EQ(kinds(without), std::vector<K>{K::RelayCongestion});
  EXPECT_FALSE(without[0].as<action::RelayCongestion>().level);
}

TEST_F(Dispatch, RelayPayloadsAreCarriedAsDecoded) {
  auto wol = in(FrameSource::relay(), ctl(13, arr({str("site-7"), str("aa:bb:cc:dd:ee:ff")})));
  ASSERT_EQ(kinds(wol), std::vector<K>{K::WolForward});
  EXPECT_EQ(wol[0].as<action::WolForward>().forward.mac, "aa:bb:cc:dd:ee:ff");
  auto upd = in(FrameSource::relay(), ctl(91, arr({str("2.4.0"), str("n"), str("u"), u(45), str("2.1.0")})));
  ASSERT_EQ(kinds(upd), std::vector<K>{K::UpdatePush});
  EXPECT_EQ(upd[0].as<action::UpdatePush>().notice.countdown_s, 45u);
  EXPECT_EQ(upd[0].as<action::UpdatePush>().notice.min_version_for_push, "2.1.0");
}

TEST_F(Dispatch, LanAuthAnswersAndRemembersOnlyActiveClients) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  // This client has the same key as the active one and differs only in name and status, so its
  // refusal must come from the status.
  pair("viewer-gone", v.key_b64(), "unpaired");
  auto ok = in(FrameSource::lan(3), ctl(1, arr({str("viewer-1")})));
  ASSERT_EQ(kinds(ok), std::vector<K>{K::SendFrame});
  EXPECT_EQ(ok[0].as<action::SendFrame>().route, FrameSource::lan(3));
  EXPECT_EQ(ok[0].as<action::SendFrame>().frame, ctl(2, arr({b(true), Value()})));
  // The record is kept by connection number, so the authentication holds for connection 3 and for
  // no other.
  EXPECT_EQ(d_.lan_auth.at(3), "viewer-1");

  auto at = 1s;
  // An unpaired client and an unknown one get the same answer, so the reply does not tell a caller
  // whether a name was ever paired.
  for (const char* who : {"viewer-gone", "stranger"}) {
    auto no = in(FrameSource::lan(4), ctl(1, arr({str(who)})), at++);
    ASSERT_EQ(kinds(no), std::vector<K>{K::SendFrame});
    EXPECT_EQ(no[0].as<action::SendFrame>().frame, ctl(2, arr({b(false), str("Not paired")})));
  }
  EXPECT_FALSE(d_.lan_auth.contains(4));
  EXPECT_EQ(count_log("LAN auth refused — not an active paired client"), 2u);
  EXPECT_TRUE(in(FrameSource::lan(4), ctl(1, arr({u(5)}))).empty()) << "an undecodable auth gets no answer";
}

TEST_F(Dispatch, SessionRequestNeedsAnAuthenticatedConnectionOfAnActiveClient) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  // Nothing has been authenticated on connection 2 yet, so the request is dropped without a reply.
  EXPECT_TRUE(in(FrameSource::lan(2), ctl(4, arr({str("hello")}))).empty());
  EXPECT_EQ(count_log("session request from unauthenticated LAN conn — ignored"), 1u);

  in(FrameSource::lan(2), ctl(1, arr({str("viewer-1")})));
  // The status changes after the connection was authenticated. The request must look at the stored
  // status again: the remembered authentication alone would let a client that is being unpaired
  // open a session.
  ASSERT_TRUE(storage::set_paired_client_status("viewer-1", "unpair_pending").ok());
  EXPECT_TRUE(in(FrameSource::lan(2), ctl(4, arr({str("hello")}))).empty());
  EXPECT_EQ(count_log("session request from revoked client — refusing"), 1u);
  EXPECT_FALSE(d_.live);
}

TEST_F(Dispatch, SessionRequestRepliesFirstThenGreetsTheViewer) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  SessionActions acts;
  const std::string sid = request_lan_session(2, "viewer-1", true, &acts);
  // The order is fixed: the reply that names the session comes first, then the session parameters,
  // then the display information. A viewer learns the session id before anything that belongs to
  // the session.
  ASSERT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::SendFrame, K::SendFrame}));
  EXPECT_EQ(acts[0].as<action::SendFrame>().frame, proto::encode_session_reply(sid, "hello"));
  EXPECT_EQ(acts[1].as<action::SendFrame>().frame, build_session_parameters_frame(d_));
  EXPECT_EQ(acts[2].as<action::SendFrame>().frame, *d_.display_info);
  for (const auto& a : acts) EXPECT_EQ(a.as<action::SendFrame>().route, FrameSource::lan(2));
  EXPECT_EQ(sid.size(), 36u);
  // In the 8-4-4-4-12 form the third group begins at index 14 (8 digits, a dash, 4 digits, a
  // dash), and its first digit is the UUID version.
  EXPECT_EQ(sid[14], '4') << "a version-4 UUID";
  ASSERT_TRUE(d_.live);
  EXPECT_TRUE(d_.live->view_only);
  EXPECT_EQ(d_.live->client_id, "viewer-1");
}

TEST_F(Dispatch, RelayOfferForAnInactiveClientIsAnsweredWithTheEnd) {
  auto acts = in(FrameSource::relay(), ctl(5, arr({str("rs-77"), str("nobody")})));
  ASSERT_EQ(kinds(acts), std::vector<K>{K::SendFrame});
  EXPECT_EQ(acts[0].as<action::SendFrame>().route, FrameSource::relay());
  // The refusal is a session end that names the offered id, sent to the relay, so the offer is
  // closed instead of left unanswered.
  EXPECT_EQ(acts[0].as<action::SendFrame>().frame, ctl(6, arr({str("rs-77")})));
  EXPECT_EQ(count_log("relay session for non-active client — refusing"), 1u);
  EXPECT_FALSE(d_.live);
}

TEST_F(Dispatch, SessionEndCountsOnlyFromTheLiveSessionsOwnRoute) {
  EXPECT_TRUE(in(FrameSource::relay(), ctl(6, arr({str("whatever")}))).empty()) << "no session: nothing";
  Viewer v;
  const std::string sid = lan_session(v, 1);
  // Another LAN client and the relay cannot end this viewer's session.
  EXPECT_TRUE(in(FrameSource::lan(2), ctl(6, arr({str(sid)})), 1s).empty());
  EXPECT_TRUE(in(FrameSource::relay(), ctl(6, arr({str(sid)})), 2s).empty());
  EXPECT_TRUE(in(FrameSource::lan(2), raw_frame(6, 0, {}), 3s).empty());
  ASSERT_TRUE(d_.live);
  EXPECT_EQ(count_log("ignoring MSG_SESSION_END from a source that is not the live session's"), 3u);
  // Its own connection can, with any payload; nothing is sent back.
  auto acts = in(FrameSource::lan(1), raw_frame(6, 0, {0xC1}));
  ASSERT_EQ(kinds(acts), std::vector<K>{K::SessionEnded});
  EXPECT_EQ(acts[0].as<action::SessionEnded>().session_id, sid);
  EXPECT_EQ(count_log("reason=\"peer_sent_MSG_SESSION_END\""), 1u);
}

// The relay carries every relayed viewer. It sends the end of a session when that session's
// viewer leaves, also a viewer whose offer the host refused, replaced or dropped; a viewer
// that ends its own session sends its end with a reason only. Each row starts from a live
// session (relayed, or on a direct connection), a relayed session it replaced, a refused
// offer, an offer replaced by another that was then dropped (its handshake did not read),
// and an offer waiting beside the live session; then one session end comes from the relay.
// An end that names the waiting offer drops it; one that names a relayed session already
// over ends nothing; any other ends the relay's live session, else (beside a direct
// session, which the relay cannot end) the waiting offer.
TEST_F(Dispatch, ARelayedSessionEndsOnlyByAnEndThatNamesIt) {
  enum class Want { DropsWaiting, EndsLive, Nothing };
  // The session ids that a row's setup creates, named by what became of each. They differ from row
  // to row because the driver remembers relayed sessions that are over, across all rows.
  struct Ids {
    std::string old, live, refused, replaced, dropped, waiting;
  };
  // The frame is a function and not bytes, because the ids it may name exist only once the row's
  // setup has run.
  struct Row {
    const char* name;
    std::function<Bytes(const Ids&)> frame;
    Want relayed_live;  // what it does beside a live relayed session
    Want direct_live;   // and beside a live direct session
  };
  // Takes a pointer to a member of Ids and returns a builder that reads that field when the row
  // runs. The table can thus choose an id before any id has a value.
  auto end_naming = [](std::string Ids::*id) { return [id](const Ids& ids) { return ctl(6, arr({str(ids.*id)})); }; };
  auto fixed = [](Bytes frame) { return [frame](const Ids&) { return frame; }; };
  const Row rows[] = {
      {"the waiting offer's", end_naming(&Ids::waiting), Want::DropsWaiting, Want::DropsWaiting},
      {"the refused offer's", end_naming(&Ids::refused), Want::Nothing, Want::Nothing},
      {"the replaced offer's", end_naming(&Ids::replaced), Want::Nothing, Want::Nothing},
      {"the dropped offer's", end_naming(&Ids::dropped), Want::Nothing, Want::Nothing},
      {"the replaced relayed session's", end_naming(&Ids::old), Want::Nothing, Want::Nothing},
      {"a viewer's own end, its reason only", fixed(ctl(6, arr({str("viewer_closed")}))), Want::EndsLive,
       Want::DropsWaiting},
      {"a reason with a trailing true", fixed(ctl(6, arr({str("viewer_closed"), b(true)}))), Want::EndsLive,
       Want::DropsWaiting},
      {"the live session's", end_naming(&Ids::live), Want::EndsLive, Want::DropsWaiting},
      {"the live session's with more behind",
       [](const Ids& ids) { return ctl(6, arr({str(ids.live), b(true)})); }, Want::EndsLive, Want::DropsWaiting},
      {"a session never offered", fixed(ctl(6, arr({str("rs-never")}))), Want::EndsLive, Want::DropsWaiting},
      {"an empty array", fixed(ctl(6, arr({}))), Want::EndsLive, Want::DropsWaiting},
      {"a number first", fixed(ctl(6, arr({u(7)}))), Want::EndsLive, Want::DropsWaiting},
      {"a payload that does not read", fixed(raw_frame(6, 0, {0xC1})), Want::EndsLive, Want::DropsWaiting},
      {"no payload", fixed(raw_frame(6, 0, {})), Want::EndsLive, Want::DropsWaiting},
  };
  // The keys are made once and paired once, so the stored pairing stays valid for every row. A
  // relayed old session and a relayed live one belong to the same viewer.
  const crypto::NoiseKeypair relayed_key = crypto::generate_noise_keypair().value();
  const crypto::NoiseKeypair direct_key = crypto::generate_noise_keypair().value();
  pair("viewer-r", base64_encode(relayed_key.public_key));
  pair("viewer-1", base64_encode(direct_key.public_key));
  const char* const over_line = "ignoring a relayed MSG_SESSION_END for a relayed session already over";
  std::chrono::nanoseconds at = 0s;
  // Serves both as the LAN connection number and as the suffix of the row's ids. It only grows, so
  // neither is reused.
  uint64_t conn = 0;
  for (const bool direct : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (direct ? ", beside a direct session" : ", beside a relayed session"));
      // Each row ends a session or two: a fresh line budget, so each end is logged.
      log::reset_sites_for_tests();
      const std::string n = std::to_string(++conn);
      Ids ids{"rs-old-" + n, "rs-live-" + n, "rs-refused-" + n, "rs-replaced-" + n, "rs-dropped-" + n,
              "rs-waiting-" + n};
      Viewer old(relayed_key);
      // Step one of the setup: a relayed session is offered and its handshake completed. It exists
      // only to be replaced, which puts its id among the sessions that are over.
      ASSERT_EQ(kinds(in(FrameSource::relay(), ctl(5, arr({str(ids.old), str("viewer-r")})), at)),
                (std::vector<K>{K::SendFrame, K::SendFrame}));
      ASSERT_EQ(kinds(run_handshake(old, FrameSource::relay(), ids.old)), (std::vector<K>{K::SessionEstablished, K::SendFrame}));
      Viewer live(direct ? direct_key : relayed_key);
      const FrameSource live_route = direct ? FrameSource::lan(conn) : FrameSource::relay();
      if (direct) {
        // For a direct session the host makes the id itself, so the prepared name is overwritten
        // with the real one.
        ids.live = request_lan_session(conn, "viewer-1");
      } else {
        in(FrameSource::relay(), ctl(5, arr({str(ids.live), str("viewer-r")})), at);
      }
      const auto replaced_old = run_handshake(live, live_route, ids.live);
      ASSERT_EQ(active_session_id(d_), ids.live);
      ASSERT_TRUE(d_.live->established());
      // The old session ends only when the new handshake completes, not when the new session is
      // asked for. Its end is reported before the new session is established.
      ASSERT_EQ(kinds(replaced_old), (std::vector<K>{K::SendFrame, K::SessionEnded, K::SessionEstablished, K::SendFrame}))
          << "the old session ends first";
      // The next five frames must keep this order. An offer for an unknown client is refused; the
      // next offer waits until the one after it replaces it; that one is dropped because five zero
      // bytes are no handshake message; the last then waits undisturbed.
      in(FrameSource::relay(), ctl(5, arr({str(ids.refused), str("nobody")})), at);
      in(FrameSource::relay(), ctl(5, arr({str(ids.replaced), str("viewer-r")})), at);
      in(FrameSource::relay(), ctl(5, arr({str(ids.dropped), str("viewer-r")})), at);
      in(FrameSource::relay(), proto::encode_handshake_message(ids.dropped, Bytes(5, 0)), at);
      in(FrameSource::relay(), ctl(5, arr({str(ids.waiting), str("viewer-r")})), at);
      // Only one relayed offer waits at a time, so the earlier ones must be gone before the end is
      // sent.
      ASSERT_EQ(d_.pending.size(), 1u);
      ASSERT_EQ(d_.pending[0].session_id, ids.waiting);

      // The log is kept across rows, so the checks below compare against these counts and not
      // against fixed numbers.
      const size_t decided = count_log("[KL-SESSEND]"), passed_over = count_log(over_line),
                   peer_ends = count_log("reason=\"peer_sent_MSG_SESSION_END\"");
      // The clock moves on by two seconds, so a line held back by the limit of one per second
      // cannot hide the result of this row.
      const auto acts = in(FrameSource::relay(), row.frame(ids), at += 2s);
      const Want want = direct ? row.direct_live : row.relayed_live;
      if (want == Want::EndsLive) {
        ASSERT_EQ(kinds(acts), std::vector<K>{K::SessionEnded});
        EXPECT_EQ(acts[0].as<action::SessionEnded>().session_id, ids.live);
        // The end sent by the relay counts as the viewer leaving. A session that another one
        // pushed out would be marked as superseded instead.
        EXPECT_FALSE(acts[0].as<action::SessionEnded>().superseded);
        EXPECT_EQ(count_log("reason=\"peer_sent_MSG_SESSION_END\""), peer_ends + 1) << "not ended as the viewer's";
        // With the live session gone, the waiting offer moves from the pending list into the live
        // slot within the same call, so the driver is left with a session and an empty list.
        ASSERT_TRUE(d_.live) << "the waiting offer takes the slot";
        EXPECT_EQ(d_.live->session_id, ids.waiting) << "the waiting offer takes the slot, in its handshake";
        EXPECT_TRUE(d_.pending.empty());
      } else {
        EXPECT_TRUE(acts.empty()) << "the end of " << ids.live << " or a frame was sent";
        EXPECT_EQ(count_log("[KL-SESSEND]"), decided);
        EXPECT_EQ(active_session_id(d_), ids.live);
        // The two outcomes that leave the live session running differ here: an end for a session
        // already over keeps the offer waiting and logs one line, while a dropped offer leaves the
        // list empty and writes no such line.
        EXPECT_EQ(d_.pending.size(), want == Want::Nothing ? 1u : 0u) << "the waiting offer";
        EXPECT_EQ(count_log(over_line), passed_over + (want == Want::Nothing ? 1u : 0u));
        // The live session still takes its viewer's frames.
        EXPECT_EQ(kinds(in(live_route, live.seal('0', pack(arr({u(36), b(true), u(1)}))), at)),
                  std::vector<K>{K::ForceFrames});
      }
      // Closing the relay clears the relayed session and the waiting offer. A direct session does
      // not depend on the relay and ends only with its own connection, hence the second call. Each
      // row needs an empty driver to start from.
      on_relay_transport_closed(d_);
      if (direct) on_lan_conn_closed(d_, conn);
      ASSERT_FALSE(d_.live);
    }
  }
}

// The relayed sessions already over are the last few only: beyond them the oldest is
// forgotten, and the relay's end for it is taken as any other end.
TEST_F(Dispatch, ARelayedSessionOverLongAgoIsForgotten) {
  Viewer v;
  const std::string sid = relay_session(v, "rs-live", "viewer-r");
  std::vector<std::string> refused;
  // The loop runs one time more than the number kept, so the first refusal falls out of the list.
  // With a limit of 3 there would be refusals 0 to 3, and only 1 to 3 would be remembered.
  for (size_t i = 0; i <= kRelaySessionsOverKept; ++i) {
    refused.push_back("rs-refused-" + std::to_string(i));
    in(FrameSource::relay(), ctl(5, arr({str(refused.back()), str("nobody")})));
  }
  std::chrono::nanoseconds at = 0s;
  // The remembered ids are tried first, because each is ignored and leaves the session live. The
  // forgotten one has to come last, as it ends the session.
  for (size_t i = 1; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i]);
    EXPECT_TRUE(in(FrameSource::relay(), ctl(6, arr({str(refused[i])})), at += 2s).empty());
    EXPECT_EQ(active_session_id(d_), sid);
  }
  // A forgotten id looks like one that was never offered, and such an end is taken as the live
  // viewer's own.
  auto acts = in(FrameSource::relay(), ctl(6, arr({str(refused[0])})), at += 2s);
  ASSERT_EQ(kinds(acts), std::vector<K>{K::SessionEnded});
  EXPECT_EQ(acts[0].as<action::SessionEnded>().session_id, sid);
}

TEST_F(Dispatch, CapabilitiesProduceTheirActionsInOrder) {
  Viewer v;
  lan_session(v);
  set_host_codec_list(d_, {0, 1});
  auto acts = in(FrameSource::lan(1),
                 caps_frame(Caps{.view_only = true, .codecs = {"HEVC", "avc"}, .fragments = true, .timestamps = true,
                                 .clipboard = true, .platform = "iOS", .cursor = true, .link = "cellular",
                                 .file_caps = 6, .direct_paths = true, .notices = true}));
  // The first four actions follow any accepted record, as the plain record below shows. The
  // notice, the codec and the direct paths come only when the record calls for them.
  ASSERT_EQ(kinds(acts), (std::vector<K>{K::SetPeerFragmentation, K::SetPeerFrameTimestamps, K::TransportClass,
                                        K::LocalCursor, K::SendVirtualDisplayNotice, K::CodecNegotiated,
                                        K::SendDirectPaths}));
  EXPECT_EQ(acts[0].as<action::SetPeerFragmentation>().accepts, 1);
  EXPECT_TRUE(acts[1].as<action::SetPeerFrameTimestamps>().wants);
  EXPECT_EQ(acts[2].as<action::TransportClass>().client_platform, "iOS");
  EXPECT_EQ(acts[2].as<action::TransportClass>().link_class, 1);
  EXPECT_TRUE(acts[3].as<action::LocalCursor>().on);
  // The viewer names HEVC first, but the host's list starts with codec 0 and the viewer knows that
  // one too, so the host's order decides.
  EXPECT_EQ(acts[5].as<action::CodecNegotiated>().codec, 0);
  EXPECT_EQ(d_.codec_name, "h264");
  const LiveSession& s = *d_.live;
  EXPECT_TRUE(s.view_only && s.peer.clipboard_text && s.peer.local_cursor && s.peer.direct_paths &&
              s.peer.display_notice && s.peer.direct_paths_sent);
  EXPECT_EQ(s.peer.file_caps, 6);

  // A new record replaces the earlier one instead of adding to it: the view-only flag was set
  // before and is cleared here because this record does not state it.
  auto plain = in(FrameSource::lan(1), caps_frame(Caps{.link = "satellite"}));
  ASSERT_EQ(kinds(plain), (std::vector<K>{K::SetPeerFragmentation, K::SetPeerFrameTimestamps, K::TransportClass,
                                         K::LocalCursor}));
  EXPECT_EQ(plain[0].as<action::SetPeerFragmentation>().accepts, 2) << "no element 4: not stated";
  // A link name that is not known gets class 3, where "cellular" gave 1. It is still reported and
  // not dropped.
  EXPECT_EQ(plain[2].as<action::TransportClass>().link_class, 3);
  EXPECT_FALSE(plain[2].as<action::TransportClass>().client_platform);
  EXPECT_FALSE(d_.live->view_only);
  EXPECT_EQ(d_.codec_name, "h264") << "no viewer codec: the name stays";
}

TEST_F(Dispatch, CapabilitiesFromAnotherSourceLeaveTheLiveSessionAlone) {
  set_host_codec_list(d_, {1});
  // Before any session, a record from anywhere is taken (it prepares the next session).
  auto early = in(FrameSource::lan(7), caps_frame(Caps{.codecs = {"h265"}}));
  // The four actions of a plain record plus the negotiated codec, since "h265" matches the only
  // codec on the host's list.
  EXPECT_EQ(early.size(), 5u);
  EXPECT_EQ(d_.codec_name, "hevc");

  Viewer v;
  lan_session(v, 1);
  auto at = 1s;
  // Another LAN connection and the relay both try, a second apart so that each warning is logged.
  // Their record asks for view-only and for every file capability bit, so a field that leaked
  // through would show in the live session.
  for (FrameSource stranger : {FrameSource::lan(2), FrameSource::relay()}) {
    auto acts = in(stranger, caps_frame(Caps{.view_only = true, .codecs = {"avc"}, .fragments = false,
                                             .clipboard = true, .file_caps = 255, .direct_paths = true}),
                   at++);
    EXPECT_TRUE(acts.empty());
  }
  const LiveSession& s = *d_.live;
  EXPECT_FALSE(s.view_only);
  EXPECT_FALSE(s.peer.clipboard_text || s.peer.direct_paths || s.peer.direct_paths_sent);
  EXPECT_EQ(s.peer.file_caps, 0);
  EXPECT_EQ(d_.codec_name, "hevc");
  EXPECT_EQ(count_log("ignoring viewer capabilities from a source that is not the live session's"), 2u);
}

// A peer that has proved nothing cannot grow the log without bound: each kind of refusal
// is written at most once a second, and the next line says how many were held back.
TEST_F(Dispatch, WarningsFromUnauthenticatedPeersAreSummarisedOncePerSecond) {
  pair("viewer-r", Viewer().key_b64());
  // The connection is authenticated while the client is still active, and only then is the client
  // unpaired. The row for a revoked client needs both: without the first step it would be stopped
  // as unauthenticated.
  in(FrameSource::lan(5), ctl(1, arr({str("viewer-r")})));
  ASSERT_TRUE(storage::set_paired_client_status("viewer-r", "unpaired").ok());
  struct Case {
    const char* text;
    FrameSource source;
    Bytes frame;
  };
  // Each row is a different kind of refusal with its own line budget, so the rows do not use up
  // each other's. The last one comes from the relay's status, which is held to the same limit.
  const std::vector<Case> cases = {
      {"LAN auth refused — not an active paired client", FrameSource::lan(3), ctl(1, arr({str("stranger")}))},
      {"session request from unauthenticated LAN conn — ignored", FrameSource::lan(4), ctl(4, arr({str("x")}))},
      {"session request from revoked client — refusing", FrameSource::lan(5), ctl(4, arr({str("x")}))},
      {"relay session for non-active client — refusing", FrameSource::relay(), ctl(5, arr({str("s"), str("nobody")}))},
      {"pairing confirm rejected", FrameSource::lan(6), ctl(17, arr({str("viewer-x"), Value::bin(Bytes(32, 9))}))},
      {"ignoring MSG_CONGESTION from non-relay source", FrameSource::lan(7), raw_frame(82, 0, {})},
      {"ignoring UNPAIR_NOTIFY from non-relay source", FrameSource::lan(7), ctl(20, arr({str("viewer-r")}))},
      {"dropping malformed inbound frame", FrameSource::lan(8), Bytes{1, 2, 3}},
      {"encrypted frame with no active session — dropped", FrameSource::lan(8), raw_frame('0', 0x0C, Bytes(24, 0))},
      {"relay agent status", FrameSource::relay(), ctl(10, arr({b(false), str("expired")}))},
  };
  auto base = 100s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Frame 49 arrives at 49 * 19 = 931 ms, still inside the first second, so only frame 0 is
    // written and the other 49 are counted.
    for (int i = 0; i < 50; ++i) in(c.source, c.frame, base + std::chrono::milliseconds(i * 19));
    EXPECT_EQ(count_log(c.text), 1u) << "fifty within one second: one line";
    // Exactly one second after the first line the budget is open again. The line written now
    // reports the 49 held back; it does not count itself or the first one.
    in(c.source, c.frame, base + 1s);
    EXPECT_EQ(count_log(c.text), 2u);
    EXPECT_NE(sink_->lines().back().find("suppressed_since_last=49"), std::string::npos) << sink_->lines().back();
    base += 10s;
  }
  // The unpair notices and the pairing attempt sent over the LAN changed nothing in storage,
  // however often they were repeated.
  EXPECT_TRUE(storage::load_paired_clients()[0].status == "unpaired");
}

// The host's list is walked in order, and the first codec for which the viewer gave a known name
// is chosen. Host {1, 0} with "HEVC" and "avc" gives 1, while host {0, 1} gives 0 for the same
// viewer. Names match in any letter case, but only known aliases count: "h.264" and "AVC1" match
// nothing. No common codec gives no value, which is different from codec 0.
TEST(CodecNegotiation, HostOrderWinsAndAliasesCount) {
  struct Case {
    std::vector<uint8_t> host;
    std::vector<std::string> viewer;
    std::optional<uint8_t> want;
  };
  const std::vector<Case> cases = {
      {{0, 1}, {"HEVC", "avc"}, 0},  {{1, 0}, {"HEVC", "avc"}, 1}, {{}, {"HEVC", "avc"}, std::nullopt},
      {{0, 1}, {}, std::nullopt},    {{0}, {"H264"}, 0},           {{1}, {"h265"}, 1},
      {{1}, {"Hevc"}, 1},            {{1}, {"avc", "vp9"}, std::nullopt}, {{0, 1}, {"av1", "hEvC"}, 1},
      {{0}, {"h.264", "AVC1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(negotiate_codec_from_names(c.host, c.viewer), c.want)
        << "host " << c.host.size() << " viewer " << (c.viewer.empty() ? "" : c.viewer[0]);
  }
}

TEST_F(Dispatch, CapabilitiesWithoutCodecMatchKeepTheCodecName) {
  auto acts = in(FrameSource::relay(), caps_frame(Caps{.codecs = {"HEVC", "avc"}}));
  EXPECT_EQ(acts.size(), 4u) << "an empty host list chooses nothing";
  // Choosing codec 1 would have written "hevc", as another test shows, so the name "h265" proves
  // that the starting value was left untouched.
  EXPECT_EQ(d_.codec_name, "h265");
}

}  // namespace
}  // namespace kv::session::test
