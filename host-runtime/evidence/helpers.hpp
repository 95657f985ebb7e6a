// Small shared operations of the evidence code: the wall clock in Unix milliseconds, the
// process-wide evidence directory, the file name of a stored session record, canonical
// transport names, the release-version test, a nearest-rank percentile and the saturating
// and rounding conversions with which metric values become evidence values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kv::evidence {

// Wall-clock time in Unix milliseconds (sub-millisecond part truncated); 0 before 1970.
uint64_t read_unix_time_ms();

// The process-wide evidence directory: the first successful set fixes it for the life of
// the process; later sets are discarded. Safe from any thread.
void set_evidence_dir_once(std::string path);
std::optional<std::string> get_evidence_dir();
// Tests only: empties the cell again.
void clear_evidence_dir_for_tests();

// The file name of a session's stored record: "session-", the id's ASCII letters, digits
// and '-' (at most 64 of them), ".json". When that reduction changed the id, "-" and the
// first 8 hex digits of SHA-256(id) follow the kept characters, so two ids that reduce
// alike never share (and overwrite) one file; ids made only of kept characters (UUIDs)
// keep their plain name.
std::string session_record_file_name(std::string_view session_id);

// "lan", "relay-ws", "relay-quic", "tailscale", "p2p-udp", or "unknown" for anything else
// (exact, case-sensitive match of the known spellings).
std::string_view canonical_transport_kind(std::string_view transport);

// "N.N.N" made of digits, optionally followed by "+" and 7 to 40 lower-case hex digits.
bool is_release_version(std::string_view text);
// The text when it is a release version, else none (written as JSON null).
std::optional<std::string> release_version_value(const std::optional<std::string>& text);

// The value at rank ceil(n * min(p, 100) / 100) of the sorted values (at least the first);
// none for an empty list. The caller's list is not reordered.
std::optional<int64_t> percentile_nearest_rank(std::span<const int64_t> values, uint32_t p);

// (x + 500) / 1000, saturated to the u32 range.
uint32_t round_thousandths_u32(uint64_t x);
uint32_t saturate_u32(uint64_t x);
// Rounded half away from zero and clamped to the i32 range; none for NaN and infinities.
std::optional<int32_t> round_f64_to_i32(double x);

// One metric row value as evidence sees it: none, integer, boolean or text.
using RowFieldValue = std::variant<std::monostate, int64_t, bool, std::string>;

RowFieldValue row_value_from_u32(std::optional<uint32_t> v);
RowFieldValue row_value_from_i32(std::optional<int32_t> v);
RowFieldValue row_value_from_bool(std::optional<bool> v);

}  // namespace kv::evidence
