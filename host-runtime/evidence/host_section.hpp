// The host's section of a bug report: an evidence bundle document whose "snapshot" holds
// the host's facts about the chosen session (app, encoder, path, input, decode semantics)
// in fixed vocabularies, with every fact it cannot supply listed as missing in advance;
// serialised under the size cap and validated. No state, no lock, no input or output.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host-runtime/evidence/bundle.hpp"
#include "host-runtime/evidence/bundle_check.hpp"

namespace kv::evidence {

struct HostSectionRequest {
  std::string version;   // the host's version text, optionally "+" and a build suffix
  std::string producer;  // "desktop" or "host-service"
  std::string flavour;   // "desktop-windows" or "host-service-windows"
  std::string report_id;
  std::optional<std::string> device_id;
  std::optional<std::string> session_id;  // empty counts as absent
  uint64_t collected_at_unix_ms = 0;
  bool full_scope = false;
};

struct BuiltHostSection {
  std::string text;  // the compact JSON of the section
  BuiltEvidenceBundle bundle;
};

// The section, or the validation message.
std::variant<BuiltHostSection, std::string> build_host_section(const std::vector<SessionRecord>& records,
                                                               const HostSectionRequest& request,
                                                               const BundleSizeMeasure& size);

// The scope-limited series of the host: withheld unless the scope is full.
const std::vector<std::string>& host_scope_limited_series();

}  // namespace kv::evidence
