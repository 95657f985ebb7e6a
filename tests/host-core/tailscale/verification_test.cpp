// The stored verification record, the peer lookup through the daemon stand-in, and the
// production seam.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/async/task.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "platform/win/fileapi.hpp"
#include "host-core/tailscale/verification.hpp"
#include "tests/host-core/tailscale/daemon_standin.hpp"
#include "tests/host-core/tailscale/result_text.hpp"
#include "tests/host-core/tailscale/tailscale_test_support.hpp"

namespace kv::tailscale::test {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using nlohmann::json;

// Checks the pinned identity from the stored text up to the production interface. A lookup first
// needs an address inside the tailnet and a stored record, then asks the daemon's status and
// compares its node and login with the record, and asks the whois last. Tests therefore store this
// record and script a status that matches it or differs from it. Several refusals give the same
// text, so the daemon's request list tells how far a lookup came: no request, the status alone, or
// both.
constexpr const char* kRecord = R"({"node_stable_id":"nSelf","login_name":"owner@example.com"})";
// The address has to equal the whois key in verification_scenario(), and the port returns in the
// expected query as %3A41234.
const tcp::endpoint kViewer(make_address("100.100.1.2"), 41234);

std::string describe_lookup(const LocalApiResult<PeerEligibility>& r) {
  if (const auto* e = std::get_if<LocalApiError>(&r)) return describe(*e);
  const auto& p = std::get<PeerEligibility>(r);
  if (const auto* f = eligible_facts(p)) return "Eligible(" + f->node_stable_id + ")";
  // Shows the first tag alone; at() throws if a tagged result carries no tags.
  if (const auto* t = std::get_if<PeerTagged>(&p)) return "Tagged(" + t->tags.at(0) + ")";
  // What is neither an error, eligible nor tagged ends here, so a new alternative in
  // PeerEligibility would get this label too until it has a branch of its own.
  return "AdvertisesRoutes";
}

LocalApiResult<PeerEligibility> lookup(tcp::endpoint peer) {
  return async::block_on(verify_pinned_tailscale_identity(peer));
}

// The status is a body and is wrapped in a 200 here, while the whois is a complete answer, so a
// test can script a refusal such as 404 for it.
json verification_scenario(const json& status, const json& whois) {
  return {{"routes", {{"/localapi/v0/status", json_answer(200, status)}}}, {"whois", {{"100.100.1.2", whois}}}};
}

class TailnetVerify : public TailscaleTest {
 protected:
  // A failed ASSERT in a helper ends the helper, not the test that called it.
  void store(const std::string& text) { ASSERT_TRUE(storage::write_state_key(kTailnetVerifiedPairingKey, text).ok()); }
  // The result of the delete is ignored because there may be no file yet, as in the first row of
  // the table. The load at the end is what proves that the record is gone.
  void remove_record() {
    auto dir = storage::state_dir();
    ASSERT_TRUE(dir.ok());
    (void)win::delete_file(storage::winpath::join(*dir, kTailnetVerifiedPairingKey));
    ASSERT_FALSE(load_tailnet_verified_pairing());
  }
};

// Peer and self stay fixed over the table and share login and user id, so a change in the verdict
// comes from the stored text.
TEST_F(TailnetVerify, StoredRecordTable) {
  TailscaleWhoisFacts peer;
  peer.node_stable_id = "nPeer";
  peer.login_name = "owner@example.com";
  peer.user_id = 42;
  TailscaleSelfFacts self;
  self.node_stable_id = "nSelf";
  self.login_name = "owner@example.com";
  self.user_id = 42;
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: no key at all
    // The node id, then the login, as they should be loaded. Nothing means that the text does not
    // count as a record: a missing, empty or non-string node id rejects it, while a bad login
    // merely loads as empty.
    std::optional<std::pair<std::string, std::string>> record;
    // 0 goes with no record, 255 with a record whose node and login both match this machine, and 1
    // with a record that has no login while the machine has one.
    TailnetVerdict verdict;
  } cases[] = {
      {"no key", std::nullopt, std::nullopt, 0},
      {"node and login", kRecord, std::pair<std::string, std::string>{"nSelf", "owner@example.com"}, 255},
      {"white space around", std::string(" \n") + kRecord + "\n\t",
       std::pair<std::string, std::string>{"nSelf", "owner@example.com"}, 255},
      {"an empty node id with a login", R"({"node_stable_id":"","login_name":"owner@example.com"})", std::nullopt, 0},
      {"a node id that is not a string", R"({"node_stable_id":5,"login_name":"owner@example.com"})", std::nullopt, 0},
      {"no login", R"({"node_stable_id":"nSelf"})", std::pair<std::string, std::string>{"nSelf", ""}, 1},
      {"a login that is not a string", R"({"node_stable_id":"nSelf","login_name":7})",
       std::pair<std::string, std::string>{"nSelf", ""}, 1},
      {"not JSON", "nSelf", std::nullopt, 0},
      {"a list", R"(["nSelf","owner@example.com"])", std::nullopt, 0},
      {"the last of a repeated key counts",
       R"({"node_stable_id":"","node_stable_id":"nSelf","login_name":"x","login_name":"owner@example.com"})",
       std::pair<std::string, std::string>{"nSelf", "owner@example.com"}, 255},
      {"a repeated node id whose last is empty", R"({"node_stable_id":"nSelf","node_stable_id":""})", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the row that stores nothing would find the record of an earlier row.
    remove_record();
    if (c.text) store(*c.text);
    const auto record = load_tailnet_verified_pairing();
    // Has to stop the test on a mismatch, because c.record is dereferenced below whenever a record
    // was loaded.
    ASSERT_EQ(record.has_value(), c.record.has_value());
    EXPECT_EQ(tailnet_verified_pairing_present(), c.record.has_value());
    if (record) {
      EXPECT_EQ(record->node_stable_id, c.record->first);
      EXPECT_EQ(record->login_name, c.record->second);
    }
    EXPECT_EQ(int(check_tailnet_peer_verification(peer, self, record)), int(c.verdict));
  }
  // A record without a login on a machine whose login is empty too.
  remove_record();
  store(R"({"node_stable_id":"nSelf"})");
  self.login_name.clear();
  // The two logins are now equal, both empty, yet the verdict is 2 and not the 255 of a full
  // match.
  EXPECT_EQ(int(check_tailnet_peer_verification(peer, self, load_tailnet_verified_pairing())), 2);
}

TEST_F(TailnetVerify, ThePeerLookupAsksStatusThenWhois) {
  store(kRecord);
  auto daemon = DaemonStandin::start(verification_scenario(status_body("nSelf", 42, "owner@example.com"),
                                                     json_answer(200, whois_body("nPeer", 42, "owner@example.com"))));
  ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
  EXPECT_EQ(describe_lookup(lookup(kViewer)), "Eligible(nPeer)");
  EXPECT_EQ(daemon->requests(), (std::vector<std::string>{expected_request("/localapi/v0/status"),
                                                          expected_request("/localapi/v0/whois?addr=100.100.1.2%3A41234")}));

  // The daemon's verdict on the peer and its failures come through as they are.
  struct Case {
    // The rows change the whois alone; the status keeps matching the record, so the lookup gets as
    // far as the whois in all of them.
    const char* what;
    json whois;
    const char* expected;
  } cases[] = {
      {"tagged", json_answer(200, [] {
         // Starts from the same body that was eligible above, so the added tag alone changes the
         // outcome.
         auto w = whois_body("nPeer", 42, "owner@example.com");
         w["Node"]["Tags"] = {"tag:server"};
         return w;
       }()),
       "Tagged(tag:server)"},
      {"an exit node", json_answer(200, [] {
         auto w = whois_body("nPeer", 42, "owner@example.com");
         w["Node"]["AllowedIPs"] = {"100.100.1.2/32", "0.0.0.0/0"};
         return w;
       }()),
       "AdvertisesRoutes"},
      {"unknown to the daemon", text_answer(404, "no match for IP:port"), "RefusedAddress(404)"},
      {"a whois without a node", json_answer(200, json::object()), "Malformed(no Node)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    daemon->set_scenario(verification_scenario(status_body("nSelf", 42, "owner@example.com"), c.whois));
    EXPECT_EQ(describe_lookup(lookup(kViewer)), c.expected);
  }
  // A daemon that is signed out is no daemon; the whois is not asked.
  daemon->set_scenario(verification_scenario(status_body("nSelf", 42, "owner@example.com", "NeedsLogin"),
                                       json_answer(200, whois_body("nPeer", 42, "owner@example.com"))));
  const size_t before = daemon->requests().size();
  EXPECT_EQ(describe_lookup(lookup(kViewer)), "NotDetected");
  // One more request is the status; a whois would have made it two.
  EXPECT_EQ(daemon->requests().size(), before + 1);
}

TEST_F(TailnetVerify, AddressesOutsideTheTailnetNeverReachTheDaemon) {
  store(kRecord);
  auto daemon = DaemonStandin::start(verification_scenario(status_body("nSelf", 42, "owner@example.com"),
                                                     json_answer(200, whois_body("nPeer", 42, "owner@example.com"))));
  ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
  for (const char* address : {"192.168.1.20", "100.128.0.1", "100.63.255.255", "127.0.0.1", "fd7a:115c:a1e1::1"}) {
    SCOPED_TRACE(address);
    // Reads the same as a 404 from the daemon, so the empty request list below is what shows that
    // the client decided by itself.
    EXPECT_EQ(describe_lookup(lookup(tcp::endpoint(make_address(address), 5000))), "RefusedAddress(404)");
  }
  EXPECT_TRUE(daemon->requests().empty());
  // Without a record nothing is asked either.
  remove_record();
  // kViewer lies inside the range and the daemon is serving, so the missing record is the sole
  // reason for this answer.
  EXPECT_EQ(describe_lookup(lookup(kViewer)), "NotDetected");
  EXPECT_TRUE(daemon->requests().empty());
}

TEST_F(TailnetVerify, AChangedIdentityIsRefusedWithAWarning) {
  store(kRecord);
  const std::string warning =
      " WARN host_core::tailscale_whois: the pinned Tailscale identity no longer matches this machine — refusing, "
      "verify again\n";
  auto daemon = DaemonStandin::start(verification_scenario(status_body("nOther", 42, "owner@example.com"),
                                                     json_answer(200, whois_body("nPeer", 42, "owner@example.com"))));
  ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
  EXPECT_EQ(describe_lookup(lookup(kViewer)), "NotDetected");
  ASSERT_EQ(lines_with("pinned Tailscale identity").size(), 1u);
  EXPECT_NE(lines_with("pinned Tailscale identity")[0].find(warning), std::string::npos)
      << lines_with("pinned Tailscale identity")[0];
  // Another login on the same node.
  daemon->set_scenario(verification_scenario(status_body("nSelf", 42, "Owner@example.com"),
                                       json_answer(200, whois_body("nPeer", 42, "owner@example.com"))));
  // The logins differ just in the case of the first letter, so the comparison with the record is
  // case-sensitive.
  EXPECT_EQ(describe_lookup(lookup(kViewer)), "NotDetected");
  EXPECT_EQ(lines_with("pinned Tailscale identity").size(), 2u);
  // The record is read again after this machine's facts: one that goes away meanwhile
  // refuses the peer the same way.
  json slow = verification_scenario(status_body("nSelf", 42, "owner@example.com"),
                              json_answer(200, whois_body("nPeer", 42, "owner@example.com")));
  // Holds the status answer back for half a second, which leaves time to remove the record between
  // the request and its answer.
  slow["routes"]["/localapi/v0/status"]["delay_ms"] = 500;
  daemon->set_scenario(slow);
  const size_t before = daemon->requests().size();
  Background<LocalApiResult<PeerEligibility>> call([] { return lookup(kViewer); });
  // An arrived request shows that the lookup has already found the record once. Removing it
  // earlier would end in NotDetected without a request or a warning, as in the test above.
  ASSERT_TRUE(daemon->wait_for_requests(before + 1));
  remove_record();
  ASSERT_TRUE(call.wait());
  EXPECT_EQ(describe_lookup(call.value()), "NotDetected");
  // The third warning tells this refusal from the one for a record that was missing at the start.
  EXPECT_EQ(lines_with("pinned Tailscale identity").size(), 3u);
  // No whois was asked in any of these.
  for (const auto& request : daemon->requests()) EXPECT_EQ(request, expected_request("/localapi/v0/status"));
}

// Goes through the object from make_tailscale_local_api() instead of the free functions and
// expects the same results: the record is read afresh on each load, and the facts and the lookup
// come from the daemon.
TEST_F(TailnetVerify, TheSeamOverTheDaemon) {
  auto api = make_tailscale_local_api();
  EXPECT_FALSE(api->load_tailnet_verified_pairing());
  store(kRecord);
  ASSERT_TRUE(api->load_tailnet_verified_pairing());
  EXPECT_EQ(api->load_tailnet_verified_pairing()->login_name, "owner@example.com");
  // The record is stored but no daemon runs yet: reading the record needs no daemon, while
  // fetching the facts does.
  EXPECT_EQ(error_of(async::block_on(api->fetch_self_facts())), "NotDetected");
  auto daemon = DaemonStandin::start(verification_scenario(status_body("nSelf", 42, "owner@example.com"),
                                                     json_answer(200, whois_body("nPeer", 42, "owner@example.com"))));
  ASSERT_TRUE(daemon->serving()) << daemon->failure_text();
  const auto self = async::block_on(api->fetch_self_facts());
  // Has to hold before std::get, which throws if the result is an error.
  ASSERT_EQ(error_of(self), "ok");
  EXPECT_EQ(std::get<TailscaleSelfFacts>(self).login_name, "owner@example.com");
  EXPECT_EQ(describe_lookup(async::block_on(api->verify_pinned_tailscale_identity(kViewer))), "Eligible(nPeer)");
}

}  // namespace
}  // namespace kv::tailscale::test
