// Pairing rounds and the pairing actions against the real state store, the relay handle's
// queue and the host status; the code's reference is checked with Python's hashlib and the
// QR picture with our own QR reader in Python.
#include <gtest/gtest.h>

#include "core/crypto/keypair_store.hpp"
#include "core/crypto/pairing_sas.hpp"
#include "core/encoding/base64.hpp"
#include "host-core/pairing/confirm.hpp"
#include "host-runtime/pairing_actions.hpp"
#include "tests/host-runtime/session_actions_fixture.hpp"

namespace kv::runtime::test {
namespace {

namespace act = session::action;

// Runs single pairing actions through their handlers, on the context, relay queue and sink that
// the base fixture provides.
class PairingActions : public SessionActionsTest {
 protected:
  // Stands in for the loop's dispatch: the action is put into a list and handed to the handler for
  // its kind. A kind not listed fails the test, but FAIL() returns from this function only, so the
  // test body goes on.
  void apply(session::SessionAction a) {
    session::SessionActions list;
    list.push_back(std::move(a));
    for (auto& x : list) {
      switch (x.kind()) {
        case session::SessionActionKind::Paired: apply_paired(x, context_); break;
        case session::SessionActionKind::PairingConfirmHeld: apply_pairing_confirm_held(x, context_); break;
        case session::SessionActionKind::AgentTokenSaved: apply_agent_token_saved(x, context_); break;
        case session::SessionActionKind::RefreshRosterStatus: apply_refresh_roster_status(x, context_); break;
        default: FAIL();
      }
    }
  }
  PairingRoundInputs inputs() { return {"ws://192.168.1.9:47820/ws", uint16_t{47820}, "wss://relay.example/ws"}; }
  // Loads the host's stored key pair, so that the expected SAS is worked out from the same public
  // key the handlers use.
  std::vector<uint8_t> host_key() { return crypto::load_or_create_noise_keypair().value().public_key; }
};

TEST_F(PairingActions, ArmingAnnouncesShowsAndArmsOneCodeAndReArmingReplacesIt) {
  auto first = arm_pairing_round(d_, inputs(), &relay_.handle, &services_);
  ASSERT_TRUE(first.ok()) << first.error().one_line();
  // The round must be usable in the pairing driver and not just returned to the caller, since the
  // driver is what checks a viewer's code.
  ASSERT_NE(pairing::usable_pairing_code(d_.pairing, clock_.mono_now()), nullptr);
  EXPECT_EQ(d_.pairing.armed->code, first->code);

  auto frames = relay_.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][0], 16);
  // The code is the fifth element of the relay message, counted from 0.
  EXPECT_EQ(session::test::text_at(payload_of(frames[0]), 4), first->code);
  {
    auto status = lock_host_status();
    ASSERT_TRUE(status->pairing);
    EXPECT_EQ(status->pairing->code, first->code);
    EXPECT_EQ(status->pairing->lan_url, std::optional<std::string>("ws://192.168.1.9:47820/ws"));
    // A round lasts 300 seconds from the moment it was armed; the status gives the end as
    // wall-clock time in whole seconds.
    EXPECT_EQ(status->pairing->expires_at_unix, unix_seconds(clock_.wall_now()) + 300);
    EXPECT_NE(status->pairing->payload_json->find("\"c\":\"" + first->code + "\""), std::string::npos);
  }

  // The log names the code only by its reference, which is hashlib's first 4 digest bytes.
  auto py = kv::test::run_command("/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest()[:8])' " +
                                  first->code);
  ASSERT_EQ(py.status, 0);
  // Cuts off the line feed that print() adds; 8 hex digits stand for 4 bytes.
  const std::string ref = py.out.substr(0, 8);
  EXPECT_EQ(pairing_code_ref(first->code), ref);
  EXPECT_NE(log_line("pairing armed").find("code_ref=\"" + ref + "\""), std::string::npos) << log_line("pairing armed");
  // The code itself would let a reader of the log pair, so it must not appear in any line.
  for (const auto& line : sink_->lines()) EXPECT_EQ(line.find(first->code), std::string::npos) << line;

