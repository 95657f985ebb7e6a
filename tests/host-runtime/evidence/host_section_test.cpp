/*
 * Tests the builder that turns session records and a request into the host section, a JSON
 * document with a snapshot, provenance and a list of what is missing. The helpers make a default
 * request and an open record, build the section and flatten its missing list to "path reason"
 * strings. Each test varies a few facts or request fields and checks both the value written and
 * the reason given for its absence. The list's order matters, because several tests compare it
 * whole or look at its first or last entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-runtime/evidence/host_section.hpp"

namespace kv::evidence {
namespace host_section_test {

using json = nlohmann::json;

// A fixed clock value, so documents do not depend on when the tests run.
constexpr uint64_t kNow = 1'700'000'000'000;

HostSectionRequest request(std::string version = "0.0.103") {
  HostSectionRequest r;
  r.version = std::move(version);
  r.producer = "host-service";
  r.flavour = "host-service-windows";
  r.report_id = "8f14e45f-ceea-467a-9e27-2a0b1c3d4e5f";
  r.collected_at_unix_ms = kNow;
  r.full_scope = true;
  return r;
}

// Started 60 seconds before kNow, with only the facts the test passes in.
SessionRecord open_record(EvMap facts) {
  SessionRecord r;
  r.session_id = "sess-open";
  r.started_unix_ms = kNow - 60'000;
  r.facts = std::move(facts);
  return r;
}

const uint64_t kZero = 0;
uint64_t zero(std::string_view) { return kZero; }

// The built section, which must succeed.
json section(const std::vector<SessionRecord>& records, const HostSectionRequest& r = request()) {
  // The result is either an error text or a built section. An error is recorded as a non-fatal
  // failure and a null document is returned.
  auto built = build_host_section(records, r, zero);
  if (auto* message = std::get_if<std::string>(&built)) {
    ADD_FAILURE() << *message;
    return json();
  }
  const auto& s = std::get<BuiltHostSection>(built);
  // The serialised text and the in-memory document must agree, so tests can inspect the document
  // and still vouch for the text.
  EXPECT_EQ(json::parse(s.text), s.bundle.document);
  return s.bundle.document;
}

// Keeps the order of the list, so comparisons also cover where an entry stands.
std::vector<std::string> missing_paths(const json& d) {
  std::vector<std::string> out;
  for (const json& e : d["missing"]) out.push_back(e["path"].get<std::string>() + " " + e["reason"].get<std::string>());
  return out;
}

TEST(HostSection, NoRecords) {
  const json d = section({});
  const json& snap = d["snapshot"];
  EXPECT_EQ(snap["encoder"], json::parse(R"({"backend":null,"codec":null,"pps_cap":null})"));
  EXPECT_TRUE(snap["path"]["kind"].is_null());
  EXPECT_EQ(snap["viewer_decode_semantics"], "unknown");
  // With no input facts the input object is left out altogether, unlike encoder, which stays
  // present with null members.
  EXPECT_FALSE(snap.contains("input"));
  EXPECT_EQ(snap["app"], json::parse(R"({"build":"0.0.103","channel":"release","id":"host-service",)"
                                     R"("service_build":null,"service_version":null,"version":"0.0.103"})"));
  // Without a record there is no snapshot.encoder entry, although the encoder members are null.
  // That entry appears once a record exists but holds no encoder facts.
  EXPECT_EQ(missing_paths(d),
            (std::vector<std::string>{"snapshot.app.service_version not_collected", "snapshot.path.p2p not_collected",
                                      "snapshot.path.nat_class not_collected", "snapshot.input not_collected",
                                      "snapshot.system not_collected", "snapshot.permissions not_collected",
                                      "snapshot.displays not_collected", "snapshot.profile not_collected",
                                      "series no_session", "events no_session"}));
  EXPECT_EQ(d["status"], "partial") << "a snapshot is present";
  EXPECT_EQ(d["provenance"]["producer"], "host-service-windows");
}

TEST(HostSection, EncoderFacts) {
  struct Case {
    const char* what;
    EvMap facts;
    json encoder;
    std::vector<std::string> entries;  // encoder entries in the missing list
  };
  // Backend 257 still reads as hardware, while codec 257 is not reduced to 1 and becomes null. The
  // cap must fit 32 unsigned bits: 4294967295 is kept, 4294967296 and -1 are not. A bad backend or
  // cap gets its own not_reported entry, but a bad codec gets none. A backend stored as text
  // counts as no encoder facts at all, so one entry covers the whole object.
  const Case cases[] = {
      {"no encoder facts", {}, json::parse(R"({"backend":null,"codec":null,"pps_cap":null})"),
       {"snapshot.encoder not_collected"}},
      {"257 is hardware", {{"enc_backend", int64_t(257)}, {"codec", int64_t(1)}, {"enc_pps_cap", int64_t(4'294'967'295)}},
       json::parse(R"({"backend":"HardwareD3d11","codec":"h264","pps_cap":4294967295})"), {}},
      {"backend 0", {{"enc_backend", int64_t(0)}, {"codec", int64_t(257)}, {"enc_pps_cap", int64_t(4'294'967'296)}},
       json::parse(R"({"backend":null,"codec":null,"pps_cap":null})"),
       {"snapshot.encoder.backend not_reported", "snapshot.encoder.pps_cap not_reported"}},
      {"software, hevc, negative cap", {{"enc_backend", int64_t(2)}, {"codec", int64_t(2)}, {"enc_pps_cap", int64_t(-1)}},
       json::parse(R"({"backend":"SoftwareSync","codec":"hevc","pps_cap":null})"),
       {"snapshot.encoder.pps_cap not_reported"}},
      {"a text backend", {{"enc_backend", std::string("1")}}, json::parse(R"({"backend":null,"codec":null,"pps_cap":null})"),
       {"snapshot.encoder not_collected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json d = section({open_record(c.facts)});
    EXPECT_EQ(d["snapshot"]["encoder"], c.encoder);
    std::vector<std::string> entries;
    // Filtering by prefix leaves out the path, input and series entries, which these cases do not
    // concern.
    for (const auto& m : missing_paths(d))
      if (m.starts_with("snapshot.encoder")) entries.push_back(m);
    EXPECT_EQ(entries, c.entries);
  }
  // Between the app entry and the path entries.
  const auto m = missing_paths(section({open_record({})}));
  // Index 0 holds the service_version entry, so the encoder entry is expected second.
  EXPECT_EQ(m[1], "snapshot.encoder not_collected");
  EXPECT_EQ(m[2], "snapshot.path.p2p not_collected");
}

TEST(HostSection, VersionAndBuild) {
  const std::string hex40(40, 'a');
  struct Case {
    std::string version;
    json app_version;
    json build;
    bool rejected_entry;
  };
  // A build needs a three-part version, and a suffix must be lowercase hex: ABCDEF1 and 0.103 lose
  // the build without an entry in the missing list. The length limit is 48: 7 characters, a plus
  // sign and 40 digits just fit, while 10.20.300 makes it 50.
  const Case cases[] = {
      {"0.0.103", "0.0.103", "0.0.103", false},
      {"0.0.103+abcdef1", "0.0.103", "0.0.103+abcdef1", false},
      {"0.0.103+ABCDEF1", "0.0.103", nullptr, false},
      {"0.103", "0.103", nullptr, false},
      {"0.0.103+" + hex40, "0.0.103", "0.0.103+" + hex40, false},  // exactly 48 characters
      // A longer core with a 40-digit build would fail validation and with it the whole
      // report: the build is left out instead, and said so.
      {"10.20.300+" + hex40, "10.20.300", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const json d = section({}, request(c.version));
    EXPECT_EQ(d["snapshot"]["app"]["version"], c.app_version);
    EXPECT_EQ(d["snapshot"]["app"]["build"], c.build);
    // The build and version appear in both app and provenance, and the two places must not
    // disagree.
    EXPECT_EQ(d["provenance"]["producer_build"], c.build);
    EXPECT_EQ(d["provenance"]["producer_version"], c.app_version);
    const auto m = missing_paths(d);
    EXPECT_EQ(std::find(m.begin(), m.end(), "snapshot.app.build rejected_by_validation") != m.end(), c.rejected_entry);
  }
}

TEST(HostSection, InputAndPathFacts) {
  // One input fact is enough to create the input object. Counters that were not recorded are null,
  // not zero, so a reader can tell "not known" from "none happened".
  const json only_injected = section({open_record({{"in_injected", int64_t(4)}})})["snapshot"]["input"];
  EXPECT_EQ(only_injected["injected"], 4);
  EXPECT_TRUE(only_injected["keys"].is_null());
  EXPECT_TRUE(only_injected["last_reject"].is_null());
  EXPECT_EQ(only_injected["release"], json::parse(R"({"button_releases_posted":null,"buttons_down":null,)"
                                                  R"("key_releases_posted":null,"keys_down":null})"));
  EXPECT_EQ(only_injected["view_only_dropped"],
            json::parse(R"({"key":null,"other":null,"pointer":null,"scroll":null})"));

  struct Case {
    EvVal last_reject;
    json written;
  };
  // Only known lowercase names pass through. Other text, including a known name in capitals,
  // becomes "unknown", and a value that is not text becomes null.
  const Case cases[] = {{std::string("ax_not_trusted"), "ax_not_trusted"},
                        {std::string("AX_NOT_TRUSTED"), "unknown"},
                        {std::string("gremlins"), "unknown"},
                        {std::string("none"), "none"},
                        {int64_t(3), nullptr}};
  for (const Case& c : cases) {
    const json input =
        section({open_record({{"in_injected", int64_t(0)}, {"in_last_reject", c.last_reject}})})["snapshot"]["input"];
    EXPECT_EQ(input["last_reject"], c.written);
  }
  // Flags are stored as integers: 2 reads as true and 0 as false. The stored key in_disp_w is
  // written as captured_w.
  const json flags = section({open_record({{"in_injected", int64_t(0)},
                                           {"in_ax_trusted", int64_t(2)},
                                           {"in_screen_recording", int64_t(0)},
                                           {"in_local_cursor", true},
                                           {"in_disp_w", int64_t(1920)}})})["snapshot"]["input"];
  EXPECT_EQ(flags["accessibility_trusted"], true);
  EXPECT_EQ(flags["screen_recording"], false);
  EXPECT_TRUE(flags["local_cursor"].is_null()) << "a flag stored as a boolean is not a recorder fact";
  EXPECT_EQ(flags["captured_w"], 1920);

  const json path = section({open_record({{"transport", std::string("relay-ws")},
                                          {"decode_semantics", std::string("sink")}})})["snapshot"];
  EXPECT_EQ(path["path"]["kind"], "relay-ws");
  EXPECT_EQ(path["viewer_decode_semantics"], "sink");
}

TEST(HostSection, ScopeRequestedSessionAndValidationFailure) {
  HostSectionRequest narrow = request();
  // Narrow scope changes the reason for five entries, so a reader can tell data held back from
  // data that was not collected.
  narrow.full_scope = false;
  const auto m = missing_paths(section({}, narrow));
  EXPECT_EQ(std::count_if(m.begin(), m.end(), [](const std::string& s) { return s.ends_with("withheld_privacy_scope"); }),
            5);

  HostSectionRequest asked = request();
  // The only record belongs to sess-open, so the request matches nothing. Its backend 1 must not
  // be borrowed, and the reason differs from the no_session given when there are no records.
  asked.session_id = "nobody";
  const json d = section({open_record({{"enc_backend", int64_t(1)}})}, asked);
  EXPECT_TRUE(d["snapshot"]["encoder"]["backend"].is_null()) << "no facts of another session";
  EXPECT_EQ(missing_paths(d).back(), "events reporter_not_in_session");

  // A transport fact with a space: that value alone becomes null, named in the missing
  // list, and the section stands.
  auto odd = build_host_section({open_record({{"transport", std::string("relay ws")}})}, request(), zero);
  // The std::get in the message is evaluated only when the assertion fails, which is when the
  // variant holds the error text. On success it would throw.
  ASSERT_TRUE(std::holds_alternative<BuiltHostSection>(odd)) << std::get<std::string>(odd);
  const json& doc = std::get<BuiltHostSection>(odd).bundle.document;
  EXPECT_TRUE(doc["snapshot"]["path"]["kind"].is_null());
  // The rejection entry comes after the regular ones, at the end of the list.
  EXPECT_EQ(missing_paths(doc).back(), "snapshot.path.kind rejected_by_validation");
  EXPECT_EQ(doc["status"], "partial");
  // The repaired document has to pass validation itself, with nullopt meaning no complaint.
  EXPECT_EQ(validate_evidence_bundle(doc), std::nullopt);
}

}  // namespace host_section_test
}  // namespace kv::evidence
