// The live-session slot over time: reaping on silence, the direct-paths refresh, the
// transport-loss entries, the forced end and the operator pause.
#include "tests/host-core/session/driver_fixture.hpp"

namespace kv::session::test {
namespace {

using namespace std::chrono_literals;

// Runs the session driver on simulated instants and checks the actions it returns, the live slot
// and the log. Time moves only through the instant given to tick_session_driver or the offset
// given to in(), both counted from t0_, so nothing here sleeps. An inbound frame on the session's
// own route restarts its silence limit, and a tick compares the instant it is given with that last
// inbound. Endings come back as an ordered list, with the opcode 6 frame, where one is sent, ahead
// of SessionEnded.
class Lifecycle : public DriverTest {};

// The opcode 6 payload of a SendFrame as [session id] or [session id, true].
std::string end_payload(const SessionAction& a) {
  const Value v = payload_of(a.as<action::SendFrame>().frame);
  const auto& items = *v.as_array();
  std::string s = "[" + text_at(v, 0);
  // A second item that is not boolean true prints as ", ?", so a wrong flag shows up as a failed
  // string comparison instead of passing for the plain form.
  if (items.size() == 2) s += items[1].as_bool() && *items[1].as_bool() ? ", true" : ", ?";
  return s + "]";
}

TEST_F(Lifecycle, LanSilenceOfExactly15sIsKeptAndOneTickMoreIsReaped) {
  Viewer v;
  const std::string sid = lan_session(v);
  EXPECT_TRUE(tick_session_driver(d_, t0_ + 15s).empty());
  ASSERT_TRUE(d_.live);
  // The limit is inclusive: silence of exactly 15s passes the tick above, and one nanosecond more
  // ends the session.
  auto acts = tick_session_driver(d_, t0_ + 15s + 1ns);
  ASSERT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::SessionEnded}));
  EXPECT_EQ(acts[0].as<action::SendFrame>().route, FrameSource::lan(1));
  EXPECT_EQ(end_payload(acts[0]), "[" + sid + ", true]");
  EXPECT_EQ(acts[1].as<action::SessionEnded>().session_id, sid);
  EXPECT_FALSE(acts[1].as<action::SessionEnded>().superseded);
  EXPECT_FALSE(d_.live);
  EXPECT_EQ(count_log("reason=\"inbound_timeout_reap\""), 1u);
}

TEST_F(Lifecycle, LanSessionInItsHandshakeIsReapedToo) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  request_lan_session(1, "viewer-1");
  ASSERT_TRUE(d_.live && !d_.live->established());
  // The request came in at t0_, so 16s is past the LAN limit. Unlike the relay, LAN gets no
  // exemption while the handshake is unfinished.
  EXPECT_EQ(kinds(tick_session_driver(d_, t0_ + 16s)), (std::vector<K>{K::SendFrame, K::SessionEnded}));
}

TEST_F(Lifecycle, RelayIsReapedAfter60sOnlyOnceEstablished) {
  Viewer v;
  pair("viewer-r", v.key_b64());
  in(FrameSource::relay(), ctl(5, arr({str("rs-1"), str("viewer-r")})));
  ASSERT_TRUE(d_.live && !d_.live->established());
  EXPECT_TRUE(tick_session_driver(d_, t0_ + 24h).empty()) << "a relay handshake is never reaped";
  ASSERT_TRUE(d_.live);

  // The handshake is fed at t0_ even though a tick at 24h came before it. The driver judges
  // silence by the instants it is handed, so the 60s below count from t0_.
  auto done = run_handshake(v, FrameSource::relay(), "rs-1");
  ASSERT_EQ(kinds(done), (std::vector<K>{K::SessionEstablished, K::SendFrame}));
  // The last inbound is the last handshake message, at t0.
  EXPECT_TRUE(tick_session_driver(d_, t0_ + 60s).empty());
  auto acts = tick_session_driver(d_, t0_ + 60s + 1ns);
  ASSERT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::SessionEnded}));
  EXPECT_EQ(acts[0].as<action::SendFrame>().route, FrameSource::relay());
  // A relay reap sends the session id alone, while the LAN reap above adds true as a second item.
  EXPECT_EQ(end_payload(acts[0]), "[rs-1]");
}

TEST_F(Lifecycle, FramesFromAnotherSourceDoNotKeepTheSessionAlive) {
  Viewer v;
  lan_session(v);
  in(FrameSource::lan(1), ctl(7, arr({})), 10s);  // the session's own keep-alive refreshes
  in(FrameSource::lan(2), ctl(7, arr({})), 20s);  // another connection's does not
  in(FrameSource::relay(), ctl(7, arr({})), 24s);
  // The keep-alive at 10s moves the limit to 10 + 15 = 25s. Had the frames at 20s or 24s counted,
  // the tick just past 25s would return nothing.
  EXPECT_TRUE(tick_session_driver(d_, t0_ + 25s).empty());
  EXPECT_EQ(kinds(tick_session_driver(d_, t0_ + 25s + 1ns)), (std::vector<K>{K::SendFrame, K::SessionEnded}));
}

