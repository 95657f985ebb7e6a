// The Tailscale path of code-less direct confirms, with the daemon scripted behind the
// local-API seam: automatic pairing when both ends are verified to the same login, a
// prompt otherwise, and refusal when the persist-time re-check no longer agrees.
#include <gtest/gtest.h>

#include <functional>

#include "tests/host-core/pairing/confirm_fixture.hpp"
#include "tests/host-core/pairing/fake_tailscale.hpp"
#include "tests/support/hex.hpp"

namespace kv::pairing::test {
namespace {

namespace ts = tailscale;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// Runs the tailnet pairing decisions against a scripted daemon and checks three outcomes: paired
// and stored, held for the operator, or refused with nothing stored. The facts builders describe a
// matching pair, the same login and user id on both ends, and each test spoils one part of it. The
// fixture's verify_through_seam takes two peer lookups from the script, the first for the decision
// and the second for the re-check, so a test must queue both before calling it. Later tests call
// the hold, approval and verdict functions directly, without the scripted lookups.
ts::TailscaleSelfFacts self_facts() {
  ts::TailscaleSelfFacts f;
  f.tailnet_name = "example-tailnet";
  f.node_stable_id = "self-node";
  f.host_name = "desktop-host";
  f.login_name = "owner@example.com";
  f.user_id = 42;
  return f;
}

// The login and user id equal those in self_facts, so an unedited peer passes. The allowed IPs
// hold the same two entries as the addresses but in the other order, which shows that the
// comparison must not depend on order. The name is fully qualified with a trailing dot, as the
// short host name has to be cut from it.
ts::TailscaleWhoisFacts peer_facts() {
  ts::TailscaleWhoisFacts f;
  f.node_stable_id = "peer-node";
  f.name = "peer-laptop.example-tailnet.ts.net.";
  f.login_name = "owner@example.com";
  f.addresses = {"100.101.102.103/32", "fd7a:115c:a1e0::5/128"};
  f.allowed_ips = {"fd7a:115c:a1e0::5/128", "100.101.102.103/32"};
  f.user_id = 42;
  f.online = true;
  return f;
}

ts::PeerEligibility eligible(ts::TailscaleWhoisFacts f = peer_facts()) { return ts::PeerEligible{std::move(f)}; }

// Holds one scripted daemon and one claim that together lead to automatic pairing. Tests change
// single parts of these and then call verify_through_seam.
class TailnetPairingTest : public PairingTest {
 protected:
  void SetUp() override {
    PairingTest::SetUp();
    reset_scenario();
  }

  // Restores the matching scenario, so that edits from one table row do not leak into the next. It
  // leaves the log and the stored clients alone: tests that loop must count log lines across rows
  // or compare against an earlier count. It also leaves the lookups empty, and an unscripted
  // lookup answers not_detected.
  void reset_scenario() {
    state_ = {};
    api_ = FakeTailscaleLocalApi();
    api_.self = self_facts();
    api_.stored = ts::TailnetVerifiedPairing{"self-node", "owner@example.com"};
    claim_.route = FrameSource::lan(8);
    claim_.client_id = "viewer-t";
    claim_.name = "Tablet";
    claim_.client_key.fill(0x55);
    claim_.stated = ts::StatedVerification{"peer-node", "owner@example.com"};
  }

  // What the runtime does with a claim: ask who stands behind the connection, read this
  // machine's facts and record, and take a second lookup for the re-check before storing.
  SessionActions verify_through_seam(Instant now) {
    const tcp::endpoint peer(make_address("100.101.102.103"), 51000);
    // The script is a queue, so the order of calls decides which entry is which: the first entry
    // judges the peer and the second serves the re-check.
    auto first = run_to_completion(api_.verify_pinned_tailscale_identity(peer));
    EXPECT_TRUE(std::holds_alternative<ts::PeerEligibility>(first));
    auto self = run_to_completion(api_.fetch_self_facts());
    EXPECT_TRUE(std::holds_alternative<ts::TailscaleSelfFacts>(self));
    auto second = run_to_completion(api_.verify_pinned_tailscale_identity(peer));
    // The first lookup and the own facts are unwrapped here, so std::get throws if the script gave
    // an error for them. The second lookup is passed on whole, errors included, because a failed
    // re-check is an outcome the function itself must handle.
    return auto_approve_tailnet_pairing(state_, identity_, claim_, std::get<ts::PeerEligibility>(first),
                                        std::get<ts::TailscaleSelfFacts>(self), api_.load_tailnet_verified_pairing(),
                                        second, now);
  }


