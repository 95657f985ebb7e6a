/*
 * Turns stored session records and a request into one evidence section. A session is chosen first,
 * its facts are translated into the snapshot JSON while a list of missing entries grows beside it,
 * and both then go with all the records to the bundle builder. The fact helpers accept a null map,
 * so with no chosen session the same path runs and yields nulls instead of failing. Facts are
 * found by string keys that must match the ones the recorder writes; a key renamed on one side
 * only turns its value into null without an error.
 */
#include "host-runtime/evidence/host_section.hpp"

#include <array>
#include <algorithm>

#include "host-runtime/evidence/bundle_check.hpp"
#include "host-runtime/evidence/helpers.hpp"
#include "host-runtime/evidence/link_summary.hpp"
#include "host-runtime/evidence/recorder.hpp"

namespace kv::evidence {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxBuildText = 48;  // the longest text a bundle value may hold
// The closed vocabulary for the last reject. The size is spelled out, so it has to change with the
// list: a size larger than the number of texts would leave empty entries, and an empty fact would
// then match.
constexpr std::array<std::string_view, 8> kRejectReasons = {
    "none",           "unknown",          "ax_not_trusted",      "outside_display",
    "non_finite_coords", "send_input_blocked", "event_create_failed", "source_create_failed"};

// Gives a pointer into the map, valid only while the map is unchanged. A null map and an absent
// key both give null, so callers need no check of their own.
const EvVal* fact(const EvMap* facts, const char* key) {
  if (!facts) return nullptr;
  auto it = facts->find(key);
  return it == facts->end() ? nullptr : &it->second;
}

// A fact held as another type counts as absent; nothing is converted.
std::optional<int64_t> int_fact(const EvMap* facts, const char* key) {
  const EvVal* v = fact(facts, key);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(v)) return *i;
  return std::nullopt;
}

std::optional<std::string> text_fact(const EvMap* facts, const char* key) {
  const EvVal* v = fact(facts, key);
  if (!v) return std::nullopt;
  if (const auto* t = std::get_if<std::string>(v)) return *t;
  return std::nullopt;
}

// Null means the fact was not recorded, which keeps it apart from a counter that was recorded as
// 0.
json counter(const EvMap* facts, const char* key) {
  auto v = int_fact(facts, key);
  return v ? json(*v) : json(nullptr);
}

// A nonzero value is true. An absent fact stays null, because false would claim that the state had
// been checked.
json flag(const EvMap* facts, const char* key) {
  auto v = int_fact(facts, key);
  return v ? json(*v != 0) : json(nullptr);
}

MissingEntry entry(std::string path, MissingReason reason) { return {std::nullopt, std::move(path), std::nullopt, reason}; }

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::vector<std::string>& host_scope_limited_series() {
  static const std::vector<std::string> names = {"cpu_proc_pct10", "cpu_sys_pct10", "load1_x100",
                                                 "rss_mb",         "thermal",       "host_load"};
  return names;
}

