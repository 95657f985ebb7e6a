// The paired-client roster through its real file: the stored form, the reader's edge
// cases, upsert, status changes, dedupe, and the failures that must not lose the roster.
#include "core/storage/roster.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/encoding/base64.hpp"
#include "core/storage/profiles.hpp"
#include "platform/base/log.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/core/stored_list_fixture.hpp"

namespace kv {
namespace {

using storage::PairedClient;
using storage::PairingOrigin;

// The key is also the name of the file that holds the roster, which is why the fault rules below
// match on it.
constexpr const char* kRosterKey = "paired-clients";
// Matched against the log as text, so it has to change together with the message in the reader.
constexpr const char* kRosterCorrupt = "Failed to deserialize paired clients, starting fresh";

// Standard Base64 of n bytes.
std::string key_of(size_t n, uint8_t fill = 7) { return base64_encode(std::vector<uint8_t>(n, fill)); }

// The key is a full 32 bytes, so entries built here count as usable. Members not given keep the
// defaults of PairedClient, among them not blocked and an unknown origin.
PairedClient client(std::string id, int64_t paired_at, std::string name, std::string status = "active") {
  PairedClient c;
  c.user_id = std::move(id);
  c.public_key = key_of(32);
  c.paired_at = paired_at;
  c.name = std::move(name);
  c.status = std::move(status);
  return c;
}

class Roster : public test::StoredListTest {};

// Checks the stored form in three ways: against jq for compactness and escaping, against a literal
// text for the member order, and by loading it back for equality.
TEST_F(Roster, SavedRosterReadsBackEqualAndIsCompactInMemberOrder) {
  // The name mixes what an encoder can get wrong: a two-byte character, quotes, a newline, a
  // backslash and a character beyond U+FFFF. The negative time shows that paired_at is signed.
  PairedClient full = client("viewer-1", -5, "Caf\xC3\xA9 \"quoted\"\n\\ \xF0\x9F\x98\x80");
  full.status = "unpair_pending";
  full.blocked = true;
  full.mac = "aa:bb:cc:dd:ee:ff";
  full.lan_url = "ws://192.168.1.20:41000";
  full.relay_url = "wss://relay.example/ws";
  full.tailscale_url = "ws://100.101.102.103:41000";
  full.tailscale_url_v6 = "ws://[fd7a:115c:a1e0::1]:41000";
  full.nickname = "den\ttab";
  full.origin = PairingOrigin::Tailnet;
  PairedClient bare = client("viewer-2", INT64_MAX, "");
  bare.origin = PairingOrigin::Qr;
  // The status is free text to the store, so a word it has no meaning for must come back
  // unchanged.
  PairedClient third = client("viewer-3", INT64_MIN, "x", "something else");
  third.origin = PairingOrigin::Code;
  const std::vector<PairedClient> roster = {full, bare, third, client("viewer-4", 0, "")};

  // jq keeps numbers as doubles: the extremes of paired_at are checked without it.
  ASSERT_TRUE(storage::save_paired_clients({full, client("viewer-5", 1'700'000'000, "")}).ok());
  // If formatting the stored text again with jq changes nothing, it was compact and escaped the
  // same way already.
  EXPECT_EQ(jq_compact(kRosterKey), get_key(kRosterKey)) << "compact, in order, escaped as jq escapes";

  ASSERT_TRUE(storage::save_paired_clients(roster).ok());
  EXPECT_EQ(storage::load_paired_clients(), roster);
  const std::string text = get_key(kRosterKey);
  // Cuts out the opening bracket and the first entry. The cut works only while no string in that
  // entry contains a closing brace followed by a comma, so keep that in mind when changing the
  // values.
  EXPECT_EQ(text.substr(0, text.find("},") + 1),
            "[{\"user_id\":\"viewer-1\",\"public_key\":\"" + key_of(32) +
                "\",\"paired_at\":-5,\"name\":\"Caf\xC3\xA9 \\\"quoted\\\"\\n\\\\ \xF0\x9F\x98\x80\","
                "\"status\":\"unpair_pending\",\"blocked\":true,\"mac\":\"aa:bb:cc:dd:ee:ff\","
                "\"lan_url\":\"ws://192.168.1.20:41000\",\"relay_url\":\"wss://relay.example/ws\","
                "\"tailscale_url\":\"ws://100.101.102.103:41000\","
                "\"tailscale_url_v6\":\"ws://[fd7a:115c:a1e0::1]:41000\",\"nickname\":\"den\\ttab\","
                "\"origin\":\"tailnet\"}");
  // A detour through a double would round 9223372036854775807 to 9223372036854775808, so the
  // digits are checked in the text itself.
  EXPECT_NE(text.find("\"paired_at\":9223372036854775807,"), std::string::npos);
  EXPECT_NE(text.find("\"paired_at\":-9223372036854775808,"), std::string::npos);
  EXPECT_EQ(text.back(), ']');

  // Saving an empty roster writes an empty array and does not delete the file. Loading it gives no
  // entries and no warning, which sets it apart from the empty file refused further down.
  ASSERT_TRUE(storage::save_paired_clients({}).ok());
  EXPECT_EQ(get_key(kRosterKey), "[]");
  EXPECT_TRUE(storage::load_paired_clients().empty());
  EXPECT_EQ(count_log(kRosterCorrupt), 0u);
}

// One entry's stored text, read and compared, or refused as a whole.
TEST_F(Roster, ReaderEdgeCases) {
  const std::string k = key_of(32);
  // Builds one entry with the three required members and splices the given text in before the
  // closing brace, so rest has to begin with a comma.
  auto entry = [&](const std::string& rest) {
    return "{\"user_id\":\"u\",\"public_key\":\"" + k + "\",\"paired_at\":100" + rest + "}";
  };
  PairedClient defaults;
  defaults.user_id = "u";
  defaults.public_key = k;
  defaults.paired_at = 100;
  // Gives the default entry with the changes of one case applied, so a row states only what
  // differs.
  auto with = [&](std::function<void(PairedClient&)> f) {
    PairedClient c = defaults;
    f(c);
    return std::optional<PairedClient>(c);
  };
  const std::optional<PairedClient> refused;
  // The document stands or falls as a whole: one bad element empties the roster. The origin is the
  // lenient member, where an unknown word or a value of another type reads as unknown. The five
  // optional texts accept null, but name, status and blocked do not. An entry may also be an array
  // in member order: the first three elements are required, missing ones at the end take defaults,
  // and a fourteenth is refused.
  struct Case {
    std::string name;
    std::string text;
    std::optional<PairedClient> want;  // nothing: the document is refused
  } cases[] = {
      {"only the required members", "[" + entry("") + "]", defaults},
      {"no paired_at", "[{\"user_id\":\"u\",\"public_key\":\"" + k + "\"}]", refused},
      {"no user_id", "[{\"public_key\":\"" + k + "\",\"paired_at\":1}]", refused},
      {"paired_at 1.5", "[{\"user_id\":\"u\",\"public_key\":\"k\",\"paired_at\":1.5}]", refused},
      {"paired_at 1e3", "[{\"user_id\":\"u\",\"public_key\":\"k\",\"paired_at\":1e3}]", refused},
      {"paired_at 2^63", "[{\"user_id\":\"u\",\"public_key\":\"k\",\"paired_at\":9223372036854775808}]", refused},
      {"paired_at -2^63", "[{\"user_id\":\"u\",\"public_key\":\"" + k + "\",\"paired_at\":-9223372036854775808}]",
       with([](auto& c) { c.paired_at = INT64_MIN; })},
      {"paired_at as text", "[{\"user_id\":\"u\",\"public_key\":\"k\",\"paired_at\":\"100\"}]", refused},
      {"origin QR", "[" + entry(",\"origin\":\"QR\"") + "]", defaults},
      {"origin 7", "[" + entry(",\"origin\":7") + "]", defaults},
      {"origin null", "[" + entry(",\"origin\":null") + "]", defaults},
      {"origin empty", "[" + entry(",\"origin\":\"\"") + "]", defaults},
      {"origin object", "[" + entry(",\"origin\":{\"a\":[1,{\"b\":null}]}") + "]", defaults},
      {"origin true", "[" + entry(",\"origin\":true") + "]", defaults},
      {"origin tailnet", "[" + entry(",\"origin\":\"tailnet\"") + "]",
       with([](auto& c) { c.origin = PairingOrigin::Tailnet; })},
      {"origin code", "[" + entry(",\"origin\":\"code\"") + "]", with([](auto& c) { c.origin = PairingOrigin::Code; })},
      {"mac null", "[" + entry(",\"mac\":null,\"nickname\":null") + "]", defaults},
      {"mac given", "[" + entry(",\"mac\":\"m\"") + "]", with([](auto& c) { c.mac = "m"; })},
      {"mac a number", "[" + entry(",\"mac\":1") + "]", refused},
      {"name null", "[" + entry(",\"name\":null") + "]", refused},
      {"status null", "[" + entry(",\"status\":null") + "]", refused},
      {"blocked null", "[" + entry(",\"blocked\":null") + "]", refused},
      {"blocked as text", "[" + entry(",\"blocked\":\"true\"") + "]", refused},
      {"blocked 1", "[" + entry(",\"blocked\":1") + "]", refused},
      {"unknown nested member", "[" + entry(",\"extra\":{\"deep\":[{}]},\"extra\":1") + "]", defaults},
      {"names are case-sensitive", "[" + entry(",\"Name\":\"N\",\"BLOCKED\":true") + "]", defaults},
      {"user_id twice", "[" + entry(",\"user_id\":\"v\"") + "]", refused},
      {"origin twice", "[" + entry(",\"origin\":\"qr\",\"origin\":\"qr\"") + "]", refused},
      {"array of three", "[[\"u\",\"" + k + "\",100]]", defaults},
      {"array of two", "[[\"u\",\"" + k + "\"]]", refused},
      {"array of thirteen",
       "[[\"u\",\"" + k + "\",100,\"n\",\"unpaired\",true,null,\"l\",null,null,null,\"nick\",\"qr\"]]",
       with([](auto& c) {
         // The elements go by position. After the three required ones come name, status and
         // blocked, then null for mac, "l" for lan_url, three nulls for relay_url and the two
         // tailscale members, and last nickname and origin.
         c.name = "n";
         c.status = "unpaired";
         c.blocked = true;
         c.lan_url = "l";
         c.nickname = "nick";
         c.origin = PairingOrigin::Qr;
       })},
      {"array of fourteen", "[[\"u\",\"" + k + "\",100,\"n\",\"active\",false,null,null,null,null,null,null,\"qr\",1]]",
       refused},
      {"array with a null name", "[[\"u\",\"" + k + "\",100,null]]", refused},
      {"array with a null origin", "[[\"u\",\"" + k + "\",100,\"\",\"active\",false,null,null,null,null,null,null,null]]",
       defaults},
      {"not an array", "{}", refused},
      {"an element that is a string", "[\"u\"]", refused},
      {"white space around", " \r\n\t[" + entry("") + "] \n", defaults},
      {"empty file", "", refused},
      {"blank file", "  \n", refused},
      {"trailing text", "[" + entry("") + "]x", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::reset_sites_for_tests();  // each case's warning counts on its own
    put_key(kRosterKey, c.text);
    // Taken before the load, so the checks below look at what this case adds and not at the total
    // of the cases so far.
    const size_t warnings = count_log(kRosterCorrupt);
    auto roster = storage::load_paired_clients();
    // An accepted document must give exactly the wanted entry with no warning. A refused one gives
    // an empty roster and one warning, and that includes an empty file.
    if (c.want) {
      ASSERT_EQ(roster.size(), 1u);
      EXPECT_EQ(roster[0], *c.want);
      EXPECT_EQ(count_log(kRosterCorrupt), warnings);
    } else {
      EXPECT_TRUE(roster.empty());
      EXPECT_EQ(count_log(kRosterCorrupt), warnings + 1);
      // The text has to survive a failed load, because a later change keeps a copy of the
      // unreadable content.
      EXPECT_EQ(get_key(kRosterKey), c.text) << "a load never rewrites the file";
    }
  }
}

// Loading fills in what the text leaves out, and saving writes all thirteen members in their fixed
// order. The shuffled input comes back sorted, the unknown junk member is gone, and absent texts
// are written as null.
TEST_F(Roster, DefaultsAreWrittenInFullOnTheNextSave) {
  put_key(kRosterKey, "[{\"paired_at\":100,\"public_key\":\"" + key_of(32) + "\",\"user_id\":\"u\",\"junk\":[1]}]");
  ASSERT_TRUE(storage::save_paired_clients(storage::load_paired_clients()).ok());
  EXPECT_EQ(get_key(kRosterKey), "[{\"user_id\":\"u\",\"public_key\":\"" + key_of(32) +
                               "\",\"paired_at\":100,\"name\":\"\",\"status\":\"active\",\"blocked\":false,"
                               "\"mac\":null,\"lan_url\":null,\"relay_url\":null,\"tailscale_url\":null,"
                               "\"tailscale_url_v6\":null,\"nickname\":null,\"origin\":\"unknown\"}]");
}

TEST_F(Roster, UsableKeysAreExactly32BytesOfCanonicalBase64) {
  // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the length of the text cannot
  // decide and the decoded size must. For 32 bytes, 43 characters carry 258 bits and two are left
  // over. A as the last one leaves them zero, while B sets the lowest, giving a second spelling of
  // the same bytes, which is refused.
  struct Case {
    std::string key;
    bool usable;
  } cases[] = {
      {key_of(32), true},
      {std::string(43, 'A') + "=", true},
      {std::string(42, 'A') + "B=", false},  // data bits in the last character's unused part
      {key_of(31), false},
      {key_of(33), false},
      {key_of(32).substr(0, 43), false},  // the padding left off
      {"", false},
      {" " + key_of(32), false},
      {std::string(43, '-') + "=", false},  // URL-safe alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(storage::is_usable_public_key(c.key), c.usable) << c.key;
}

TEST_F(Roster, UpsertAppendsAndRefreshesAnEntry) {
  // The clock is set before each upsert because the entry's paired_at is taken from it.
  set_now(1'700'000'100);
  ASSERT_TRUE(storage::upsert_paired_client("v1", key_of(32, 1), "Laptop", PairingOrigin::Code).ok());
  set_now(1'700'000'200);
  ASSERT_TRUE(storage::upsert_paired_client("v2", key_of(32, 2), "", PairingOrigin::Unknown).ok());
  auto roster = storage::load_paired_clients();
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0].paired_at, 1'700'000'100);
  EXPECT_EQ(roster[0].origin, PairingOrigin::Code);
  EXPECT_EQ(roster[0].status, "active");
  EXPECT_EQ(roster[1].origin, PairingOrigin::Unknown) << "a new entry stores unknown as given";
  EXPECT_EQ(roster[1].name, "");
  EXPECT_TRUE(storage::is_active_paired_client("v1"));
  // The total counts the roster after the new entry has been added.
  EXPECT_EQ(count_log("Paired record stored user_id=\"v2\" kind=\"paired client\" total=2"), 1u);

  // Pairing again: new key and time, the origin kept when the new one is unknown.
  roster[0].origin = PairingOrigin::Tailnet;
  // The values set here are ones the upsert below is not given, so finding them afterwards shows
  // that the entry was updated in place and not built anew.
  roster[0].mac = "m";
  roster[0].nickname = "nick";
  ASSERT_TRUE(storage::save_paired_clients(roster).ok());
  set_now(1'700'000'300);
  // The empty name and the unknown origin mean that the caller does not know them. Both leave the
  // stored value alone, while the key and the time are replaced.
  ASSERT_TRUE(storage::upsert_paired_client("v1", key_of(32, 9), "", PairingOrigin::Unknown).ok());
  auto again = storage::load_paired_clients();
  EXPECT_EQ(again[0].public_key, key_of(32, 9));
  EXPECT_EQ(again[0].paired_at, 1'700'000'300);
  EXPECT_EQ(again[0].origin, PairingOrigin::Tailnet);
  EXPECT_EQ(again[0].name, "Laptop") << "an empty name leaves the stored one";
  EXPECT_EQ(again[0].mac, "m");
  EXPECT_EQ(again[0].nickname, "nick");
}

// Pairing again makes the status active but does not lift a block. Being active takes both an
// active status and no block, so this client stays shut out until the block is removed separately.
TEST_F(Roster, UpsertOfAnUnpairedBlockedEntryKeepsItBlocked) {
  PairedClient c = client("v", 10, "Old");
  c.status = "unpaired";
  c.blocked = true;
  ASSERT_TRUE(storage::save_paired_clients({c}).ok());
  set_now(1'800'000'000);
  ASSERT_TRUE(storage::upsert_paired_client("v", key_of(32, 3), "New", PairingOrigin::Qr).ok());
  auto roster = storage::load_paired_clients();
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0].status, "active");
  EXPECT_EQ(roster[0].paired_at, 1'800'000'000);
  EXPECT_TRUE(roster[0].blocked);
  EXPECT_EQ(roster[0].name, "New");
  EXPECT_FALSE(storage::is_active_paired_client("v"));
}

TEST_F(Roster, UpsertWithoutAUsableKey) {
  // An existing entry: only a given name changes, and the roster is still saved.
  PairedClient c = client("v", 10, "Old", "unpaired");
  c.origin = PairingOrigin::Code;
  ASSERT_TRUE(storage::save_paired_clients({c}).ok());
  // The leading blank is still valid JSON, so the roster loads as before. A save writes the
  // compact form, so a file that starts with the bracket again proves that it was written.
  put_key(kRosterKey, " " + get_key(kRosterKey));  // the save below rewrites it
  set_now(1'800'000'000);
  ASSERT_TRUE(storage::upsert_paired_client("v", "", "Renamed", PairingOrigin::Qr).ok());
  // This is the one expected difference. The stored key, the time 10, the unpaired status and the
  // origin Code all stay, so an upsert without a key cannot bring an unpaired client back.
  c.name = "Renamed";
  EXPECT_EQ(storage::load_paired_clients(), std::vector<PairedClient>{c});
  EXPECT_EQ(get_key(kRosterKey)[0], '[') << "saved";
  EXPECT_EQ(count_log("Paired record stored"), 1u);

  // A new entry is refused with a warning, reported as success, and nothing is written.
  for (const std::string& key : {key_of(31), key_of(33), key_of(32).substr(0, 43), std::string()}) {
    const std::string before = get_key(kRosterKey);
    // The call reports success, so a caller cannot learn from the status that no entry was made;
    // the log is where it shows.
    ASSERT_TRUE(storage::upsert_paired_client("new", key, "N", PairingOrigin::Code).ok());
    EXPECT_EQ(get_key(kRosterKey), before);
  }
  // One warning for each of the four keys above.
  EXPECT_EQ(count_log("Refusing to create paired record with no usable 32-byte key (keyless roster entry) "
                      "user_id=\"new\" kind=\"paired client\""),
            4u);
  // With no file at all, none is created.
  std::filesystem::remove(host(key_path(kRosterKey)));
  ASSERT_TRUE(storage::upsert_paired_client("new", key_of(31), "N", PairingOrigin::Code).ok());
  // The refusal comes before any write, so not even an empty roster appears.
  EXPECT_FALSE(has_key(kRosterKey));
}

// Reading and changing treat a repeated id differently: the active check looks at all entries with
// the id, while upsert and the status change work on the first one only.
TEST_F(Roster, TwoEntriesWithOneUserId) {
  PairedClient first = client("dup", 10, "First", "unpaired");
  PairedClient second = client("dup", 20, "Second");
  ASSERT_TRUE(storage::save_paired_clients({first, second}).ok());
  // The first entry is unpaired, so the yes comes from the second.
  EXPECT_TRUE(storage::is_active_paired_client("dup")) << "every entry with the id counts";

  set_now(1'900'000'000);
  ASSERT_TRUE(storage::upsert_paired_client("dup", key_of(32, 5), "Up", PairingOrigin::Qr).ok());
  auto roster = storage::load_paired_clients();
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0].name, "Up");
  EXPECT_EQ(roster[0].status, "active");
  // The second entry keeps its old key, name and time, and the two are not merged.
  EXPECT_EQ(roster[1], second);

  auto found = storage::set_paired_client_status("dup", "unpair_pending");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(*found);
  roster = storage::load_paired_clients();
  EXPECT_EQ(roster[0].status, "unpair_pending");
  // The client still has an active entry after the change, because the search stopped at the first
  // match.
  EXPECT_EQ(roster[1].status, "active");
}

TEST_F(Roster, StatusChanges) {
  ASSERT_TRUE(storage::save_paired_clients({client("a", 1, "A"), client("b", 2, "B")}).ok());
  const std::string before = get_key(kRosterKey);

  // An unknown id is no failure: the result is ok and holds false, with nothing written and
  // nothing logged.
  auto missing = storage::set_paired_client_status("nobody", "unpaired");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_EQ(get_key(kRosterKey), before);
  EXPECT_EQ(count_log("Paired client status updated"), 0u);

  // Any text is stored; the same text again is still a change that saves.
  for (const char* status : {"Active", "active", "active"}) {
    auto r = storage::set_paired_client_status("a", status);
    ASSERT_TRUE(r.ok() && *r);
    EXPECT_EQ(storage::load_paired_clients()[0].status, status);
  }
  // Two and not three, since the log shows the status as given and the first round wrote it with a
  // capital.
  EXPECT_EQ(count_log("Paired client status updated device_id=\"a\" status=\"active\""), 2u);

  // Unpairing with no device profile: found, and no warning.
  auto unpaired = storage::set_paired_client_status("b", "unpaired");
  ASSERT_TRUE(unpaired.ok() && *unpaired);
  EXPECT_FALSE(storage::is_active_paired_client("b"));
  // A missing profile counts as already removed. A warning here would be raised for each client
  // that was unpaired before it had a session.
  EXPECT_EQ(count_log("Unpair converged but the profile was not deleted"), 0u);
}

// The status change to unpaired also deletes the client's entry from the device profiles, which
// are a separate stored list.
TEST_F(Roster, UnpairingRemovesTheDeviceProfile) {
  ASSERT_TRUE(storage::save_paired_clients({client("a", 1, "A"), client("b", 2, "B")}).ok());
  const uint32_t rates[] = {5'000'000};
  // The star takes the value out of the result, so this checks that a profile was really recorded
  // and not only that the call did not fail.
  ASSERT_TRUE(*storage::record_profile_session("a", RateClass::Lan, rates, false, std::nullopt, 10));
  ASSERT_TRUE(*storage::record_profile_session("b", RateClass::Lan, rates, false, std::nullopt, 10));

  // Moving to another status keeps the profile.
  ASSERT_TRUE(*storage::set_paired_client_status("a", "unpair_pending"));
  EXPECT_EQ(storage::load_device_profiles().size(), 2u);
  ASSERT_TRUE(*storage::set_paired_client_status("a", "unpaired"));
  auto profiles = storage::load_device_profiles();
  ASSERT_EQ(profiles.size(), 1u);
  // Only the profile with the unpaired id goes; the other client's stays.
  EXPECT_EQ(profiles[0].client_device_id, "b");
  EXPECT_EQ(count_log("Device profile removed device_id=\"a\""), 1u);

  // A profile that cannot be removed is logged; the status change stands.
  ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", ".device-profiles.tmp", win::ERROR_ACCESS_DENIED, 1, 1}).ok());
  // The fault hits the temporary file of the profile list. The roster has a file of its own, so
  // its save goes through and the call still reports that the client was found.
  auto r = storage::set_paired_client_status("b", "unpaired");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(storage::load_paired_clients()[1].status, "unpaired");
  EXPECT_EQ(count_log("WARN kelvara_core::storage: Unpair converged but the profile was not deleted"), 1u);
  EXPECT_EQ(count_log("device_id=\"b\""), 2u);  // the warning and the status line
  // The profile of b is still there, since the list was not replaced.
  EXPECT_EQ(storage::load_device_profiles().size(), 1u);
}

// Entries compete only when they are active and their names agree after trimming blanks and
// lower-casing. Within such a group the latest paired_at wins, and the rest are dropped.
TEST_F(Roster, DedupeKeepsTheNewestActiveEntryPerName) {
  auto blocked = [](PairedClient c) {
    c.blocked = true;
    return c;
  };
  // In the first row the names all fold to "laptop": a with 100 loses to 200, while b and c tie
  // and both stay. Entries with another status pass through, so d with 300 neither wins nor goes.
  // Blanks include U+3000. Lower-casing follows the full Unicode rules: U+0130 becomes i plus
  // U+0307, and a capital sigma at the end of a word becomes the final form. The dotless i is
  // lower case already and so remains a different letter from i.
  struct Case {
    std::string name;
    std::vector<PairedClient> roster;
    std::vector<std::string> kept;  // user_ids in order
  } cases[] = {
      {"case and blanks fold together",
       {client("a", 100, " Laptop "), client("b", 200, "laptop"), client("c", 200, "LAPTOP")},
       {"b", "c"}},
      {"other statuses neither count nor go",
       {client("a", 100, " Laptop "), client("b", 200, "laptop"), client("c", 200, "LAPTOP"),
        client("d", 300, "laptop", "unpaired")},
       {"b", "c", "d"}},
      {"empty names share one key", {client("a", 5, ""), client("b", 6, "")}, {"b"}},
      {"blank names fold with empty ones", {client("a", 7, " \xE3\x80\x80"), client("b", 6, "")}, {"a"}},
      {"a blocked entry is dropped like any", {blocked(client("a", 1, "Tab")), client("b", 2, "tab")}, {"b"}},
      {"a blocked entry can win", {client("a", 1, "Tab"), blocked(client("b", 2, "tab"))}, {"b"}},
      {"negative times compare signed", {client("a", -1, "x"), client("b", -2, "X")}, {"a"}},
      {"different names stay", {client("a", 1, "one"), client("b", 2, "two")}, {"a", "b"}},
      {"full case rules: dotted I", {client("a", 1, "\xC4\xB0" "pad"), client("b", 2, "i\xCC\x87pad")}, {"b"}},
      {"full case rules: final sigma", {client("a", 1, "\xCE\x9F\xCE\xA3"), client("b", 2, "\xCE\xBF\xCF\x82")}, {"b"}},
      {"a dotless i is another name", {client("a", 1, "\xC4\xB1pad"), client("b", 2, "ipad")}, {"a", "b"}},
      {"status is case-sensitive", {client("a", 1, "n", "Active"), client("b", 2, "n")}, {"a", "b"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    auto out = storage::dedupe_active_paired_clients(c.roster);
    std::vector<std::string> ids;
    // The ids are compared as a list, so this also checks that the survivors keep their order.
    for (const auto& e : out) ids.push_back(e.user_id);
    EXPECT_EQ(ids, c.kept) << c.name;
  }
}

// A read that fails for any reason but absence stops the change: the file stays as it
// was instead of being replaced by a roster holding only the new entry.
TEST_F(Roster, ReadFailureLeavesTheRosterUntouched) {
  ASSERT_TRUE(storage::save_paired_clients({client("a", 1, "A"), client("b", 2, "B")}).ok());
  const std::string before = get_key(kRosterKey);
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "\\paired-clients", win::ERROR_SHARING_VIOLATION, 1, 1}).ok());
  auto st = storage::upsert_paired_client("c", key_of(32), "C", PairingOrigin::Code);
  ASSERT_FALSE(st.ok());
  // The system error reaches the caller unchanged, so a sharing violation can be told apart from
  // damaged content.
  EXPECT_EQ(st.error().os_code(), win::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(get_key(kRosterKey), before);

  // Here the file opens and the read itself fails, which must stop the change in the same way as a
  // failed open.
  ASSERT_TRUE(winsim::add_fault_rule({"ReadFile", "\\paired-clients", win::ERROR_LOCK_VIOLATION, 1, 1}).ok());
  auto status = storage::set_paired_client_status("a", "unpaired");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().os_code(), win::ERROR_LOCK_VIOLATION);
  EXPECT_EQ(get_key(kRosterKey), before);

  // Readers still never fail: a failed read is an empty roster.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "\\paired-clients", win::ERROR_ACCESS_DENIED, 1, 1}).ok());
  // A false from this check can therefore mean a failed read as well as a client that is not
  // paired.
  EXPECT_FALSE(storage::is_active_paired_client("a"));
  // The fault applied to one open only, so the same question now gets the true answer.
  EXPECT_TRUE(storage::is_active_paired_client("a"));
  // A read that fails is not logged as damage, and none of the content is treated as corrupt.
  EXPECT_EQ(count_log(kRosterCorrupt), 0u);
}

// A roster that cannot be read is kept beside the key before the first change replaces it.
TEST_F(Roster, UnreadableRosterIsKeptBeforeItIsReplaced) {
  // The text stops after the comma, like a file cut off in the middle of a write. The entry in it
  // is complete, but the document is refused as a whole.
  const std::string damaged = "[{\"user_id\":\"a\",\"public_key\":\"" + key_of(32) + "\",\"paired_at\":1},\n";
  put_key(kRosterKey, damaged);
  EXPECT_TRUE(storage::load_paired_clients().empty());
  EXPECT_FALSE(has_key("paired-clients.corrupt")) << "reading alone keeps nothing";

  // The unpair of an entry it no longer sees writes nothing.
  EXPECT_FALSE(*storage::set_paired_client_status("a", "unpaired"));
  EXPECT_EQ(get_key(kRosterKey), damaged);

  // The upsert starts from an empty roster, so the new file holds b alone. The old bytes go into
  // the .corrupt key first, otherwise this save would destroy the last trace of a.
  ASSERT_TRUE(storage::upsert_paired_client("b", key_of(32), "B", PairingOrigin::Code).ok());
  auto roster = storage::load_paired_clients();
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0].user_id, "b");
  EXPECT_EQ(get_key("paired-clients.corrupt"), damaged);
  EXPECT_EQ(count_log("kept the unreadable content before replacing it"), 1u);

  // One copy: the next damaged roster replaces it. Bytes that are not UTF-8 count as damage.
  const std::string not_text = "[{\"user_id\":\"\xFF\"}]";
  put_key(kRosterKey, not_text);
  EXPECT_TRUE(storage::load_paired_clients().empty());
  ASSERT_TRUE(storage::upsert_paired_client("c", key_of(32), "C", PairingOrigin::Code).ok());
  EXPECT_EQ(get_key("paired-clients.corrupt"), not_text);
  // The entry b from the step before is gone, since the content written over it could not be read
  // and the roster began empty again.
  EXPECT_EQ(storage::load_paired_clients().size(), 1u);

  // When the copy cannot be kept, nothing is replaced.
  put_key(kRosterKey, damaged);
  ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", ".paired-clients.corrupt.tmp", win::ERROR_DISK_FULL, 1, 1}).ok());
  auto st = storage::upsert_paired_client("d", key_of(32), "D", PairingOrigin::Code);
  // Unlike the refused key earlier, this is reported as an error, because the new client was not
  // stored and the caller has to know.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().os_code(), win::ERROR_DISK_FULL);
  // The copy is made before the roster is written, so a full disk at that point leaves the damaged
  // text where it was.
  EXPECT_EQ(get_key(kRosterKey), damaged);
  // The earlier copy survives too, because the fault stopped the temporary file from taking its
  // place.
  EXPECT_EQ(get_key("paired-clients.corrupt"), not_text);
}

}  // namespace
}  // namespace kv