 public:  // the case tables edit them
  // The edit lambdas reach these through a TailnetPairingTest reference. Protected members would
  // not be accessible that way from a test body, whose class is derived from this one.
  FakeTailscaleLocalApi api_;
  TailnetPairingClaim claim_;
};

TEST_F(TailnetPairingTest, SameLoginOnBothEndsPairsAtOnce) {
  api_.lookups = {eligible(), eligible()};
  const SessionActions actions = verify_through_seam(t0_);
  // The order matters as well as the content: the pairing is reported first and the reply to the
  // viewer follows.
  ASSERT_EQ(kinds(actions), (std::vector<K>{K::Paired, K::SendFrame}));
  const auto& paired = actions[0].as<session::action::Paired>();
  EXPECT_EQ(paired.client_id, "viewer-t");
  EXPECT_FALSE(paired.via_relay);
  EXPECT_FALSE(paired.repair);
  EXPECT_EQ(paired.method, 3);
  const auto& reply = actions[1].as<session::action::SendFrame>();
  // The reply goes back on the claim's own route and carries the host's key, not the viewer's:
  // 0x77 here against the 0x55 that the claim brought and that is stored below.
  EXPECT_EQ(reply.route, FrameSource::lan(8));
  EXPECT_EQ(reply.frame, proto::encode_pairing_result(kHostId, "DESKTOP-HOST", "Windows", key_of(0x77)));

  auto stored = client("viewer-t");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->origin, storage::PairingOrigin::Tailnet);
  EXPECT_EQ(stored->name, "Tablet");
  EXPECT_EQ(stored->public_key, base64_encode(key_of(0x55)));
  EXPECT_FALSE(state_.held);
  // Both lookups were made, one for the decision and one for the re-check.
  EXPECT_EQ(api_.asked.size(), 2u);
  EXPECT_EQ(log_lines_with("INFO kelvara_host_core::session_driver: [KL-HOST] tailnet pairing AUTO-APPROVED — both "
                           "ends verified with Tailscale to the same login (owner ruling a) client_device_id=\"viewer-t\"")
                .size(),
            1u);
}

// Each row breaks one condition and expects a hold for the operator instead of a refusal. The
// foreign flag follows the user id and not the login text: user 7 against 42 sets it, while a
// login that differs only in case prompts without setting it.
TEST_F(TailnetPairingTest, AnythingShortOfSameLoginPromptsTheOperator) {
  struct Case {
    const char* name;
    std::function<void(TailnetPairingTest&, ts::TailscaleWhoisFacts&)> edit;
    std::string why;
    bool foreign = false;
  };
  const std::vector<Case> cases = {
      {"viewer stated nothing", [](auto& t, auto&) { t.claim_.stated.reset(); },
       "the viewer did not state a Tailscale verification"},
      {"viewer stated an empty node", [](auto& t, auto&) { t.claim_.stated->node_stable_id = ""; },
       "the viewer's Tailscale verification names a different node"},
      {"viewer stated another node", [](auto& t, auto&) { t.claim_.stated->node_stable_id = "other-node"; },
       "the viewer's Tailscale verification names a different node"},
      {"viewer verified with another login", [](auto& t, auto&) { t.claim_.stated->login_name = "x@example.com"; },
       "the viewer verified with a different Tailscale login"},
      {"this machine not verified", [](auto& t, auto&) { t.api_.stored.reset(); },
       "this machine is not verified with Tailscale"},
      {"peer of another user", [](auto&, auto& p) { p.user_id = 7; },
       "tailnet peer is not signed in to the same Tailscale login", true},
      {"peer login differs in case", [](auto&, auto& p) { p.login_name = "Owner@example.com"; },
       "tailnet peer is not signed in to the same Tailscale login"},
  };
  Instant now = t0_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_scenario();
    ts::TailscaleWhoisFacts facts = peer_facts();
    // The edit may change the fixture's claim and record or the local peer facts, so it has to run
    // after the reset and before the lookups are built from those facts.
    c.edit(*this, facts);
    // Both lookups carry the same edited facts, so the outcome comes from the condition itself and
    // not from a difference between the two answers.
    api_.lookups = {eligible(facts), eligible(facts)};
    now += 1s;
    const std::string prompt_line = "tailnet confirm is not same-login verified on both ends — prompting instead "
                                    "client_device_id=\"viewer-t\" why=\"" + c.why + "\"";
    // Some rows share a reason, such as the empty node and the other node, and the log is kept
    // between rows. Only the growth by one line shows that this row logged its reason.
    const size_t logged_before = log_lines_with(prompt_line).size();
    const SessionActions actions = verify_through_seam(now);
    // The hold is the only action: the viewer gets no reply frame while the operator has not
    // decided.
    ASSERT_EQ(kinds(actions), (std::vector<K>{K::PairingConfirmHeld}));
    const HeldPairingConfirm& hold = *actions[0].as<session::action::PairingConfirmHeld>().confirm;
    EXPECT_EQ(hold.client_id, "viewer-t");
    EXPECT_EQ(hold.name, "Tablet");
    EXPECT_EQ(hold.method, PairingMethod::Tailnet);
    EXPECT_FALSE(hold.agent_token);
    ASSERT_TRUE(hold.tailnet_peer);
    EXPECT_EQ(hold.tailnet_peer->node_stable_id, "peer-node");
    EXPECT_EQ(hold.tailnet_peer->short_host_name, "peer-laptop");
    EXPECT_EQ(hold.tailnet_peer->login_name, facts.login_name);
    EXPECT_EQ(hold.tailnet_peer->user_id, facts.user_id);
    EXPECT_EQ(hold.tailnet_peer->foreign_account, c.foreign);
    EXPECT_EQ(state_.held_route, FrameSource::lan(8));
    // The time moves on by a second for each row, so this proves that the hold was stamped by this
    // call and is not left from an earlier row.
    EXPECT_EQ(state_.held_at, now);
    EXPECT_TRUE(storage::load_paired_clients().empty());
    EXPECT_EQ(log_lines_with(prompt_line).size(), logged_before + 1);
  }
}

