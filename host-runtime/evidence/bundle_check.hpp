// The two steps between a built bundle document and its text: the size cap, which cuts the
// document until its compact text fits (first every event, then pass after pass the oldest
// tenth of every series) and records each cut in the document's "missing" list; and the
// validation, which admits only the known top-level members, a known schema tag, a
// well-formed missing list and values of a few small classes (short tokens, identifiers,
// integers), so no free text, long string, non-ASCII text or fraction leaves the host.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kv::evidence {

inline constexpr uint64_t kBundleRawLimit = 1'048'576;
inline constexpr uint64_t kBundleSizeLimit = 262'144;

// The size measure of a text (the gzip length for uploads; always 0 for a local report).
using BundleSizeMeasure = std::function<uint64_t(std::string_view text)>;

// The document's compact text after as many cuts as it takes to be at most 1 MiB with a
// size measure of at most 256 KiB; the document is left in its cut form. A document that
// cannot be cut any further is returned over the limits.
std::string serialize_bundle_with_cap(nlohmann::json& document, const BundleSizeMeasure& size);
// Records a cut of `count` events or windows under `path` (merged into an earlier cut of
// the same path); turns a "present" status into "partial". Nothing without a missing list.
void note_over_cap_truncation(nlohmann::json& document, std::string_view path, uint32_t count);

// Every value below the top level that falls outside the value classes (a stored session
// id with a space, an odd peer device id) becomes null, and a member whose name falls
// outside is dropped; each gets a "rejected_by_validation" entry in the missing list and a
// "present" status turns "partial". One odd text costs its own value, not the section.
void null_values_outside_the_classes(nlohmann::json& document);

// The first violation as a message, or none when the document passes.
std::optional<std::string> validate_evidence_bundle(const nlohmann::json& document);
std::optional<std::string> classify_bundle_value(const nlohmann::json& value, const std::string& path);

}  // namespace kv::evidence
