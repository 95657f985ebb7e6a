/*
 * Checks the notices in both directions, encoders against exact bytes written as hex and decoders
 * against tables of small payloads. The encoder tables pin the header, the element order and the
 * number forms, so a change to the wire layout shows up here. The decoder tables separate input
 * that refuses a whole message from input that only empties a field or drops an optional group.
 * The tests share helpers but no state, so they can run in any order.
 */
#include "proto/notices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/proto/value_builders.hpp"

namespace kv::proto {
namespace {

using namespace test;  // NOLINT: the short value builders
using Bytes = std::vector<uint8_t>;

// Gives the hex of the text's bytes alone, without a MessagePack marker. The expected strings must
// therefore put the right length marker in front, such as af for 15 bytes.
std::string hex_text(const std::string& s) { return hex(bytes(s)); }

// In the first row, 77 is the opcode, the eighth byte 05 is the payload length, and 94 opens an
// array of four: 00, a0, 00, 00.
TEST(HostNotices, GoldenFrames) {
  HostInventory inv{"Windows", "Windows 11 Pro 23H2 22631", "", "", "1.4.0", "", "windows-service",
                    "C:\\Program Files\\Kelvara\\kelvara-host-service.exe", "", "", 4294967295u};
  // 9b opens an array of eleven. A text of up to 31 bytes has its length in the marker, so the
  // 25-byte OS text gets a0 + 25 = b9. The path has 49 bytes and needs d9 31. Empty texts stay in
  // place as a0, and the last number fills all 32 bits after ce.
  std::string inv_payload = "9ba757696e646f7773b9" + hex_text("Windows 11 Pro 23H2 22631") + "a0a0a5" +
                            hex_text("1.4.0") + "a0af" + hex_text("windows-service") + "d931" +
                            hex_text("C:\\Program Files\\Kelvara\\kelvara-host-service.exe") + "a0a0ceffffffff";
  struct Case {
    const char* name;
    Bytes frame;
    std::string expected;
  };
  // The busy frame's length 18 is hex for 24 bytes: one for the array, one for the state, 15 for
  // the text with its marker, two for 200 and five for 70000. Changing a value can change its
  // width, and then the length in the header must change too.
  const Case cases[] = {
      {"host back to normal", encode_host_busy_message(0, "", 0, 0), "77000000000000059400a00000"},
      {"host busy", encode_host_busy_message(1, "cpu_other_apps", 200, 70000),
       "77000000000000189401ae" + hex_text("cpu_other_apps") + "ccc8ce00011170"},
      {"transport class Lan", encode_op90_message("Lan", "rig-pin", 500000, 8000000),
       "5a0000000000001794a34c616ea7" + hex_text("rig-pin") + "ce0007a120ce007a1200"},
      {"transport class CellularRelay", encode_op90_message("CellularRelay", "viewer-reported", 600000, 3000000),
       "5a0000000000002994ad" + hex_text("CellularRelay") + "af" + hex_text("viewer-reported") +
           "ce000927c0ce002dc6c0"},
      {"secure desktop normal", encode_secure_desktop_state(0, ""), "58000000000000039200a0"},
      {"secure desktop state 2", encode_secure_desktop_state(2, ""), "58000000000000039202a0"},
      {"host inventory", encode_host_inventory(inv), plain_frame_hex(23, inv_payload)},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.frame), c.expected) << c.name;
}

TEST(HostNotices, UnframedBodies) {
  // An absent path is written as an empty text, not as nil or a shorter array, so each path keeps
  // its position.
  EXPECT_EQ(hex(encode_direct_paths(std::nullopt, std::nullopt)), "92a0a0");
  EXPECT_EQ(hex(encode_direct_paths("ws://10.0.0.5:7000", std::nullopt)),
            "92b2" + hex_text("ws://10.0.0.5:7000") + "a0");
  EXPECT_EQ(hex(encode_direct_paths(std::nullopt, "ws://100.64.0.7:7000")),
            "92a0b4" + hex_text("ws://100.64.0.7:7000"));
  // The list takes one value of each of five types, and each keeps its own form: 0.5 goes out as a
  // 64-bit float.
  const std::vector<Value> list = {U(1), S("a"), N(), B(false), F(0.5)};
  EXPECT_EQ(hex(encode_msgpack_value(list)), "9501a161c0c2cb3fe0000000000000");
  EXPECT_EQ(hex(encode_msgpack_value({})), "90");
}

// Only the version is required, and it must be text. A later element that is absent or of the
// wrong type leaves its own field empty or zero and does not refuse the notice.
TEST(DecodeUpdateAvailable, Table) {
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    UpdateNotice out;
  };
  // The countdown must be an integer that fits 32 bits: 4294967295 is kept, while 4294967296, -5
  // and 60.0 all give 0. It is not clamped to the nearest limit.
  const Case cases[] = {
      {"version only", test::P({S("1.5.0")}), true, {"1.5.0", "", "", 0, ""}},
      {"all elements", test::P({S("1.5.0"), S("notes"), S("https://x/m.json"), U(600), S("1.2.0")}), true,
       {"1.5.0", "notes", "https://x/m.json", 600, "1.2.0"}},
      {"countdown 2^32-1", test::P({S("1"), N(), N(), U(4294967295), N()}), true, {"1", "", "", 4294967295u, ""}},
      {"countdown 2^32", test::P({S("1"), N(), N(), U(4294967296)}), true, {"1", "", "", 0, ""}},
      {"negative countdown", test::P({S("1"), N(), N(), I(-5)}), true, {"1", "", "", 0, ""}},
      {"float countdown", test::P({S("1"), N(), N(), F(60)}), true, {"1", "", "", 0, ""}},
      {"texts of other types", test::P({S("1"), U(1), B(true), U(5), Bin({1})}), true, {"1", "", "", 5, ""}},
      {"only an integer", test::P({U(1)}), false, {}},
      {"version as bin", test::P({Bin({'1'})}), false, {}},
      {"empty", test::P({}), false, {}},
  };
  for (const Case& c : cases) {
    auto r = decode_update_available(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    // A row that expects refusal has no record to compare, and reading one from an empty optional
    // would be undefined.
    if (!r) continue;
    EXPECT_EQ(r->version, c.out.version) << c.name;
    EXPECT_EQ(r->second_text, c.out.second_text) << c.name;
    EXPECT_EQ(r->manifest_url, c.out.manifest_url) << c.name;
    EXPECT_EQ(r->countdown_s, c.out.countdown_s) << c.name;
    EXPECT_EQ(r->min_version_for_push, c.out.min_version_for_push) << c.name;
  }
  // The byte c1 is reserved in MessagePack, so this input fails before there is an array to look
  // into.
  EXPECT_FALSE(decode_update_available(unhex("c1")).has_value());
}

// This decoder is stricter than the one for updates: five elements must be there, and the report
// id and token must be non-empty text. The session id and the times may be unusable and then
// become empty or 0.
TEST(DecodeEvidenceRequest, Table) {
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    EvidenceRequestRecord out;
  };
  // Times are not converted from other types, so 1.5 and the text "9" both give 0. UINT64_MAX must
  // come back exact, which a detour through a signed or floating type would spoil.
  const Case cases[] = {
      {"whole request", test::P({S("r1"), S("s1"), U(1000), U(2000), S("tok")}), true, {"r1", "s1", 1000, 2000, "tok"}},
      {"negative t0", test::P({S("r1"), S("s1"), I(-5), U(2000), S("tok")}), true, {"r1", "s1", 0, 2000, "tok"}},
      {"nil session and float times", test::P({S("r1"), N(), F(1.5), S("9"), S("tok")}), true, {"r1", "", 0, 0, "tok"}},
      {"largest times", test::P({S("r1"), S(""), U(UINT64_MAX), U(UINT64_MAX), S("tok")}), true,
       {"r1", "", UINT64_MAX, UINT64_MAX, "tok"}},
      {"empty report id", test::P({S(""), S("s1"), U(1), U(2), S("tok")}), false, {}},
      {"empty token", test::P({S("r1"), S("s1"), U(1), U(2), S("")}), false, {}},
      {"token not text", test::P({S("r1"), S("s1"), U(1), U(2), U(3)}), false, {}},
      {"four elements", test::P({S("r1"), S("s1"), U(1), U(2)}), false, {}},
  };
  for (const Case& c : cases) {
    auto r = decode_evidence_request(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->report_id, c.out.report_id) << c.name;
    EXPECT_EQ(r->session_id, c.out.session_id) << c.name;
    EXPECT_EQ(r->t0_unix_ms, c.out.t0_unix_ms) << c.name;
    EXPECT_EQ(r->t1_unix_ms, c.out.t1_unix_ms) << c.name;
    EXPECT_EQ(r->upload_token, c.out.upload_token) << c.name;
  }
  EXPECT_FALSE(decode_evidence_request({}).has_value());
}

