// Pairing confirms: the decision table with its exact texts, the order and content of the
// actions, the first-come hold, and the two guards: a round closes after ten wrong codes,
// and the relay-forwarded shape is taken only from the relay.
#include <gtest/gtest.h>

#include "core/storage/settings.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-core/pairing/confirm_fixture.hpp"

namespace kv::pairing::test {
namespace {

// Turns the outcome variant into the text used in the tables below. The array is indexed with
// o.index(), so its order must match the order of the alternatives in ConfirmOutcome. Reordering
// them still compiles but gives wrong names, and a fifth alternative would read past the end of
// the array.
const char* outcome_name(const ConfirmOutcome& o) {
  static const char* names[] = {"DirectPersisted", "RelayPersisted", "Hold", "Rejected"};
  return names[o.index()];
}

// The rows share one store that is not reset between them, so their order matters. "relay unknown
// client" expects a hold for the default relayed viewer and must come before the approved row,
// which stores that same viewer.
TEST_F(PairingTest, VerifyFollowsTheDecisionTable) {
  ASSERT_TRUE(storage::upsert_paired_client("active-1", base64_encode(key_of(0x33)), "", storage::PairingOrigin::Qr).ok());
  const std::string code = "482913";
  mp::Array key_ints;
  // A key spelled as 32 separate MessagePack integers instead of one binary value. The parser has
  // to take both spellings, and the check after the loop proves that this one was stored.
  for (int i = 0; i < 32; ++i) key_ints.push_back(Value::uint(0x44));

  // The rows fill this by position: name, payload, from_relay, hold_allowed, outcome, why,
  // wrong_code. The last two count only for a rejection. wrong_code is expected for a code sent as
  // text that differs from the armed one; a numeric or absent code gets the same refusal text but
  // leaves the flag false.
  struct Case {
    const char* name;
    Bytes payload;
    bool from_relay = true;
    bool hold_allowed = true;
    const char* outcome;
    std::string why = {};
    bool wrong_code = false;
  };
  // Starts from a confirm that would succeed, with the right code filled in, and lets the row
  // change one thing. A refusal can then be traced to that change.
  const auto direct = [&](auto edit) {
    Direct d;
    d.code = code;
    edit(d);
    return d.payload();
  };
  // The same idea for the relay-forwarded shape. It sets no code, because this shape is decided by
  // the pinned key, the hold flag and the route.
  const auto relayed = [&](auto edit) {
    Relayed r;
    edit(r);
    return r.payload();
  };
  // An edit that changes nothing, for rows that want the default confirm as it stands.
  const auto same = [](auto&) {};
  // The first element picks the shape: the host's own id means relay-forwarded, another string
  // means direct. The rows also fix the order of checks. A lone host id is refused for its key, so
  // the relay key is judged before the client id, while a lone viewer id has passed the id check
  // and fails on the key.
  const std::vector<Case> cases = {
      {"not MessagePack", {0xC1}, true, true, "Rejected", "malformed payload"},
      {"a map", *mp::encode(Value::map({})), true, true, "Rejected", "malformed payload"},
      {"empty array", pack({}), true, true, "Rejected", "direct confirm: missing client id"},
      {"integer id", pack({Value::uint(5), Value::bin(key_of(1))}), true, true, "Rejected",
       "direct confirm: missing client id"},
      {"binary id", pack({Value::bin(Bytes{'v'}), Value::bin(key_of(1))}), true, true, "Rejected",
       "direct confirm: missing client id"},
      {"31-byte key with the right code", direct([](Direct& d) { d.key = key_of(0x11, 31); }), false, true, "Rejected",
       "direct confirm: bad client key"},
      {"no key", pack({Value::str("viewer-1")}), false, true, "Rejected", "direct confirm: bad client key"},
      {"integer key", pack({Value::str("viewer-1"), Value::uint(7), Value::str(code)}), false, true, "Rejected",
       "direct confirm: bad client key"},
      {"wrong code", direct([](Direct& d) { d.code = "482914"; }), false, true, "Rejected",
       "pairing code mismatch or expired", true},
      {"code as a number", pack({Value::str("viewer-1"), Value::bin(key_of(1)), Value::uint(482913)}), false, true,
       "Rejected", "pairing code mismatch or expired"},
      {"no code", direct([](Direct& d) { d.code.reset(); }), false, true, "Rejected",
       "pairing code mismatch or expired"},
      {"right code", direct(same), false, true, "DirectPersisted"},
      {"right code over the relay", direct(same), true, true, "DirectPersisted"},
      {"key as a list of byte values",
       pack({Value::str("viewer-3"), Value::array(key_ints), Value::str(code)}), false, true, "DirectPersisted"},
      {"one element: the host's id", pack({Value::str(kHostId)}), true, true, "Rejected",
       "relay confirm: bad client key"},
      {"relay 33-byte key", relayed([](Relayed& r) { r.key = key_of(0x22, 33); }), true, true, "Rejected",
       "relay confirm: bad client key"},
      {"relay without client id", pack({Value::str(kHostId), Value::bin(key_of(2))}), true, true, "Rejected",
       "relay confirm: missing client id"},
      {"relay integer client id", pack({Value::str(kHostId), Value::bin(key_of(2)), Value::uint(9)}), true, true,
       "Rejected", "relay confirm: missing client id"},
      {"relay unknown client", relayed(same), true, true, "Hold"},
      {"relay unknown client, operator approved", relayed(same), true, false, "RelayPersisted"},
      {"relay repair with the pinned key", relayed([](Relayed& r) {
         // active-1 was stored with key 0x33 above, so this confirm matches the pinned key and is
         // persisted although holding is allowed. The next row leaves the default key in place,
         // which differs from 0x33, and is held instead.
         r.client = "active-1";
         r.key = key_of(0x33);
       }),
       true, true, "RelayPersisted"},
      {"relay repair with another key", relayed([](Relayed& r) { r.client = "active-1"; }), true, true, "Hold"},
      {"relay repair with another key, operator approved", relayed([](Relayed& r) { r.client = "active-9"; }), true,
       false, "RelayPersisted"},
      {"relay shape on a direct connection", relayed(same), false, true, "Rejected",
       "relay confirm: accepted only from the relay"},
      {"relay shape on a direct connection, approved", relayed([](Relayed& r) { r.client = "active-1"; }), false, false,
       "Rejected", "relay confirm: accepted only from the relay"},
  };
  for (const Case& c : cases) {
    // Taken afresh for each row, because earlier rows may have stored a client.
    const auto before = storage::load_paired_clients();
    // Here hold_allowed comes before from_relay, the reverse of their order in Case. Both are
    // bool, so swapping them would compile and quietly test the wrong thing.
    const ConfirmOutcome o = verify_pairing_confirm(c.payload, identity_, code, c.hold_allowed, c.from_relay);
    EXPECT_STREQ(outcome_name(o), c.outcome) << c.name;
    if (const auto* r = std::get_if<Rejected>(&o)) {
      EXPECT_EQ(r->why, c.why) << c.name;
      EXPECT_EQ(r->wrong_code, c.wrong_code) << c.name;
    }
    // A refusal and a hold must both leave the roster as it was. The two persisted outcomes are
    // exempt, since they write to it.
    if (std::holds_alternative<Rejected>(o) || std::holds_alternative<Hold>(o)) {
      EXPECT_EQ(storage::load_paired_clients(), before) << c.name << ": nothing may be stored";
    }
  }
  EXPECT_TRUE(client("viewer-3").has_value()) << "a key given as byte values is stored";
}

// A correct code sent 20 seconds into the round gives two actions in a fixed order, the reply
// frame and then Paired. It also stores the client and ends the round.
TEST_F(PairingTest, DirectConfirmRepliesBeforePairedAndConsumesTheCode) {
  arm("042917", t0_);
  Direct d;
  d.code = "042917";
  const SessionActions actions = dispatch(d.payload(), FrameSource::lan(7), t0_ + 20s);
  ASSERT_EQ(kinds(actions), (std::vector<K>{K::SendFrame, K::Paired}));
  const auto& reply = actions[0].as<session::action::SendFrame>();
  // The reply goes back on the route the confirm came from, here LAN connection 7.
  EXPECT_EQ(reply.route, FrameSource::lan(7));
  // The frame carries the host's id, name, system and a key of 0x77 bytes. The client's own key is
  // 0x11 bytes, so an echo of that key would fail here.
  EXPECT_EQ(reply.frame, proto::encode_pairing_result(kHostId, "DESKTOP-HOST", "Windows", key_of(0x77)));
  const auto& paired = actions[1].as<session::action::Paired>();
  EXPECT_EQ(paired.client_id, "viewer-1");
  EXPECT_FALSE(paired.via_relay);
  EXPECT_FALSE(paired.repair);
  // Paired carries the method as a number. 1 belongs to a confirm stored with origin Code; the
  // relay repair test below sees 0 for a confirm that states no method.
  EXPECT_EQ(paired.method, 1);

  auto stored = client("viewer-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->public_key, base64_encode(key_of(0x11)));
  EXPECT_EQ(stored->name, "Laptop");
  EXPECT_EQ(stored->origin, storage::PairingOrigin::Code);
  EXPECT_TRUE(stored->is_active());
  // Storing the pairing clears the armed code, which makes the code good for one use.
  EXPECT_FALSE(state_.armed.has_value());

  // The same code again: the round is over.
  d.client = "viewer-9";
  // Only 21 seconds have passed, far short of the 300 second limit, so the refusal comes from the
  // code being used up and not from its age. The new client id lets the next check tell this
  // attempt from the first.
  EXPECT_TRUE(dispatch(d.payload(), FrameSource::lan(7), t0_ + 21s).empty());
  EXPECT_FALSE(client("viewer-9"));
  EXPECT_EQ(log_lines_with("pairing confirm rejected why=\"pairing code mismatch or expired\"").size(), 1u);
}

// Pins both sides of the limit: a confirm at exactly 300 seconds is accepted, and one a single
// nanosecond later is refused.
TEST_F(PairingTest, TheCodeHoldsForThreeHundredSecondsExactly) {
  Direct d;
  d.code = "555111";
  // The stated method decides the stored origin, so "qr" must end up as PairingOrigin::Qr.
  d.method = "qr";
  arm("555111", t0_);
  EXPECT_EQ(kinds(dispatch(d.payload(), FrameSource::lan(1), t0_ + 300s)), (std::vector<K>{K::SendFrame, K::Paired}));
  EXPECT_EQ(client("viewer-1")->origin, storage::PairingOrigin::Qr);

  // The accepted confirm ended the first round, so the code has to be armed again. Without this
  // the late attempt would be refused for having no round, and the time limit would go untested.
  arm("555111", t0_);
  // viewer-1 is already stored by now. A different id is needed for the absence check to mean
  // something.
  d.client = "viewer-late";
  EXPECT_TRUE(dispatch(d.payload(), FrameSource::lan(1), t0_ + 300s + 1ns).empty());
  EXPECT_FALSE(client("viewer-late"));
}

TEST_F(PairingTest, AnExpiredCodeOverTheLanGoesToTheTailnetCheckWhenAllowed) {
  arm("123456", t0_);
  Direct d;
  d.code = "123456";
  // The confirm's own statement about its tailnet identity: "s" is read as the stable node id and
  // "l" as the login name.
  d.stated = Value::map({{Value::str("s"), Value::str("node-9")}, {Value::str("l"), Value::str("a@example.com")}});
  // One second past the 300 second limit, so the right code now counts as expired.
  const Instant late = t0_ + 301s;

  // With tailnet_verifier set, the refusal for an expired code becomes an offer to the verifier.
  // The single action carries the parsed claim. No reply is sent and nothing is stored at this
  // point.
  const SessionActions offered = dispatch(d.payload(), FrameSource::lan(3), late, {.tailnet_verifier = true});
  ASSERT_EQ(kinds(offered), (std::vector<K>{K::TailnetVerifyUnresolved}));
  // The reference points into the action list, so offered has to stay alive while claim is used.
  const auto& claim = *offered[0].as<session::action::TailnetVerifyUnresolved>().claim;
  EXPECT_EQ(claim.route, FrameSource::lan(3));
  EXPECT_EQ(claim.client_id, "viewer-1");
  EXPECT_EQ(claim.name, "Laptop");
  EXPECT_EQ(Bytes(claim.client_key.begin(), claim.client_key.end()), key_of(0x11));
  ASSERT_TRUE(claim.stated);
  EXPECT_EQ(claim.stated->node_stable_id, "node-9");
  EXPECT_EQ(claim.stated->login_name, "a@example.com");
  EXPECT_EQ(log_lines_with("a codeless direct confirm is being offered to the Tailscale verifier client_device_id="
                           "\"viewer-1\"")
                .size(),
            1u);

  // Over the relay, or without the flag, it is a plain refusal.
  EXPECT_TRUE(dispatch(d.payload(), FrameSource::relay(), late + 1s, {.tailnet_verifier = true}).empty());
  EXPECT_TRUE(dispatch(d.payload(), FrameSource::lan(3), late + 2s).empty());
  // Another refusal is never offered.
  Direct bad_key = d;
  // The key is checked before the code, so this confirm is refused for its 31-byte key and never
  // reaches the code mismatch that could be offered.
  bad_key.key = key_of(1, 31);
  EXPECT_TRUE(dispatch(bad_key.payload(), FrameSource::lan(3), late + 3s, {.tailnet_verifier = true}).empty());
  // The three plain refusals are the relay attempt, the attempt without the flag and the short
  // key. The offered confirm is not logged as a rejection.
  EXPECT_EQ(log_lines_with("pairing confirm rejected").size(), 3u);
  EXPECT_TRUE(storage::load_paired_clients().empty());
}

// A relay confirm carries no pairing code. It is stored without the operator here because viewer-2
// is already active with the same key, 0x22.
TEST_F(PairingTest, RelayRepairWithThePinnedKeyIsStoredAndSavesTheToken) {
  ASSERT_TRUE(storage::upsert_paired_client("viewer-2", base64_encode(key_of(0x22)), "Old", storage::PairingOrigin::Code).ok());
  arm("777777", t0_);
  Relayed r;
  r.token = "relay-token-1";
  const SessionActions actions = dispatch(r.payload(), FrameSource::relay(), t0_);
  // Paired comes first, and AgentTokenSaved follows once the token has been written.
  ASSERT_EQ(kinds(actions), (std::vector<K>{K::Paired, K::AgentTokenSaved}));
  const auto& paired = actions[0].as<session::action::Paired>();
  EXPECT_EQ(paired.client_id, "viewer-2");
  EXPECT_TRUE(paired.via_relay);
  EXPECT_TRUE(paired.repair);
  EXPECT_EQ(paired.method, 0);
  EXPECT_EQ(storage::load_agent_token().value_or(""), "relay-token-1");
  EXPECT_EQ(client("viewer-2")->public_key, base64_encode(key_of(0x22)));
  // The key stays the same, but the stored name "Old" is replaced by the one in the confirm.
  EXPECT_EQ(client("viewer-2")->name, "Phone");
  EXPECT_FALSE(state_.armed) << "a stored pairing ends the round";

  // An empty token is no token.
  r.token = "";
  // The round ended with the first confirm, yet this one is still stored: a repair with the pinned
  // key needs no armed round. The missing AgentTokenSaved and the unchanged token show that an
  // empty token does not overwrite the saved one.
  EXPECT_EQ(kinds(dispatch(r.payload(), FrameSource::relay(), t0_)), (std::vector<K>{K::Paired}));
  EXPECT_EQ(storage::load_agent_token().value_or(""), "relay-token-1");
}

// A relay that is not to be trusted forwards a confirm naming an active viewer with a key
// of its own: nothing is replaced until the operator approves it on the ordinary road.
TEST_F(PairingTest, RelayRepairWithAnotherKeyIsHeldForTheOperator) {
  // The pinned key is 0x01 while the relay will present 0x22 for the same id, so this is a change
  // of key and not a plain repair.
  ASSERT_TRUE(storage::upsert_paired_client("viewer-2", base64_encode(key_of(0x01)), "Old", storage::PairingOrigin::Code).ok());
  const auto before = storage::load_paired_clients();
  arm("777777", t0_);
  Relayed r;  // viewer-2 with key 0x22
  r.token = "relay-token-9";
  const SessionActions held = dispatch(r.payload(), FrameSource::relay(), t0_);
  ASSERT_EQ(kinds(held), (std::vector<K>{K::PairingConfirmHeld}));
  const HeldPairingConfirm& record = *held[0].as<session::action::PairingConfirmHeld>().confirm;
  EXPECT_EQ(record.client_id, "viewer-2");
  EXPECT_EQ(Bytes(record.client_key.begin(), record.client_key.end()), key_of(0x22));
  EXPECT_EQ(record.agent_token, "relay-token-9");
  EXPECT_EQ(storage::load_paired_clients(), before) << "the pinned key stays until the operator approves";
  EXPECT_FALSE(storage::load_agent_token().ok()) << "the token waits with the confirm";
  EXPECT_TRUE(state_.armed) << "a hold leaves the round armed";
  // Reads the pin back as raw key bytes. It must still be the 32 bytes of 0x01 stored at the
  // start, not the key in the held confirm.
  EXPECT_EQ(pinned_client_key("viewer-2"), std::optional<ClientKey>(ClientKey{
                                               0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
                                               0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
                                               0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}));

  // Same hold, same expiry: while it holds the slot, another such repair is discarded.
  Relayed again = r;
  // A third key, so the first byte of the held record shows which confirm owns the slot: 0x22 is
  // the first one, 0x44 would mean it was replaced.
  again.key = key_of(0x44);
  EXPECT_TRUE(dispatch(again.payload(), FrameSource::relay(), t0_ + 10s).empty());
  EXPECT_EQ(state_.held->client_key[0], 0x22);

  // Same approval road: the re-entered frame is stored as a repair.
  const SessionActions approved = dispatch(r.payload(), FrameSource::relay(), t0_ + 20s, {.operator_approved = true});
  ASSERT_EQ(kinds(approved), (std::vector<K>{K::Paired, K::AgentTokenSaved}));
  EXPECT_TRUE(approved[0].as<session::action::Paired>().repair);
  EXPECT_EQ(client("viewer-2")->public_key, base64_encode(key_of(0x22)));
  EXPECT_EQ(storage::load_agent_token().value_or(""), "relay-token-9");
}

TEST_F(PairingTest, AFailedTokenWriteNeverStopsThePairing) {
  // This store refuses the token. The pairing must still go through, and the missing
  // AgentTokenSaved action is what tells the caller that no token was kept.
  install_relay_agent_token_store([](std::string_view) -> Status { return Error("disk full"); });
  Relayed r;
  r.token = "relay-token-2";
  const SessionActions actions = dispatch(r.payload(), FrameSource::relay(), t0_, {.operator_approved = true});
  ASSERT_EQ(kinds(actions), (std::vector<K>{K::Paired}));
  // repair is true although this test never stored viewer-2 beforehand, so the flag does not prove
  // that an older record existed. A held confirm stored through persist_relay_pairing_confirm
  // reports false instead.
  EXPECT_TRUE(actions[0].as<session::action::Paired>().repair) << "stored at once under the operator's approval";
  EXPECT_TRUE(client("viewer-2"));
}

// A relay confirm naming a paired viewer whose active record's key cannot be read is held
// for the operator, even when it names a key kept in an older record of the same id.
TEST_F(PairingTest, ARelayRepairOfAnUnreadablePinnedKeyIsHeld) {
  // Builds a roster record directly, so that a case can hold a key or a status of its own
  // choosing, including key text that does not decode.
  const auto record = [](std::string id, std::string key, std::string status) {
    storage::PairedClient c;
    c.user_id = std::move(id);
    c.public_key = std::move(key);
    c.status = std::move(status);
    c.paired_at = 1700000000;
    return c;
  };
  const std::string old_key = base64_encode(key_of(0x44));
  struct Case {
    const char* name;
    std::vector<storage::PairedClient> roster;
  };
  // In the last case the relayed key 0x44 matches an unpaired record listed before the active one.
  // A lookup that took the first record with this id, or tried each of them, would find a match
  // and store the repair without asking the operator.
  const std::vector<Case> cases = {
      {"not Base64", {record("viewer-u", "not base64!", "active")}},
      {"31 bytes", {record("viewer-u", base64_encode(key_of(0x44, 31)), "active")}},
      {"empty", {record("viewer-u", "", "active")}},
      {"the key only in an older unpaired record",
       {record("viewer-u", old_key, "unpaired"), record("viewer-u", "not base64!", "active")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(storage::save_paired_clients(c.roster).ok());
    // A precondition for the case: the viewer counts as active even though its key cannot be read.
    // Otherwise the hold below could just mean an unknown client.
    ASSERT_TRUE(storage::is_active_paired_client("viewer-u"));
    Relayed r;
    r.client = "viewer-u";
    r.key = key_of(0x44);
    // No round is armed, so there is no code to pass. The two flags are hold_allowed and
    // from_relay.
    EXPECT_STREQ(outcome_name(verify_pairing_confirm(r.payload(), identity_, std::nullopt, true, true)), "Hold");
    EXPECT_EQ(storage::load_paired_clients(), c.roster) << "nothing is repaired without the operator";
  }
  // With the operator's approval the repair is stored.
  Relayed r;
  // The roster of the last case is still in place, so the approved repair meets both the unpaired
  // record and the unreadable active one.
  r.client = "viewer-u";
  r.key = key_of(0x44);
  EXPECT_STREQ(outcome_name(verify_pairing_confirm(r.payload(), identity_, std::nullopt, false, true)),
               "RelayPersisted");
}

// The installed function takes the place of the default token store. The token must reach it, and
// the default store must stay empty.
TEST_F(PairingTest, AgentTokensGoThroughTheInstalledStore) {
  // Static, so the lambda below can use it without a capture and it stays valid for as long as the
  // store is installed. It is cleared because a static keeps its value when the test is repeated
  // in one process.
  static std::string seen;
  seen.clear();
  install_relay_agent_token_store([](std::string_view token) -> Status {
    seen = token;
    return ok();
  });
  Relayed r;
  r.token = "relay-token-3";
  EXPECT_EQ(kinds(dispatch(r.payload(), FrameSource::relay(), t0_, {.operator_approved = true})),
            (std::vector<K>{K::Paired, K::AgentTokenSaved}));
  EXPECT_EQ(seen, "relay-token-3");
  EXPECT_FALSE(storage::load_agent_token().ok()) << "the default store was not used";
}

// There is one slot for a confirm that waits for the operator. The first to arrive keeps it for up
// to 300 seconds, and later ones are dropped, not queued.
TEST_F(PairingTest, OneConfirmIsHeldForTheOperatorFirstComeForThreeHundredSeconds) {
  arm("246810", t0_);
  Relayed first;
  first.client = "viewer-a";
  first.token = "tok-a";
  first.method = "code";
  const SessionActions held = dispatch(first.payload(), FrameSource::relay(), t0_);
  ASSERT_EQ(kinds(held), (std::vector<K>{K::PairingConfirmHeld}));
  const HeldPairingConfirm& record = *held[0].as<session::action::PairingConfirmHeld>().confirm;
  EXPECT_EQ(record.client_id, "viewer-a");
  EXPECT_EQ(record.name, "Phone");
  EXPECT_EQ(Bytes(record.client_key.begin(), record.client_key.end()), key_of(0x22));
  EXPECT_EQ(record.agent_token, "tok-a");
  EXPECT_FALSE(record.tailnet_peer);
  EXPECT_EQ(record.method, PairingMethod::Code);
  ASSERT_TRUE(state_.held);
  EXPECT_EQ(state_.held->client_id, "viewer-a");
  EXPECT_EQ(state_.held_at, t0_);
  // A hold that came over the relay records no route.
  EXPECT_FALSE(state_.held_route);
  EXPECT_TRUE(state_.armed) << "a hold leaves the round armed";
  EXPECT_TRUE(storage::load_paired_clients().empty());
  EXPECT_FALSE(storage::load_agent_token().ok()) << "a held confirm stores nothing";

  Relayed second;
  second.client = "viewer-b";
  // Tries the middle and the exact end of the hold. At 300 seconds the slot is still taken, the
  // same inclusive limit as for the pairing code.
  for (auto at : {t0_ + 10s, t0_ + 300s}) {
    EXPECT_TRUE(dispatch(second.payload(), FrameSource::relay(), at).empty());
    EXPECT_EQ(state_.held->client_id, "viewer-a");
  }
  EXPECT_EQ(log_lines_with("a pairing confirm is already held for the operator — this one is DISCARDED (first-come) "
                           "client_device_id=\"viewer-b\"")
                .size(),
            2u);

  Relayed third;
  third.client = "viewer-c";
  // At 301 seconds the old hold has run out, and the next confirm takes the slot without anything
  // having to clear it first. Its own 300 seconds count from this moment.
  ASSERT_EQ(kinds(dispatch(third.payload(), FrameSource::relay(), t0_ + 301s)), (std::vector<K>{K::PairingConfirmHeld}));
  EXPECT_EQ(state_.held->client_id, "viewer-c");
  EXPECT_EQ(state_.held_at, t0_ + 301s);
}

// The simulated system call fails for the roster file, so the confirms are valid but cannot be
// stored. Neither shape may then report a pairing.
TEST_F(PairingTest, AFailedRosterWriteIsRefusedAndKeepsTheRound) {
  ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", "paired-clients", win::ERROR_ACCESS_DENIED}).ok());
  arm("135790", t0_);
  Direct d;
  d.code = "135790";
  // The code is right, but no reply frame goes out either: the client must not be told it is
  // paired when nothing was saved.
  EXPECT_TRUE(dispatch(d.payload(), FrameSource::lan(2), t0_).empty());
  EXPECT_EQ(log_lines_with("why=\"direct confirm: persist failed\"").size(), 1u);
  // The round stays armed, so the same code can be tried again within its time.
  EXPECT_TRUE(state_.armed);

  Relayed r;
  EXPECT_TRUE(dispatch(r.payload(), FrameSource::relay(), t0_ + 1s, {.operator_approved = true}).empty());
  EXPECT_EQ(log_lines_with("why=\"relay confirm: persist failed\"").size(), 1u);
  EXPECT_TRUE(storage::load_paired_clients().empty());
}

// Guessing: 900,000 codes, and a hit pins the guesser's key. Ten wrong codes close the round.
TEST_F(PairingTest, TenWrongCodesCloseTheRound) {
  // This test counts wrong codes across confirms. The guesses below are chosen so that none equals
  // the armed code.
  arm("314159", t0_);
  Direct guess;
  guess.client = "guesser";
  // Sends 200000 to 200008, nine wrong codes, one short of the limit.
  for (int i = 0; i < 9; ++i) {
    guess.code = std::to_string(200000 + i);
    EXPECT_TRUE(dispatch(guess.payload(), FrameSource::lan(5), t0_ + 1s).empty());
  }
  EXPECT_TRUE(state_.armed) << "nine wrong codes leave the round open";
  // Confirms without a code are no guesses (the Tailscale path sends those).
  Direct codeless;
  codeless.client = "tailnet-viewer";
  // With these five there have been fourteen refused confirms, but the count must still stand at
  // nine.
  for (int i = 0; i < 5; ++i) dispatch(codeless.payload(), FrameSource::lan(6), t0_ + 1s);
  EXPECT_TRUE(state_.armed);
  EXPECT_TRUE(log_lines_with("too many wrong pairing codes").empty());

  // The tenth wrong code. This confirm is refused like the others and also closes the round.
  guess.code = "299999";
  EXPECT_TRUE(dispatch(guess.payload(), FrameSource::lan(5), t0_ + 2s).empty());
  EXPECT_FALSE(state_.armed);
  const auto warned = log_lines_with(
      "WARN kelvara_host_core::session_driver: too many wrong pairing codes — the pairing round is closed; a new round "
      "is needed wrong_codes=10");
  EXPECT_EQ(warned.size(), 1u);

  // The right code no longer works; a new round does, with a fresh count.
  Direct right;
  right.code = "314159";
  // Three seconds in, the right code would still be within its time. It fails because the round
  // was closed.
  EXPECT_TRUE(dispatch(right.payload(), FrameSource::lan(7), t0_ + 3s).empty());
  EXPECT_FALSE(client("viewer-1"));
  arm("271828", t0_ + 4s);
  // Nine more wrong codes in the new round. Had the count carried over from the first round, one
  // of these would have closed it, and the right code below would be refused.
  for (int i = 0; i < 9; ++i) {
    guess.code = std::to_string(300000 + i);
    dispatch(guess.payload(), FrameSource::lan(5), t0_ + 5s);
  }
  right.code = "271828";
  EXPECT_EQ(kinds(dispatch(right.payload(), FrameSource::lan(7), t0_ + 6s)), (std::vector<K>{K::SendFrame, K::Paired}));
  EXPECT_FALSE(client("guesser"));
}

// The tenth wrong code does two things at once: it closes the round, and its refusal is still
// turned into an offer to the verifier because the flag is set.
TEST_F(PairingTest, ACountClosingTheRoundStillOffersACodelessClaimToTheTailnetCheck) {
  arm("314159", t0_);
  Direct guess;
  for (int i = 0; i < 9; ++i) {
    guess.code = std::to_string(400000 + i);
    dispatch(guess.payload(), FrameSource::lan(5), t0_);
  }
  guess.code = "499999";
  EXPECT_EQ(kinds(dispatch(guess.payload(), FrameSource::lan(5), t0_, {.tailnet_verifier = true})),
            (std::vector<K>{K::TailnetVerifyUnresolved}));
  EXPECT_FALSE(state_.armed);
}

// The relay-forwarded shape carries a token and may occupy the operator's slot: a direct
// connection cannot send it.
TEST_F(PairingTest, TheRelayShapeFromADirectConnectionIsRefused) {
  // The default relayed confirm plus a token, sent over a LAN connection. Neither the token nor
  // the hold slot nor the roster may change.
  Relayed r;
  r.token = "planted-token";
  auto at = t0_;
  // The second set turns on both the verifier and the operator's approval. The route check has to
  // win over these flags, so both attempts end in the same refusal.
  for (ConfirmFlags flags : {ConfirmFlags{}, ConfirmFlags{.tailnet_verifier = true, .operator_approved = true}}) {
    EXPECT_TRUE(dispatch(r.payload(), FrameSource::lan(4), at, flags).empty());
    at += 1s;
  }
  EXPECT_EQ(log_lines_with("pairing confirm rejected why=\"relay confirm: accepted only from the relay\"").size(), 2u);
  EXPECT_FALSE(state_.held);
  EXPECT_FALSE(storage::load_agent_token().ok());
  EXPECT_TRUE(storage::load_paired_clients().empty());

  // The same frame over the relay is held as usual.
  EXPECT_EQ(kinds(dispatch(r.payload(), FrameSource::relay(), t0_)), (std::vector<K>{K::PairingConfirmHeld}));
}

// Stores held confirms directly, as happens after the operator's approval, and checks how each
// method maps to the origin kept in the roster.
TEST_F(PairingTest, PersistingAHeldConfirmStoresTheOriginOfItsMethod) {
  struct Case {
    PairingMethod method;
    storage::PairingOrigin origin;
  };
  // Gives each case its own id and key: the first is "held-1" with a key of 0x01 bytes, the next
  // "held-2" with 0x02. The id is built before fill++ moves on, so both use the same number.
  uint8_t fill = 1;
  for (const Case& c : std::vector<Case>{{PairingMethod::Qr, storage::PairingOrigin::Qr},
                                         {PairingMethod::Code, storage::PairingOrigin::Code},
                                         {PairingMethod::Unstated, storage::PairingOrigin::Unknown},
                                         {PairingMethod::Tailnet, storage::PairingOrigin::Tailnet}}) {
    HeldPairingConfirm hold;
    hold.client_id = "held-" + std::to_string(fill);
    hold.name = "N";
    hold.client_key.fill(fill++);
    hold.method = c.method;
    // One case carries a token, so token_stored can be seen both true and false.
    if (c.method == PairingMethod::Code) hold.agent_token = "held-token";
    auto r = persist_relay_pairing_confirm(hold);
    ASSERT_TRUE(std::holds_alternative<RelayPersisted>(r));
    const auto& p = std::get<RelayPersisted>(r);
    EXPECT_EQ(p.client_id, hold.client_id);
    EXPECT_EQ(p.name, "N");
    EXPECT_FALSE(p.repair);
    EXPECT_EQ(p.method, c.method);
    EXPECT_EQ(p.token_stored, c.method == PairingMethod::Code);
    auto stored = client(hold.client_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->origin, c.origin);
    EXPECT_EQ(stored->public_key, base64_encode(hold.client_key));
  }
  // The two cases after Code had no token. The saved one must survive them.
  EXPECT_EQ(storage::load_agent_token().value_or(""), "held-token");

  // From here the roster write fails. The function then returns the refusal text in its variant
  // instead of a RelayPersisted.
  ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", "paired-clients", win::ERROR_DISK_FULL}).ok());
  HeldPairingConfirm hold;
  hold.client_id = "held-x";
  auto failed = persist_relay_pairing_confirm(hold);
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_EQ(std::get<std::string>(failed), "relay confirm: persist failed");
}

// Two separate questions: whether the payload gives a claim at all, and whether the claim keeps
// the identity the client states about itself.
TEST_F(PairingTest, TailnetClaimsAreParsedOnlyFromDirectConfirms) {
  // Builds the statement with either member left out, to test incomplete ones.
  const auto stated_map = [](std::optional<Value> s, std::optional<Value> l) {
    mp::Map m;
    if (s) m.emplace_back(Value::str("s"), *s);
    if (l) m.emplace_back(Value::str("l"), *l);
    return Value::map(std::move(m));
  };
  struct Case {
    const char* name;
    Bytes payload;
    bool claim;
    bool stated;
  };
  Direct both;
  both.stated = stated_map(Value::str("n1"), Value::str("me@x"));
  Direct only_s;
  only_s.stated = stated_map(Value::str("n1"), std::nullopt);
  Direct l_number;
  l_number.stated = stated_map(Value::str("n1"), Value::uint(3));
  Direct as_array;
  as_array.stated = Value::array({Value::str("n1"), Value::str("me@x")});
  Direct short_key;
  short_key.key = key_of(1, 31);
  // The statement is kept when it is a map in which both "s" and "l" are strings. Otherwise it is
  // dropped, but the claim itself stands. A bad key, a missing key or the host's own id as first
  // element gives no claim.
  const std::vector<Case> cases = {
      {"both members", both.payload(), true, true},
      {"only s", only_s.payload(), true, false},
      {"l a number", l_number.payload(), true, false},
      {"an array", as_array.payload(), true, false},
      {"no element 7", pack({Value::str("v"), Value::bin(key_of(1))}), true, false},
      {"the host's own id", Relayed().payload(), false, false},
      {"31-byte key", short_key.payload(), false, false},
      {"one element", pack({Value::str("v")}), false, false},
      {"not an array", *mp::encode(Value::str("v")), false, false},
  };
  for (const Case& c : cases) {
    auto claim = parse_tailnet_pairing_claim(c.payload, kHostId);
    EXPECT_EQ(claim.has_value(), c.claim) << c.name;
    if (claim) {
      EXPECT_EQ(claim->stated.has_value(), c.stated) << c.name;
    }
  }
}

// Keys that can never complete a handshake: the all-zero key and the other points of
// small order on Curve25519 (also written as u + p, and with the ignored bit 255 set), in both shapes
// of the confirm and on the Tailscale road. Nothing is stored.
TEST_F(PairingTest, LowOrderKeysAreRefusedAsBadClientKeys) {
  // Reads two hex digits per byte. It is meant for the literals below: an odd last digit would be
  // dropped, and std::stoi throws when a pair does not start with a hex digit.
  const auto unhex = [](std::string_view h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  // X25519 keys are little-endian, so the first byte is the lowest. With p = 2^255 - 19, p itself
  // starts with ed and ends with 7f, and p - 1 starts with ec. Bit 255 is the top bit of the last
  // byte, which is why 00 becomes 80, 57 becomes d7 and 7f becomes ff in the second half.
  const std::vector<std::string> low_order = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
      // The same with bit 255 set, which X25519 ignores.
      "0000000000000000000000000000000000000000000000000000000000000080",
      "0100000000000000000000000000000000000000000000000000000000000080",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  // viewer-2 is the default relayed client, so the relay attempts below name a viewer with a
  // pinned key. The snapshot shows that the pin is not replaced.
  ASSERT_TRUE(storage::upsert_paired_client("viewer-2", base64_encode(key_of(0x22)), "", storage::PairingOrigin::Qr).ok());
  const auto before = storage::load_paired_clients();
  tailscale::TailscaleWhoisFacts facts;
  facts.node_stable_id = "node-1";
  facts.name = "viewer.tailnet.ts.net.";
  facts.login_name = "a@example.com";
  facts.user_id = 7;
  // The peer is made eligible, so a refusal on the Tailscale road has to come from the key.
  const tailscale::PeerEligibility eligible = tailscale::PeerEligible{facts};
  for (const auto& h : low_order) {
    SCOPED_TRACE(h);
    const Bytes key = unhex(h);
    // The length must be right, or the key would be refused for its size and the low-order check
    // would not be reached.
    ASSERT_EQ(key.size(), 32u);
    Direct d;
    d.code = "111222";
    d.key = key;
    // The code is correct here, so the key is the reason left for the refusal.
    const auto direct = verify_pairing_confirm(d.payload(), identity_, std::string_view("111222"), true, false);
    ASSERT_TRUE(std::holds_alternative<Rejected>(direct));
    EXPECT_EQ(std::get<Rejected>(direct).why, "direct confirm: bad client key");
    Relayed r;
    r.key = key;
    // Runs with and without the operator's approval: such a key may neither wait in the slot nor
    // be stored once approved.
    for (bool hold_allowed : {true, false}) {
      const auto relayed = verify_pairing_confirm(r.payload(), identity_, std::nullopt, hold_allowed, true);
      ASSERT_TRUE(std::holds_alternative<Rejected>(relayed));
      EXPECT_EQ(std::get<Rejected>(relayed).why, "relay confirm: bad client key");
    }
    EXPECT_FALSE(parse_tailnet_pairing_claim(d.payload(), kHostId));
    // The builder returns either a hold or the refusal text, so a string in the variant means that
    // no hold was made.
    auto hold = build_tailnet_pairing_hold("viewer-5", "", key, eligible, tailscale::TailscaleSelfFacts{});
    ASSERT_TRUE(std::holds_alternative<std::string>(hold));
    EXPECT_EQ(std::get<std::string>(hold), "tailnet confirm: bad client key");
  }
  EXPECT_EQ(storage::load_paired_clients(), before);
  EXPECT_FALSE(state_.held);

  // An independent X25519 (python3-cryptography) agrees: no exchange with any of them.
  std::string args;
  // The keys follow the script as separate arguments and reach it as sys.argv[1:]. They hold
  // nothing but hex digits, so they need no quoting in the shell.
  for (const auto& h : low_order) args += " " + h;
  // The library raises ValueError when an exchange gives an all-zero secret. The script swallows
  // that and prints a key only if the exchange worked.
  const auto oracle = kv::test::run_command(
      "/usr/bin/python3 -c 'import sys\n"
      "from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey as K, X25519PublicKey as P\n"
      "k = K.generate()\n"
      "for h in sys.argv[1:]:\n"
      "    try:\n"
      "        k.exchange(P.from_public_bytes(bytes.fromhex(h))); print(\"exchanged\", h)\n"
      "    except ValueError:\n"
      "        pass\n'" + args);
  // Empty output alone would also be seen if Python or its cryptography package were missing. The
  // exit status shows that the script really ran.
  EXPECT_EQ(oracle.status, 0) << oracle.err;
  EXPECT_EQ(oracle.out, "");

  // An ordinary key next to them is taken.
  Direct fine;
  // The counterpart to the refusals: the same call with the default key succeeds, so the check
  // does not simply turn down whatever it is given.
  fine.code = "111222";
  EXPECT_TRUE(std::holds_alternative<DirectPersisted>(
      verify_pairing_confirm(fine.payload(), identity_, std::string_view("111222"), true, false)));
}

}  // namespace
}  // namespace kv::pairing::test