  // The QR picture reads back as the payload.
  std::string svg, json;
  {
    // The strings are copied inside this block so that the status lock is released before the
    // files are written and the external program runs.
    auto status = lock_host_status();
    svg = status->pairing->qr_svg;
    json = *status->pairing->payload_json;
  }
  const auto dir = std::filesystem::path(::testing::TempDir()) / "pairing_qr";
  std::filesystem::create_directories(dir);
  kv::test::write_host_file(dir / "qr.svg", svg);
  kv::test::write_host_file(dir / "payload.bin", json);
  const auto script = kv::test::source_dir() / "tests/host-core/pairing/qr_svg_check.py";
  auto check = kv::test::run_command("/usr/bin/python3 " + script.string() + " " + (dir / "qr.svg").string() + " " +
                                     (dir / "payload.bin").string());
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // Ten seconds are well within the first round's 300, so the old code is replaced while it is
  // still valid and not because it ran out.
  clock_.advance(std::chrono::seconds(10));
  auto second = arm_pairing_round(d_, inputs(), &relay_.handle, &services_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(d_.pairing.armed->code, second->code);
  EXPECT_EQ(lock_host_status()->pairing->code, second->code);
  auto again = relay_.frames();
  // One frame, because the first announcement was taken from the queue above.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(session::test::text_at(payload_of(again[0]), 4), second->code);
}

TEST_F(PairingActions, ARoundTheWrongCodeLimitClosedIsTakenOffThePanel) {
  // The loop keeps its own copy of the round beside the one armed in the driver. The test lets the
  // two drift apart.
  std::optional<pairing::PairingCode> round = arm_pairing_round(d_, inputs(), &relay_.handle, &services_).value();
  // While the driver still has the code armed and its time is not over, the round and the panel
  // are left alone.
  EXPECT_FALSE(retire_dead_pairing_round(d_, round, clock_.mono_now()));
  EXPECT_TRUE(lock_host_status()->pairing);
  pairing::disarm_pairing_code(d_.pairing);  // what the wrong-code limit does to the driver
  // The code is gone from the driver though its time has not run out; the loop's copy and the
  // status entry are cleared together.
  EXPECT_TRUE(retire_dead_pairing_round(d_, round, clock_.mono_now()));
  EXPECT_FALSE(round);
  EXPECT_FALSE(lock_host_status()->pairing);
}

TEST_F(PairingActions, PairedShowsTheSasCardOnlyForCodeAndUnstatedPairings) {
  Viewer v;
  pair("viewer-1", v.key_b64());
  // The SAS is derived from both public keys, so the test can work it out without reading it from
  // the log.
  const std::string sas = crypto::pairing_sas_code(host_key(), v.key.public_key);
  struct Case {
    uint8_t method;
    bool repair;
    bool via_relay;
    bool card;
    const char* path;
    const char* mode;
  };
  // The method alone decides about the card: 1 and 2 show it, 0 and 3 do not. A repair changes
  // just the mode in the log, so the third row still has a card and the last has none.
  for (const Case& c : {Case{1, false, false, true, "direct", "code"}, Case{2, false, true, true, "relay", "unstated"},
                        Case{1, true, true, true, "relay", "repair"}, Case{0, false, false, false, "direct", "qr"},
                        Case{3, true, true, false, "relay", "repair"}}) {
    SCOPED_TRACE(c.mode);
    // Clears the card of the previous row, which could otherwise pass for this one's.
    lock_host_status()->last_pairing.reset();
    // The sink keeps the lines of earlier rows, so the search below is limited to those added
    // after this point.
    const size_t before = sink_->lines().size();
    apply(act::Paired{"viewer-1", c.via_relay, c.repair, c.method});
    const auto all = sink_->lines();
    const std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    auto find = [&](const std::string& text) {
      for (const auto& l : fresh)
        if (l.find(text) != std::string::npos) return l;
      // An empty string means that no line matched, and the checks on its content then fail.
      return std::string();
    };
    const std::string line = find("[KL-HOST] paired — host-side SAS");
    EXPECT_NE(line.find("sas=\"" + sas + "\""), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("mode=\"") + c.mode + "\""), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("path=\"") + c.path + "\""), std::string::npos) << line;
    auto card = lock_host_status()->last_pairing;
    if (c.card) {
      ASSERT_TRUE(card);
      EXPECT_EQ(card->client_name, "viewer viewer-1");
      EXPECT_EQ(card->sas, sas);
      EXPECT_EQ(card->at_unix, unix_seconds(clock_.wall_now()));
    } else {
      EXPECT_FALSE(card);
      EXPECT_NE(find("SAS card suppressed"), "");
    }
  }
  // This client is not in the roster, so there is no key to derive a SAS from; the log says so
  // instead of showing one.
  apply(act::Paired{"nobody", false, false, 1});
  EXPECT_EQ(count_log("paired (no SAS: client key unreadable)"), 1u);
}

