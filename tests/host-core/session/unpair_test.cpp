// Unpairing on a real state directory: the roster keeps a tombstone for every unpaired
// viewer, the relay is told (or acknowledged), the client's LAN authentications are
// forgotten and its live session is torn down; a roster that cannot be saved never stops
// the flow.
#include "host-core/session/unpair.hpp"

#include "platform/win/types.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-core/session/driver_fixture.hpp"

namespace kv::session::test {
namespace {

using namespace std::chrono_literals;

// Checks the three ways a client loses its pairing: initiate_unpair for one client, unpair_all for
// the whole roster, and the relay's own frames. An operator unpair sends opcode 19 to the relay
// and leaves the record at unpair_pending until opcode 22 arrives and turns it to unpaired. A
// notice from the relay, opcode 20, goes straight to unpaired and is answered with opcode 22. In
// the action lists the relay frame comes first, then RefreshRosterStatus, then whatever ends a
// session or a waiting request. The tests read the outcome from the stored roster, lan_auth, the
// live and pending sessions and the log.
class Unpair : public DriverTest {
 protected:
  // The roster file as stored.
  static std::string roster_file() {
    auto dir = storage::state_dir();
    EXPECT_TRUE(dir.ok());
    // Reads the raw file through the simulated path mapping, not through the storage loader, so
    // the test sees what is really on disk.
    return kv::test::read_host_file(winsim::host_path(*dir + "\\paired-clients"));
  }
};

TEST_F(Unpair, OperatorUnpairTombstonesAsksTheRelayAndEndsTheSession) {
  Viewer v;
  const std::string sid = lan_session(v, 1, "viewer-1");
  in(FrameSource::lan(2), ctl(1, arr({str("viewer-1")})));  // a second connection of the same client
  // A throwaway Viewer is enough here, because only its public key is stored and this client never
  // runs a handshake.
  pair("viewer-2", Viewer().key_b64());
  in(FrameSource::lan(3), ctl(1, arr({str("viewer-2")})));

  auto acts = initiate_unpair(d_, "viewer-1");
  ASSERT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::RefreshRosterStatus, K::SendFrame, K::SessionEnded}));
  EXPECT_EQ(acts[0].as<action::SendFrame>().route, FrameSource::relay());
  EXPECT_EQ(acts[0].as<action::SendFrame>().frame, ctl(19, arr({str("viewer-1")})));
  EXPECT_EQ(acts[2].as<action::SendFrame>().route, FrameSource::lan(1));
  // The end frame holds the session id alone, without the true that a LAN reap adds.
  EXPECT_EQ(acts[2].as<action::SendFrame>().frame, ctl(6, arr({str(sid)})));
  EXPECT_EQ(acts[3].as<action::SessionEnded>().session_id, sid);
  EXPECT_EQ(count_log("reason=\"unpair_teardown\""), 1u);
  EXPECT_NE(log_line("unpair initiated").find("local_tombstoned=true"), std::string::npos);

  EXPECT_EQ(roster_status("viewer-1"), "unpair_pending");
  EXPECT_NE(roster_file().find("\"viewer-1\""), std::string::npos) << "the record is kept";
  EXPECT_FALSE(d_.lan_auth.contains(1) || d_.lan_auth.contains(2));
  EXPECT_EQ(d_.lan_auth.at(3), "viewer-2") << "another client's authentication stays";
  // The client must authenticate again, and is refused.
  auto again = in(FrameSource::lan(2), ctl(1, arr({str("viewer-1")})));
  EXPECT_EQ(again[0].as<action::SendFrame>().frame, ctl(2, arr({b(false), str("Not paired")})));
  // Opcode 4 asks for a session. Connection 2 lost its authentication and was refused a new one,
  // so the request gets no answer.
  EXPECT_TRUE(in(FrameSource::lan(2), ctl(4, arr({str("x")}))).empty());
}

TEST_F(Unpair, UnpairOfAnUnknownDeviceStillAsksTheRelay) {
  Viewer v;
  lan_session(v, 1, "viewer-1");
  auto acts = initiate_unpair(d_, "never-paired");
  // No roster record matches, so the log says local_tombstoned=false, but the relay is asked and
  // the roster status refreshed all the same.
  ASSERT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::RefreshRosterStatus}));
  EXPECT_EQ(acts[0].as<action::SendFrame>().frame, ctl(19, arr({str("never-paired")})));
  EXPECT_NE(log_line("unpair initiated").find("local_tombstoned=false"), std::string::npos);
  EXPECT_TRUE(d_.live) << "another client's session stays";
}