// The first lookup is good in each row and only the second differs, so the refusal can come only
// from the re-check. A lookup that fails counts against the pairing just like one that answers
// with other facts.
TEST_F(TailnetPairingTest, TheReCheckRefusesWhenTheDaemonNoLongerAgrees) {
  ts::TailscaleWhoisFacts other_node = peer_facts();
  other_node.node_stable_id = "swapped-node";
  ts::TailscaleWhoisFacts other_user = peer_facts();
  other_user.user_id = 9;
  struct Case {
    ts::LocalApiResult<ts::PeerEligibility> second;
    std::string why;
  };
  // The last two rows separate two kinds of change: another node behind the same address is
  // reported as a changed peer, while the same node under another user id is reported as a
  // different login.
  const std::vector<Case> cases = {
      {ts::LocalApiError::transport("connection closed before the re-check"), "tailscale localapi transport failure"},
      {ts::LocalApiError::not_detected(), "tailscale daemon not detected"},
      {ts::LocalApiError::refused_address(404), "tailscale localapi refused the address"},
      {ts::LocalApiError::malformed("no Node"), "tailscale localapi answer malformed"},
      {ts::PeerTagged{{"tag:server"}}, "tailnet peer is tagged (no human owner)"},
      {ts::PeerAdvertisesRoutes{}, "tailnet peer advertises subnet routes"},
      {eligible(other_node), "tailnet approve: peer changed since the prompt"},
      {eligible(other_user), "tailnet peer is not signed in to the same Tailscale login"},
  };
  // The scenario is not reset between rows. Each row has its own reason text, so a count of
  // exactly one still belongs to that row alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    api_.lookups = {eligible(), c.second};
    EXPECT_TRUE(verify_through_seam(t0_).empty());
    EXPECT_FALSE(state_.held) << "a refusal at the re-check does not fall back to a prompt";
    EXPECT_EQ(log_lines_with("WARN kelvara_host_core::session_driver: tailnet auto-pair refused at the persist-time "
                             "re-check — nothing persisted why=\"" + c.why + "\"")
                  .size(),
              1u);
  }
  EXPECT_TRUE(storage::load_paired_clients().empty());
  // The detail text given to the transport error must appear in no log line at all, not just be
  // missing from the refusal line. That is why the whole log is searched.
  for (const auto& line : log_lines()) {
    EXPECT_EQ(line.find("connection closed before the re-check"), std::string::npos) << "a carried detail is never shown";
  }
}

// Both lookups succeed here, so the empty id alone causes the refusal. It also leaves no fallback
// to a prompt, since no action results.
TEST_F(TailnetPairingTest, AClaimWithoutAClientIdIsRefusedBeforePersist) {
  claim_.client_id = "";
  api_.lookups = {eligible(), eligible()};
  EXPECT_TRUE(verify_through_seam(t0_).empty());
  EXPECT_EQ(log_lines_with("tailnet auto-pair refused before persist why=\"tailnet confirm: missing client id\"").size(), 1u);
  EXPECT_TRUE(storage::load_paired_clients().empty());
}

