/*
 * Assembles one JSON evidence document from the recorded sessions. build_evidence_bundle picks a
 * session, derives its time window, and then gathers the metric series, the events and the earlier
 * sessions. The series must be built before the events, because events are placed by the time
 * origin and row lengths the series step leaves behind. Gaps met on the way are collected in one
 * list, and the document's status is worked out from that list after the parts are done.
 */
#include "host-runtime/evidence/bundle.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "host-runtime/evidence/helpers.hpp"
#include "host-runtime/evidence/host_row.hpp"

namespace kv::evidence {

namespace {

using json = nlohmann::json;

// A session is covered for at most 30 minutes, and the span is 15 minutes when there is none. The
// cap of 1,800 rows leaves room for one row a second over 30 minutes.
constexpr uint64_t kSessionWindowMs = 1'800'000;
constexpr uint64_t kNoSessionWindowMs = 900'000;
constexpr uint64_t kWindowSlackMs = 60'000;
constexpr size_t kMaxWindows = 1'800;
constexpr size_t kMaxEvents = 500;
constexpr size_t kMaxRecentSessions = 2;

// Indexed by the numeric value of MissingReason, so the order here must follow that enum; an entry
// put in the middle would rename the reasons after it.
constexpr std::array<std::string_view, 18> kReasonIds = {
    "pending_peer_fetch",     "peer_offline_expired",  "peer_declined_consent", "peer_build_unsupported",
    "retention_expired",      "relay_restarted",       "relay_not_in_path",     "not_measured_on_platform",
    "not_measured_on_path",   "not_reported",          "not_collected",         "no_session",
    "reporter_not_in_session", "collection_failed",    "over_cap_truncated",    "rejected_by_validation",
    "unknown",                "withheld_privacy_scope"};

// The second operand is cut to 32 bits first, so the 64-bit sum cannot wrap before it is narrowed.
uint32_t add_sat32(uint32_t a, uint64_t b) { return saturate_u32(uint64_t(a) + std::min<uint64_t>(b, UINT32_MAX)); }

// The end time if there is one, else the time of the last row, and never earlier than the start.
// It takes rows.back() as the newest row, so rows must be stored in time order.
uint64_t last_activity(const SessionRecord& r) {
  if (r.ended_unix_ms) return std::max(r.started_unix_ms, *r.ended_unix_ms);
  if (r.rows.empty()) return r.started_unix_ms;
  return std::max(r.started_unix_ms, r.rows.back().unix_ms);
}

json optional_text(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

json ev_val_json(const EvVal& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  // Expects text once integer and bool are ruled out; std::get throws for another alternative, so
  // a new one in EvVal needs its own branch above.
  return std::get<std::string>(v);
}

}  // namespace

std::string_view missing_reason_id(MissingReason r) {
  const size_t i = static_cast<size_t>(r);
  return i < kReasonIds.size() ? kReasonIds[i] : "unknown";
}

// since_unix_ms is written even when unknown, as null, whereas dropped_windows is left out when it
// has no value.
json missing_entry_json(const MissingEntry& e) {
  json j = json::object();
  if (e.dropped_windows) j["dropped_windows"] = *e.dropped_windows;
  j["path"] = e.path;
  j["reason"] = missing_reason_id(e.reason);
  j["since_unix_ms"] = e.since_unix_ms ? json(*e.since_unix_ms) : json(nullptr);
  return j;
}

// Invalid UTF-8 in a recorded text is replaced; the library's default handler would throw and lose
// the whole document. An indent of -1 keeps the output on one line.
std::string dump_compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

SessionChoice select_evidence_session(std::span<const SessionRecord> sessions,
                                      const std::optional<std::string>& requested, uint64_t now) {
  SessionChoice c;
  // A requested id must match exactly, and a miss is reported without falling back to another
  // session. An empty id counts as no request.
  if (requested && !requested->empty()) {
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (sessions[i].session_id == *requested) return {true, i, false};
    }
    c.requested_absent = true;
    return c;
  }
  // With no request, an open session wins over a finished one, however recent. Both loops take the
  // first match, so the order of the span decides between equals.
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!sessions[i].ended_unix_ms) return {true, i, false};
  }
  // Held at 0 because the unsigned subtraction would otherwise wrap to a huge floor and rule the
  // sessions out.
  const uint64_t floor = now > kSessionWindowMs ? now - kSessionWindowMs : 0;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (last_activity(sessions[i]) >= floor) return {true, i, false};
  }
  return c;
}

