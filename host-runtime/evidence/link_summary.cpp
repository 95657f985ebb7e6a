/*
 * Reduces the metric rows of a session to medians, percentiles, shares and a stall verdict. One
 * pass filters the rows in two stages, first to windows that offered video and then to those not
 * held back by the producer, and only the survivors feed the sample lists and quality counts. The
 * link class comes from the last row and the transport from the facts. The relay function wraps
 * the same result with the session id.
 */
#include "host-runtime/evidence/link_summary.hpp"

#include <vector>

#include "host-runtime/evidence/helpers.hpp"

namespace kv::evidence {

namespace {

// Exclusive limit: a queue of exactly 250 ms is still considered. The stall gap below is
// inclusive, so 500 ms counts as a stall.
constexpr uint32_t kProducerLimitedQueueMs = 250;
constexpr uint32_t kStallGapMs = 500;
constexpr int64_t kCellularProbeKbps = 2'700;
constexpr int64_t kWifiProbeKbps = 14'400;

nlohmann::json percentile_or_null(const std::vector<int64_t>& samples, uint32_t p) {
  auto v = percentile_nearest_rank(samples, p);
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// k * 1000 / d in parts per thousand, rounded down; null for d = 0.
nlohmann::json share(uint64_t k, uint64_t d) {
  if (d == 0) return nullptr;
  // Pins the product at the maximum instead of letting it wrap. In the usual case 3 of 7 gives
  // 3000 / 7 = 428, that is 42.8 percent.
  const uint64_t scaled = k > UINT64_MAX / 1000 ? UINT64_MAX : k * 1000;
  return saturate_u32(scaled / d);
}

}  // namespace

nlohmann::json summarize_session_link(const SessionRecord& record) {
  uint64_t active = 0, considered = 0, shortfall = 0, loss = 0;
  bool stalled = false;
  std::vector<int64_t> r_hat, delivered, jitter, gap;
  for (const HostRow& row : record.rows) {
    if (!row.offered_kbps || *row.offered_kbps == 0) continue;
    ++active;
    // A window the producer held back says little about the link, so it counts as active but feeds
    // nothing below. A window without a queue value is kept.
    if (row.producer_q_ms && *row.producer_q_ms > kProducerLimitedQueueMs) continue;
    ++considered;
    // Tests for less than 85 percent without dividing, in 64 bits so that the products cannot
    // overflow. With 1000 offered, 849 delivered is a shortfall (84,900 < 85,000) and 850 is not.
    if (row.delivered_kbps && uint64_t(*row.delivered_kbps) * 100 < uint64_t(*row.offered_kbps) * 85) ++shortfall;
    // Counts windows with skips, not the skips themselves.
    if (row.v_skips && *row.v_skips != 0) ++loss;
    if ((row.v_decode_fps10 && *row.v_decode_fps10 == 0) || (row.v_max_gap_ms && *row.v_max_gap_ms >= kStallGapMs)) {
      stalled = true;
    }
    if (row.r_hat_kbps) r_hat.push_back(*row.r_hat_kbps);
    if (row.delivered_kbps) delivered.push_back(*row.delivered_kbps);
    if (row.v_jitter_ms10) jitter.push_back(*row.v_jitter_ms10);
    if (row.v_max_gap_ms) gap.push_back(*row.v_max_gap_ms);
  }
  const uint64_t all = record.rows.size();
  std::optional<std::string> cls = record.rows.empty() ? std::nullopt : record.rows.back().class_;
  const auto r_hat_p50 = percentile_nearest_rank(r_hat, 50);

  nlohmann::json link = nullptr;
  nlohmann::json probe_limited = nullptr;
  if (cls) {
    if (*cls == "Lan" || *cls == "DirectWan" || *cls == "WifiRelay") link = "wifi";
    if (*cls == "CellularRelay") link = "cellular";
    if (r_hat_p50) {
      // The comparison is inclusive: a median of 2,700 is true here, while the same median on
      // WifiRelay is false. Other classes, or no samples, leave null.
      if (*cls == "CellularRelay") probe_limited = *r_hat_p50 >= kCellularProbeKbps;
      if (*cls == "WifiRelay") probe_limited = *r_hat_p50 >= kWifiProbeKbps;
    }
  }
  nlohmann::json transport = nullptr;
  if (auto it = record.facts.find("transport"); it != record.facts.end()) {
    if (const auto* text = std::get_if<std::string>(&it->second)) transport = *text;
  }

  nlohmann::json s = nlohmann::json::object();
  s["active_windows"] = saturate_u32(active);
  s["class"] = cls ? nlohmann::json(*cls) : nlohmann::json(nullptr);
  s["delivered_p50_kbps"] = percentile_or_null(delivered, 50);
  s["gap_p95_ms"] = percentile_or_null(gap, 95);
  s["idle_windows"] = saturate_u32(all - active);
  s["jitter_p95_ms10"] = percentile_or_null(jitter, 95);
  s["link"] = link;
  s["loss_share_pct10"] = share(loss, considered);
  s["probe_limited"] = probe_limited;
  // The shares have different bases. Of 10 rows with 8 active and 6 considered, 2 are idle and
  // this share is 2 * 1000 / 8 = 250, while loss and shortfall are divided by 6.
  s["producer_limited_share_pct10"] = share(active - considered, active);
  s["r_hat_p10_kbps"] = percentile_or_null(r_hat, 10);
  s["r_hat_p50_kbps"] = r_hat_p50 ? nlohmann::json(*r_hat_p50) : nlohmann::json(nullptr);
  s["r_hat_p90_kbps"] = percentile_or_null(r_hat, 90);
  s["rtt_p50_ms"] = nullptr;
  s["rtt_p95_ms"] = nullptr;
  s["shortfall_share_pct10"] = share(shortfall, considered);
  // Null when no window was considered, since false would claim that a stall had been ruled out.
  s["stalled"] = considered == 0 ? nlohmann::json(nullptr) : nlohmann::json(stalled);
  s["transport"] = transport;
  s["viewer_limited_share_pct10"] = nullptr;
  return s;
}

std::optional<ConnectionSummary> build_relay_connection_summary(const SessionRecord& record) {
  if (record.session_id.empty()) return std::nullopt;
  auto it = record.facts.find("transport");
  if (it == record.facts.end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&it->second);
  if (!text) return std::nullopt;
  const std::string_view kind = canonical_transport_kind(*text);
  if (kind != "relay-ws" && kind != "relay-quic") return std::nullopt;
  return ConnectionSummary{record.session_id, summarize_session_link(record)};
}

}  // namespace kv::evidence