std::variant<BuiltHostSection, std::string> build_host_section(const std::vector<SessionRecord>& records,
                                                               const HostSectionRequest& request,
                                                               const BundleSizeMeasure& size) {
  std::optional<std::string> requested = request.session_id;
  if (requested && requested->empty()) requested.reset();
  const SessionChoice choice = select_evidence_session(records, requested, request.collected_at_unix_ms);
  // Points into the caller's records, not into a copy, and is null when no session was chosen.
  const EvMap* facts = choice.found ? &records[choice.index].facts : nullptr;
  const bool chosen = choice.found;

  // "1.4.2+abc" gives "1.4.2". Without a plus sign find returns npos and substr takes the whole
  // text.
  const std::string core = request.version.substr(0, request.version.find('+'));
  std::vector<MissingEntry> missing;

  // The build: the whole version when it is a release version short enough to be a bundle
  // value (a long core with a 40-digit commit id is not); else null, said so in the list.
  std::optional<std::string> build = release_version_value(request.version);
  bool build_too_long = false;
  // The limit itself passes: a 7-character core, the plus sign and 40 digits make 48 and are kept,
  // while an 8-character core makes 49 and is dropped.
  if (build && build->size() > kMaxBuildText) {
    build.reset();
    build_too_long = true;
  }

  json app = json::object();
  app["id"] = request.producer;
  app["version"] = core;
  app["build"] = build ? json(*build) : json(nullptr);
  app["service_version"] = nullptr;
  app["service_build"] = nullptr;
  app["channel"] = "release";
  missing.push_back(entry("snapshot.app.service_version", MissingReason::NotCollected));
  if (build_too_long) missing.push_back(entry("snapshot.app.build", MissingReason::RejectedByValidation));

  json encoder = json::object();
  encoder["backend"] = nullptr;
  encoder["codec"] = nullptr;
  encoder["pps_cap"] = nullptr;
  if (auto backend = int_fact(facts, "enc_backend")) {
    // Only the low byte selects the name, so 0x102 reads as 2. The unsigned cast keeps the mask
    // well defined for negative values: -1 becomes 0xFF and takes the default branch.
    switch (uint64_t(*backend) & 0xFF) {
      case 1: encoder["backend"] = "HardwareD3d11"; break;
      case 2: encoder["backend"] = "SoftwareSync"; break;
      case 3: encoder["backend"] = "VideoToolbox"; break;
      default: missing.push_back(entry("snapshot.encoder.backend", MissingReason::NotReported));
    }
  } else if (chosen) {
    // The recorder writes the backend fact together with each row's encoder facts, so its absence
    // means that none were recorded and one entry covers the whole encoder object. Without a
    // chosen session nothing is added here.
    missing.push_back(entry("snapshot.encoder", MissingReason::NotCollected));
  }
  if (chosen) {
    if (auto cap = int_fact(facts, "enc_pps_cap")) {
      // The recorder stores an unlimited cap as the largest int64, which is above 4,294,967,295.
      // Such a cap therefore takes the else branch and is listed as not reported instead of
      // appearing as a huge number.
      if (*cap >= 0 && *cap <= int64_t(UINT32_MAX)) {
        encoder["pps_cap"] = *cap;
      } else {
        missing.push_back(entry("snapshot.encoder.pps_cap", MissingReason::NotReported));
      }
    }
    if (auto codec = int_fact(facts, "codec")) {
      if (*codec == 1) encoder["codec"] = "h264";
      if (*codec == 2) encoder["codec"] = "hevc";
    }
  }

  json path = json::object();
  auto transport = text_fact(facts, "transport");
  path["kind"] = transport ? json(*transport) : json(nullptr);
  path["p2p"] = nullptr;
  path["nat_class"] = nullptr;
  missing.push_back(entry("snapshot.path.p2p", MissingReason::NotCollected));
  missing.push_back(entry("snapshot.path.nat_class", MissingReason::NotCollected));

  json snapshot = json::object();
  snapshot["app"] = std::move(app);
  snapshot["encoder"] = std::move(encoder);
  snapshot["path"] = std::move(path);
  snapshot["viewer_decode_semantics"] = text_fact(facts, "decode_semantics").value_or("unknown");

  json last_reject = nullptr;
  if (auto text = text_fact(facts, "in_last_reject")) {
    // Text outside the vocabulary becomes "unknown", so arbitrary stored text does not reach the
    // snapshot. With no such fact the value stays null.
    last_reject = std::find(kRejectReasons.begin(), kRejectReasons.end(), *text) != kRejectReasons.end()
                      ? *text
                      : std::string("unknown");
  }
  // One counter stands for the whole group, because the recorder writes the input counters in one
  // call. The release counts come from another call and can still be null inside an object that is
  // present.
  if (fact(facts, "in_injected")) {
    json input = json::object();
    input["mouse_moves"] = counter(facts, "in_mouse_moves");
    input["clicks"] = counter(facts, "in_clicks");
    input["scrolls"] = counter(facts, "in_scrolls");
    input["keys"] = counter(facts, "in_keys");
    input["injected"] = counter(facts, "in_injected");
    input["rejected"] = counter(facts, "in_rejected");
    input["last_reject"] = last_reject;
    input["release"] = {{"keys_down", counter(facts, "in_release_keys_down")},
                        {"buttons_down", counter(facts, "in_release_buttons_down")},
                        {"key_releases_posted", counter(facts, "in_release_key_posts")},
                        {"button_releases_posted", counter(facts, "in_release_button_posts")}};
    input["view_only_dropped"] = {{"key", counter(facts, "in_vo_drop_key")},
                                  {"pointer", counter(facts, "in_vo_drop_pointer")},
                                  {"scroll", counter(facts, "in_vo_drop_scroll")},
                                  {"other", counter(facts, "in_vo_drop_other")}};
    input["accessibility_trusted"] = flag(facts, "in_ax_trusted");
    input["screen_recording"] = flag(facts, "in_screen_recording");
    input["local_cursor"] = flag(facts, "in_local_cursor");
    input["view_only_at_end"] = flag(facts, "in_view_only_at_end");
    input["captured_w"] = counter(facts, "in_disp_w");
    input["captured_h"] = counter(facts, "in_disp_h");
    snapshot["input"] = std::move(input);
  } else {
    missing.push_back(entry("snapshot.input", MissingReason::NotCollected));
  }
  // These areas are not filled here at any scope; the scope decides only which reason is given for
  // their absence.
  const MissingReason host_level = request.full_scope ? MissingReason::NotCollected : MissingReason::WithheldPrivacyScope;
  for (const char* p : {"snapshot.system", "snapshot.permissions", "snapshot.displays", "snapshot.profile"}) {
    missing.push_back(entry(p, host_level));
  }

  // The records go in whole, not just the chosen one, along with the same requested id and
  // collection time that made the choice above. Note that the bundle's producer takes the
  // request's flavour, while the app id in the snapshot takes its producer.
  EvidenceBundleInput in;
  in.section = "host";
  in.producer = request.flavour;
  in.producer_version = core;
  in.producer_build = build;
  in.report_id = request.report_id;
  in.device_id = request.device_id;
  in.collected_at_unix_ms = request.collected_at_unix_ms;
  in.requested_session_id = requested;
  in.sessions = records;
  // The list is moved away here, so every entry has to be pushed before this line.
  in.known_missing = std::move(missing);
  in.snapshot = std::move(snapshot);
  in.full_scope = request.full_scope;
  in.scope_limited_series = host_scope_limited_series();
  in.missing_series_reason = [](std::string_view name, const SessionRecord& r) { return series_missing_reason(name, r); };
  in.session_summary = [](const SessionRecord& r) { return summarize_session_link(r); };

  BuiltHostSection out;
  out.bundle = build_evidence_bundle(in);
  // Changes the document in place, so it comes before serialising; otherwise the text and the
  // returned document would differ.
  null_values_outside_the_classes(out.bundle.document);
  out.text = serialize_bundle_with_cap(out.bundle.document, size);
  // A document that fails validation gives only the message; the text already made from it is
  // dropped.
  if (auto message = validate_evidence_bundle(out.bundle.document)) return *message;
  return out;
}

}  // namespace kv::evidence
