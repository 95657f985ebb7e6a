// The body of the host's answer to the relay's evidence request: the host section cut to
// the requested time window (or, with peer-statistics sharing off, a short document that
// says the host declined), compressed with gzip, with the upload path and token. Also the
// pseudonymous report id of a locally written report and the host's evidence folder.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host-runtime/evidence/host_section.hpp"
#include "proto/notices.hpp"

namespace kv::evidence {

struct EvidenceUploadBody {
  std::string report_id;
  std::string upload_token;
  std::string path;  // "/api/v1/bug-reports/{report id}/evidence"
  std::string body;  // the gzip stream of the JSON text (the text itself when compression failed)
  bool declined = false;
};

// Whether an id may stand as one segment of an upload path: only ASCII letters, digits,
// '.', '_' and '-', and never "..". Anything else ('/', '?', '#', '%', a space) would change
// which resource the request (and its bearer token) goes to.
bool is_safe_upload_path_id(std::string_view id);

// Copies of every record (order kept) holding only the rows and events stamped within
// [from, until] (until 0: no upper end); with both 0, unchanged copies.
std::vector<SessionRecord> select_records_in_window(const std::vector<SessionRecord>& records, uint64_t from,
                                                    uint64_t until);

// The section of a host that declines to share its statistics.
nlohmann::json build_declined_host_section(const proto::EvidenceRequestRecord& request,
                                           const HostSectionRequest& facts);

// The body, or the message of a section that failed validation. `records` are read only
// when sharing is on.
std::variant<EvidenceUploadBody, std::string> encode_bundle_gzip(const proto::EvidenceRequestRecord& request,
                                                                 bool sharing,
                                                                 const std::vector<SessionRecord>& records,
                                                                 const HostSectionRequest& facts);

// Appends every byte as two lower-case hexadecimal digits.
void append_bytes_as_hex(std::string& out, std::span<const uint8_t> bytes);
// A 36-character id in the layout of a version-4 UUID, made from SHA-256 over the text, the
// nanoseconds (16 bytes little-endian) and the process id (4 bytes little-endian).
std::string derive_pseudonymous_report_id(std::string_view text, unsigned __int128 now_ns, uint32_t process_id);

// The evidence store below a state directory: <state>/evidence/host.
std::string host_evidence_dir(std::string_view state_dir);

}  // namespace kv::evidence