// A report: label, fps, kbps, then the three groups (A: 3..7, B: 8..10, C: 11..12).
std::vector<Value> report(std::vector<Value> tail) {
  // The three basics here are valid, so whatever a row puts in the tail can only affect the
  // groups. The tail's first value becomes element 3.
  std::vector<Value> items{S("v"), U(30), U(5000)};
  for (auto& v : tail) items.push_back(std::move(v));
  return items;
}
// In order: skips, jitter, depth, decode rate and longest gap. The tests below change these by
// index, so the order matters to them.
std::vector<Value> group_a() { return {U(2), F(4.5), U(3), F(29.5), U(40)}; }
std::vector<Value> groups_ab() {
  auto v = group_a();
  for (Value x : {F(12.0), F(-0.25), U(50)}) v.push_back(x);
  return v;
}
// Adds elements 11 and 12, which makes a full report of 13 elements.
std::vector<Value> with_window(uint64_t start, uint64_t end) {
  auto v = groups_ab();
  v.push_back(U(start));
  v.push_back(U(end));
  return v;
}

// A bad group is dropped while the report itself still decodes. B and C both depend on A, but C
// does not depend on B.
TEST(DecodeViewerReport, Groups) {
  struct Case {
    const char* name;
    Bytes in;
    bool a, b, c;
  };
  auto a_with_depth = [](Value depth) {
    auto v = group_a();
    // Index 2 within the group is element 5 of the report, the depth.
    v[2] = std::move(depth);
    return v;
  };
  auto ab_without_a = [] {
    auto v = groups_ab();
    v[0] = I(-1);  // skips negative: group A fails
    return v;
  };
  // Three basics and five values make eight elements, so removing one leaves group A incomplete.
  // It must then be absent, not partly filled.
  auto seven = report(group_a());
  seven.pop_back();
  // The window limit is inclusive: 121000 - 1000 = 120000 passes and one more millisecond fails.
  // Equal ends are allowed, but a start after the end is not.
  const Case cases[] = {
      {"basics only", test::P(report({})), false, false, false},
      {"seven elements", test::P(seven), false, false, false},
      {"group A", test::P(report(group_a())), true, false, false},
      {"depth 2^32", test::P(report(a_with_depth(U(4294967296)))), false, false, false},
      {"depth 2^32-1", test::P(report(a_with_depth(U(4294967295)))), true, false, false},
      {"depth as float", test::P(report(a_with_depth(F(3)))), false, false, false},
      {"groups A and B", test::P(report(groups_ab())), true, true, false},
      {"B and C need A", test::P(report([&] {
         // 0 to 10 would be a good window and B's values are good too, so both are missing only
         // because A failed.
         auto v = ab_without_a();
         v.push_back(U(0));
         v.push_back(U(10));
         return v;
       }())), false, false, false},
      {"window of 120000 ms", test::P(report(with_window(1000, 121000))), true, true, true},
      {"window of 120001 ms", test::P(report(with_window(1000, 121001))), true, true, false},
      {"start after end", test::P(report(with_window(5, 4))), true, true, false},
      {"empty window", test::P(report(with_window(7, 7))), true, true, true},
      {"C stands without B", test::P(report([] {
         // The three texts make B fail yet still fill elements 8 to 10, so the window stays at 11
         // and 12 where the decoder looks for it.
         auto v = group_a();
         for (Value x : {S("no"), S("no"), S("no"), U(1), U(2)}) v.push_back(x);
         return v;
       }())), true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_viewer_report(c.in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->playback.has_value(), c.a);
    EXPECT_EQ(r->one_way_delay.has_value(), c.b);
    EXPECT_EQ(r->window.has_value(), c.c);
  }
}

TEST(DecodeViewerReport, Values) {
  auto basic = decode_viewer_report(test::P({S("v"), U(30), U(5000)}));
  ASSERT_TRUE(basic.has_value());
  EXPECT_EQ(basic->label, "v");
  EXPECT_EQ(basic->fps, 30.0);
  EXPECT_EQ(basic->kbps, 5000.0);

  // All ten group values differ from each other, so two fields read in the wrong order would show
  // up.
  auto full = decode_viewer_report(test::P(report(with_window(1000, 2000))));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->playback->skips, 2u);
  EXPECT_EQ(full->playback->jitter_ms, 4.5);
  EXPECT_EQ(full->playback->depth, 3u);
  EXPECT_EQ(full->playback->decode_fps, 29.5);
  // The gap was sent as the integer 40 and arrives as a floating value, as the basics do.
  EXPECT_EQ(full->playback->max_gap_ms, 40.0);
  EXPECT_EQ(full->one_way_delay->min_ms, 12.0);
  EXPECT_EQ(full->one_way_delay->slope, -0.25);
  EXPECT_EQ(full->one_way_delay->samples, 50u);
  EXPECT_EQ(full->window->start_ms, 1000u);
  EXPECT_EQ(full->window->end_ms, 2000u);

  // Numbers come as any integer or float form: negative, float 32.
  auto mixed = decode_viewer_report(unhex("93a176ca41f00000d0f6"));
  // After 93 for three elements come a1 76 for "v", ca 41f00000 for 30.0 as a 32-bit float, and d0
  // f6 for -10 as a signed byte.
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->fps, 30.0);
  EXPECT_EQ(mixed->kbps, -10.0);
}

// Unlike the groups, the three basics are all required, and one missing or of the wrong type
// refuses the whole report. Text that looks like a number is not parsed.
TEST(DecodeViewerReport, Refusals) {
  const Bytes cases[] = {
      test::P({S("v"), U(30)}),               // two elements
      test::P({U(1), U(30), U(5000)}),        // no leading text
      test::P({S("v"), S("30"), U(5000)}),    // fps as text
      test::P({S("v"), U(30), N()}),          // kbps nil
      test::P({S("v"), B(true), U(5000)}),    // a boolean is not a number
      unhex("c1"),
      {},
  };
  for (const Bytes& in : cases) EXPECT_FALSE(decode_viewer_report(in).has_value()) << hex(in);
}

}  // namespace
}  // namespace kv::proto
