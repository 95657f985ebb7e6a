/*
 * Feeds hand-built session records to the link summary and checks the JSON it returns. Each test
 * lists its rows, record_of turns them into a SessionRecord, and the result depends on that record
 * alone, so the tests share no state and need no order. Rows pass through two filters: idle
 * windows are counted but give no shares, and producer-limited ones count as active but are left
 * out of the other shares and the stall verdict. The last test covers the step that decides
 * whether a session yields a summary at all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-runtime/evidence/bundle.hpp"
#include "host-runtime/evidence/link_summary.hpp"

namespace kv::evidence {
namespace link_summary_test {

using json = nlohmann::json;

// Rows are written as positional braces, and all fields but the last have the same type, so
// reordering them would still compile and silently move every number in the tables below.
struct R {
  // An empty optional means not reported, which differs from 0: a decode of 0 counts as a stall,
  // while a row without decode does not.
  std::optional<uint32_t> offered, producer_q, r_hat, delivered, skips, jitter, gap, decode;
  std::optional<std::string> cls;
};

SessionRecord record_of(const std::vector<R>& rows, std::optional<EvVal> transport = std::nullopt) {
  SessionRecord r;
  r.session_id = "s";
  // Without a transport the fact stays absent from the map, so a test can tell a missing fact from
  // one that holds the wrong type.
  if (transport) r.facts["transport"] = *transport;
  for (const R& x : rows) {
    HostRow h;
    h.offered_kbps = x.offered;
    h.producer_q_ms = x.producer_q;
    h.r_hat_kbps = x.r_hat;
    h.delivered_kbps = x.delivered;
    h.v_skips = x.skips;
    h.v_jitter_ms10 = x.jitter;
    h.v_max_gap_ms = x.gap;
    h.v_decode_fps10 = x.decode;
    h.class_ = x.cls;
    r.rows.push_back(h);
  }
  return r;
}

TEST(LinkSummary, EmptyAndIdleRecords) {
  // With no rows the counts are 0 and every value derived from rows is null, while the transport
  // still comes through. Comparing the whole text also pins the key set, so a new or renamed key
  // fails here.
  const json none = summarize_session_link(record_of({}, EvVal(std::string("relay-ws"))));
  EXPECT_EQ(dump_compact(none),
            "{\"active_windows\":0,\"class\":null,\"delivered_p50_kbps\":null,\"gap_p95_ms\":null,\"idle_windows\":0,"
            "\"jitter_p95_ms10\":null,\"link\":null,\"loss_share_pct10\":null,\"probe_limited\":null,"
            "\"producer_limited_share_pct10\":null,\"r_hat_p10_kbps\":null,\"r_hat_p50_kbps\":null,"
            "\"r_hat_p90_kbps\":null,\"rtt_p50_ms\":null,\"rtt_p95_ms\":null,\"shortfall_share_pct10\":null,"
            "\"stalled\":null,\"transport\":\"relay-ws\",\"viewer_limited_share_pct10\":null}");
  // An offered rate of 0 and a missing one both make a window idle, hence three. The third row
  // still supplies the class, and the link derived from it, although its rate and gap are ignored
  // for the verdicts.
  const json idle = summarize_session_link(record_of({{0}, {std::nullopt}, {0, {}, 900, {}, {}, {}, 600, {}, "Lan"}}));
  EXPECT_EQ(idle["active_windows"], 0);
  EXPECT_EQ(idle["idle_windows"], 3);
  EXPECT_EQ(idle["class"], "Lan");
  EXPECT_EQ(idle["link"], "wifi");
  EXPECT_TRUE(idle["stalled"].is_null()) << "a gap in an idle window does not stall";
  EXPECT_TRUE(idle["shortfall_share_pct10"].is_null());
  EXPECT_TRUE(idle["producer_limited_share_pct10"].is_null());
  // Only a string transport is passed on; an integer or a boolean gives null and is not converted
  // to text.
  EXPECT_TRUE(summarize_session_link(record_of({}, EvVal(int64_t(3))))["transport"].is_null());
  EXPECT_TRUE(summarize_session_link(record_of({}, EvVal(true)))["transport"].is_null());
}

TEST(LinkSummary, ProducerLimitedWindowsAreNotConsidered) {
  // 250 ms is still considered; 251 is producer-limited, and its stall and loss do not count.
  const json s = summarize_session_link(record_of({{100, 250, 10, 90}, {100, 251, 99, 10, 5, {}, 900, 0}}));
  EXPECT_EQ(s["active_windows"], 2);
  EXPECT_EQ(s["producer_limited_share_pct10"], 500);
  EXPECT_EQ(s["r_hat_p50_kbps"], 10);
  EXPECT_EQ(s["loss_share_pct10"], 0);
  EXPECT_EQ(s["stalled"], false);
  // When each active window is producer-limited nothing is left to divide by, so the verdicts are
  // null and not 0 or false.
  const json all = summarize_session_link(record_of({{100, 251}, {100, 300}}));
  EXPECT_EQ(all["producer_limited_share_pct10"], 1000);
  EXPECT_TRUE(all["stalled"].is_null());
  EXPECT_TRUE(all["shortfall_share_pct10"].is_null());
}

TEST(LinkSummary, SharesAndStalls) {
  struct Case {
    const char* what;
    std::vector<R> rows;
    const char* key;
    json value;
  };
  // Offered is 100 in each row, so delivered reads directly as a percentage. In "one in three" the
  // row without a delivered rate still counts in the divisor: 1 of 3 gives 333, where dropping it
  // would give 500. Loss likewise counts windows with skips, not the skips themselves, so 0 and 3
  // give 500.
  const Case cases[] = {
      {"85 % is not a shortfall", {{100, {}, {}, 85}}, "shortfall_share_pct10", 0},
      {"84 % is", {{100, {}, {}, 84}}, "shortfall_share_pct10", 1000},
      {"one in three", {{100, {}, {}, 84}, {100, {}, {}, 100}, {100}}, "shortfall_share_pct10", 333},
      {"skips", {{100, {}, {}, {}, 0}, {100, {}, {}, {}, 3}}, "loss_share_pct10", 500},
      {"gap 499", {{100, {}, {}, {}, {}, {}, 499}}, "stalled", false},
      {"gap 500", {{100, {}, {}, {}, {}, {}, 500}}, "stalled", true},
      {"decode 0", {{100, {}, {}, {}, {}, {}, {}, 0}}, "stalled", true},
      {"no stall evidence", {{100}}, "stalled", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summarize_session_link(record_of(c.rows))[c.key], c.value) << c.what;
  }
}

TEST(LinkSummary, PercentilesAndProbeLimits) {
  // One value per row fills the rate estimate, the delivered rate, the jitter and the gap, so a
  // single list drives several percentiles.
  auto rates = [](std::vector<uint32_t> r_hat, const char* cls) {
    std::vector<R> rows;
    for (uint32_t v : r_hat) rows.push_back({100, {}, v, v, {}, v, v, {}, cls});
    return summarize_session_link(record_of(rows));
  };
  // The input is unsorted on purpose. The expected values are nearest-rank ones, samples from the
  // list with no interpolation: for three samples p50 has rank 1.5, rounded up to 2, which is 3 in
  // the sorted list.
  const json three = rates({5, 1, 3}, "Lan");
  EXPECT_EQ(three["r_hat_p10_kbps"], 1);
  EXPECT_EQ(three["r_hat_p50_kbps"], 3);
  EXPECT_EQ(three["r_hat_p90_kbps"], 5);
  std::vector<uint32_t> ten, twenty;
  for (uint32_t i = 1; i <= 20; ++i) {
    if (i <= 10) ten.push_back(i);
    twenty.push_back(i);
  }
  // Ten samples put p90 at rank 9 exactly, so it must be 9 and not the maximum.
  const json t = rates(ten, "Lan");
  EXPECT_EQ(t["r_hat_p10_kbps"], 1);
  EXPECT_EQ(t["r_hat_p50_kbps"], 5);
  EXPECT_EQ(t["r_hat_p90_kbps"], 9);
  const json tw = rates(twenty, "Lan");
  EXPECT_EQ(tw["gap_p95_ms"], 19);
  EXPECT_EQ(tw["jitter_p95_ms10"], 19);

  struct Case {
    uint32_t p50;
    const char* cls;
    json probe;
    json link;
  };
  // A single row makes the median equal the listed rate. The limits are inclusive and depend on
  // the class: 2700 for CellularRelay and 14400 for WifiRelay. Direct classes have no limit, so
  // the answer is null even at 99999. Class names are case-sensitive: "lan" is echoed as the class
  // but maps to no link.
  const Case cases[] = {{2'699, "CellularRelay", false, "cellular"}, {2'700, "CellularRelay", true, "cellular"},
                        {14'399, "WifiRelay", false, "wifi"},       {14'400, "WifiRelay", true, "wifi"},
                        {99'999, "DirectWan", nullptr, "wifi"},     {99'999, "Lan", nullptr, "wifi"},
                        {99'999, "lan", nullptr, nullptr}};
  for (const Case& c : cases) {
    const json s = rates({c.p50}, c.cls);
    EXPECT_EQ(s["probe_limited"], c.probe) << c.cls << " " << c.p50;
    EXPECT_EQ(s["link"], c.link) << c.cls;
    EXPECT_EQ(s["class"], c.cls);
  }
}

TEST(LinkSummary, ClassComesFromTheLastRowAndEvictedRowsDoNotCount) {
  // The last row is idle and still decides the class, so the class is not taken from active
  // windows only.
  SessionRecord r = record_of({{100, {}, {}, {}, {}, {}, {}, {}, "WifiRelay"}, {0, {}, {}, {}, {}, {}, {}, {}, "CellularRelay"}});
  // The evicted count must not leak into the window counts, which stay at one active and one idle.
  r.evicted_rows = 500;
  const json s = summarize_session_link(r);
  EXPECT_EQ(s["class"], "CellularRelay");
  EXPECT_EQ(s["active_windows"], 1);
  EXPECT_EQ(s["idle_windows"], 1);
}

TEST(LinkSummary, OnlyRelaySessionsPostASummary) {
  struct Case {
    std::optional<EvVal> transport;
    const char* sid;
    bool posts;
  };
  // Transport names must match exactly, so "Relay" does not post, nor does a missing or non-string
  // fact. The last case has a relay transport but an empty session id, which alone is enough to
  // prevent a summary.
  const Case cases[] = {{EvVal(std::string("ws")), "s1", true},       {EvVal(std::string("relay")), "s1", true},
                        {EvVal(std::string("relay-quic")), "s1", true}, {EvVal(std::string("quic")), "s1", true},
                        {EvVal(std::string("lan")), "s1", false},       {EvVal(std::string("tailscale")), "s1", false},
                        {EvVal(std::string("p2p-udp")), "s1", false},   {EvVal(std::string("Relay")), "s1", false},
                        {EvVal(int64_t(1)), "s1", false},               {std::nullopt, "s1", false},
                        {EvVal(std::string("relay")), "", false}};
  for (const Case& c : cases) {
    SessionRecord r = record_of({}, c.transport);
    r.session_id = c.sid;
    auto s = build_relay_connection_summary(r);
    EXPECT_EQ(s.has_value(), c.posts);
    // EXPECT_EQ carries on after a failure, so this guard keeps a wrongly empty result from being
    // dereferenced.
    if (s) {
      EXPECT_EQ(s->session_id, c.sid);
    }
  }
}

}  // namespace link_summary_test
}  // namespace kv::evidence