TEST_F(Unpair, RosterThatCannotBeSavedNeverStopsTheFlow) {
  Viewer v;
  lan_session(v, 1, "viewer-1");
  // Makes the call that the roster save depends on fail with access denied. The rule stays in
  // force for the three saves below, until clear_fault_rules.
  ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", "paired-clients", win::ERROR_ACCESS_DENIED, 1, 0}).ok());
  auto acts = initiate_unpair(d_, "viewer-1");
  // The same four actions as a successful unpair: the failed save shows only in the log.
  EXPECT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::RefreshRosterStatus, K::SendFrame, K::SessionEnded}));
  EXPECT_EQ(count_log("unpair: local tombstone persist failed"), 1u);
  EXPECT_NE(log_line("unpair initiated").find("local_tombstoned=false"), std::string::npos);

  auto notify = in(FrameSource::relay(), ctl(20, arr({str("viewer-1")})));
  // The session already ended above, so just the acknowledgement and the refresh remain. The relay
  // gets its opcode 22 even though the tombstone could not be stored.
  EXPECT_EQ(kinds(notify), (std::vector<K>{K::SendFrame, K::RefreshRosterStatus}));
  EXPECT_EQ(count_log("unpair notify: tombstone persist failed"), 1u);
  // A failed save on an acknowledgement returns no RefreshRosterStatus, unlike the operator unpair
  // and the notice above.
  EXPECT_TRUE(in(FrameSource::relay(), ctl(22, arr({str("viewer-1")}))).empty());
  EXPECT_EQ(count_log("unpair ack: persist failed"), 1u);
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  EXPECT_EQ(roster_status("viewer-1"), "active") << "nothing half-written";
}

TEST_F(Unpair, UnpairAllTombstonesEveryActiveClientAndEndsAnySession) {
  for (const char* id : {"a", "b", "c"}) pair(id, Viewer().key_b64());
  pair("pending", Viewer().key_b64(), "unpair_pending");
  pair("gone", Viewer().key_b64(), "unpaired");
  Viewer v;
  const std::string sid = lan_session(v, 4, "live-client");
  // The live client stops being active before the unpair-all: its session still ends.
  ASSERT_TRUE(storage::set_paired_client_status("live-client", "blocked-ish").ok());
  d_.lan_auth[9] = "b";

  auto [acts, count] = unpair_all(d_);
  // Only a, b and c are active. "pending" is already a tombstone, "gone" is unpaired and
  // "live-client" has just been changed, so none of these three counts.
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::RefreshRosterStatus, K::SendFrame, K::SessionEnded}));
  // An empty list stands for the whole roster: one opcode 19 frame goes out, not one per client.
  EXPECT_EQ(acts[0].as<action::SendFrame>().frame, ctl(19, arr({})));
  EXPECT_EQ(acts[2].as<action::SendFrame>().frame, ctl(6, arr({str(sid)})));
  EXPECT_EQ(count_log("reason=\"operator_pause_end_active_session\""), 1u);
  EXPECT_NE(log_line("unpair-all initiated").find("count=3"), std::string::npos);
  for (const char* id : {"a", "b", "c", "pending"}) EXPECT_EQ(roster_status(id), "unpair_pending") << id;
  EXPECT_EQ(roster_status("gone"), "unpaired");
  // The six are a, b, c, pending, gone and live-client.
  EXPECT_EQ(storage::load_paired_clients().size(), 6u) << "records are never deleted";
  EXPECT_TRUE(d_.lan_auth.empty());
}

TEST_F(Unpair, NotifyFromTheRelayTombstonesAcknowledgesAndTearsDown) {
  Viewer v;
  const std::string sid = relay_session(v, "rs-1", "viewer-r");
  EXPECT_TRUE(in(FrameSource::lan(6), ctl(20, arr({str("viewer-r")}))).empty());
  EXPECT_EQ(roster_status("viewer-r"), "active") << "LAN peers cannot revoke";
  // The client id must be a string. A number yields no action and no acknowledgement.
  EXPECT_TRUE(in(FrameSource::relay(), ctl(20, arr({u(1)}))).empty()) << "undecodable";

  // The second item is optional: other tests send the id alone and get the same acknowledgement.
  auto acts = in(FrameSource::relay(), ctl(20, arr({str("viewer-r"), str("user asked")})));
  ASSERT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::RefreshRosterStatus, K::SendFrame, K::SessionEnded}));
  EXPECT_EQ(acts[0].as<action::SendFrame>().frame, ctl(22, arr({str("viewer-r")})));
  EXPECT_EQ(acts[2].as<action::SendFrame>().frame, ctl(6, arr({str(sid)})));
  // The record skips unpair_pending, the state in which an operator unpair waits for the relay's
  // acknowledgement.
  EXPECT_EQ(roster_status("viewer-r"), "unpaired");
  EXPECT_NE(log_line("unpair notify — local tombstone set").find("found=true"), std::string::npos);
}