// A claim whose key is of small order, from a peer the daemon vouches for on both lookups,
// is refused before anything is stored, whatever the login.
TEST_F(TailnetPairingTest, ALowOrderKeyIsRefusedBeforePersist) {
  // Both keys have the full 32 bytes, so the length cannot be what gets them refused.
  for (const auto& key : {Bytes(32, 0), kv::test::from_hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157")}) {
    reset_scenario();
    std::copy(key.begin(), key.end(), claim_.client_key.begin());
    api_.lookups = {eligible(), eligible()};
    EXPECT_TRUE(verify_through_seam(t0_).empty());
    EXPECT_FALSE(state_.held);
  }
  // The reset inside the loop does not clear the log, so the two lines are one for each key.
  EXPECT_EQ(log_lines_with("tailnet auto-pair refused before persist why=\"tailnet confirm: bad client key\"").size(), 2u);
  EXPECT_TRUE(storage::load_paired_clients().empty());
}

// The builder returns either a hold or a text that says why there is none. The row with a 33-byte
// key and no id expects the key's message, which fixes the order: the key is checked before the
// client id.
TEST_F(TailnetPairingTest, BuildingAHoldNamesWhatIsWrong) {
  struct Case {
    const char* name;
    std::string client_id;
    Bytes key;
    ts::PeerEligibility peer;
    std::string why;  // empty: a hold results
  };
  // X25519 ignores the top bit of a public key, so a small-order key with bit 255 set is still a
  // small-order key. The last key row covers this: comparing raw bytes against the plain form
  // would miss it.
  const std::vector<Case> cases = {
      {"31-byte key", "v", key_of(1, 31), eligible(), "tailnet confirm: bad client key"},
      {"33-byte key, no id", "", key_of(1, 33), eligible(), "tailnet confirm: bad client key"},
      // Keys of small order never complete a handshake.
      {"all-zero key", "v", Bytes(32, 0), eligible(), "tailnet confirm: bad client key"},
      {"order-8 key", "v", kv::test::from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"), eligible(),
       "tailnet confirm: bad client key"},
      {"p + 1 with bit 255 set", "v", kv::test::from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
       eligible(), "tailnet confirm: bad client key"},
      {"no client id", "", key_of(1), eligible(), "tailnet confirm: missing client id"},
      {"tagged", "v", key_of(1), ts::PeerTagged{{"tag:ci"}}, "tailnet peer is tagged (no human owner)"},
      {"routes", "v", key_of(1), ts::PeerAdvertisesRoutes{}, "tailnet peer advertises subnet routes"},
      {"eligible", "v", key_of(1), eligible(), ""},
  };
  for (const Case& c : cases) {
    auto r = build_tailnet_pairing_hold(c.client_id, "Name", c.key, c.peer, self_facts());
    if (c.why.empty()) {
      ASSERT_TRUE(std::holds_alternative<HeldPairingConfirm>(r)) << c.name;
      const auto& hold = std::get<HeldPairingConfirm>(r);
      EXPECT_EQ(hold.method, PairingMethod::Tailnet);
      EXPECT_FALSE(hold.tailnet_peer->foreign_account);
    } else {
      // Asserted first, because std::get on the wrong alternative throws and would end the test
      // without naming the row.
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.name;
      EXPECT_EQ(std::get<std::string>(r), c.why) << c.name;
    }
  }
}

TEST_F(TailnetPairingTest, APromptWaitsForAHeldConfirmAndIsRefusedForIneligiblePeers) {
  Relayed relay_hold;
  ASSERT_EQ(kinds(dispatch(relay_hold.payload(), FrameSource::relay(), t0_)), (std::vector<K>{K::PairingConfirmHeld}));

  // At exactly 300 s the earlier hold still counts, so the newcomer is dropped and viewer-2 keeps
  // the slot. One second later, below, the same claim takes it.
  EXPECT_TRUE(handle_tailnet_pairing_confirm(state_, claim_, eligible(), self_facts(), t0_ + 300s).empty());
  EXPECT_EQ(state_.held->client_id, "viewer-2");
  EXPECT_EQ(log_lines_with("a pairing confirm is already held for the operator — this tailnet one is DISCARDED "
                           "(first-come) client_device_id=\"viewer-t\"")
                .size(),
            1u);

  // The earlier hold has expired by now, yet an ineligible peer must not clear it. The peer is
  // judged before the slot is touched.
  EXPECT_TRUE(handle_tailnet_pairing_confirm(state_, claim_, ts::PeerTagged{{"tag:x"}}, self_facts(), t0_ + 301s).empty());
  EXPECT_EQ(log_lines_with("tailnet pairing refused — the code ceremony still applies why=\"tailnet peer is tagged (no "
                           "human owner)\"")
                .size(),
            1u);
  EXPECT_EQ(state_.held->client_id, "viewer-2") << "a refused prompt leaves the slot as it was";

  // An expired hold needs no separate clearing: the next eligible claim simply replaces it,
  // together with its route.
  ASSERT_EQ(kinds(handle_tailnet_pairing_confirm(state_, claim_, eligible(), self_facts(), t0_ + 301s)),
            (std::vector<K>{K::PairingConfirmHeld}));
  EXPECT_EQ(state_.held->client_id, "viewer-t");
  EXPECT_EQ(state_.held_route, FrameSource::lan(8));
}

TEST_F(TailnetPairingTest, AnApprovedTailnetHoldIsReCheckedBeforeItIsStored) {
  auto hold = std::get<HeldPairingConfirm>(build_tailnet_pairing_hold("viewer-t", "Tablet", key_of(0x55), eligible(),
                                                                      self_facts()));
  const auto& stored = api_.stored;
  const auto stated = claim_.stated;

  // Each copy breaks a single property of a good hold, so the reason returned can be traced to
  // that property. The good hold itself stays unchanged for the approval at the end.
  HeldPairingConfirm not_tailnet = hold;
  not_tailnet.method = PairingMethod::Code;
  EXPECT_EQ(std::get<std::string>(approve_tailnet_pairing_hold(not_tailnet, self_facts(), stored, stated, eligible())),
            "tailnet approve: not a tailnet hold");
  HeldPairingConfirm no_peer = hold;
  no_peer.tailnet_peer.reset();
  EXPECT_EQ(std::get<std::string>(approve_tailnet_pairing_hold(no_peer, self_facts(), stored, stated, eligible())),
            "tailnet approve: no peer on the hold");
  // Checked before the successful approval, because afterwards a stored client is expected and a
  // leak from the two refusals could not be seen.
  EXPECT_TRUE(storage::load_paired_clients().empty());

  auto ok = approve_tailnet_pairing_hold(hold, self_facts(), stored, stated, eligible());
  ASSERT_TRUE(std::holds_alternative<RelayPersisted>(ok));
  EXPECT_EQ(std::get<RelayPersisted>(ok).method, PairingMethod::Tailnet);
  EXPECT_EQ(client("viewer-t")->origin, storage::PairingOrigin::Tailnet);
}

// A verdict is a number: 255 means that all checks passed, and otherwise the first failing check
// in order gives its own number. The peer check covers 0 to 5; the claim check runs the same ones
// and then adds 6 to 8 for what the viewer stated. A row expecting 255 and 6 therefore has a good
// peer but a claim that states nothing.
TEST(TailnetVerdicts, ChecksFollowTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(ts::TailscaleWhoisFacts&, ts::TailscaleSelfFacts&, std::optional<ts::TailnetVerifiedPairing>&,
                       std::optional<ts::StatedVerification>&)>
        edit;
    ts::TailnetVerdict peer_verdict;
    ts::TailnetVerdict claim_verdict;
  };
  const std::vector<Case> cases = {
      {"all good", [](auto&, auto&, auto&, auto&) {}, 255, 255},
      {"no record", [](auto&, auto&, auto& r, auto&) { r.reset(); }, 0, 0},
      {"machine node changed", [](auto&, auto& s, auto&, auto&) { s.node_stable_id = "new"; }, 1, 1},
      {"machine login changed", [](auto&, auto& s, auto&, auto&) { s.login_name = "other"; }, 1, 1},
      {"record without login, machine without login",
       [](auto&, auto& s, auto& r, auto&) {
         // Both sides are blanked together. Changing only one would make the logins differ and
         // give verdict 1, so the check for a missing login would not be reached.
         r->login_name = "";
         s.login_name = "";
       },
       2, 2},
      {"record login only white space",
       [](auto&, auto& s, auto& r, auto&) {
         // The two texts are equal, so the comparison passes, and the login still counts as
         // missing. White space must therefore be ignored when testing for an empty login.
         r->login_name = " \t";
         s.login_name = " \t";
       },
       2, 2},
      {"tags and routes: tags first",
       [](auto& p, auto&, auto&, auto&) {
         // Both faults are set at once, and the lower number 3 must win over 4.
         p.tags = {"tag:server"};
         p.primary_routes = {"10.0.0.0/24"};
       },
       3, 3},
      {"primary route", [](auto& p, auto&, auto&, auto&) { p.primary_routes = {"10.0.0.0/24"}; }, 4, 4},
      {"exit node", [](auto& p, auto&, auto&, auto&) { p.allowed_ips.push_back("0.0.0.0/0"); }, 4, 4},
      {"allowed IPs without addresses", [](auto& p, auto&, auto&, auto&) { p.addresses.clear(); }, 4, 4},
      {"allowed IPs a subset", [](auto& p, auto&, auto&, auto&) { p.allowed_ips.pop_back(); }, 255, 255},
      {"other user", [](auto& p, auto&, auto&, auto&) { p.user_id = 43; }, 5, 5},
      {"login in other case", [](auto& p, auto&, auto&, auto&) { p.login_name = "OWNER@example.com"; }, 5, 5},
      {"nothing stated", [](auto&, auto&, auto&, auto& st) { st.reset(); }, 255, 6},
      {"stated node empty", [](auto&, auto&, auto&, auto& st) { st->node_stable_id = ""; }, 255, 7},
      {"stated other login", [](auto&, auto&, auto&, auto& st) { st->login_name = "x"; }, 255, 8},
  };
  // Facts, record and statement are built anew for each row, so an edit cannot reach the next one.
  for (const Case& c : cases) {
    ts::TailscaleWhoisFacts peer = peer_facts();
    ts::TailscaleSelfFacts self = self_facts();
    std::optional<ts::TailnetVerifiedPairing> record = ts::TailnetVerifiedPairing{"self-node", "owner@example.com"};
    std::optional<ts::StatedVerification> stated = ts::StatedVerification{"peer-node", "owner@example.com"};
    c.edit(peer, self, record, stated);
    EXPECT_EQ(ts::check_tailnet_peer_verification(peer, self, record), c.peer_verdict) << c.name;
    EXPECT_EQ(ts::check_tailnet_pairing_claim(peer, self, record, stated), c.claim_verdict) << c.name;
    // The held variant takes the eligibility result instead of bare facts and must agree with the
    // claim check for an eligible peer.
    EXPECT_EQ(check_held_tailnet_pairing_claim(eligible(peer), self, record, stated), c.claim_verdict) << c.name;
  }
  // A peer that is not eligible counts as another login.
  const std::optional<ts::TailnetVerifiedPairing> record = ts::TailnetVerifiedPairing{"self-node", "owner@example.com"};
  // Nothing is stated here, which for a matching eligible peer would give 6. Getting 5 shows that
  // the peer is judged before the statement.
  EXPECT_EQ(check_held_tailnet_pairing_claim(ts::PeerTagged{{"tag:a"}}, self_facts(), record, std::nullopt), 5);
  EXPECT_EQ(check_held_tailnet_pairing_claim(ts::PeerAdvertisesRoutes{}, self_facts(), record, std::nullopt), 5);
}

