// The evidence bundle document ("kl-bundle/3"): one session of the evidence store laid out
// as per-window metric series with their text dictionaries, an event list on a time origin,
// provenance, a snapshot object from the caller, up to two earlier sessions, and a list of
// what is missing and why. Every object is written with its members in byte order of
// their names. The builder never fails: each gap becomes a missing entry.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host-runtime/evidence/session_record.hpp"

namespace kv::evidence {

enum class MissingReason : uint8_t {
  PendingPeerFetch,
  PeerOfflineExpired,
  PeerDeclinedConsent,
  PeerBuildUnsupported,
  RetentionExpired,
  RelayRestarted,
  RelayNotInPath,
  NotMeasuredOnPlatform,
  NotMeasuredOnPath,
  NotReported,
  NotCollected,
  NoSession,
  ReporterNotInSession,
  CollectionFailed,
  OverCapTruncated,
  RejectedByValidation,
  Unknown,
  WithheldPrivacyScope,
};
std::string_view missing_reason_id(MissingReason r);

struct MissingEntry {
  std::optional<uint64_t> since_unix_ms;
  std::string path;
  std::optional<uint32_t> dropped_windows;
  MissingReason reason = MissingReason::Unknown;
};
nlohmann::json missing_entry_json(const MissingEntry& e);

enum class WindowBasis : uint8_t { OpenSession, ClippedSession, EndedSession, NoSession };

struct EvidenceWindow {
  uint64_t from_unix_ms = 0;
  uint64_t to_unix_ms = 0;
  WindowBasis basis = WindowBasis::NoSession;
};

struct EvidenceBundleInput {
  std::string section;
  std::string producer;
  std::string producer_version;
  std::optional<std::string> producer_build;
  std::string report_id;
  std::optional<std::string> device_id;
  uint64_t collected_at_unix_ms = 0;
  std::optional<std::string> requested_session_id;  // absent or empty: none asked for
  std::span<const SessionRecord> sessions;             // order breaks ties
  std::vector<MissingEntry> known_missing;
  nlohmann::json snapshot = nlohmann::json::object();
  bool full_scope = false;
  std::vector<std::string> scope_limited_series;
  std::function<MissingReason(std::string_view series, const SessionRecord&)> missing_series_reason;
  std::function<nlohmann::json(const SessionRecord&)> session_summary;
};

struct BuiltEvidenceBundle {
  std::optional<std::string> session_id;
  EvidenceWindow window;
  nlohmann::json document;
  uint32_t recent_session_count = 0;
};

struct SessionChoice {
  bool found = false;
  size_t index = 0;
  bool requested_absent = false;  // an id was asked for and no record carries it
};

// The session a bundle describes: the requested one (byte-equal id); else the first open
// record; else the first whose last activity is at most 30 minutes before now (or later).
SessionChoice select_evidence_session(std::span<const SessionRecord> sessions,
                                      const std::optional<std::string>& requested, uint64_t now_unix_ms);
// The time window of a session (at most 30 minutes, ending at its end or now), or the last
// 15 minutes without one.
EvidenceWindow compute_evidence_window(const SessionRecord* session, uint64_t now_unix_ms);

BuiltEvidenceBundle build_evidence_bundle(const EvidenceBundleInput& input);

// Compact JSON: no white space, members in byte order, ill-formed UTF-8 replaced.
std::string dump_compact(const nlohmann::json& j);

}  // namespace kv::evidence
