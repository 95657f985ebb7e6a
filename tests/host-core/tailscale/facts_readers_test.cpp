// The readers of the daemon's status, whois and prefs answers, the peer classification and
// the run-unattended state's texts and codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host-core/tailscale/answers.hpp"
#include "tests/host-core/tailscale/daemon_standin.hpp"
#include "tests/host-core/tailscale/result_text.hpp"

namespace kv::tailscale::test {
namespace {

using nlohmann::json;

// A compact description of self facts for table comparisons.
std::string describe_self(const LocalApiResult<TailscaleSelfFacts>& r) {
  // Errors become text too, so a table row needs one expected string for either outcome.
  if (const auto* e = std::get_if<LocalApiError>(&r)) return describe(*e);
  const auto& f = std::get<TailscaleSelfFacts>(r);
  // A field the reader found no value for leaves nothing between its bars: "|||||7" would be facts
  // with user id 7 and five empty texts.
  return f.tailnet_name + "|" + f.magic_dns_suffix + "|" + f.node_stable_id + "|" + f.host_name + "|" + f.login_name +
         "|" + std::to_string(f.user_id);
}

// Three outcomes are told apart. A backend state other than exactly "Running", or none, is
// NotDetected; broken JSON or a missing Self or UserID is Malformed; the rest gives facts. Of the
// facts just UserID is required, and it must be written as plain digits that fit 64 bits: 1.0, 1e3
// and -0 are refused although their values are whole numbers. Zero is a valid id and finds the
// profile under "0".
TEST(TailscaleFacts, StatusAnswerTable) {
  const json good = status_body("nSelf", 12345, "owner@example.com");
  auto with = [&](auto edit) {
    // Each edit works on its own copy, so no row sees the changes of another.
    json j = good;
    edit(j);
    return j.dump();
  };
  // Some bodies are raw text because a nlohmann value would not keep what they test: -0 would be
  // dumped as 0, 18446744073709551616 (one more than 64 bits hold) would turn into a
  // floating-point number, and an object holds a repeated key once.
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  } cases[] = {
      {"a running daemon", good.dump(),
       "example-tailnet|example-tailnet.ts.net|nSelf|DESKTOP-KELVARA|owner@example.com|12345"},
      {"NeedsLogin with a complete Self", with([](json& j) { j["BackendState"] = "NeedsLogin"; }), "NotDetected"},
      {"Stopped", with([](json& j) { j["BackendState"] = "Stopped"; }), "NotDetected"},
      {"running in another case", with([](json& j) { j["BackendState"] = "running"; }), "NotDetected"},
      {"no backend state", with([](json& j) { j.erase("BackendState"); }), "NotDetected"},
      {"a backend state that is not a string", with([](json& j) { j["BackendState"] = 1; }), "NotDetected"},
      {"not JSON", "<html>", "Malformed(body is not JSON)"},
      {"trailing text", good.dump() + "x", "Malformed(body is not JSON)"},
      {"no Self", with([](json& j) { j.erase("Self"); }), "Malformed(no Self)"},
      {"a null Self is there but has no user", with([](json& j) { j["Self"] = nullptr; }), "Malformed(no Self.UserID)"},
      {"no UserID", with([](json& j) { j["Self"].erase("UserID"); }), "Malformed(no Self.UserID)"},
      {"a negative UserID", with([](json& j) { j["Self"]["UserID"] = -1; }), "Malformed(no Self.UserID)"},
      {"a fractional UserID", R"({"BackendState":"Running","Self":{"UserID":1.0}})", "Malformed(no Self.UserID)"},
      {"an exponent UserID", R"({"BackendState":"Running","Self":{"UserID":1e3}})", "Malformed(no Self.UserID)"},
      {"minus zero", R"({"BackendState":"Running","Self":{"UserID":-0}})", "Malformed(no Self.UserID)"},
      {"a UserID over 64 bits", R"({"BackendState":"Running","Self":{"UserID":18446744073709551616}})",
       "Malformed(no Self.UserID)"},
      {"the largest UserID", R"({"BackendState":"Running","Self":{"UserID":18446744073709551615}})",
       "|||||18446744073709551615"},
      {"UserID 0", R"({"BackendState":"Running","Self":{"UserID":0},"User":{"0":{"LoginName":"zero@x"}}})",
       "||||zero@x|0"},
      {"a string UserID", with([](json& j) { j["Self"]["UserID"] = "12345"; }), "Malformed(no Self.UserID)"},
      {"no profile for the user",
       with([](json& j) { j["User"] = {{"99", {{"LoginName", "other@example.com"}}}}; }),
       "example-tailnet|example-tailnet.ts.net|nSelf|DESKTOP-KELVARA||12345"},
      {"no CurrentTailnet", with([](json& j) { j.erase("CurrentTailnet"); }), "||nSelf|DESKTOP-KELVARA|owner@example.com|12345"},
      {"values of other types count as absent",
       with([](json& j) {
         // Wrong types are dropped here without failing the answer, unlike a wrong UserID. The
         // untouched UserID is what still makes this a success.
         j["Self"]["ID"] = 5;
         j["Self"]["HostName"] = nullptr;
         // The tailnet name and the DNS suffix are both members of CurrentTailnet, so a text in
         // its place empties two fields at once.
         j["CurrentTailnet"] = "x";
         // The profile is still found under "12345"; its login alone is unusable.
         j["User"]["12345"]["LoginName"] = true;
       }),
       "||||" "|12345"},
      // A repeated key counts with its last value, as a map filled member by member holds it.
      {"the last of a repeated key counts",
       R"({"BackendState":"Stopped","BackendState":"Running","Self":{"UserID":1,"ID":"a","ID":"b"},"Self":{"UserID":7,"ID":"last"},"User":{"7":{"LoginName":"x"},"7":{"LoginName":"y"}}})",
       "||last||y|7"},
      {"nesting deeper than the reader takes", "{\"BackendState\":\"Running\",\"Self\":" + std::string(200, '[') +
       std::string(200, ']') + "}", "Malformed(body is not JSON)"},
  };
  for (const auto& c : cases) {
    // The rows share one expectation line, so the trace is what names the failing row.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe_self(read_self_facts(c.body)), c.expected);
  }
}

std::string describe_whois(const LocalApiResult<TailscaleWhoisFacts>& r) {
  if (const auto* e = std::get_if<LocalApiError>(&r)) return describe(*e);
  const auto& f = std::get<TailscaleWhoisFacts>(r);
  // The comma follows each item, so an empty list "[]" differs from a list holding one empty text,
  // "[,]".
  auto list = [](const std::vector<std::string>& v) {
    std::string s = "[";
    for (const auto& x : v) s += x + ",";
    return s + "]";
  };
  // The four lists come as tags, primary routes, addresses, allowed IPs. A dash marks an absent
  // masquerade address, which an empty text would not show.
  return f.node_stable_id + "|" + f.name + "|" + f.login_name + "|" + f.display_name + "|" + list(f.tags) +
         list(f.primary_routes) + list(f.addresses) + list(f.allowed_ips) + "|" +
         f.self_node_v4_masq_addr.value_or("-") + "|" + std::to_string(f.user_id) + "|" + (f.online ? "on" : "off");
}

// Node, a non-empty text StableID and User are required, while UserProfile may be missing and then
// leaves login and display name empty. Its ID is compared with Node.User when it is a number: 7
// against 8 fails the answer, but the text "7" is ignored. A list that is null or absent reads as
// empty; one of the wrong shape fails the whole answer, and the error names the field.
TEST(TailscaleFacts, WhoisAnswerTable) {
  const json good = whois_body("nPeer", 8, "owner@example.com");
  auto with = [&](auto edit) {
    json j = good;
    edit(j);
    return j.dump();
  };
  // Used again for the rows whose edit must make no difference, such as Tags set to null, which
  // whois_body already sends.
  const std::string good_text =
      "nPeer|viewer-laptop.example-tailnet.ts.net.|owner@example.com|Owner|[][][100.100.1.2/32,][100.100.1.2/32,]|-|8|on";
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  } cases[] = {
      {"a person's device", good.dump(), good_text},
      {"not JSON", "", "Malformed(body is not JSON)"},
      {"no Node", with([](json& j) { j.erase("Node"); }), "Malformed(no Node)"},
      {"an empty StableID", with([](json& j) { j["Node"]["StableID"] = ""; }), "Malformed(no Node.StableID)"},
      {"a StableID that is a number", with([](json& j) { j["Node"]["StableID"] = 5; }), "Malformed(no Node.StableID)"},
      {"no User", with([](json& j) { j["Node"].erase("User"); }), "Malformed(no Node.User)"},
      {"UserProfile.ID 7 against User 8", with([](json& j) { j["UserProfile"]["ID"] = 7; }),
       "Malformed(UserProfile.ID != Node.User)"},
      {"UserProfile.ID given as the string 7", with([](json& j) { j["UserProfile"]["ID"] = "7"; }), good_text},
      {"no UserProfile", with([](json& j) { j.erase("UserProfile"); }),
       "nPeer|viewer-laptop.example-tailnet.ts.net.|||[][][100.100.1.2/32,][100.100.1.2/32,]|-|8|on"},
      {"Tags null", with([](json& j) { j["Node"]["Tags"] = nullptr; }), good_text},
      {"one tag", with([](json& j) { j["Node"]["Tags"] = {"tag:server"}; }),
       "nPeer|viewer-laptop.example-tailnet.ts.net.|owner@example.com|Owner|[tag:server,][][100.100.1.2/32,][100.100.1.2/32,]|-|8|on"},
      {"Tags not a list", with([](json& j) { j["Node"]["Tags"] = "tag:server"; }), "Malformed(Node.Tags)"},
      {"a route that is not text", with([](json& j) { j["Node"]["PrimaryRoutes"] = {1}; }),
       "Malformed(Node.PrimaryRoutes)"},
      {"Addresses of the wrong shape", with([](json& j) { j["Node"]["Addresses"] = json::object(); }),
       "Malformed(Node.Addresses)"},
      {"AllowedIPs of the wrong shape, and Tags too: Tags first",
       with([](json& j) {
         // The braces make an array with one null in it, so here the element is wrong and not the
         // list.
         j["Node"]["AllowedIPs"] = {nullptr};
         // With both lists wrong the error must name Tags, which pins the order in which the
         // reader reports them.
         j["Node"]["Tags"] = 1;
       }),
       "Malformed(Node.Tags)"},
      {"AllowedIPs of the wrong shape", with([](json& j) { j["Node"]["AllowedIPs"] = {nullptr}; }),
       "Malformed(Node.AllowedIPs)"},
      {"a masquerade address, Online not a boolean",
       with([](json& j) {
         j["Node"]["SelfNodeV4MasqAddrForThisPeer"] = "100.64.0.7";
         // A number is not taken as true: the node reads as offline, and the answer still
         // succeeds.
         j["Node"]["Online"] = 1;
       }),
       "nPeer|viewer-laptop.example-tailnet.ts.net.|owner@example.com|Owner|[][][100.100.1.2/32,][100.100.1.2/32,]|100.64.0.7|8|off"},
      {"the last of a repeated key counts",
       R"({"Node":{"StableID":"first","User":8,"StableID":"second","Tags":["tag:x"],"Tags":null},"UserProfile":{"ID":7},"UserProfile":{"ID":8,"LoginName":"z"}})",
       "second||z||[][][][]|-|8|off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe_whois(read_whois_facts(c.body)), c.expected);
  }
}

std::string describe_peer(const PeerEligibility& p) {
  if (std::holds_alternative<PeerEligible>(p)) return "Eligible";
  // at() throws on an empty list, so a tagged verdict without tags fails the test instead of
  // reading past the end.
  if (const auto* t = std::get_if<PeerTagged>(&p)) return "Tagged:" + t->tags.at(0);
  // Reached for whatever is neither eligible nor tagged, so an alternative added to
  // PeerEligibility needs its own branch above or it is reported under this name.
  return "AdvertisesRoutes";
}

TEST(TailscaleFacts, PeerClassification) {
  TailscaleWhoisFacts base;
  base.node_stable_id = "n";
  base.addresses = {"100.100.1.2/32", "fd7a:115c:a1e0::2/128"};
  // Equal lists make the unedited base eligible, so a different verdict comes from the row's edit.
  base.allowed_ips = base.addresses;
  struct Case {
    const char* what;
    std::function<void(TailscaleWhoisFacts&)> edit;
    const char* expected;
  } cases[] = {
      {"own addresses", [](auto&) {}, "Eligible"},
      {"own addresses in another order", [](auto& f) { std::swap(f.allowed_ips[0], f.allowed_ips[1]); }, "Eligible"},
      {"a subset of its addresses", [](auto& f) { f.allowed_ips.pop_back(); }, "Eligible"},
      {"nothing at all", [](auto& f) { f.addresses.clear(), f.allowed_ips.clear(); }, "Eligible"},
      {"plus 0.0.0.0/0", [](auto& f) { f.allowed_ips.push_back("0.0.0.0/0"); }, "AdvertisesRoutes"},
      {"allowed IPs without addresses", [](auto& f) { f.addresses.clear(); }, "AdvertisesRoutes"},
      {"a primary route", [](auto& f) { f.primary_routes = {"192.168.1.0/24"}; }, "AdvertisesRoutes"},
      {"texts compared byte for byte", [](auto& f) { f.allowed_ips[0] = "100.100.1.2/032"; }, "AdvertisesRoutes"},
      {"tags before routes",
       [](auto& f) {
         // Either setting alone would rule the peer out; with both, the verdict must be the tag.
         f.tags = {"tag:server"};
         f.primary_routes = {"10.0.0.0/8"};
       },
       "Tagged:tag:server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = base;
    c.edit(f);
    const auto peer = classify_tailnet_peer(f);
    EXPECT_EQ(describe_peer(peer), c.expected);
    // For an eligible peer the verdict also carries the facts, and these must be the ones passed
    // in after the edit.
    if (const auto* facts = eligible_facts(peer)) {
      EXPECT_EQ(facts->addresses, f.addresses);
    }
  }
}

// An object without ForceDaemon means false, but a value of another type, null included, means the
// setting could not be read. The same holds for a body that is no object or no JSON. As in the
// other readers, the last of a repeated key counts.
TEST(TailscaleFacts, PrefsAndBackendState) {
  struct Case {
    const char* body;
    std::optional<bool> force;
  } prefs[] = {
      {"{}", false},
      {R"({"ForceDaemon":true})", true},
      {R"({"ForceDaemon":false,"WantRunning":true})", false},
      {R"({"ForceDaemon":"true"})", std::nullopt},
      {R"({"ForceDaemon":null})", std::nullopt},
      {R"([{"ForceDaemon":true}])", std::nullopt},
      {"true", std::nullopt},
      {"not json", std::nullopt},
      {R"({"ForceDaemon":false,"ForceDaemon":true})", true},
  };
  for (const auto& c : prefs) {
    SCOPED_TRACE(c.body);
    // An empty optional is not equal to false, so "unreadable" and "off" cannot pass for each
    // other.
    EXPECT_EQ(read_force_daemon(c.body), c.force);
  }
  // Any text is returned as the state, not just "Running"; a number, broken JSON or an array gives
  // nothing.
  EXPECT_EQ(read_backend_state(status_body("n", 1, "x", "NeedsLogin").dump()), "NeedsLogin");
  EXPECT_EQ(read_backend_state(R"({"BackendState":7})"), std::nullopt);
  EXPECT_EQ(read_backend_state("{"), std::nullopt);
  EXPECT_EQ(read_backend_state("[]"), std::nullopt);
  // A status answer that read_self_facts takes for no daemon still names its state.
  EXPECT_EQ(error_of(read_self_facts(status_body("n", 1, "x", "NeedsLogin").dump())), "NotDetected");
}

TEST(TailscaleFacts, StringListsAndProfiles) {
  auto parsed = json::parse(R"({"a":null,"b":["x","y"],"c":["x",1],"d":{},"u":{"42":{"LoginName":"l"}}})");
  // The readers tested here take values of the project's own parser, so the nlohmann value is
  // dumped and parsed again. The name is written in full because plain json means nlohmann's type
  // in this file.
  auto v = kv::json::parse(parsed.dump());
  // Must stop the test on failure, since the lines below dereference v.
  ASSERT_TRUE(v.ok());
  // The second argument is the name that an error carries: key "c" gives "Malformed(K.c)".
  auto list = [&](const char* key) { return read_string_list(json_member(&*v, key), std::string("K.") + key); };
  EXPECT_EQ(std::get<std::vector<std::string>>(list("missing")), std::vector<std::string>{});
  EXPECT_EQ(std::get<std::vector<std::string>>(list("a")), std::vector<std::string>{});
  EXPECT_EQ(std::get<std::vector<std::string>>(list("b")), (std::vector<std::string>{"x", "y"}));
  // One wrong element rejects the list: ["x",1] does not shrink to ["x"].
  EXPECT_EQ(error_of(list("c")), "Malformed(K.c)");
  EXPECT_EQ(error_of(list("d")), "Malformed(K.d)");
  // The id is looked up by its decimal text, so 42 finds the member "42".
  const auto* profile = user_profile_of(json_member(&*v, "u"), 42);
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(json_member(profile, "LoginName")->text, "l");
  // The key must match as a whole: 4 is not found in "42".
  EXPECT_EQ(user_profile_of(json_member(&*v, "u"), 4), nullptr);
  EXPECT_EQ(user_profile_of(json_member(&*v, "b"), 0), nullptr);  // not an object
}

// The codes are fixed numbers and do not follow the order of the states: Unreadable is the fifth
// row but has code 5, and no row gives 4. Adding or moving a state must leave the existing codes
// as they are.
TEST(TailscaleFacts, StateTextsAndCodes) {
  struct Case {
    TailscaleState state;
    const char* text;
    uint8_t code;
  } cases[] = {
      {TailscaleState::forced(false), "ForceDaemon(false)", 0},
      {TailscaleState::forced(true), "ForceDaemon(true)", 1},
      {TailscaleState::not_detected(), "NotDetected", 2},
      {TailscaleState::needs_login(), "NeedsLogin", 3},
      {TailscaleState::unreadable(), "Unreadable", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tailscale_state_debug_text(c.state), c.text);
    EXPECT_EQ(tailscale_state_code(c.state), c.code);
  }
}

}  // namespace
}  // namespace kv::tailscale::test