EvidenceWindow compute_evidence_window(const SessionRecord* s, uint64_t now) {
  if (!s) return {now > kNoSessionWindowMs ? now - kNoSessionWindowMs : 0, now, WindowBasis::NoSession};
  const uint64_t start = s->started_unix_ms;
  const bool ended = s->ended_unix_ms && *s->ended_unix_ms <= now;
  // An end time later than now is ignored and the session treated as open. The end is raised to
  // the start if the clock is behind it, which keeps the subtraction below from wrapping.
  const uint64_t end = std::max(ended ? *s->ended_unix_ms : now, start);
  if (end - start <= kSessionWindowMs) {
    return {start, end, ended ? WindowBasis::EndedSession : WindowBasis::OpenSession};
  }
  // Only the latest part of a long session is kept: 45 minutes is 2,700,000 ms, so the window
  // begins 900,000 ms after the start.
  return {end - kSessionWindowMs, end, WindowBasis::ClippedSession};
}

namespace {

// The session's window widened by the slack on each side: rows and events in it are kept.
struct ExtendedWindow {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool contains(uint64_t t) const { return t >= lo && t <= hi; }
};

ExtendedWindow extend_window(const EvidenceWindow& w) {
  // Both bounds are clamped, to 0 and to the largest value, so the slack cannot wrap a bound round
  // to the other side.
  const uint64_t lo = w.from_unix_ms > kWindowSlackMs ? w.from_unix_ms - kWindowSlackMs : 0;
  const uint64_t hi = w.to_unix_ms > UINT64_MAX - kWindowSlackMs ? UINT64_MAX : w.to_unix_ms + kWindowSlackMs;
  return {lo, hi};
}

// The chosen session's metric series with their text dictionaries, and the time origin.
struct BundleSeries {
  json series = json::object();
  json dict = json::object();
  uint64_t t0 = 0;
};

// The rows in the extended window, the newest 1,800, laid out as one array a series; a
// series withheld by the scope or never collected becomes a missing entry.
void build_bundle_series(const EvidenceBundleInput& in, const SessionRecord& chosen, const ExtendedWindow& window,
                         BundleSeries* out, std::vector<MissingEntry>* built) {
  std::vector<const HostRow*> rows;
  for (const HostRow& row : chosen.rows)
    if (window.contains(row.unix_ms)) rows.push_back(&row);
  uint32_t dropped = 0;
  if (rows.size() > kMaxWindows) {
    dropped = saturate_u32(rows.size() - kMaxWindows);
    // Erasing from the front keeps the newest rows, given time order: of 2,000 rows in the window,
    // 200 are counted as dropped and the last 1,800 stay.
    rows.erase(rows.begin(), rows.end() - kMaxWindows);
  }
  // Rows the record had already evicted count only if the newest of them reaches the window's
  // lower bound; older losses do not concern this window.
  if (chosen.newest_evicted_unix_ms && *chosen.newest_evicted_unix_ms >= window.lo) {
    dropped = add_sat32(dropped, chosen.evicted_rows);
  }
  if (dropped > 0) built->push_back({std::nullopt, "series", dropped, MissingReason::OverCapTruncated});
  if (rows.empty()) {
    built->push_back({std::nullopt, "series", std::nullopt, MissingReason::NotCollected});
    return;
  }
  out->t0 = rows.front()->unix_ms;
  // A row is stamped at its end, and field 0 is read as its length in ms, so the origin is where
  // the first row began: a stamp of 10,000 and a length of 1,000 give 9,000. A negative length
  // counts as 0.
  const RowFieldValue w = row_field_value(*rows.front(), 0);
  if (const auto* ms = std::get_if<int64_t>(&w)) {
    const uint64_t len = *ms < 0 ? 0 : uint64_t(*ms);
    out->t0 = out->t0 > len ? out->t0 - len : 0;
  }
  for (size_t i = 0; i < kHostRowSeries; ++i) {
    const std::string name(host_row_series_name(i));
    if (!in.full_scope && std::find(in.scope_limited_series.begin(), in.scope_limited_series.end(), name) !=
                              in.scope_limited_series.end()) {
      // A withheld series is left out of the document altogether, while one that was never
      // measured stays as an array of nulls beside its missing entry.
      built->push_back({std::nullopt, "series." + name, std::nullopt, MissingReason::WithheldPrivacyScope});
      continue;
    }
    json values = json::array();
    std::vector<std::string> texts;
    bool any = false;
    for (const HostRow* row : rows) {
      const RowFieldValue v = row_field_value(*row, i);
      if (std::holds_alternative<std::monostate>(v)) {
        // The null holds the row's place, so an index means the same row in each series and in an
        // event's "i".
        values.push_back(nullptr);
        continue;
      }
      any = true;
      if (const auto* n = std::get_if<int64_t>(&v)) {
        values.push_back(*n);
      } else if (const auto* b = std::get_if<bool>(&v)) {
        values.push_back(*b);
      } else {
        const auto& t = std::get<std::string>(v);
        // Texts are stored as positions in the series' dictionary: "a", "b", "a" becomes 0, 1, 0
        // with the dictionary "a", "b".
        auto it = std::find(texts.begin(), texts.end(), t);
        if (it == texts.end()) it = texts.insert(texts.end(), t);
        values.push_back(static_cast<int64_t>(it - texts.begin()));
      }
    }
    if (!texts.empty()) out->dict[name] = texts;
    if (!any) {
      const MissingReason r =
          in.missing_series_reason ? in.missing_series_reason(name, chosen) : MissingReason::NotCollected;
      built->push_back({std::nullopt, "series." + name, std::nullopt, r});
    }
    out->series[name] = std::move(values);
  }
}

// The events in the extended window, the newest 500, each on the time origin and tied to
// the window of the series it falls in.
json build_bundle_events(const SessionRecord& chosen, const ExtendedWindow& window, const BundleSeries& series,
                         std::vector<MissingEntry>* built) {
  json events = json::array();
  std::vector<const EventRec*> kept;
  for (const EventRec& e : chosen.events)
    if (window.contains(e.unix_ms)) kept.push_back(&e);
  uint32_t dropped_events = 0;
  if (kept.size() > kMaxEvents) {
    dropped_events = saturate_u32(kept.size() - kMaxEvents);
    kept.erase(kept.begin(), kept.end() - kMaxEvents);
  }
  // Evicted events are added to the count without a time test, unlike evicted rows.
  if (dropped_events > 0 || chosen.evicted_events > 0) {
    built->push_back({std::nullopt, "events", add_sat32(dropped_events, chosen.evicted_events),
                      MissingReason::OverCapTruncated});
  }
  // Running end of each row, measured from the origin; a null length repeats the previous end.
  // Lengths 1000, null, 1000 give 1000, 1000, 2000, so an event at 1500 belongs to row 2 and one
  // at 1000 to row 0.
  std::vector<uint64_t> ends;
  if (series.series.contains("window_ms")) {
    uint64_t sum = 0;
    for (const json& v : series.series["window_ms"]) {
      if (v.is_number_integer() && v.get<int64_t>() >= 0) sum += uint64_t(v.get<int64_t>());
      ends.push_back(sum);
    }
  }
  for (const EventRec* e : kept) {
    // An event from before the origin, which the slack can let in, is placed at 0 so the
    // difference does not wrap.
    const uint64_t dt = e->unix_ms > series.t0 ? e->unix_ms - series.t0 : 0;
    size_t i = 0;
    if (!ends.empty()) {
      // Starts at the last row, which is where an event later than the final end remains. Without
      // row lengths the index is 0.
      i = ends.size() - 1;
      for (size_t k = 0; k < ends.size(); ++k) {
        if (ends[k] >= dt) {
          i = k;
          break;
        }
      }
    }
    json ev = json::object();
    ev["i"] = i;
    ev["dt_ms"] = dt;
    ev["type"] = e->type;
    for (const auto& [k, v] : e->fields) ev[k] = ev_val_json(v);
    events.push_back(std::move(ev));
  }
  return events;
}

// Up to two earlier sessions, each with its summary; withheld outside the full scope.
json build_recent_sessions(const EvidenceBundleInput& in, const SessionRecord* chosen,
                           std::vector<MissingEntry>* built) {
  json recent = json::array();
  if (!in.full_scope) {
    built->push_back({std::nullopt, "recent_sessions", std::nullopt, MissingReason::WithheldPrivacyScope});
    return recent;
  }
  for (const SessionRecord& r : in.sessions) {
    if (recent.size() == kMaxRecentSessions) break;
    // Skips the chosen session and those that began after it. With no session chosen none is
    // skipped, and the first two of the span are taken.
    if (chosen && (r.session_id == chosen->session_id || r.started_unix_ms > chosen->started_unix_ms)) continue;
    json s = json::object();
    s["session_id"] = r.session_id;
    s["peer_device_id"] = optional_text(r.peer_device_id);
    s["started_unix_ms"] = r.started_unix_ms;
    // A record with no end time gets its last activity instead, so the key is always a number.
    s["ended_unix_ms"] = r.ended_unix_ms ? *r.ended_unix_ms : last_activity(r);
    s["end_reason"] = r.end_reason ? *r.end_reason : std::string("unknown");
    s["superseded"] = r.superseded;
    s["windows"] = saturate_u32(r.rows.size());
    s["summary"] = in.session_summary ? in.session_summary(r) : json(nullptr);
    recent.push_back(std::move(s));
  }
  return recent;
}

json bundle_provenance(const EvidenceBundleInput& in, const std::optional<std::string>& session_id) {
  json provenance = json::object();
  provenance["producer"] = in.producer;
  provenance["producer_version"] = in.producer_version;
  provenance["producer_build"] = optional_text(in.producer_build);
  provenance["collected_by"] = "reporter";
  provenance["consent"] = "reporter";
  provenance["collected_at_unix_ms"] = in.collected_at_unix_ms;
  provenance["report_id"] = in.report_id;
  provenance["session_id"] = optional_text(session_id);
  provenance["device_id"] = optional_text(in.device_id);
  return provenance;
}

json bundle_clock(const SessionRecord* chosen, uint64_t t0) {
  json clock = json::object();
  clock["t0_unix_ms"] = t0;
  clock["mono_origin_us"] = chosen ? json(chosen->mono_origin_us) : json(nullptr);
  // Both offsets are written as null to keep the keys present; no value is worked out for them
  // here.
  clock["offset_vs_relay_ms"] = nullptr;
  clock["offset_uncertainty_ms"] = nullptr;
  return clock;
}

}  // namespace