TEST_F(Lifecycle, DirectPathsAreArmedThenResentEvery15s) {
  Viewer v;
  lan_session(v);
  const Bytes caps = caps_frame(Caps{.direct_paths = true});
  auto first = in(FrameSource::lan(1), caps, 1s);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().kind(), K::SendDirectPaths);
  auto second = in(FrameSource::lan(1), caps, 2s);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second.back().kind(), K::SendDirectPaths) << "sent once per session by the record";

  // Armed at 5s, the refresh falls due at 20s: the tick at 19s is quiet and the one at 20s sends.
  // Here exactly 15s is enough, whereas the reaper needs more than 15s.
  EXPECT_TRUE(tick_session_driver(d_, t0_ + 5s).empty()) << "the first tick only arms the timer";
  // The last inbound was at 2s, so without this frame the session would be reaped after 17s and
  // the tick at 19s would return its end. The frames at 25s and 40s carry it on in the same way.
  in(FrameSource::lan(1), ctl(7, arr({})), 12s);  // keep-alives keep the LAN session from the reaper
  EXPECT_TRUE(tick_session_driver(d_, t0_ + 19s).empty());
  EXPECT_EQ(kinds(tick_session_driver(d_, t0_ + 20s)), std::vector<K>{K::SendDirectPaths});
  in(FrameSource::lan(1), ctl(7, arr({})), 25s);
  EXPECT_TRUE(tick_session_driver(d_, t0_ + 34s).empty());
  EXPECT_EQ(kinds(tick_session_driver(d_, t0_ + 36s)), std::vector<K>{K::SendDirectPaths})
      << "a late tick sends and re-arms from its own instant";
  in(FrameSource::lan(1), ctl(7, arr({})), 40s);
  // Due at 35s but sent at 36s, the refresh is next due at 51s. A fixed schedule would have fired
  // here at 50s.
  EXPECT_TRUE(tick_session_driver(d_, t0_ + 50s).empty());
  EXPECT_EQ(kinds(tick_session_driver(d_, t0_ + 51s)), std::vector<K>{K::SendDirectPaths});
}

TEST_F(Lifecycle, TransportLossEndsOnlyTheSessionOnThatTransport) {
  Viewer v;
  const std::string sid = lan_session(v, 3);
  d_.lan_auth[9] = "someone";
  // Connection 9 carries no session, so its closing yields no action, yet its lan_auth entry must
  // still go.
  EXPECT_TRUE(on_lan_conn_closed(d_, 9).empty());
  EXPECT_FALSE(d_.lan_auth.contains(9)) << "the closed connection's authentication is forgotten";
  EXPECT_TRUE(on_relay_transport_closed(d_).empty());
  ASSERT_TRUE(d_.live);

  auto acts = on_lan_conn_closed(d_, 3);
  ASSERT_EQ(kinds(acts), std::vector<K>{K::SessionEnded}) << "no opcode 6 on a closed connection";
  EXPECT_EQ(acts[0].as<action::SessionEnded>().session_id, sid);
  EXPECT_EQ(count_log("reason=\"lan_conn_closed\""), 1u);

  Viewer r;
  relay_session(r);
  // The live session now runs over the relay, so a LAN connection closing leaves it alone, just as
  // the relay closing left the LAN session alone above.
  EXPECT_TRUE(on_lan_conn_closed(d_, 1).empty());
  EXPECT_EQ(kinds(on_relay_transport_closed(d_)), std::vector<K>{K::SessionEnded});
  EXPECT_EQ(count_log("reason=\"relay_transport_closed\""), 1u);
}

TEST_F(Lifecycle, ForcedEndAndOperatorPauseSendTheEndWithoutTheFlag) {
  // With no live session there is nothing to end, so the call returns no actions.
  EXPECT_TRUE(fail_active_session(d_, "capture lost").empty());
  d_.lan_auth[4] = "x";
  EXPECT_TRUE(end_session_for_operator_pause(d_).empty());
  EXPECT_TRUE(d_.lan_auth.empty()) << "a pause with no session still forgets every LAN authentication";

  Viewer v;
  const std::string sid = lan_session(v);
  auto failed = fail_active_session(d_, "capture lost");
  ASSERT_EQ(kinds(failed), (std::vector<K>{K::SendFrame, K::SessionEnded}));
  EXPECT_EQ(end_payload(failed[0]), "[" + sid + "]");
  EXPECT_EQ(count_log("ending the session — the host can no longer serve it"), 1u);
  EXPECT_NE(log_line("can no longer serve it").find("reason=\"capture lost\""), std::string::npos);

  Viewer w;
  // The last argument opens the session as view-only, which SessionEnded must still report below.
  const std::string sid2 = lan_session(w, 2, "viewer-2", true);
  auto paused = end_session_for_operator_pause(d_);
  ASSERT_EQ(kinds(paused), (std::vector<K>{K::SendFrame, K::SessionEnded}));
  EXPECT_EQ(end_payload(paused[0]), "[" + sid2 + "]");
  EXPECT_TRUE(paused[1].as<action::SessionEnded>().view_only);
  EXPECT_TRUE(d_.lan_auth.empty());
  EXPECT_EQ(count_log("reason=\"operator_pause_end_active_session\""), 1u);
}

TEST_F(Lifecycle, ActiveSessionIdOnlyOnceEstablished) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  const std::string sid = request_lan_session(1, "viewer-1");
  // The slot is already taken during the handshake, but the id is reported only after
  // run_handshake completes.
  EXPECT_FALSE(active_session_id(d_));
  run_handshake(v, FrameSource::lan(1), sid);
  EXPECT_EQ(active_session_id(d_), sid);
}

}  // namespace
}  // namespace kv::session::test