// The relay's notice forgets every LAN authentication of the client (another client's
// stays), so its connections must authenticate again, which is refused; a request of the
// client that waited beside the live session is dropped too.
TEST_F(Unpair, NotifyForgetsTheClientsLanAuthentications) {
  Viewer v, w;
  pair("viewer-r", v.key_b64());
  pair("viewer-2", w.key_b64());
  const std::string live_sid = lan_session(w, 1, "viewer-2");
  in(FrameSource::lan(2), ctl(1, arr({str("viewer-r")})));
  // The live slot belongs to viewer-2, so this request waits in pending.
  const std::string waiting = request_lan_session(3, "viewer-r");
  ASSERT_EQ(d_.pending.size(), 1u);
  in(FrameSource::lan(4), ctl(1, arr({str("viewer-2")})));
  // Connections 1 and 4 belong to viewer-2, 2 and 3 to viewer-r. The notice must remove exactly
  // the latter pair.
  ASSERT_EQ(d_.lan_auth.size(), 4u);

  auto acts = in(FrameSource::relay(), ctl(20, arr({str("viewer-r")})), 1s);
  // The third action is the end frame for the waiting request on connection 3. No SessionEnded
  // follows, because that request never became the live session.
  ASSERT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::RefreshRosterStatus, K::SendFrame}));
  EXPECT_EQ(acts[2].as<action::SendFrame>().route, FrameSource::lan(3));
  EXPECT_EQ(acts[2].as<action::SendFrame>().frame, ctl(6, arr({str(waiting)})));
  EXPECT_TRUE(d_.pending.empty());
  EXPECT_FALSE(d_.lan_auth.contains(2) || d_.lan_auth.contains(3));
  EXPECT_EQ(d_.lan_auth.at(1), "viewer-2");
  EXPECT_EQ(d_.lan_auth.at(4), "viewer-2") << "another client's authentication stays";
  EXPECT_EQ(active_session_id(d_), live_sid);

  // Connection 2 is still open but no longer authenticated, so the request is logged and dropped
  // without a reply. The authentication attempt after it does get one, a refusal.
  EXPECT_TRUE(in(FrameSource::lan(2), ctl(4, arr({str("again")})), 2s).empty());
  EXPECT_EQ(count_log("session request from unauthenticated LAN conn — ignored"), 1u);
  auto again = in(FrameSource::lan(2), ctl(1, arr({str("viewer-r")})), 3s);
  ASSERT_EQ(kinds(again), std::vector<K>{K::SendFrame});
  EXPECT_EQ(again[0].as<action::SendFrame>().frame, ctl(2, arr({b(false), str("Not paired")})));
}

TEST_F(Unpair, AcknowledgementConvergesAnyStatusAndIgnoresUnknownClients) {
  pair("viewer-1", Viewer().key_b64());
  // Two actions, the relay frame and the refresh, since this client has no session to end.
  ASSERT_TRUE(initiate_unpair(d_, "viewer-1").size() == 2);
  const size_t lines = sink_->lines().size();
  EXPECT_TRUE(in(FrameSource::relay(), ctl(22, arr({str("stranger")}))).empty());
  EXPECT_EQ(sink_->lines().size(), lines) << "an unknown client id logs nothing";
  // Opcode 22 counts only when it comes from the relay. Over LAN it leaves the record at
  // unpair_pending, so a peer cannot complete the unpair itself.
  EXPECT_TRUE(in(FrameSource::lan(1), ctl(22, arr({str("viewer-1")}))).empty());
  EXPECT_EQ(roster_status("viewer-1"), "unpair_pending");

  auto acts = in(FrameSource::relay(), ctl(22, arr({str("viewer-1")})));
  EXPECT_EQ(kinds(acts), std::vector<K>{K::RefreshRosterStatus});
  EXPECT_EQ(roster_status("viewer-1"), "unpaired");
  EXPECT_EQ(count_log("unpair converged (unpair_pending → unpaired)"), 1u);

  pair("viewer-2", Viewer().key_b64());
  // viewer-2 is still active and no unpair was started for it, yet the acknowledgement takes it
  // straight to unpaired.
  EXPECT_EQ(kinds(in(FrameSource::relay(), ctl(22, arr({str("viewer-2")})))), std::vector<K>{K::RefreshRosterStatus});
  EXPECT_EQ(roster_status("viewer-2"), "unpaired") << "the previous status is not checked";
}

}  // namespace
}  // namespace kv::session::test