TEST(TailnetVerdicts, TextsAndShortHostNames) {
  EXPECT_EQ(ts::tailnet_verdict_text(9), "the node at that address is not the device that was chosen");
  EXPECT_EQ(ts::tailnet_verdict_text(255), "");
  EXPECT_EQ(ts::LocalApiError{ts::LocalApiError::Kind::TokenUnreadable}.text(), "tailscale localapi token unreadable");
  EXPECT_EQ(ts::LocalApiError{ts::LocalApiError::Kind::Unsupported}.text(),
            "tailnet verification unsupported on this platform");

  struct Case {
    std::string name;
    std::string expected;
  };
  // Trailing dots go first, then the text is cut at the first dot. With ".hidden" that cut would
  // leave nothing, so the whole text stays. "..." has nothing left after the first step, and the
  // node id stands in, as it does for an empty name.
  for (const Case& c : std::vector<Case>{{"peer-laptop.example-tailnet.ts.net.", "peer-laptop"},
                                         {"plain", "plain"},
                                         {"plain...", "plain"},
                                         {".hidden", ".hidden"},
                                         {"...", "node-id"},
                                         {"", "node-id"}}) {
    ts::TailscaleWhoisFacts f;
    f.node_stable_id = "node-id";
    f.name = c.name;
    EXPECT_EQ(ts::tailnet_short_host_name(f), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kv::pairing::test
