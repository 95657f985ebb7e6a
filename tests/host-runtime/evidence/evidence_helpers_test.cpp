/*
 * Pins exact results, mostly at the edges of a range, for the helpers that name, validate and
 * convert evidence values and for the metric row. The row tests take measurements from
 * plain_window(), change what a case needs and turn them into a HostRow through row_of() or
 * build_host_row(). That row is then checked field by field, as JSON text that is parsed and read
 * back, or as numbered series values. The process clock and the evidence directory outlive a
 * single test, so the tests that set them also reset them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host-runtime/evidence/helpers.hpp"
#include "host-runtime/evidence/host_row.hpp"
#include "host-runtime/evidence/metric_window.hpp"
#include "platform/base/clock.hpp"

namespace kv::evidence {
namespace evidence_helpers_test {

TEST(EvidenceHelpers, UnixTimeInMilliseconds) {
  // The 999 microseconds past 1999 ms are cut off, where rounding would give 2000.
  ManualClock clock(Clock::WallTime(std::chrono::milliseconds(1999) + std::chrono::microseconds(999)));
  set_process_clock(&clock);
  EXPECT_EQ(read_unix_time_ms(), 1999u);
  // A time before the epoch reads as 0; a plain cast of -1000 to an unsigned type would give a
  // huge timestamp.
  clock.set_wall(Clock::WallTime(std::chrono::seconds(-1)));
  EXPECT_EQ(read_unix_time_ms(), 0u);
  // The manual clock lives on this stack frame, so the process-wide pointer has to be dropped
  // before the test returns.
  set_process_clock(nullptr);
}

TEST(EvidenceHelpers, EvidenceDirIsSetOnce) {
  // Clearing first matters because the first value set wins: one left by an earlier test in the
  // same process would survive both calls below.
  clear_evidence_dir_for_tests();
  EXPECT_FALSE(get_evidence_dir());
  set_evidence_dir_once("C:\\a\\evidence");
  // The second call is ignored without replacing the first directory.
  set_evidence_dir_once("C:\\b\\evidence");
  EXPECT_EQ(get_evidence_dir(), "C:\\a\\evidence");
  clear_evidence_dir_for_tests();
}

TEST(EvidenceHelpers, RecordFileNames) {
  // An id made of kept characters and at most 64 long goes into the name unchanged, with no
  // digest.
  const std::string uuid = "0b5c1f7e-1111-4a2b-8c3d-123456789abc";
  EXPECT_EQ(session_record_file_name(uuid), "session-" + uuid + ".json");
  EXPECT_EQ(session_record_file_name("abcd"), "session-abcd.json");
  // A reduced id keeps its kept characters and gains 8 hex digits of its digest, so ids
  // that reduce alike get files of their own.
  const std::string a = session_record_file_name("ab:cd");
  // Both ids lose their punctuation and reduce to "abcd", so only the digest of the full id keeps
  // their files apart.
  const std::string b = session_record_file_name("a/b.cd");
  // The 26 characters are 8 for "session-", 4 for "abcd", 1 for the hyphen, 8 hex digits and 5 for
  // ".json".
  EXPECT_TRUE(a.starts_with("session-abcd-") && a.ends_with(".json") && a.size() == 26) << a;
  EXPECT_NE(a, b);
  EXPECT_NE(a, "session-abcd.json");
  EXPECT_EQ(a, session_record_file_name("ab:cd")) << "the name is stable";
  // Nothing of this id is kept, so the hyphen before the digest directly follows the one in the
  // prefix.
  EXPECT_TRUE(session_record_file_name(" /.").starts_with("session--")) << session_record_file_name(" /.");
  // Length counts as a reduction too: 70 characters are cut to 64 and gain a digest, while exactly
  // 64 pass untouched.
  const std::string seventy(70, 'x');
  EXPECT_TRUE(session_record_file_name(seventy).starts_with("session-" + std::string(64, 'x') + "-"));
  EXPECT_EQ(session_record_file_name(std::string(64, 'y')), "session-" + std::string(64, 'y') + ".json");
  // Separators, dots and line breaks must not reach the name, or an id could lead out of the
  // evidence directory.
  for (const std::string id : {"../x", "a\\b", "..", "x\ny"}) {
    const std::string name = session_record_file_name(id);
    EXPECT_EQ(name.find_first_of("/\\.\n"), name.size() - 5) << "only the suffix's dot: " << name;
  }
}

TEST(EvidenceHelpers, CanonicalTransportKind) {
  // Short aliases map to the long name and a long name maps to itself, so applying the function to
  // its own result changes nothing. Matching is exact: a capital letter or a trailing space is
  // enough to give "unknown".
  const std::pair<const char*, const char*> cases[] = {
      {"ws", "relay-ws"},   {"relay", "relay-ws"}, {"relay-ws", "relay-ws"}, {"quic", "relay-quic"},
      {"relay-quic", "relay-quic"}, {"lan", "lan"}, {"p2p", "p2p-udp"}, {"p2p-udp", "p2p-udp"},
      {"tailscale", "tailscale"}, {"Relay", "unknown"}, {"LAN", "unknown"}, {"", "unknown"}, {"lan ", "unknown"}};
  for (auto [in, want] : cases) EXPECT_EQ(canonical_transport_kind(in), want) << in;
}

TEST(EvidenceHelpers, ReleaseVersion) {
  // Accepted text is three dot-separated numbers, optionally followed by "+" and lower-case hex.
  // The cases bracket the hex length: 7 and 40 digits pass, 6 and 41 fail. The one with a capital
  // A has 7 digits, so it fails on case alone.
  const std::pair<std::string, bool> cases[] = {
      {"0.0.103", true},
      {"0.0.103+" + std::string(40, 'a'), true},
      {"1.2.3+abcdef0", true},
      {"0.0", false},
      {"0.0.103-beta", false},
      {"1.2.3+abcdef", false},
      {"1.2.3+" + std::string(41, '0'), false},
      {"1.2.3+abcdeA0", false},
      {"1..3", false},
      {"1.2.3.4", false},
      {"1.2.3+", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_release_version(text), want) << text;
  EXPECT_EQ(release_version_value(std::string("1.2.3")), "1.2.3");
  // Text that is not a release version is dropped, giving the same result as having no version.
  EXPECT_EQ(release_version_value(std::string("dev")), std::nullopt);
  EXPECT_EQ(release_version_value(std::nullopt), std::nullopt);
}

TEST(EvidenceHelpers, PercentileNearestRank) {
  const std::vector<int64_t> v = {40, 10, 30, 20};
  // Sorted, the list is 10, 20, 30, 40. Half of 4 is rank 2, which holds 20; 95% of 4 is 3.8,
  // rounded up to rank 4, which holds 40. Percentile 0 takes the first rank.
  EXPECT_EQ(percentile_nearest_rank(v, 50), 20);
  EXPECT_EQ(percentile_nearest_rank(v, 95), 40);
  EXPECT_EQ(percentile_nearest_rank(v, 0), 10);
  EXPECT_EQ(v, (std::vector<int64_t>{40, 10, 30, 20})) << "the caller's list is not reordered";
  const std::vector<int64_t> one = {-7};
  // Percentiles above 100 act as 100, so the rank can't run past the end of the list.
  for (uint32_t p : {0u, 1u, 50u, 100u, 250u}) EXPECT_EQ(percentile_nearest_rank(one, p), -7);
  EXPECT_EQ(percentile_nearest_rank(v, 250), 40);
  // The result is an element of the list, not an average of two neighbours; rank 1 of 2 gives the
  // lower one.
  EXPECT_EQ(percentile_nearest_rank(std::vector<int64_t>{INT64_MIN, INT64_MAX}, 50), INT64_MIN);
  EXPECT_EQ(percentile_nearest_rank({}, 50), std::nullopt);
}

TEST(EvidenceHelpers, Conversions) {
  // Halves round up. At UINT64_MAX, adding 500 before dividing would wrap around to 499 and give
  // 0, so the result has to saturate instead.
  EXPECT_EQ(round_thousandths_u32(1499), 1u);
  EXPECT_EQ(round_thousandths_u32(1500), 2u);
  EXPECT_EQ(round_thousandths_u32(UINT64_MAX), UINT32_MAX);
  EXPECT_EQ(saturate_u32(uint64_t{1} << 40), UINT32_MAX);
  // Halves round away from zero on both sides. Finite values out of range clamp to the nearest
  // limit, but NaN and infinity have no sensible limit and give no value.
  EXPECT_EQ(round_f64_to_i32(2.5), 3);
  EXPECT_EQ(round_f64_to_i32(-2.5), -3);
  EXPECT_EQ(round_f64_to_i32(3e10), INT32_MAX);
  EXPECT_EQ(round_f64_to_i32(-3e10), INT32_MIN);
  EXPECT_EQ(round_f64_to_i32(std::nan("")), std::nullopt);
  EXPECT_EQ(round_f64_to_i32(-INFINITY), std::nullopt);
  // Row values hold integers as int64, so the largest u32 stays positive. An absent input becomes
  // the empty value, not false or zero.
  EXPECT_EQ(row_value_from_u32(UINT32_MAX), RowFieldValue(int64_t{UINT32_MAX}));
  EXPECT_EQ(row_value_from_i32(-1), RowFieldValue(int64_t{-1}));
  EXPECT_EQ(row_value_from_bool(std::nullopt), RowFieldValue());
}

// ---------------------------------------------------------------------------------------
// The metric row

WindowMeasurements plain_window() {
  // Baseline for the row tests. Optional measurements are left at their defaults, so a case that
  // sets one sees that change alone.
  WindowMeasurements m;
  m.window_s = 1.0;
  m.target_fps = 30;
  m.target_bitrate_bps = 2'500'000;
  m.max_encode_height = 1080;
  m.link_class = "Lan";
  m.blocked_by = "None";
  return m;
}

HostRow row_of(const WindowMeasurements& m, const WindowAccountingTotals& t = {}) {
  // The timestamp is fixed and the load sample empty, so two rows differ only through the
  // measurements and totals passed in.
  return build_host_row(77, m, t, std::nullopt, HostLoadSample{});
}

TEST(MetricRow, ValuesAreRoundedClampedOrLeftAbsent) {
  // set() alters a baseline window and check() inspects the row built from it.
  struct Case {
    const char* name;
    std::function<void(WindowMeasurements&)> set;
    std::function<void(const HostRow&)> check;
  };
  // Durations show the three outcomes: 0.0005 s is 0.5 ms and rounds to 1, -0.0 counts as zero,
  // and negative or non-finite values leave the field absent. Rates too large for u32 saturate
  // instead: 5e15 bps is 5e12 kbps. The score -0.0125 scales to -12.5 and rounds away from zero to
  // -13.
  const Case cases[] = {
      {"0.0005 s", [](auto& m) { m.window_s = 0.0005; }, [](const HostRow& r) { EXPECT_EQ(r.window_ms, 1u); }},
      {"-0.0 s", [](auto& m) { m.window_s = -0.0; }, [](const HostRow& r) { EXPECT_EQ(r.window_ms, 0u); }},
      {"-1 s", [](auto& m) { m.window_s = -1; }, [](const HostRow& r) { EXPECT_EQ(r.window_ms, std::nullopt); }},
      {"NaN s", [](auto& m) { m.window_s = std::nan(""); }, [](const HostRow& r) { EXPECT_FALSE(r.window_ms); }},
      {"inf s", [](auto& m) { m.window_s = INFINITY; }, [](const HostRow& r) { EXPECT_FALSE(r.window_ms); }},
      {"offered 5e9", [](auto& m) { m.offered_bps = 5e9; },
       [](const HostRow& r) { EXPECT_EQ(r.offered_kbps, 5'000'000u); }},
      {"offered 5e15", [](auto& m) { m.offered_bps = 5e15; },
       [](const HostRow& r) { EXPECT_EQ(r.offered_kbps, UINT32_MAX); }},
      {"bitrate 1499", [](auto& m) { m.target_bitrate_bps = 1499; },
       [](const HostRow& r) { EXPECT_EQ(r.bitrate_kbps, 1u); }},
      {"bitrate 1500", [](auto& m) { m.target_bitrate_bps = 1500; },
       [](const HostRow& r) { EXPECT_EQ(r.bitrate_kbps, 2u); }},
      {"score -0.0125", [](auto& m) { m.score = -0.0125; }, [](const HostRow& r) { EXPECT_EQ(r.score_x1000, -13); }},
      {"score 3e6", [](auto& m) { m.score = 3e6; }, [](const HostRow& r) { EXPECT_EQ(r.score_x1000, INT32_MAX); }},
      {"no viewer report", [](auto& m) { m.viewer_received_fps = 29.96; },
       [](const HostRow& r) {
         // Fields of the viewer report stay absent without one, and rr_missing records why. The
         // received rate is measured separately and survives: 29.96 times 10 is 299.6, stored as
         // 300.
         EXPECT_FALSE(r.v_skips || r.v_jitter_ms10 || r.v_depth || r.v_decode_fps10 || r.v_max_gap_ms);
         EXPECT_EQ(r.rr_missing, true);
         EXPECT_EQ(r.v_received_fps10, 300u);
       }},
      {"viewer report", [](auto& m) { m.viewer_report = WindowMeasurements::ViewerReport{uint64_t{1} << 33, 1.25, 59.94, 17.5, 3}; },
       [](const HostRow& r) {
         // The skip count 2^33 saturates. The others scale and then round: 1.25 becomes 12.5 and
         // then 13, 59.94 becomes 599.4 and then 599, and 17.5 becomes 18.
         EXPECT_EQ(r.v_skips, UINT32_MAX);
         EXPECT_EQ(r.v_jitter_ms10, 13u);
         EXPECT_EQ(r.v_decode_fps10, 599u);
         EXPECT_EQ(r.v_max_gap_ms, 18u);
         EXPECT_EQ(r.v_depth, 3u);
         EXPECT_EQ(r.rr_missing, false);
       }},
      {"unlimited pixel rate", [](auto& m) { m.encoder_pps_cap = UINT64_MAX; },
       [](const HostRow& r) {
         // UINT64_MAX marks "no limit". It moves into a flag and leaves the cap absent, so it
         // can't be read as a real rate.
         EXPECT_FALSE(r.encoder_pps_cap);
         EXPECT_EQ(r.encoder_pps_unlimited, true);
       }},
      {"pixel rate 0", [](auto& m) { m.encoder_pps_cap = 0; },
       [](const HostRow& r) {
         // Zero is kept as a real cap, distinct from both absent and unlimited.
         EXPECT_EQ(r.encoder_pps_cap, 0u);
         EXPECT_EQ(r.encoder_pps_unlimited, false);
       }},
      {"backend 0", [](auto& m) { m.encoder_backend = 0; },
       [](const HostRow& r) { EXPECT_EQ(r.encoder_backend, "unknown"); }},
      {"backend 9", [](auto& m) { m.encoder_backend = 9; },
       [](const HostRow& r) { EXPECT_EQ(r.encoder_backend, "unknown"); }},
      {"backend 2, busy", [](auto& m) { m.encoder_backend = 2, m.host_load_state = 2; },
       [](const HostRow& r) {
         EXPECT_EQ(r.encoder_backend, "software");
         EXPECT_EQ(r.host_load, "busy");
       }},
      {"deficit 1e30", [](auto& m) { m.rate_recovery = WindowMeasurements::RateRecovery{}, m.rate_recovery->deficit_bits = 1e30; },
       [](const HostRow& r) {
         // The field is unsigned and clamps at 2^63, but series values are int64, so the same
         // deficit reads one lower there, at INT64_MAX.
         EXPECT_EQ(r.deficit_bits, uint64_t{1} << 63);
         EXPECT_EQ(row_field_value(r, 64), RowFieldValue(INT64_MAX)) << "series 64 is deficit_bits";
         EXPECT_EQ(r.cut_reason, "");
         EXPECT_EQ(r.loaded, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh window, so no change leaks into the next.
    WindowMeasurements m = plain_window();
    c.set(m);
    c.check(row_of(m));
  }
}

TEST(MetricRow, AccountingFields) {
  EXPECT_EQ(serialize_host_row(row_of(plain_window())).find("\"depth_peak_b\":null,\"written_kb\":null"),
            serialize_host_row(row_of(plain_window())).find("\"depth_peak_b\""));
  HostRow empty = row_of(plain_window());
  // Without writer or wire totals the fields are absent rather than zero, which would claim that
  // nothing was sent.
  EXPECT_FALSE(empty.depth_peak_b || empty.acct_enc_kb || empty.vseq_lo || empty.vseq_hi);

  WindowAccountingTotals t;
  t.writer = WindowAccountingTotals::Writer{uint64_t{1} << 40, 1499, 12};
  // Bytes become kilobytes of 1000 with halves rounded up: 1500 gives 2, 999 and 500 give 1, 499
  // gives 0. Sequence bounds are held as i32, so -5 becomes -1 and 3,000,000,000 becomes
  // INT32_MAX.
  t.wire = WindowAccountingTotals::Wire{1500, 3, 999, 4, 500, 499, int64_t{-5}, int64_t{3'000'000'000}};
  HostRow r = row_of(plain_window(), t);
  EXPECT_EQ(r.depth_peak_b, UINT32_MAX);
  EXPECT_EQ(r.written_kb, 1u);
  EXPECT_EQ(r.acct_enc_kb, 2u);
  EXPECT_EQ(r.acct_wire_video_kb, 1u);
  EXPECT_EQ(r.acct_wire_audio_kb, 1u);
  EXPECT_EQ(r.acct_wire_other_kb, 0u);
  EXPECT_EQ(r.vseq_lo, -1);
  EXPECT_EQ(r.vseq_hi, INT32_MAX);
  // With wire totals present, a missing bound reads as -1; only when the totals themselves are
  // missing is the field absent.
  t.wire->vseq_lo.reset();
  EXPECT_EQ(row_of(plain_window(), t).vseq_lo, -1);

  // The arguments are the current and the previous counter. No current reading gives no delta; no
  // previous one, or a counter that went backwards, gives 0 instead of wrapping.
  EXPECT_EQ(capture_skip_delta(std::nullopt, 5), std::nullopt);
  EXPECT_EQ(capture_skip_delta(9, std::nullopt), 0u);
  EXPECT_EQ(capture_skip_delta(3, 9), 0u);
  EXPECT_EQ(capture_skip_delta(uint64_t{1} << 40, 1), UINT32_MAX);
  EXPECT_EQ(capture_skip_delta(12, 9), 3u);
}

TEST(MetricRow, WriterAndReaderAgree) {
  HostRow only;
  only.unix_ms = 5;
  // Unset fields are still written, as null, so each row carries the full set of keys in a fixed
  // order.
  const std::string text = serialize_host_row(only);
  EXPECT_TRUE(text.starts_with("{\"unix_ms\":5,\"window_ms\":null,\"target_fps\":null,"));
  EXPECT_TRUE(text.ends_with("\"host_load\":null,\"encoder_pps_unlimited\":null}"));
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Counting the keys found also pins the number of fields, so adding one to the row fails here
  // until the total is updated.
  size_t keys = 0;
  for (size_t i = 0; i < kHostRowFields; ++i) {
    const std::string key = "\"" + std::string(host_row_key(i)) + "\":";
    const size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << key;
    // Looking up a key must return the index it came from, as the reader relies on that to match
    // what the writer wrote.
    EXPECT_EQ(identify_host_row_field(host_row_key(i)), i);
    keys += at != std::string::npos;
  }
  EXPECT_EQ(keys, 75u);
  EXPECT_EQ(identify_host_row_field("Unix_ms"), std::nullopt);

  // Fills the optional groups so that the round trip covers real values as well as nulls.
  WindowMeasurements m = plain_window();
  m.viewer_report = WindowMeasurements::ViewerReport{1, 2, 3, 4, 5};
  m.one_way_delay = WindowMeasurements::OneWayDelay{1.5, -0.5, 9};
  m.rate_recovery = WindowMeasurements::RateRecovery{"delay", 1e6, 2e6, 3, 4, 5, 6, 7, true, true, true, true};
  m.sender_window = WindowMeasurements::TimeWindow{10, 20};
  m.receiver_window = WindowMeasurements::TimeWindow{30, 40};
  m.encoded_extent = WindowMeasurements::EncodedExtent{1280, 720};
  m.encoder_pps_cap = 62'208'000;
  m.encoder_backend = 1;
  // The tab and the quotes need escaping in JSON and must come back unchanged.
  m.link_class = "tab\there \"q\"";
  m.capture_skips = 3;
  WindowAccountingTotals t;
  t.writer = WindowAccountingTotals::Writer{1, 2, 3};
  t.wire = WindowAccountingTotals::Wire{1, 2, 3, 4, 5, 6, int64_t{7}, int64_t{8}};
  // One load reading is left out on purpose, so an absent value makes the trip too.
  HostLoadSample load{12u, 34u, std::nullopt, 56u, std::string("nominal")};
  const HostRow full = build_host_row(1'700'000'000'000, m, t, 2, load);
  auto doc = json::parse(serialize_host_row(full));
  ASSERT_TRUE(doc.ok());
  auto back = read_host_row(*doc);
  ASSERT_TRUE(back.ok()) << back.error().one_line();
  EXPECT_EQ(*back, full);
}

TEST(MetricRow, SeriesAndVocabularies) {
  // Series numbers leave out unix_ms: 0 is window_ms, and the 74 remaining fields end at 73.
  EXPECT_EQ(host_row_series_name(0), "window_ms");
  EXPECT_EQ(host_row_series_name(16), "delay_behind_raw");
  EXPECT_EQ(host_row_series_name(17), "evidence_suppressed");
  EXPECT_EQ(host_row_series_name(18), "act_failed");
  EXPECT_EQ(host_row_series_name(50), "thermal");
  EXPECT_EQ(host_row_series_name(51), "recovery_armed");
  EXPECT_EQ(host_row_series_name(73), "encoder_pps_unlimited");

  HostRow r;
  // These strings are set directly on the row. Series text passes through a fixed vocabulary, so
  // the lower-case "lan" and the unlisted "hot" and "idle" read as "unknown", while an unlisted
  // blocked_by reads as "other".
  r.class_ = "lan";
  r.blocked_by = "Somewhere";
  r.thermal = "hot";
  r.cut_reason = "delay";
  r.host_load = "idle";
  r.evidence_suppressed = true;
  r.encoder_pps_cap = UINT64_MAX;
  r.vseq_lo = -1;
  EXPECT_EQ(row_field_value(r, 14), RowFieldValue(std::string("unknown")));
  EXPECT_EQ(row_field_value(r, 15), RowFieldValue(std::string("other")));
  EXPECT_EQ(row_field_value(r, 17), RowFieldValue(true));
  EXPECT_EQ(row_field_value(r, 43), RowFieldValue(int64_t{-1}));
  EXPECT_EQ(row_field_value(r, 50), RowFieldValue(std::string("unknown")));
  EXPECT_EQ(row_field_value(r, 59), RowFieldValue(std::string("delay")));
  // A cap above the int64 range clamps instead of turning negative.
  EXPECT_EQ(row_field_value(r, 71), RowFieldValue(INT64_MAX));
  EXPECT_EQ(row_field_value(r, 72), RowFieldValue(std::string("unknown")));
  EXPECT_EQ(row_field_value(r, 0), RowFieldValue());
  // A number past the last series gives the empty value, the same as an unset field.
  EXPECT_EQ(row_field_value(r, 74), RowFieldValue());
  r.class_.reset();
  EXPECT_EQ(row_field_value(r, 14), RowFieldValue()) << "an absent class reads as none";
  r.class_ = "CellularRelay";
  EXPECT_EQ(row_field_value(r, 14), RowFieldValue(std::string("CellularRelay")));
}

}  // namespace evidence_helpers_test
}  // namespace kv::evidence