TEST_F(PairingActions, HeldConfirmPublishesThePendingPairingByMethod) {
  Viewer v;
  auto held = std::make_shared<pairing::HeldPairingConfirm>();
  held->client_id = "stranger";
  held->name = "Phone";
  // The client is not paired yet, so its key has to come with the held confirm and cannot be
  // looked up in the roster.
  std::copy(v.key.public_key.begin(), v.key.public_key.end(), held->client_key.begin());
  held->method = pairing::PairingMethod::Unstated;
  apply(act::PairingConfirmHeld{held});
  auto pending = lock_host_status()->pending_pairing;
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->shows_sas);
  // A request by code or unstated method has no origin; the tailnet one below names it.
  EXPECT_FALSE(pending->origin);
  EXPECT_EQ(pending->sas, crypto::pairing_sas_code(host_key(), v.key.public_key));
  EXPECT_EQ(pending->expires_at_unix, unix_seconds(clock_.wall_now()) + 300);

  // Copies the confirm itself and not the pointer, so the first request keeps its method while the
  // second one changes.
  auto tailnet = std::make_shared<pairing::HeldPairingConfirm>(*held);
  tailnet->method = pairing::PairingMethod::Tailnet;
  tailnet->tailnet_peer = pairing::TailnetPeer{"n1", "laptop", "me@example.com", 7, true};
  apply(act::PairingConfirmHeld{tailnet});
  pending = lock_host_status()->pending_pairing;
  ASSERT_TRUE(pending);
  // A tailnet request is shown with the node and account behind it instead of a SAS to compare.
  EXPECT_FALSE(pending->shows_sas);
  EXPECT_EQ(pending->origin, std::optional<std::string>("tailnet"));
  ASSERT_TRUE(pending->tailnet);
  EXPECT_EQ(pending->tailnet->node_name, "laptop");
  EXPECT_EQ(pending->tailnet->foreign_account, std::optional<bool>(true));
}

TEST_F(PairingActions, AgentTokenSavedReRegistersAndSendsOnlyUsableActiveEntries) {
  Viewer active, revoked;
  pair("active", active.key_b64());
  pair("revoked", revoked.key_b64(), "unpaired");
  auto roster = storage::load_paired_clients();
  // A copy of the active entry in which only the id and the key differ. Its status is fine, so the
  // unreadable key alone must keep it from being sent.
  storage::PairedClient damaged = roster[0];
  damaged.user_id = "damaged";
  damaged.public_key = "not base64!";
  roster.push_back(damaged);
  ASSERT_TRUE(storage::save_paired_clients(roster).ok());

  apply(act::AgentTokenSaved{});
  auto frames = relay_.frames();
  // One re-registration and one frame for three roster entries: the revoked and the damaged one
  // are skipped without stopping the active one.
  EXPECT_EQ(relay_.reregisters, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][0], 21);
  const Value body = payload_of(frames[0]);
  EXPECT_EQ(session::test::text_at(body, 0), "host-device-0001");
  EXPECT_EQ(session::test::text_at(body, 1), "active");
  const auto* key = (*body.as_array())[2].as_bin();
  ASSERT_NE(key, nullptr);
  // The key travels as raw bytes, whereas the roster stores it as base64 text.
  EXPECT_EQ(key->bytes, active.key.public_key);

  apply(act::RefreshRosterStatus{});
  auto rows = lock_host_status()->paired_clients;
  // Unlike the relay, the panel gets all three entries, so the operator can also see those that
  // are no longer usable.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].origin, "qr");
  EXPECT_TRUE(rows[0].key_fingerprint);
  EXPECT_EQ(rows[1].status, "unpaired");
}

}  // namespace
}  // namespace kv::runtime::test
