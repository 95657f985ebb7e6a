// Device profiles through their real file: the latch guard, the caps, ceilings, seeds,
// the reader's edge cases and the failures that must not lose the profiles.
#include "core/storage/profiles.hpp"

#include <gtest/gtest.h>

#include "platform/win/types.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/core/stored_list_fixture.hpp"

namespace kv {
namespace {

using storage::DeviceProfile;
using storage::ProfileClassStats;
using storage::ProfileDecoderCeiling;
using storage::ProfileSessionSummary;

constexpr const char* kProfilesKey = "device-profiles";
// `load_device_profiles` returns an empty list for unreadable text, just as it would for a file
// without profiles. Counting this warning is how the tests tell the two apart.
constexpr const char* kProfilesCorrupt = "Failed to deserialize device profiles, starting fresh";

class Profiles : public test::StoredListTest {
 protected:
  // Puts the arguments most tests vary first and gives the others defaults. Note the order in the
  // call: `stalled` goes before `ceiling` there.
  static Result<bool> record(const std::string& id, RateClass cls, std::vector<uint32_t> rates, int64_t now,
                             std::optional<ProfileDecoderCeiling> ceiling = std::nullopt, bool stalled = false) {
    return storage::record_profile_session(id, cls, rates, stalled, ceiling, now);
  }
  // Reads the file again on each call, so it shows what was stored and not what a caller still
  // holds. It takes the first profile with the id; a missing profile fails the test, and a missing
  // class throws from `at`.
  static ProfileClassStats stats_of(const std::string& id, const std::string& cls) {
    for (const auto& p : storage::load_device_profiles()) {
      if (p.client_device_id == id) return p.classes.at(cls);
    }
    ADD_FAILURE() << "no profile " << id;
    return {};
  }
  // Session i ends at time i, so after trimming, `ended_unix` tells which sessions were kept.
  static DeviceProfile profile(std::string id, int64_t last_used, size_t sessions = 1) {
    DeviceProfile p{std::move(id), last_used, {}};
    auto& s = p.classes["lan"];
    for (size_t i = 0; i < sessions; ++i) s.sessions.push_back({uint32_t(1'000'000 + i), 10, int64_t(i), false});
    return p;
  }
};

// The latch guard at its boundaries: a window counts when 0.95 x its rate reaches the
// class's threshold. Any access to the file would fail, so "not recorded" also shows that
// the store is neither read nor written.
TEST_F(Profiles, LatchGuardAtItsBoundaries) {
  // 0.95 x 526,315 is 499,999.25 and 0.95 x 526,316 is 500,000.2, so the Lan rows sit on either
  // side of 500,000. For the other classes 631,578 gives 599,999.1 and 631,579 gives 600,000.05,
  // around 600,000.
  struct Case {
    RateClass cls;
    std::vector<uint32_t> rates;
    bool recorded;
    // `r_hat` is the median of the windows that count, the lower one when their number is even:
    // {4, 3, 1, 2} million gives 2 million. Windows below the threshold take no part: of {100,
    // 9,000,000, 200, 1,000,000, 300} two count, and the result is 1,000,000.
    uint32_t r_hat, windows;
  } cases[] = {
      {RateClass::Lan, {526'315, 526'315, 526'315}, false, 0, 0},
      {RateClass::Lan, {526'316}, true, 526'316, 1},
      {RateClass::DirectWan, {631'578}, false, 0, 0},
      {RateClass::DirectWan, {631'579}, true, 631'579, 1},
      {RateClass::WifiRelay, {631'578, 631'579}, true, 631'579, 1},
      {RateClass::CellularRelay, {631'578}, false, 0, 0},
      {RateClass::CellularRelay, {0, 631'579, 4'294'967'295u, 600'000}, true, 631'579, 2},
      {RateClass::Lan, {}, false, 0, 0},
      {RateClass::Lan, {2'000'000, 1'000'000}, true, 1'000'000, 2},
      {RateClass::Lan, {3'000'000, 1'000'000, 2'000'000}, true, 2'000'000, 3},
      {RateClass::Lan, {4'000'000, 3'000'000, 1'000'000, 2'000'000}, true, 2'000'000, 4},
      {RateClass::Lan, {100, 9'000'000, 200, 1'000'000, 300}, true, 1'000'000, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "v" + std::to_string(n++);
    SCOPED_TRACE(id);
    if (!c.recorded) {
      ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "device-profiles", win::ERROR_ACCESS_DENIED, 1, 1}).ok());
      auto r = record(id, c.cls, c.rates, 50);
      ASSERT_TRUE(r.ok()) << r.error().one_line();
      EXPECT_FALSE(*r);
      // The rule was not used up, since no file was opened. Left in place it would hit the next
      // case, which does need the file.
      ASSERT_TRUE(winsim::clear_fault_rules().ok());
      continue;
    }
    // `stalled` is true here because false is the default, and a summary that dropped the flag
    // would go unnoticed.
    auto r = record(id, c.cls, c.rates, 50, std::nullopt, true);
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_TRUE(*r);
    const auto s = stats_of(id, std::string(storage::profile_class_key(c.cls)));
    ASSERT_EQ(s.sessions.size(), 1u);
    EXPECT_EQ(s.sessions[0], (ProfileSessionSummary{c.r_hat, c.windows, 50, true}));
  }
  // The rate is well above the Lan threshold, so the empty id alone decides.
  EXPECT_FALSE(*record("", RateClass::Lan, {9'000'000}, 50)) << "an empty id is never recorded";
}

TEST_F(Profiles, ClassKeepsItsTwentyNewestSessions) {
  // The rate and the time both carry i, so each of the 21 sessions can be told apart and the one
  // that ended at 1 must be the one dropped.
  for (int i = 1; i <= 21; ++i) ASSERT_TRUE(*record("v", RateClass::Lan, {uint32_t(1'000'000 + i)}, i));
  auto s = stats_of("v", "lan");
  ASSERT_EQ(s.sessions.size(), 20u);
  EXPECT_EQ(s.sessions.front().ended_unix, 2) << "the oldest went";
  EXPECT_EQ(s.sessions.back().ended_unix, 21);

  // A file with 25 sessions in a class: one more keeps the last 20 of 26; a class that
  // receives none keeps all 25.
  std::vector<DeviceProfile> stored = {profile("w", 5, 25)};
  // Saving does not trim: both classes go to the file with 25 sessions, and trimming happens when
  // a session is added to a class.
  stored[0].classes["wifi-relay"] = stored[0].classes["lan"];
  ASSERT_TRUE(storage::save_device_profiles(stored).ok());
  ASSERT_TRUE(*record("w", RateClass::Lan, {7'000'000}, 99));
  auto lan = stats_of("w", "lan");
  ASSERT_EQ(lan.sessions.size(), 20u);
  // The stored sessions ended at 0 to 24. With the new one there are 26, the first six (0 to 5)
  // go, and 6 becomes the oldest.
  EXPECT_EQ(lan.sessions.front().ended_unix, 6);
  EXPECT_EQ(lan.sessions.back().ended_unix, 99);
  EXPECT_EQ(stats_of("w", "wifi-relay").sessions.size(), 25u);
}

TEST_F(Profiles, CeilingRisesOnlyWithAHigherPixelRate) {
  const ProfileDecoderCeiling stored{2'073'600, 60};  // 124,416,000 pixels per second
  // The ceilings are compared by pixels times frames: 8,294,400 x 30 is 248,832,000 and replaces
  // the stored 124,416,000, while 4,147,200 x 30 equals it and changes nothing. A tie keeps the
  // stored pair whole, which also settles the row with 8,589,934,590 on both sides and the one
  // with zero on both.
  struct Case {
    std::string name;
    std::optional<ProfileDecoderCeiling> stored, given, want;
  } cases[] = {
      {"higher pixel rate", stored, ProfileDecoderCeiling{8'294'400, 30}, ProfileDecoderCeiling{8'294'400, 30}},
      {"same pixel rate", stored, ProfileDecoderCeiling{4'147'200, 30}, stored},
      {"lower pixel rate", stored, ProfileDecoderCeiling{921'600, 30}, stored},
      {"none given", stored, std::nullopt, stored},
      {"none stored", std::nullopt, ProfileDecoderCeiling{1, 1}, ProfileDecoderCeiling{1, 1}},
      {"products beyond 32 bits", ProfileDecoderCeiling{4'294'967'295u, 2}, ProfileDecoderCeiling{2, 4'294'967'295u},
       ProfileDecoderCeiling{4'294'967'295u, 2}},
      {"zero stored", ProfileDecoderCeiling{0, 0}, ProfileDecoderCeiling{0, 5}, ProfileDecoderCeiling{0, 0}},
  };
  for (const auto& c : cases) {
    DeviceProfile p = profile("v", 1);
    p.classes["lan"].decoder_ceiling = c.stored;
    // Each case rewrites the whole file, so a ceiling raised by one case cannot reach the next.
    ASSERT_TRUE(storage::save_device_profiles({p}).ok());
    ASSERT_TRUE(*record("v", RateClass::Lan, {5'000'000}, 2, c.given));
    EXPECT_EQ(stats_of("v", "lan").decoder_ceiling, c.want) << c.name;
  }
}

TEST_F(Profiles, SixtyFourProfilesAtMost) {
  // 64 profiles in no particular order are rewritten in their own order.
  std::vector<DeviceProfile> stored;
  // 37 and 64 have no common factor, so i * 37 modulo 64 takes each value from 0 to 63 once. The
  // times are therefore all different, from 100 to 163, and not in list order.
  for (int i = 0; i < 64; ++i) stored.push_back(profile("p" + std::to_string(i), (i * 37) % 64 + 100));
  ASSERT_TRUE(storage::save_device_profiles(stored).ok());
  // p5 was stored with 5 * 37 % 64 + 100 = 157. Recording at 150 sets 150, so the time given
  // replaces the stored one even when it is earlier. With 64 profiles nothing has to be dropped,
  // and the list is not sorted either.
  ASSERT_TRUE(*record("p5", RateClass::Lan, {5'000'000}, 150));
  auto loaded = storage::load_device_profiles();
  ASSERT_EQ(loaded.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(loaded[i].client_device_id, "p" + std::to_string(i));
  EXPECT_EQ(loaded[5].last_used_unix, 150);

  // A 65th viewer: sorted newest first and the least recently used dropped. Equal times
  // keep their order.
  loaded[10].last_used_unix = loaded[11].last_used_unix = 500;
  // The shared time 500 puts p10 and p11 above the remaining profiles, which makes their order
  // after sorting a clear test of a stable sort.
  ASSERT_TRUE(storage::save_device_profiles(loaded).ok());
  // p0 has 0 * 37 % 64 + 100, the lowest time in the list and held by no other profile, so it is
  // the one that must go.
  const int64_t oldest = 100;  // p0
  ASSERT_TRUE(*record("new", RateClass::Lan, {5'000'000}, 1000));
  auto capped = storage::load_device_profiles();
  ASSERT_EQ(capped.size(), 64u);
  EXPECT_EQ(capped[0].client_device_id, "new");
  EXPECT_EQ(capped[1].client_device_id, "p10");
  EXPECT_EQ(capped[2].client_device_id, "p11");
  for (size_t i = 1; i < capped.size(); ++i) EXPECT_GE(capped[i - 1].last_used_unix, capped[i].last_used_unix);
  for (const auto& p : capped) EXPECT_NE(p.last_used_unix, oldest) << p.client_device_id;

  // save_device_profiles writes a copy: the caller's list stays as it was.
  std::vector<DeviceProfile> many = capped;
  // The extra profile makes 65, one above the limit, so saving has something to drop and a change
  // to the caller's list would show.
  many.push_back(profile("z", 1));
  const auto before = many;
  ASSERT_TRUE(storage::save_device_profiles(many).ok());
  EXPECT_EQ(many, before);
}

TEST_F(Profiles, DuplicateIdsUnknownClassesAndRemoval) {
  // The two profiles with the same id have 2 and 5 sessions, so the counts below tell which one
  // was used.
  DeviceProfile first = profile("dup", 10, 2);
  DeviceProfile second = profile("dup", 20, 5);
  DeviceProfile other = profile("other", 30);
  // A class name outside those the tests record under. It must survive a load and a save, or
  // recording in one class would erase the data of another.
  first.classes["satellite"].sessions.push_back({123, 4, 5, true});
  ASSERT_TRUE(storage::save_device_profiles({first, other, second}).ok());

  auto seed = storage::derive_profile_seed("dup", RateClass::Lan);
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(seed->sessions, 2u) << "the first profile with the id";
  // A class the profile lacks gives no seed at all. That differs from a class with an empty
  // session list, which gives a seed of zeros.
  EXPECT_FALSE(storage::derive_profile_seed("dup", RateClass::DirectWan).has_value());
  EXPECT_FALSE(storage::derive_profile_seed("nobody", RateClass::Lan).has_value());

  // The session goes to the first profile with the id, 2 + 1 = 3, and the second stays exactly as
  // stored.
  ASSERT_TRUE(*record("dup", RateClass::Lan, {5'000'000}, 40));
  auto loaded = storage::load_device_profiles();
  EXPECT_EQ(loaded[0].classes.at("lan").sessions.size(), 3u);
  EXPECT_EQ(loaded[2], second);
  EXPECT_EQ(loaded[0].classes.at("satellite"), first.classes.at("satellite")) << "kept through saves";
  // Looks at the text itself, which also pins the member order and the explicit null for a ceiling
  // that is absent.
  EXPECT_NE(get_key(kProfilesKey).find("\"satellite\":{\"sessions\":[{\"r_hat_bps\":123,\"windows\":4,\"ended_unix\":5,"
                               "\"stalled\":true}],\"decoder_ceiling\":null}"),
            std::string::npos);

  auto none = storage::remove_device_profile("nobody");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto removed = storage::remove_device_profile("dup");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  // Three profiles were stored and one is left, so removal takes every profile with the id, yet it
  // logs a single line.
  ASSERT_EQ(storage::load_device_profiles().size(), 1u);
  EXPECT_EQ(count_log("INFO kelvara_core::storage: Device profile removed device_id=\"dup\""), 1u);
}

TEST_F(Profiles, SeedSummarisesTheClass) {
  ProfileClassStats s;
  EXPECT_EQ(storage::summarize_class_stats(s), storage::ProfileSeed{});
  // The ceiling passes into the seed even without sessions; it does not depend on there being a
  // median.
  s.decoder_ceiling = ProfileDecoderCeiling{100, 30};
  EXPECT_EQ(storage::summarize_class_stats(s), (storage::ProfileSeed{0, ProfileDecoderCeiling{100, 30}, 0, 0, 0}));

  // The rates are out of order on purpose: sorted they are 1, 2, 3 and 4 million, and the lower
  // middle one is 2 million. The windows add up to 4,294,967,300, which is 4 after wrapping at
  // 4,294,967,296. The latest end, 900, belongs to the second session.
  s.sessions = {{3'000'000, 4'294'967'295u, 500, false},
                {1'000'000, 2, 900, true},
                {2'000'000, 3, 700, false},
                {4'000'000, 0, -5, false}};
  const auto seed = storage::summarize_class_stats(s);
  EXPECT_EQ(seed.p50_bps, 2'000'000u) << "the second of four";
  EXPECT_EQ(seed.sessions, 4u);
  EXPECT_EQ(seed.windows, 4u) << "modulo 2^32";
  EXPECT_EQ(seed.last_ended_unix, 900) << "the largest, not the last";
  EXPECT_EQ(seed.decoder_ceiling, (ProfileDecoderCeiling{100, 30}));

  // With both times negative, a maximum that started from 0 would wrongly give 0.
  s.sessions = {{1, 1, -9, false}, {2, 1, -3, false}};
  EXPECT_EQ(storage::summarize_class_stats(s).last_ended_unix, -3);

  // Through the file, an empty sessions list gives the zero seed with the stored ceiling.
  put_key(kProfilesKey, "[{\"client_device_id\":\"v\",\"classes\":{\"lan\":{\"sessions\":[],"
                "\"decoder_ceiling\":{\"max_pixels\":7,\"max_fps\":8}}}}]");
  EXPECT_EQ(storage::derive_profile_seed("v", RateClass::Lan),
            (storage::ProfileSeed{0, ProfileDecoderCeiling{7, 8}, 0, 0, 0}));
}

TEST_F(Profiles, StoredFormIsCompactOrderedAndSurvivesJq) {
  DeviceProfile p{"viewer \"one\" \xC3\xA9", -7, {}};
  p.classes["wifi-relay"].sessions = {{1, 2, 3, true}};
  p.classes["lan"].sessions = {{4'294'967'295u, 0, INT64_MIN, false}};
  p.classes["lan"].decoder_ceiling = ProfileDecoderCeiling{2'073'600, 60};
  // Indexing alone creates the class with default contents, so an empty class must be written and
  // not left out. The classes are added out of order here and expected in key order in the text.
  p.classes["direct-wan"];
  p.classes["cellular-relay"];
  // The second, default-made profile shows that members with default values are written as well.
  ASSERT_TRUE(storage::save_device_profiles({p, DeviceProfile{}}).ok());
  const std::string text = get_key(kProfilesKey);
  EXPECT_EQ(text,
            "[{\"client_device_id\":\"viewer \\\"one\\\" \xC3\xA9\",\"last_used_unix\":-7,\"classes\":{"
            "\"cellular-relay\":{\"sessions\":[],\"decoder_ceiling\":null},"
            "\"direct-wan\":{\"sessions\":[],\"decoder_ceiling\":null},"
            "\"lan\":{\"sessions\":[{\"r_hat_bps\":4294967295,\"windows\":0,\"ended_unix\":-9223372036854775808,"
            "\"stalled\":false}],\"decoder_ceiling\":{\"max_pixels\":2073600,\"max_fps\":60}},"
            "\"wifi-relay\":{\"sessions\":[{\"r_hat_bps\":1,\"windows\":2,\"ended_unix\":3,\"stalled\":true}],"
            "\"decoder_ceiling\":null}}},"
            "{\"client_device_id\":\"\",\"last_used_unix\":0,\"classes\":{}}]");
  auto loaded = storage::load_device_profiles();
  ASSERT_EQ(loaded.size(), 2u);
  // Equality here includes the smallest 64-bit time and the largest 32-bit rate, so neither may
  // pass through a double on the way back.
  EXPECT_EQ(loaded[0], p);

  // jq (doubles) cannot hold -2^63 exactly; the rest it reproduces byte for byte.
  p.classes["lan"].sessions[0].ended_unix = -1'700'000'000;
  ASSERT_TRUE(storage::save_device_profiles({p}).ok());
  EXPECT_EQ(jq_compact(kProfilesKey), get_key(kProfilesKey));
}

TEST_F(Profiles, ReaderEdgeCases) {
  struct Case {
    std::string name;
    std::string text;
    // No value means the text is refused as a whole: one bad member anywhere gives an empty list
    // and one warning, not the profiles that could be read. An object may also be written as an
    // array of its members in order, so [1,2] as a ceiling is 1 pixel and 2 frames, and missing
    // members take their defaults. Null is accepted for the ceiling alone among the members tried.
    // A repeated class key keeps its last value, but a repeated member is refused. Numbers such as
    // 30.0 and 1e3 are refused although they are whole.
    std::optional<std::vector<DeviceProfile>> want;
  } cases[] = {
      {"everything defaulted", "[{}]", std::vector<DeviceProfile>{DeviceProfile{}}},
      {"no last_used_unix", "[{\"client_device_id\":\"v\"}]", std::vector<DeviceProfile>{{"v", 0, {}}}},
      {"ceiling null", "[{\"classes\":{\"lan\":{\"decoder_ceiling\":null}}}]",
       std::vector<DeviceProfile>{{"", 0, {{"lan", {}}}}}},
      {"arrays of members",
       "[[\"v\",9,{\"lan\":[[[5,6,7,true],{\"windows\":2}],[1,2]]}]]",
       std::vector<DeviceProfile>{
           {"v", 9, {{"lan", {{{5, 6, 7, true}, {0, 2, 0, false}}, ProfileDecoderCeiling{1, 2}}}}}}},
      {"short arrays", "[[\"v\"],[]]", std::vector<DeviceProfile>{{"v", 0, {}}, {}}},
      {"a repeated class key keeps its last value",
       "[{\"classes\":{\"lan\":{\"sessions\":[[1]]},\"lan\":{\"sessions\":[[2]]}}}]",
       std::vector<DeviceProfile>{{"", 0, {{"lan", {{{2, 0, 0, false}}, std::nullopt}}}}}},
      {"unknown members skipped", "[{\"x\":[{}],\"classes\":{\"lan\":{\"y\":1,\"sessions\":[{\"z\":null}]}}}]",
       std::vector<DeviceProfile>{{"", 0, {{"lan", {std::vector<ProfileSessionSummary>(1), std::nullopt}}}}}},
      {"limits", "[{\"last_used_unix\":-9223372036854775808,\"classes\":{\"lan\":{\"sessions\":[[4294967295,0]]}}}]",
       std::vector<DeviceProfile>{{"", INT64_MIN, {{"lan", {{{4294967295u, 0, 0, false}}, std::nullopt}}}}}},
      {"sessions null", "[{\"classes\":{\"lan\":{\"sessions\":null}}}]", std::nullopt},
      {"classes null", "[{\"classes\":null}]", std::nullopt},
      {"classes an array", "[{\"classes\":[]}]", std::nullopt},
      {"id null", "[{\"client_device_id\":null}]", std::nullopt},
      {"stalled null", "[{\"classes\":{\"lan\":{\"sessions\":[{\"stalled\":null}]}}}]", std::nullopt},
      {"r_hat_bps 2^32", "[{\"classes\":{\"lan\":{\"sessions\":[{\"r_hat_bps\":4294967296}]}}}]", std::nullopt},
      {"windows -1", "[{\"classes\":{\"lan\":{\"sessions\":[{\"windows\":-1}]}}}]", std::nullopt},
      {"max_fps 30.0", "[{\"classes\":{\"lan\":{\"decoder_ceiling\":{\"max_fps\":30.0}}}}]", std::nullopt},
      {"ended_unix 1e3", "[{\"classes\":{\"lan\":{\"sessions\":[{\"ended_unix\":1e3}]}}}]", std::nullopt},
      {"a member twice", "[{\"last_used_unix\":1,\"last_used_unix\":1}]", std::nullopt},
      {"a session member twice", "[{\"classes\":{\"lan\":{\"sessions\":[{\"windows\":1,\"windows\":1}]}}}]",
       std::nullopt},
      {"an element beyond the last member", "[[\"v\",1,{},2]]", std::nullopt},
      {"a ceiling of three", "[{\"classes\":{\"lan\":[[],[1,2,3]]}}]", std::nullopt},
      {"not an array", "{}", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_key(kProfilesKey, c.text);
    // The log keeps growing over the cases, so each one compares with the count taken just before
    // its own load.
    const size_t warnings = count_log(kProfilesCorrupt);
    auto loaded = storage::load_device_profiles();
    if (c.want) {
      EXPECT_EQ(loaded, *c.want);
      EXPECT_EQ(count_log(kProfilesCorrupt), warnings);
    } else {
      EXPECT_TRUE(loaded.empty());
      EXPECT_EQ(count_log(kProfilesCorrupt), warnings + 1);
    }
  }
}

TEST_F(Profiles, ReadFailureLeavesTheProfilesUntouched) {
  ASSERT_TRUE(storage::save_device_profiles({profile("a", 1), profile("b", 2)}).ok());
  const std::string before = get_key(kProfilesKey);
  // A file that cannot be opened must not pass for an empty list: `record` would then write back
  // "c" alone and lose "a" and "b". Both the recording and the removal run into the fault, and
  // each has to report it without writing.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "\\device-profiles", win::ERROR_SHARING_VIOLATION, 1, 2}).ok());
  auto r = record("c", RateClass::Lan, {5'000'000}, 9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), win::ERROR_SHARING_VIOLATION);
  auto removed = storage::remove_device_profile("a");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(get_key(kProfilesKey), before);
  // The load meets no fault and finds both profiles again.
  EXPECT_EQ(storage::load_device_profiles().size(), 2u);
}

TEST_F(Profiles, UnreadableProfilesAreKeptBeforeTheyAreReplaced) {
  // A rate of -1 does not fit the unsigned member, so the whole list counts as unreadable even
  // though the id can be seen in the text.
  const std::string damaged = "[{\"client_device_id\":\"a\",\"classes\":{\"lan\":{\"sessions\":[{\"r_hat_bps\":-1}]}}}]";
  put_key(kProfilesKey, damaged);
  // Removal sees an empty list, finds no match and reports false instead of an error. As it has
  // nothing to write, no copy is needed yet.
  EXPECT_FALSE(*storage::remove_device_profile("a")) << "finds nothing and writes nothing";
  EXPECT_EQ(get_key(kProfilesKey), damaged);
  EXPECT_FALSE(has_key("device-profiles.corrupt"));

  // This call does write, so the old text would be lost if it were not copied to
  // "device-profiles.corrupt" first. The new list starts from nothing and holds "b" alone.
  ASSERT_TRUE(*record("b", RateClass::Lan, {5'000'000}, 9));
  auto loaded = storage::load_device_profiles();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].client_device_id, "b");
  // The copy must equal the damaged text byte for byte, because it is all that is left of the old
  // profiles.
  EXPECT_EQ(get_key("device-profiles.corrupt"), damaged);
}

}  // namespace
}  // namespace kv