BuiltEvidenceBundle build_evidence_bundle(const EvidenceBundleInput& in) {
  BuiltEvidenceBundle out;
  const uint64_t now = in.collected_at_unix_ms;
  const SessionChoice choice = select_evidence_session(in.sessions, in.requested_session_id, now);
  const SessionRecord* chosen = choice.found ? &in.sessions[choice.index] : nullptr;
  out.window = compute_evidence_window(chosen, now);
  const ExtendedWindow window = extend_window(out.window);

  json doc = json::object();
  doc["schema"] = "kl-bundle/3";
  doc["section"] = in.section;
  std::vector<MissingEntry> built;
  BundleSeries series;
  // The origin when no session or no row is found; build_bundle_series replaces it from the first
  // row.
  series.t0 = out.window.from_unix_ms;
  json events = json::array();

  if (!chosen) {
    // Tells a requested session that this host has no record of from there being no session to
    // report at all.
    const MissingReason r = choice.requested_absent ? MissingReason::ReporterNotInSession : MissingReason::NoSession;
    built.push_back({std::nullopt, "series", std::nullopt, r});
    built.push_back({std::nullopt, "events", std::nullopt, r});
  } else {
    out.session_id = chosen->session_id;
    build_bundle_series(in, *chosen, window, &series, &built);
    events = build_bundle_events(*chosen, window, series, &built);
  }

  json recent = build_recent_sessions(in, chosen, &built);
  if (in.full_scope) out.recent_session_count = static_cast<uint32_t>(recent.size());

  const bool snapshot_empty = !in.snapshot.is_object() || in.snapshot.empty();
  std::string status;
  if (!chosen && snapshot_empty) {
    status = "missing";
  } else {
    // "present" needs both lists empty. Outside the full scope the withheld recent sessions
    // already add an entry, so the status is at best "partial".
    status = built.empty() && in.known_missing.empty() ? "present" : "partial";
  }
  json missing = json::array();
  std::vector<MissingEntry> all = in.known_missing;
  all.insert(all.end(), built.begin(), built.end());
  if (status == "missing") {
    // The "*" entry borrows the first reason in the list. The caller's known gaps come ahead of
    // those found here, so the caller's reason takes precedence.
    missing.push_back(missing_entry_json(
        {std::nullopt, "*", std::nullopt, all.empty() ? MissingReason::NoSession : all.front().reason}));
  }
  for (const MissingEntry& e : all) missing.push_back(missing_entry_json(e));

  doc["status"] = status;
  doc["missing"] = std::move(missing);
  doc["provenance"] = bundle_provenance(in, out.session_id);
  doc["clock"] = bundle_clock(chosen, series.t0);
  doc["dict"] = std::move(series.dict);
  // The key is left out when there are no series, whereas "events" and "dict" are written even
  // when empty.
  if (!series.series.empty()) doc["series"] = std::move(series.series);
  doc["snapshot"] = snapshot_empty ? json::object() : in.snapshot;
  doc["events"] = std::move(events);
  doc["recent_sessions"] = std::move(recent);
  out.document = std::move(doc);
  return out;
}

}  // namespace kv::evidence
