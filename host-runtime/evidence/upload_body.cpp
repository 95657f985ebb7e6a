/*
 * Turns an evidence request and the host's stored records into one upload: JSON text, its gzip
 * bytes, the path and the token. encode_bundle_gzip drives the work. With sharing on, the records
 * are cut to the requested window and handed to the host section builder; with sharing off, a
 * short declined document is built and validated instead, and the records are not read. Both
 * branches end in one text that is then compressed. A section that fails comes back as a message
 * in place of a body.
 */
#include "host-runtime/evidence/upload_body.hpp"

#include <algorithm>

#include "core/crypto/noise.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-runtime/evidence/gzip.hpp"

namespace kv::evidence {

namespace {

using json = nlohmann::json;

// Both ends count as inside: a row stamped exactly at from or until is kept.
bool in_window(uint64_t t, uint64_t from, uint64_t until) { return t >= from && t <= until; }

}  // namespace

bool is_safe_upload_path_id(std::string_view id) {
  // The pair ".." is refused anywhere in the id, so "a..b" fails although each of its characters
  // is allowed.
  if (id.empty() || id.find("..") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::vector<SessionRecord> select_records_in_window(const std::vector<SessionRecord>& records, uint64_t from,
                                                    uint64_t until) {
  if (from == 0 && until == 0) return records;
  // A zero end becomes the largest value, so from 500 with until 0 keeps stamps of 500 and later.
  const uint64_t hi = until == 0 ? UINT64_MAX : until;
  std::vector<SessionRecord> out;
  out.reserve(records.size());
  for (const SessionRecord& r : records) {
    // The input is const, so each record is copied and the copy trimmed. A record left without
    // rows and events is still returned, with its eviction counts as stored.
    SessionRecord copy = r;
    std::erase_if(copy.rows, [&](const HostRow& row) { return !in_window(row.unix_ms, from, hi); });
    std::erase_if(copy.events, [&](const EventRec& e) { return !in_window(e.unix_ms, from, hi); });
    out.push_back(std::move(copy));
  }
  return out;
}

json build_declined_host_section(const proto::EvidenceRequestRecord& request, const HostSectionRequest& facts) {
  json doc = json::object();
  doc["missing"] = json::array({{{"path", "*"}, {"reason", "peer_declined_consent"}, {"since_unix_ms", nullptr}}});
  json provenance = json::object();
  provenance["producer"] = facts.flavour;
  // Drops everything from the plus sign on: "1.4.2+abc" gives "1.4.2". Without a plus sign find
  // returns npos and substr keeps the whole version.
  provenance["producer_version"] = facts.version.substr(0, facts.version.find('+'));
  provenance["producer_build"] = nullptr;
  provenance["collected_by"] = "peer";
  provenance["consent"] = "declined";
  provenance["collected_at_unix_ms"] = facts.collected_at_unix_ms;
  provenance["report_id"] = request.report_id;
  provenance["session_id"] = request.session_id.empty() ? json(nullptr) : json(request.session_id);
  provenance["device_id"] = facts.device_id ? json(*facts.device_id) : json(nullptr);
  doc["provenance"] = std::move(provenance);
  doc["schema"] = "kl-bundle/3";
  doc["section"] = "host";
  doc["status"] = "missing";
  return doc;
}

std::variant<EvidenceUploadBody, std::string> encode_bundle_gzip(const proto::EvidenceRequestRecord& request,
                                                                 bool sharing,
                                                                 const std::vector<SessionRecord>& records,
                                                                 const HostSectionRequest& facts) {
  std::string text;
  if (sharing) {
    const std::vector<SessionRecord> cut = select_records_in_window(records, request.t0_unix_ms, request.t1_unix_ms);
    // The report and session ids must be those of the request, so they replace the ones in a copy
    // of the facts.
    HostSectionRequest r = facts;
    r.report_id = request.report_id;
    r.session_id = request.session_id.empty() ? std::nullopt : std::optional<std::string>(request.session_id);
    auto built = build_host_section(cut, r, [](std::string_view t) { return gzip_length(t); });
    if (auto* message = std::get_if<std::string>(&built)) return std::move(*message);
    text = std::move(std::get<BuiltHostSection>(built).text);
  } else {
    json doc = build_declined_host_section(request, facts);
    // Must run before validation, so that the document checked is the one dumped and compressed.
    null_values_outside_the_classes(doc);
    if (auto message = validate_evidence_bundle(doc)) return *message;
    text = dump_compact(doc);
  }
  EvidenceUploadBody out;
  out.report_id = request.report_id;
  out.upload_token = request.upload_token;
  out.path = "/api/v1/bug-reports/" + request.report_id + "/evidence";
  out.body = gzip_bytes(text);
  out.declined = !sharing;
  return out;
}

void append_bytes_as_hex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
}

std::string derive_pseudonymous_report_id(std::string_view text, unsigned __int128 now_ns, uint32_t process_id) {
  uint8_t ns[16];
  // Shifting writes the lowest byte first whatever the machine's byte order, so equal inputs give
  // equal ids everywhere.
  for (int i = 0; i < 16; ++i) ns[i] = static_cast<uint8_t>(now_ns >> (8 * i));
  uint8_t pid[4];
  for (int i = 0; i < 4; ++i) pid[i] = static_cast<uint8_t>(process_id >> (8 * i));
  const auto digest = crypto::sha256({crypto::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                      crypto::ByteView(ns, sizeof ns), crypto::ByteView(pid, sizeof pid)});
  std::string h;
  append_bytes_as_hex(h, digest);
  // The first digit of the fourth group must be 8, 9, a or b in a UUID; a hash digit outside that
  // set becomes 8.
  const char v = (h[16] == '8' || h[16] == '9' || h[16] == 'a' || h[16] == 'b') ? h[16] : '8';
  // Hash digit 12 is skipped and the fixed version digit 4 stands in its place. The groups have 8,
  // 4, 4, 4 and 12 digits, which with four hyphens makes 36 characters.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-" + v + h.substr(17, 3) + "-" +
         h.substr(20, 12);
}

std::string host_evidence_dir(std::string_view state_dir) {
  return storage::winpath::join(storage::winpath::join(state_dir, "evidence"), "host");
}

}  // namespace kv::evidence
