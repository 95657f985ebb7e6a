/*
 * Checks how session records become an evidence bundle, which bundles the validator accepts, and
 * how an oversize one is cut down. Records are made at fixed offsets from one constant time and
 * passed through a common builder call, so windows and timestamps can be compared exactly. What a
 * bundle leaves out is read from its missing list, flattened to short strings whose order the
 * tests rely on. The cap tests use synthetic documents and mostly a scripted size function, which
 * decides how many passes of cutting take place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-runtime/evidence/bundle.hpp"
#include "host-runtime/evidence/bundle_check.hpp"
#include "host-runtime/evidence/gzip.hpp"
#include "host-runtime/evidence/link_summary.hpp"
#include "host-runtime/evidence/recorder.hpp"

namespace kv::evidence {
namespace bundle_test {

using json = nlohmann::json;

// Stands in for the current time: build passes it as the collection time and every record is
// placed relative to it, so no test depends on the real clock.
constexpr uint64_t kNow = 1'700'000'000'000;
constexpr uint64_t kMin = 60'000;

// Leaving ended empty makes an open session. Rows are stamped at the end of their interval, so
// three rows at the default spacing lie 1, 2 and 3 seconds after the start; nothing stops them
// from passing kNow, so callers choose start and count together.
SessionRecord session(const std::string& id, uint64_t started, std::optional<uint64_t> ended, size_t rows = 0,
                      uint64_t row_every_ms = 1'000) {
  SessionRecord r;
  r.session_id = id;
  r.started_unix_ms = started;
  r.ended_unix_ms = ended;
  r.facts["transport"] = std::string("relay-ws");
  for (size_t i = 0; i < rows; ++i) {
    HostRow h;
    h.unix_ms = started + (i + 1) * row_every_ms;
    h.window_ms = static_cast<uint32_t>(row_every_ms);
    h.offered_kbps = 100;
    r.rows.push_back(h);
  }
  return r;
}

// The missing reasons and the session summary come from the real functions, not stubs, so the
// expected texts cover those as well. The scope-limited names take effect when full_scope is
// false.
BuiltEvidenceBundle build(const std::vector<SessionRecord>& sessions, bool full_scope = true,
                          std::optional<std::string> requested = std::nullopt, json snapshot = json::object()) {
  EvidenceBundleInput in;
  in.section = "host";
  in.producer = "host-service-windows";
  in.producer_version = "0.0.103";
  in.report_id = "rep-1";
  in.collected_at_unix_ms = kNow;
  in.requested_session_id = std::move(requested);
  in.sessions = sessions;
  in.snapshot = std::move(snapshot);
  in.full_scope = full_scope;
  in.scope_limited_series = {"cpu_proc_pct10", "cpu_sys_pct10", "load1_x100", "rss_mb", "thermal", "host_load"};
  in.missing_series_reason = [](std::string_view n, const SessionRecord& r) { return series_missing_reason(n, r); };
  in.session_summary = [](const SessionRecord& r) { return summarize_session_link(r); };
  return build_evidence_bundle(in);
}

// The entries of the missing list as "path reason [dropped]".
std::vector<std::string> missing_of(const json& doc) {
  // Keeps the document's order, which tests use when they index the result or look at the next
  // entry. The list must exist and each entry needs a path and a reason, because lookup through a
  // const json adds nothing.
  std::vector<std::string> out;
  for (const json& e : doc["missing"]) {
    std::string line = e["path"].get<std::string>() + " " + e["reason"].get<std::string>();
    if (e.contains("dropped_windows")) line += " " + std::to_string(e["dropped_windows"].get<uint64_t>());
    out.push_back(line);
  }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(EvidenceBundle, NoSessionDocument) {
  const BuiltEvidenceBundle b = build({});
  const json& d = b.document;
  EXPECT_FALSE(b.session_id);
  EXPECT_EQ(d["status"], "missing");
  EXPECT_EQ(missing_of(d), (std::vector<std::string>{"* no_session", "series no_session", "events no_session"}));
  EXPECT_TRUE(d["provenance"]["session_id"].is_null());
  EXPECT_TRUE(d["clock"]["mono_origin_us"].is_null());
  // With no session to take a start from, the clock begins 900,000 ms, or 15 minutes, before
  // collection.
  EXPECT_EQ(d["clock"]["t0_unix_ms"], kNow - 900'000);
  EXPECT_FALSE(d.contains("series"));
  EXPECT_EQ(dump_compact(d).substr(0, 9), "{\"clock\":") << "members in byte order";
  EXPECT_EQ(validate_evidence_bundle(d), std::nullopt);

  // A requested id that no record carries, even with an open session.
  const BuiltEvidenceBundle r = build({session("open", kNow - kMin, std::nullopt)}, true, "ghost");
  EXPECT_FALSE(r.session_id);
  // A requested id that is not found is not replaced by the open session, and the reason for the
  // series differs from the plain no_session above.
  EXPECT_EQ(missing_of(r.document)[1], "series reporter_not_in_session");
}

// Choice goes by list order and end time. An open record wins over an ended one listed before it;
// without an open one, an end exactly 30 minutes ago still counts, while 45 minutes is too old. An
// end later than kNow does not disqualify a record.
TEST(EvidenceBundle, SessionChoice) {
  struct Case {
    const char* what;
    std::vector<SessionRecord> sessions;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"first open record", {session("ended", kNow - kMin, kNow), session("o1", kNow - 9 * kMin, {}),
                             session("o2", kNow - kMin, {})}, "o1"},
      {"ended within 30 minutes", {session("old", kNow - 90 * kMin, kNow - 45 * kMin),
                                   session("recent", kNow - 40 * kMin, kNow - 30 * kMin)}, "recent"},
      {"every one ended long ago", {session("old", kNow - 90 * kMin, kNow - 45 * kMin)}, std::nullopt},
      {"ends after now", {session("future", kNow - 90 * kMin, kNow + kMin)}, "future"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build(c.sessions).session_id, c.chosen) << c.what;
  }
}

TEST(EvidenceBundle, WindowsAndRowCaps) {
  // Two hours still open: the last 30 minutes, rows up to a minute outside them still taken.
  SessionRecord long_open = session("long", kNow - 120 * kMin, std::nullopt);
  // The window starts 30 minutes back and the extra minute reaches to 31, so the row at 32 minutes
  // is dropped, the one a millisecond inside 31 is kept, and the recent one is kept: two rows.
  for (uint64_t t : {kNow - 32 * kMin, kNow - 31 * kMin + 1, kNow - kMin}) {
    HostRow h;
    h.unix_ms = t;
    long_open.rows.push_back(h);
  }
  const BuiltEvidenceBundle b = build({long_open});
  EXPECT_EQ(b.window.basis, WindowBasis::ClippedSession);
  EXPECT_EQ(b.window.from_unix_ms, kNow - 30 * kMin);
  EXPECT_EQ(b.document["series"]["window_ms"].size(), 2u);

  // 1,801 rows a second apart run from 1,800.5 s to 0.5 s before kNow. The oldest is half a second
  // outside the window but within the extra minute, so only the cap of 1,800 rows can remove it,
  // which gives the count of 1.
  const BuiltEvidenceBundle over = build({session("many", kNow - 1'801'000 - 500, std::nullopt, 1'801)});
  EXPECT_TRUE(has(missing_of(over.document), "series over_cap_truncated 1"));
  EXPECT_EQ(over.document["series"]["window_ms"].size(), 1'800u);
  // Exactly 1,800 rows, the last one at kNow, must leave no cap entry under any path.
  const BuiltEvidenceBundle exact = build({session("many", kNow - 1'800'000, std::nullopt, 1'800)});
  for (const auto& m : missing_of(exact.document)) EXPECT_EQ(m.find("over_cap"), std::string::npos) << m;

  SessionRecord evicted = session("ev", kNow - 10 * kMin, std::nullopt);
  // Rows lost before the bundle was built are reported as truncated even though the record holds
  // none now. The same path then gets a second entry, not_collected, directly after it.
  evicted.evicted_rows = 2'400;
  evicted.newest_evicted_unix_ms = kNow - 5 * kMin;
  const auto m = missing_of(build({evicted}).document);
  const auto at = std::find(m.begin(), m.end(), "series over_cap_truncated 2400");
  ASSERT_NE(at, m.end());
  EXPECT_EQ(*(at + 1), "series not_collected");
}

TEST(EvidenceBundle, SeriesDictEventsAndScope) {
  SessionRecord r = session("s", kNow - 10 * kMin, std::nullopt, 3);
  // Three rows with two distinct texts, to show that codes are assigned after the vocabulary is
  // applied: both become "other", so one dictionary entry and code 0 throughout.
  for (auto [i, c] : {std::pair{0, "a"}, {1, "b"}, {2, "a"}}) r.rows[i].cut_reason = c;
  r.rows[0].class_ = "Lan";
  // All 600 events start 1.5 s after the session start, between the first row's end at 1 s and the
  // second's at 2 s, hence index 1. The first and last are then replaced to cover the positions
  // outside the rows.
  for (int i = 0; i < 600; ++i) r.events.push_back(EventRec{kNow - 10 * kMin + 1'500, "host_busy", {{"state", std::string("busy")}}});
  r.events.front().unix_ms = kNow - 10 * kMin - 5'000;  // before t0
  r.events.back() = EventRec{kNow - kMin, "class", {{"reason", std::string("rig-pin")}, {"type", std::string("x")}}};
  r.evicted_events = 7;
  const json d = build({r}, false).document;
  // Texts through their vocabulary: "a"/"b" are not cut reasons and read as "other".
  EXPECT_EQ(d["series"]["cut_reason"], json::array({0, 0, 0}));
  EXPECT_EQ(d["dict"]["cut_reason"], json::array({"other"}));
  EXPECT_EQ(d["dict"]["class"], json::array({"Lan"}));
  // Only the first row was given a class; rows without one hold null, not a code.
  EXPECT_EQ(d["series"]["class"], json::array({0, nullptr, nullptr}));
  const auto m = missing_of(d);
  // 600 events against a cap of 500 leaves 100 cut, plus the 7 already evicted. The newest stay,
  // as the checks on events 0 and 499 show.
  EXPECT_TRUE(has(m, "events over_cap_truncated 107"));
  // The reasons differ in kind: v_skips is listed as not_reported yet still appears as an array,
  // while a series withheld for scope, such as rss_mb, is absent from the document.
  EXPECT_TRUE(has(m, "series.v_skips not_reported"));
  EXPECT_TRUE(has(m, "series.acct_enc_kb not_collected"));
  EXPECT_TRUE(has(m, "series.cpu_proc_pct10 withheld_privacy_scope"));
  EXPECT_TRUE(has(m, "recent_sessions withheld_privacy_scope"));
  EXPECT_FALSE(d["series"].contains("rss_mb"));
  EXPECT_TRUE(d["series"]["v_skips"].is_array());
  EXPECT_EQ(d["status"], "partial");
  ASSERT_EQ(d["events"].size(), 500u);
  EXPECT_EQ(d["events"][499]["type"], "x") << "a field named type replaces the member";
  EXPECT_EQ(d["events"][499]["i"], 2) << "after the last window end: the last index";
  EXPECT_EQ(d["events"][0]["i"], 1);
}

TEST(EvidenceBundle, RecentSessionsTakeTwoThatStartedNoLater) {
  // "later" started after the chosen session and is passed over, e1 and e2 fill the two places,
  // and e3 is left out by the limit.
  const std::vector<SessionRecord> list = {session("later", kNow - 2 * kMin, kNow - kMin),
                                           session("chosen", kNow - 10 * kMin, {}),
                                           session("e1", kNow - 20 * kMin, kNow - 15 * kMin, 2),
                                           session("e2", kNow - 30 * kMin, {}),
                                           session("e3", kNow - 40 * kMin, kNow - 35 * kMin)};
  const BuiltEvidenceBundle b = build(list);
  EXPECT_EQ(b.session_id, "chosen") << "the first open record";
  ASSERT_EQ(b.recent_session_count, 2u);
  EXPECT_EQ(b.document["recent_sessions"][1]["session_id"], "e2") << "a later session is not an earlier one";
  // e2 is open and has no rows, so its last activity is its own start, 30 minutes ago.
  EXPECT_EQ(b.document["recent_sessions"][1]["ended_unix_ms"], kNow - 30 * kMin) << "an open one's last activity";
  // Without e2 the second place goes to e3, and "later" is still skipped although it now follows
  // the chosen record.
  const BuiltEvidenceBundle c = build({list[1], list[0], list[2], list[4]});
  EXPECT_EQ(c.session_id, "chosen");
  ASSERT_EQ(c.recent_session_count, 2u);
  const json& recent = c.document["recent_sessions"];
  EXPECT_EQ(recent[0]["session_id"], "e1");
  EXPECT_EQ(recent[0]["windows"], 2);
  EXPECT_EQ(recent[0]["summary"]["active_windows"], 2);
  EXPECT_EQ(recent[1]["session_id"], "e3");
  // session() sets no end reason, so an ended record reads "unknown".
  EXPECT_EQ(recent[1]["end_reason"], "unknown");
}

TEST(BundleValidation, Messages) {
  const std::string s48(48, 'a');
  // The literal is split because a hex escape takes every hex digit that follows: joined, the 7
  // would become part of the escape for the second byte of the section sign.
  const std::string classes = "\xC2\xA7" "7.1 classes";
  // Includes its own quotes, so the one string serves both as JSON text and as the quoted path in
  // the expected message. It has 97 plain letters, so length is what puts it outside the class.
  const std::string long_path = "\"" + std::string(97, 'a') + "\"";
  // Each document is paired with the message expected, or nullopt when it is valid. Schemas 2 and
  // 3 both pass, though the message names only 2. Path and reason may be absent from a missing
  // entry. Length alone does not decide a string: 64 letters pass, but 48 letters plus an
  // underscore fail. The place reported leaves out array positions, as in events.reason.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[]", "section is not an object"},
      {"{}", "schema must be kl-bundle/2"},
      {R"({"schema":"kl-bundle/3","extra":1,"clock":1.5})", "unknown top-level key \"extra\""},
      {R"({"schema":"kl-bundle/4"})", "schema must be kl-bundle/2"},
      {R"({"schema":3})", "schema must be kl-bundle/2"},
      {R"({"schema":"kl-bundle/2"})", std::nullopt},
      {R"({"schema":"kl-bundle/3","missing":{}})", "missing is not an array"},
      {R"({"schema":"kl-bundle/3","missing":[1]})", "missing entry is not an object"},
      {R"({"schema":"kl-bundle/3","missing":[{"path":1}]})", "missing.path is not a string"},
      {R"({"schema":"kl-bundle/3","missing":[{"path":"a b"}]})", "missing.path \"a b\" is outside the path class"},
      {R"({"schema":"kl-bundle/3","missing":[{"path":)" + long_path + "}]}",
       "missing.path " + long_path + " is outside the path class"},
      {R"({"schema":"kl-bundle/3","missing":[{"path":"series.rows[0]"},{}]})", std::nullopt},
      {R"({"schema":"kl-bundle/3","missing":[{"reason":"a b","since_unix_ms":null}]})", "missing.reason: string outside the " + classes},
      {R"({"schema":"kl-bundle/3","clock":{"t0_unix_ms":1.5}})", "clock.t0_unix_ms: non-integer number 1.5"},
      {R"({"schema":"kl-bundle/3","provenance":{"a-b":1}})", "provenance: key outside the " + classes},
      {R"({"schema":"kl-bundle/3","section":")" + s48 + "\"}", std::nullopt},
      {R"({"schema":"kl-bundle/3","section":")" + s48 + "_\"}", "section: string outside the " + classes},
      {R"({"schema":"kl-bundle/3","section":")" + std::string(64, 'a') + "\"}", std::nullopt},
      {R"({"schema":"kl-bundle/3","section":")" + std::string(65, 'a') + "\"}", "section: string outside the " + classes},
      {R"({"schema":"kl-bundle/3","section":""})", "section: string outside the " + classes},
      {R"({"schema":"kl-bundle/3","section":"caf\u00e9"})", "section: string outside the " + classes},
      {R"({"schema":"kl-bundle/3","snapshot":{"x":{"model_identifier":"Mac Pro, 7"}}})", std::nullopt},
      {R"({"schema":"kl-bundle/3","snapshot":{"x":{"model":"Mac Pro, 7"}}})", "snapshot.x.model: string outside the " + classes},
      {R"({"schema":"kl-bundle/3","dict":{"encoder_backend":["a/b"]}})", "dict.encoder_backend: string outside the " + classes},
      {R"({"schema":"kl-bundle/3","events":[{"reason":"a b"}]})", "events.reason: string outside the " + classes},
      {R"({"schema":"kl-bundle/3","series":{"x":[1.5]},"clock":{"t":"a b"}})", "clock.t: string outside the " + classes},
      {R"({"schema":"kl-bundle/3","extra\n":1})", "unknown top-level key \"extra\\n\""},
  };
  // The raw literals keep backslashes for the JSON parser, so the last key really contains a
  // newline, and the message has to escape it again.
  for (const auto& [doc, message] : cases) {
    EXPECT_EQ(validate_evidence_bundle(json::parse(doc)), message) << doc;
  }
}

// A document of `windows` windows in 74 series and `events` events.
json big_document(size_t windows, size_t events, bool with_missing = true) {
  json d = json::object();
  d["schema"] = "kl-bundle/3";
  d["status"] = "present";
  if (with_missing) d["missing"] = json::array();
  json series = json::object();
  for (int s = 0; s < 10; ++s) {
    json values = json::array();
    // The multiplication and modulus scatter the values below 100,003 while keeping them
    // repeatable: 0, 7919, 15838, and at index 13 back down to 2944.
    for (size_t i = 0; i < windows; ++i) values.push_back(static_cast<int64_t>(i * 7919 % 100'003));
    series[s == 0 ? std::string("window_ms") : "s" + std::to_string(s)] = values;
  }
  d["series"] = series;
  d["events"] = json::array();
  for (size_t i = 0; i < events; ++i) d["events"].push_back({{"i", i}, {"type", "host_busy"}});
  return d;
}

TEST(BundleCap, FitsUnchanged) {
  json d = big_document(4'500, 100);
  const std::string before = dump_compact(d);
  ASSERT_GT(before.size(), 250'000u);
  // Uses the real gzip length, so a raw text of over 250,000 bytes passes because its compressed
  // size is what the smaller limit applies to.
  const std::string text = serialize_bundle_with_cap(d, [](std::string_view t) { return gzip_length(t); });
  EXPECT_EQ(text, before);
  EXPECT_EQ(d["missing"].size(), 0u);
}

TEST(BundleCap, EventsFirstThenTenthsOfTheWindows) {
  json d = big_document(1'800, 100);
  // Counts measurements, one per pass. The first oversize answer costs the 100 events, the second
  // 180 of 1,800 windows, the third 162 of the remaining 1,620; the fourth answer is 0 and ends
  // the loop.
  int calls = 0;
  // Over until the series have lost two tenths: 180, then 162.
  serialize_bundle_with_cap(d, [&](std::string_view) { return ++calls <= 3 ? 300'000u : 0u; });
  EXPECT_EQ(d["events"].size(), 0u);
  EXPECT_EQ(d["series"]["window_ms"].size(), 1'800u - 342u);
  // All series must lose the same number of windows, or their positions would no longer line up.
  EXPECT_EQ(d["series"]["s9"].size(), 1'800u - 342u);
  // Repeated cuts add up in one entry per path: 180 and 162 become 342.
  EXPECT_EQ(missing_of(d), (std::vector<std::string>{"events over_cap_truncated 100", "series over_cap_truncated 342"}));
  EXPECT_EQ(d["status"], "partial");
  EXPECT_EQ(validate_evidence_bundle(d), std::nullopt);
}

TEST(BundleCap, Edges) {
  // The builder's own "series" cut receives the counts; 5 windows lose one per pass.
  json d = big_document(5, 0);
  // The entry already reports 1 dropped window. A tenth of 5 rounds down to 0, so each pass takes
  // at least one; two passes leave 3 windows and raise the count to 3. With no events, no pass is
  // spent on them.
  d["missing"].push_back({{"dropped_windows", 1}, {"path", "series"}, {"reason", "over_cap_truncated"}, {"since_unix_ms", nullptr}});
  d["status"] = "partial";
  int calls = 0;
  serialize_bundle_with_cap(d, [&](std::string_view) { return ++calls <= 2 ? 300'000u : 0u; });
  EXPECT_EQ(d["series"]["window_ms"].size(), 3u);
  EXPECT_EQ(missing_of(d), (std::vector<std::string>{"series over_cap_truncated 3"}));

  // Without a missing list: cut, but nothing recorded and the status untouched.
  json bare = big_document(20, 3, false);
  calls = 0;
  // The first pass removes the 3 events and the second a tenth of 20 windows, leaving 18.
  serialize_bundle_with_cap(bare, [&](std::string_view) { return ++calls <= 2 ? 300'000u : 0u; });
  EXPECT_EQ(bare["series"]["window_ms"].size(), 18u);
  EXPECT_FALSE(bare.contains("missing"));
  EXPECT_EQ(bare["status"], "present");

  // Nothing left to cut: the oversize text comes back.
  json empty = big_document(0, 0);
  // The size never drops, so this also shows that the loop ends once events and windows are gone.
  const std::string text = serialize_bundle_with_cap(empty, [](std::string_view) { return 300'000u; });
  EXPECT_EQ(text, dump_compact(empty));

  // The raw limit alone (a local report measures 0): cut until at most 1 MiB.
  json raw = big_document(20'000, 10);
  ASSERT_GT(dump_compact(raw).size(), kBundleRawLimit);
  const std::string cut = serialize_bundle_with_cap(raw, [](std::string_view) { return 0u; });
  EXPECT_LE(cut.size(), kBundleRawLimit);
  // A pass takes only a tenth of the windows and starts from a text above the limit, so the result
  // cannot fall far below it; 80 percent leaves some margin.
  EXPECT_GT(cut.size(), kBundleRawLimit * 8 / 10);
}


// Both limits admit a text exactly at them and cut one a byte over: the measured (gzip) size
// at 262,144 bytes, the raw text at 1 MiB.
TEST(BundleCap, LimitsAdmitTheirOwnSize) {
  for (const uint64_t measured : {kBundleSizeLimit, kBundleSizeLimit + 1}) {
    SCOPED_TRACE(measured);
    json d = big_document(20, 3);
    const std::string before = dump_compact(d);
    int calls = 0;
    // Only the first measurement returns the size under test. At the limit the text is accepted at
    // once; a byte over costs one pass, which takes the events and leaves the series whole.
    const std::string text = serialize_bundle_with_cap(d, [&](std::string_view) { return ++calls == 1 ? measured : 0u; });
    if (measured == kBundleSizeLimit) {
      EXPECT_EQ(text, before);
      EXPECT_EQ(d["events"].size(), 3u);
    } else {
      EXPECT_NE(text, before);
      EXPECT_EQ(missing_of(d), (std::vector<std::string>{"events over_cap_truncated 3"}));
    }
  }
  for (const uint64_t raw : {kBundleRawLimit, kBundleRawLimit + 1}) {
    SCOPED_TRACE(raw);
    json d = big_document(20, 3);
    // The empty pad goes in before measuring so that its key and quotes are already counted. Each
    // x then adds exactly one byte, which brings the text to precisely raw bytes.
    d["pad"] = "";
    const size_t bare = dump_compact(d).size();
    // Without this, raw - bare could wrap around to a huge unsigned length.
    ASSERT_LT(bare, raw);
    d["pad"] = std::string(raw - bare, 'x');
    const std::string before = dump_compact(d);
    ASSERT_EQ(before.size(), raw);
    const std::string text = serialize_bundle_with_cap(d, [](std::string_view) { return 0u; });
    if (raw == kBundleRawLimit) {
      EXPECT_EQ(text, before);
      EXPECT_EQ(d["events"].size(), 3u);
    } else {
      EXPECT_EQ(d["events"].size(), 0u);
      // Looks at the first entry only: recording the cut adds text of its own, about as much as
      // three small events free, so a cut of the series may follow.
      EXPECT_EQ(missing_of(d)[0], "events over_cap_truncated 3");
    }
  }
}

}  // namespace bundle_test
}  // namespace kv::evidence
