// Pairing confirms (opcode 17) through the driver's inbound entry: a direct confirm with
// the armed code pairs at once and answers on its own connection; a relay-forwarded one
// from an unknown viewer is held for the operator, and the same frame re-entered after
// the operator approved it is stored. A viewer paired this way then opens a session.
#include "host-core/pairing/pairing_round.hpp"
#include "tests/host-core/session/driver_fixture.hpp"

namespace kv::session::test {
namespace {

using namespace std::chrono_literals;

class PairingDispatch : public DriverTest {
 protected:
  Bytes direct_confirm(const std::string& client, const Viewer& v, const std::string& code) {
    return ctl(17, arr({str(client), Value::bin(v.key.public_key), str(code), Value(), Value(), str("Tablet"),
                        str("code")}));
  }
  Bytes relay_confirm(const std::string& client, const Viewer& v) {
    return ctl(17, arr({str(d_.identity.device_id), Value::bin(v.key.public_key), str(client), Value(),
                        str("Phone")}));
  }
};

TEST_F(PairingDispatch, DirectConfirmWithTheArmedCodePairsAndTheViewerCanConnect) {
  Viewer v;
  pairing::set_armed_pairing_code(d_.pairing, pairing::PairingCode{"123456", t0_});
  EXPECT_TRUE(in(FrameSource::lan(4), direct_confirm("new-viewer", v, "654321"), 1s).empty());
  EXPECT_EQ(roster_status("new-viewer"), "<absent>");

  auto acts = in(FrameSource::lan(4), direct_confirm("new-viewer", v, "123456"), 2s);
  ASSERT_EQ(kinds(acts), (std::vector<K>{K::SendFrame, K::Paired}));
  EXPECT_EQ(acts[0].as<action::SendFrame>().route, FrameSource::lan(4));
  EXPECT_EQ(acts[0].as<action::SendFrame>().frame,
            proto::encode_pairing_result(d_.identity.device_id, d_.identity.host_name, d_.identity.platform,
                                         host_public_));
  EXPECT_EQ(acts[1].as<action::Paired>().client_id, "new-viewer");
  EXPECT_FALSE(acts[1].as<action::Paired>().via_relay);
  EXPECT_EQ(roster_status("new-viewer"), "active");
  EXPECT_FALSE(d_.pairing.armed) << "the code is spent";

  // The key the confirm pinned is the one the handshake must prove.
  const std::string sid = request_lan_session(5, "new-viewer");
  EXPECT_EQ(kinds(run_handshake(v, FrameSource::lan(5), sid)), (std::vector<K>{K::SessionEstablished, K::SendFrame}));
}

TEST_F(PairingDispatch, HeldRelayConfirmIsStoredWhenTheOperatorApproves) {
  Viewer v;
  const Bytes frame = relay_confirm("phone-1", v);
  auto held = in(FrameSource::relay(), frame);
  ASSERT_EQ(kinds(held), std::vector<K>{K::PairingConfirmHeld});
  ASSERT_TRUE(held[0].as<action::PairingConfirmHeld>().confirm);
  EXPECT_EQ(held[0].as<action::PairingConfirmHeld>().confirm->client_id, "phone-1");
  EXPECT_TRUE(d_.pairing.held);
  EXPECT_EQ(roster_status("phone-1"), "<absent>") << "nothing stored before the operator decides";

  auto approved = reenter_approved_inbound_frame(d_, FrameSource::relay(), frame, injector_, t0_ + 5s);
  ASSERT_FALSE(approved.empty());
  EXPECT_EQ(approved[0].kind(), K::Paired);
  EXPECT_TRUE(approved[0].as<action::Paired>().via_relay);
  EXPECT_EQ(roster_status("phone-1"), "active");
  EXPECT_FALSE(d_.operator_approved) << "the marker holds only while the frame is re-entered";

  // Without the marker, and while the first confirm still holds the slot, a second
  // unknown viewer is discarded, not stored.
  Viewer w;
  EXPECT_TRUE(in(FrameSource::relay(), relay_confirm("phone-2", w), 6s).empty());
  EXPECT_EQ(roster_status("phone-2"), "<absent>");
  EXPECT_EQ(count_log("a pairing confirm is already held for the operator — this one is DISCARDED (first-come)"), 1u);
}

// A relay-forwarded confirm that names a paired viewer with another key is held, so a
// session offered with that key is refused as a mismatch; the viewer's own key still works.
TEST_F(PairingDispatch, RelayRepairWithAnotherKeyCannotOpenASessionAsTheViewer) {
  Viewer real, forged;
  pair("phone-1", real.key_b64());
  auto held = in(FrameSource::relay(), relay_confirm("phone-1", forged));
  ASSERT_EQ(kinds(held), std::vector<K>{K::PairingConfirmHeld});
  EXPECT_EQ(storage::load_paired_clients()[0].public_key, real.key_b64());

  ASSERT_EQ(kinds(in(FrameSource::relay(), ctl(5, arr({str("rs-forged"), str("phone-1")})))),
            (std::vector<K>{K::SendFrame, K::SendFrame}));
  auto refused = run_handshake(forged, FrameSource::relay(), "rs-forged");
  ASSERT_EQ(kinds(refused), (std::vector<K>{K::SendFrame, K::SessionEnded}));
  EXPECT_EQ(count_log("PEER STATIC MISMATCH — possible MITM, refusing"), 1u);

  EXPECT_EQ(relay_session(real, "rs-real", "phone-1"), "rs-real");
  EXPECT_TRUE(active_session_id(d_));
}

}  // namespace
}  // namespace kv::session::test
