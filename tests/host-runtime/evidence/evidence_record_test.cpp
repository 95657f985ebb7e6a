/*
 * Pins the JSON form of a session record from both sides: the exact bytes the writer produces and
 * the documents the reader accepts or refuses. Sample records are written to disk, compared with
 * jq's own output, read back and required to be equal. The small text builders then assemble
 * documents for the reader table, which covers the object and array forms, number ranges, repeated
 * keys and nesting depth.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host-runtime/evidence/evidence_store.hpp"
#include "host-runtime/evidence/session_record.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::evidence {
namespace evidence_record_test {

// A record holding one of everything the writer must escape, order and null.
SessionRecord sample_record() {
  SessionRecord r = new_session_record("ab:cd/12", "", 1'700'000'000'123, 42);
  // The facts are added out of key order, so the sorted order in the written text can't come from
  // insertion.
  r.facts["transport"] = std::string("lan");
  r.facts["codec"] = int64_t{1};
  r.facts["enc_backend"] = int64_t{-5};
  r.facts["secure"] = true;
  r.events.push_back(EventRec{1'700'000'000'200, "session_start", {}});
  // The reason string mixes quotes, a backslash, a slash, control characters and a two-byte UTF-8
  // letter, each of which the writer handles by its own rule. Its key is also given before
  // "event", which sorts first.
  r.events.push_back(EventRec{1'700'000'000'300, "class",
                              {{"reason", std::string("q\"b\\s/\b\f\n\r\t\x01 \xC3\xA9")}, {"event", std::string("x")}}});
  // One row has nothing but its time and the other adds a few values, among them negatives and a
  // false, which must not be mistaken for null.
  HostRow only_time;
  only_time.unix_ms = 1'700'000'001'000;
  HostRow full = only_time;
  full.window_ms = 1000;
  full.class_ = "Lan";
  full.score_x1000 = -13;
  full.vseq_lo = -1;
  full.rr_missing = true;
  full.deficit_bits = 123456789;
  full.encoder_pps_unlimited = false;
  r.rows = {only_time, full};
  return r;
}

// Smallest object form the reader takes, with the optional keys left out. The tail lands right
// after evicted_events, so it has to begin with a comma.
std::string record_doc(const std::string& rows = "[]", const std::string& tail = "") {
  return R"({"session_id":"s","started_unix_ms":1,"superseded":false,"mono_origin_us":2,"rows":)" + rows +
         R"(,"evicted_rows":0,"events":[],"evicted_events":0)" + tail + "}";
}

// Each null brings its own leading comma, so the text can follow a first element: "[[7" plus
// nulls(50) is a row of 51.
std::string nulls(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += ",null";
  return out;
}

// Inside record_doc the outer object counts as one level, so nested(126) makes 127 levels, which
// are read, and nested(127) makes 128, which are refused.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Paths on drive C: appear on the host under root_ in drive_c, which is how the test finds the
// written file.
class EvidenceRecord : public test::MachineTest {};

TEST_F(EvidenceRecord, WrittenFileIsCompactInDeclarationOrderAsJqSeesIt) {
  SessionRecord open = sample_record();
  SessionRecord closed = sample_record();
  // This id goes into the file name as it is, while the one in the open record has to be reduced,
  // so both naming paths reach the disk.
  closed.session_id = "0b5c1f7e-1111-4a2b-8c3d-123456789abc";
  closed.peer_device_id = "viewer-1";
  // Fills the optional fields that the open record leaves null.
  closed.ended_unix_ms = 1'700'000'009'000;
  closed.end_reason = "session_end";
  closed.newest_evicted_unix_ms = 1'699'999'999'999;
  closed.evicted_rows = 7;
  for (const SessionRecord& r : {open, closed}) {
    ASSERT_TRUE(write_session_record_file("C:\\ev\\host", r).ok());
    const auto path = root_ / "drive_c/ev/host" / session_record_file_name(r.session_id);
    // jq -j: the record has no trailing newline, and jq adds none with -j.
    const auto cmp = test::run_command("jq -jc . '" + path.string() + "' | cmp - '" + path.string() + "'");
    // The pipeline's status is that of cmp, which is 0 only if jq's compact output matches the
    // file byte for byte. jq keeps keys in the order it reads them, so key order needs the literal
    // checks below.
    EXPECT_EQ(cmp.status, 0) << r.session_id << ": " << cmp.out << cmp.err;
    const std::string text = test::read_host_file(path);
    // The file holds the serialized text and nothing more, not even a final line end.
    EXPECT_EQ(text, serialize_session_record(r));
    auto back = deserialize_session_record(text);
    ASSERT_TRUE(back.ok()) << back.error().one_line();
    EXPECT_EQ(*back, r);
  }
  const std::string text = serialize_session_record(open);
  EXPECT_TRUE(text.starts_with(R"({"session_id":"ab:cd/12","peer_device_id":null,"started_unix_ms":1700000000123,)"
                               R"("ended_unix_ms":null,"end_reason":null,"superseded":false,"mono_origin_us":42,)"
                               R"("rows":[{"unix_ms":1700000001000,"window_ms":null,)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("evicted_events":0,"facts":{"codec":1,"enc_backend":-5,"secure":true,"transport":"lan"}})"))
      << text;
  EXPECT_NE(text.find(R"({"event":"x","reason":"q\"b\\s/\b\f\n\r\t\u0001 )" "\xC3\xA9" R"("})"), std::string::npos)
      << text;
}

TEST_F(EvidenceRecord, EmptyRecordRoundTrips) {
  SessionRecord r = new_session_record("s", std::nullopt, 5, 6);
  const std::string text = serialize_session_record(r);
  // Absent values are written as null and empty collections as [] or {}, so the writer leaves out
  // no key even though the reader would accept some as missing.
  EXPECT_EQ(text, R"({"session_id":"s","peer_device_id":null,"started_unix_ms":5,"ended_unix_ms":null,)"
                  R"("end_reason":null,"superseded":false,"mono_origin_us":6,"rows":[],"evicted_rows":0,)"
                  R"("newest_evicted_unix_ms":null,"events":[],"evicted_events":0,"facts":{}})");
  auto back = deserialize_session_record(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);
}

TEST_F(EvidenceRecord, ReaderTable) {
  using Check = std::function<void(const SessionRecord&)>;
  // reads says whether the document must be accepted; check is optional and looks at the record
  // that came out.
  struct Case {
    const char* name;
    std::string doc;
    bool reads;
    Check check = nullptr;
  };
  // A row array may stop after 51 elements, and the fields beyond them become absent. The four
  // lengths sit on either side of both limits: 50 and 76 are refused, 51 and 75 are read.
  const std::string row51 = "[[7" + nulls(50) + "]]";
  const std::string row50 = "[[7" + nulls(49) + "]]";
  const std::string row75 = "[[7" + nulls(74) + "]]";
  const std::string row76 = "[[7" + nulls(75) + "]]";
  // The closing bracket is left off so that a case can add elements. The 13th holds the facts and
  // may be missing; a 14th is refused.
  const std::string arr12 = R"(["s",null,1,null,null,false,2,[],0,null,[],0)";
  // Integers must be written plainly, so 1.0, 1e3 and 01 are refused along with values out of
  // range. Unknown keys are skipped whatever they hold, but a known key given twice is refused.
  // White space may surround the document, while a byte-order mark or a second document is
  // refused.
  const Case cases[] = {
      {"object form, facts missing", record_doc(), true,
       [](const SessionRecord& r) {
         EXPECT_EQ(r.session_id, "s");
         EXPECT_TRUE(r.facts.empty());
         EXPECT_FALSE(r.peer_device_id || r.ended_unix_ms || r.end_reason || r.newest_evicted_unix_ms);
       }},
      {"array form, 12 elements", arr12 + "]", true, [](const SessionRecord& r) { EXPECT_EQ(r.mono_origin_us, 2u); }},
      {"array form, 13 elements", arr12 + R"(,{"k":"v"}])", true,
       [](const SessionRecord& r) { EXPECT_EQ(r.facts.at("k"), EvVal(std::string("v"))); }},
      {"array form, 14 elements", arr12 + ",{},1]", false},
      {"array form, 11 elements", R"(["s",null,1,null,null,false,2,[],0,null,[]])", false},
      {"row array of 51 elements", record_doc(row51), true,
       [](const SessionRecord& r) {
         // Has to stop the check on a wrong count, since the line below indexes the first row.
         ASSERT_EQ(r.rows.size(), 1u);
         // Only the time is set here, so equality also proves that the other 74 fields were left
         // absent.
         HostRow want;
         want.unix_ms = 7;
         EXPECT_EQ(r.rows[0], want);
       }},
      {"row array of 50 elements", record_doc(row50), false},
      {"row array of 75 elements", record_doc(row75), true},
      {"row array of 76 elements", record_doc(row76), false},
      {"row object with only unix_ms", record_doc(R"([{"unix_ms":9}])"), true,
       [](const SessionRecord& r) { EXPECT_EQ(r.rows.at(0).unix_ms, 9u); }},
      {"row object without unix_ms", record_doc(R"([{"window_ms":9}])"), false},
      {"row object with unix_ms twice", record_doc(R"([{"unix_ms":9,"unix_ms":9}])"), false},
      {"row key differing in case is unknown", record_doc(R"([{"Unix_ms":"x","unix_ms":9,"z":[{}]}])"), true},
      {"row vseq_lo -1", record_doc(R"([{"unix_ms":9,"vseq_lo":-1}])"), true,
       [](const SessionRecord& r) { EXPECT_EQ(r.rows.at(0).vseq_lo, -1); }},
      {"row window_ms -1", record_doc(R"([{"unix_ms":9,"window_ms":-1}])"), false},
      {"row window_ms 2^32", record_doc(R"([{"unix_ms":9,"window_ms":4294967296}])"), false},
      {"row window_ms 1.0", record_doc(R"([{"unix_ms":9,"window_ms":1.0}])"), false},
      {"row score beyond i32", record_doc(R"([{"unix_ms":9,"score_x1000":2147483648}])"), false},
      {"row encoder_pps_cap u64 max", record_doc(R"([{"unix_ms":9,"encoder_pps_cap":18446744073709551615}])"), true,
       [](const SessionRecord& r) { EXPECT_EQ(r.rows.at(0).encoder_pps_cap, UINT64_MAX); }},
      {"fact 5.0", record_doc("[]", R"(,"facts":{"a":5.0})"), false},
      {"fact 1e3", record_doc("[]", R"(,"facts":{"a":1e3})"), false},
      {"fact null", record_doc("[]", R"(,"facts":{"a":null})"), false},
      {"fact 2^63", record_doc("[]", R"(,"facts":{"a":9223372036854775808})"), false},
      {"fact -2^63, text 5, true, repeated key",
       record_doc("[]", R"(,"facts":{"a":-9223372036854775808,"b":"5","c":true,"d":1,"d":2})"), true,
       [](const SessionRecord& r) {
         // The lowest int64 fits, while 2^63 in the case above is refused. Quoted digits stay
         // text, and a repeated fact keeps its last value, unlike a repeated key of the record
         // itself.
         EXPECT_EQ(r.facts.at("a"), EvVal(INT64_MIN));
         EXPECT_EQ(r.facts.at("b"), EvVal(std::string("5")));
         EXPECT_EQ(r.facts.at("c"), EvVal(true));
         EXPECT_EQ(r.facts.at("d"), EvVal(int64_t{2}));
       }},
      {"facts null", record_doc("[]", R"(,"facts":null)"), false},
      {"byte-order mark", "\xEF\xBB\xBF" + record_doc(), false},
      {"two documents", record_doc() + record_doc(), false},
      {"two documents with white space", record_doc() + "\n" + record_doc(), false},
      {"white space and line ends around", " \t\r\n" + record_doc() + "\r\n\n", true},
      {"empty file", "", false},
      {"not an object", "\"s\"", false},
      {"evicted_rows 2^32", R"(["s",null,1,null,null,false,2,[],4294967296,null,[],0])", false},
      {"started_unix_ms -1", R"(["s",null,-1,null,null,false,2,[],0,null,[],0])", false},
      {"started_unix_ms 1.0", R"(["s",null,1.0,null,null,false,2,[],0,null,[],0])", false},
      {"started_unix_ms leading zero", R"(["s",null,01,null,null,false,2,[],0,null,[],0])", false},
      {"session_id null", R"([null,null,1,null,null,false,2,[],0,null,[],0])", false},
      {"rows missing", R"({"session_id":"s","started_unix_ms":1,"superseded":false,"mono_origin_us":2,)"
                       R"("evicted_rows":0,"events":[],"evicted_events":0})",
       false},
      {"superseded missing", R"({"session_id":"s","started_unix_ms":1,"mono_origin_us":2,"rows":[],)"
                             R"("evicted_rows":0,"events":[],"evicted_events":0})",
       false},
      {"session_id twice", R"({"session_id":"s",)" + record_doc().substr(1), false},
      {"extra key holding a number and an object", record_doc("[]", R"(,"extra":[1,{"x":[]}])"), true},
      {"event as a two-element array", R"(["s",null,1,null,null,false,2,[],0,null,[[5,"class"]],0])", true,
       [](const SessionRecord& r) {
         ASSERT_EQ(r.events.size(), 1u);
         // The third element, the event's fields, may be missing and then reads as empty.
         EXPECT_EQ(r.events[0], (EventRec{5, "class", {}}));
       }},
      {"event object without fields", R"(["s",null,1,null,null,false,2,[],0,null,[{"unix_ms":5,"type":"t"}],0])", true},
      {"event with four elements", R"(["s",null,1,null,null,false,2,[],0,null,[[5,"t",{},1]],0])", false},
      {"invalid UTF-8 in a string", record_doc("[]", ",\"facts\":{\"a\":\"\xC3\"}"), false},
      {"127 levels", record_doc("[]", ",\"x\":" + nested(126)), true},
      {"128 levels", record_doc("[]", ",\"x\":" + nested(127)), false},
  };
  for (const Case& c : cases) {
    auto r = deserialize_session_record(c.doc);
    // On a mismatch the message names the case and, when the reader refused the document, gives
    // its error.
    EXPECT_EQ(r.ok(), c.reads) << c.name << (r.ok() ? std::string() : ": " + r.error().one_line());
    // A refused document leaves no record to look at, so the check runs only after a successful
    // read.
    if (r.ok() && c.check) {
      SCOPED_TRACE(c.name);
      c.check(*r);
    }
  }
}

}  // namespace evidence_record_test
}  // namespace kv::evidence
