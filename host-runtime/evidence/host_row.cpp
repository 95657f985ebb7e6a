/*
 * Writes, reads and looks up metric rows through one table, `kFields`, which pairs each optional
 * field's key with a pointer to its member. The writer and the reader walk the table in order and
 * pick the JSON form from the member's type, so a field's type is decided in `HostRow` alone. The
 * series functions use the same table through a small reordering, and only they pass texts through
 * the closed vocabularies; stored and written rows keep the text as it came. Nothing here changes
 * after initialisation, so the order of calls does not matter.
 */
#include "host-runtime/evidence/host_row.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <variant>

namespace kv::evidence {

namespace {

using U32 = std::optional<uint32_t> HostRow::*;
using I32 = std::optional<int32_t> HostRow::*;
using U64 = std::optional<uint64_t> HostRow::*;
using Flag = std::optional<bool> HostRow::*;
using Text = std::optional<std::string> HostRow::*;
using Member = std::variant<U32, I32, U64, Flag, Text>;

// The spellings match exactly, case included. A text that a row may carry but that is absent from
// its list still survives writing and reading, yet its series value becomes the fallback, so a new
// text has to be added here to show up in the series.
constexpr std::string_view kClass[] = {"Lan", "DirectWan", "WifiRelay", "CellularRelay"};
constexpr std::string_view kBlockedBy[] = {"None",     "Margin",   "DwellRung", "DwellFps", "Cooldown",
                                           "Actuator", "NoScaler", "AxisSequenced", "other"};
constexpr std::string_view kThermal[] = {"nominal", "fair", "serious", "critical", "unknown"};
constexpr std::string_view kCutReason[] = {"none", "aligned_deficit", "relay_congestion", "local_queue",
                                           "delay", "shortfall", "other"};
constexpr std::string_view kBackend[] = {"unknown", "hardware", "software", "videotoolbox"};
constexpr std::string_view kHostLoad[] = {"normal", "suspect", "busy"};

// The fallback need not be an entry: a stored class "unknown" is not in `kClass` but still comes
// out as "unknown", by way of the fallback.
const Vocabulary kClassVocabulary{kClass, "unknown"};
const Vocabulary kBlockedByVocabulary{kBlockedBy, "other"};
const Vocabulary kThermalVocabulary{kThermal, "unknown"};
const Vocabulary kCutReasonVocabulary{kCutReason, "other"};
const Vocabulary kBackendVocabulary{kBackend, "unknown"};
const Vocabulary kHostLoadVocabulary{kHostLoad, "unknown"};

// One table entry. The table must hold exactly 74 of these: one too many does not compile, but one
// too few leaves a last entry with an empty key and a null member pointer, which the writer would
// then follow. An entry for a text member must name a vocabulary, because row_field_value
// dereferences the pointer without a test.
struct Field {
  std::string_view key;
  Member member;
  const Vocabulary* vocabulary = nullptr;  // texts only
};

// Fields 1..74 in declaration order (unix_ms, field 0, is not optional and stands apart).
const std::array<Field, kHostRowFields - 1> kFields = {{
    {"window_ms", &HostRow::window_ms},
    {"target_fps", &HostRow::target_fps},
    {"bitrate_kbps", &HostRow::bitrate_kbps},
    {"r_hat_kbps", &HostRow::r_hat_kbps},
    {"r_spend_kbps", &HostRow::r_spend_kbps},
    {"delivered_kbps", &HostRow::delivered_kbps},
    {"offered_kbps", &HostRow::offered_kbps},
    {"local_q_ms", &HostRow::local_q_ms},
    {"producer_q_ms", &HostRow::producer_q_ms},
    {"enc_fps10", &HostRow::enc_fps10},
    {"sender_fps10", &HostRow::sender_fps10},
    {"enc_bpf_b", &HostRow::enc_bpf_b},
    {"max_h", &HostRow::max_h},
    {"bpp_x1e4", &HostRow::bpp_x1e4},
    {"class", &HostRow::class_, &kClassVocabulary},
    {"blocked_by", &HostRow::blocked_by, &kBlockedByVocabulary},
    {"delay_behind_raw", &HostRow::delay_behind_raw},
    {"act_failed", &HostRow::act_failed},
    {"deficit_windows", &HostRow::deficit_windows},
    {"score_x1000", &HostRow::score_x1000},
    {"runner_up_x1000", &HostRow::runner_up_x1000},
    {"margin_x1000", &HostRow::margin_x1000},
    {"v_received_fps10", &HostRow::v_received_fps10},
    {"v_throughput_kbps", &HostRow::v_throughput_kbps},
    {"v_skips", &HostRow::v_skips},
    {"v_jitter_ms10", &HostRow::v_jitter_ms10},
    {"v_depth", &HostRow::v_depth},
    {"v_decode_fps10", &HostRow::v_decode_fps10},
    {"v_max_gap_ms", &HostRow::v_max_gap_ms},
    {"v_owd_min_ms10", &HostRow::v_owd_min_ms10},
    {"v_owd_slope_x100", &HostRow::v_owd_slope_x100},
    {"v_owd_samples", &HostRow::v_owd_samples},
    {"rr_missing", &HostRow::rr_missing},
    {"depth_peak_b", &HostRow::depth_peak_b},
    {"written_kb", &HostRow::written_kb},
    {"write_blocked_ms", &HostRow::write_blocked_ms},
    {"acct_enc_kb", &HostRow::acct_enc_kb},
    {"acct_enc_frames", &HostRow::acct_enc_frames},
    {"acct_wire_video_kb", &HostRow::acct_wire_video_kb},
    {"acct_wire_video_msgs", &HostRow::acct_wire_video_msgs},
    {"acct_wire_audio_kb", &HostRow::acct_wire_audio_kb},
    {"acct_wire_other_kb", &HostRow::acct_wire_other_kb},
    {"vseq_lo", &HostRow::vseq_lo},
    {"vseq_hi", &HostRow::vseq_hi},
    {"cap_skipped", &HostRow::cap_skipped},
    {"cpu_proc_pct10", &HostRow::cpu_proc_pct10},
    {"cpu_sys_pct10", &HostRow::cpu_sys_pct10},
    {"load1_x100", &HostRow::load1_x100},
    {"rss_mb", &HostRow::rss_mb},
    {"thermal", &HostRow::thermal, &kThermalVocabulary},
    {"evidence_suppressed", &HostRow::evidence_suppressed},
    {"recovery_armed", &HostRow::recovery_armed},
    {"recovery_anchor_kbps", &HostRow::recovery_anchor_kbps},
    {"recovery_ceiling_kbps", &HostRow::recovery_ceiling_kbps},
    {"recovery_hold_windows", &HostRow::recovery_hold_windows},
    {"quiet_hold_windows", &HostRow::quiet_hold_windows},
    {"recovery_clean_windows", &HostRow::recovery_clean_windows},
    {"loaded", &HostRow::loaded},
    {"clean", &HostRow::clean},
    {"cut_reason", &HostRow::cut_reason, &kCutReasonVocabulary},
    {"relay_congestion_raw", &HostRow::relay_congestion_raw},
    {"delay_rising_raw", &HostRow::delay_rising_raw},
    {"encoded_width", &HostRow::encoded_width},
    {"encoded_height", &HostRow::encoded_height},
    {"deficit_bits", &HostRow::deficit_bits},
    {"deficit_offered_bits", &HostRow::deficit_offered_bits},
    {"sender_window_start_ms", &HostRow::sender_window_start_ms},
    {"sender_window_end_ms", &HostRow::sender_window_end_ms},
    {"receiver_window_start_ms", &HostRow::receiver_window_start_ms},
    {"receiver_window_end_ms", &HostRow::receiver_window_end_ms},
    {"encoder_backend", &HostRow::encoder_backend, &kBackendVocabulary},
    {"encoder_pps_cap", &HostRow::encoder_pps_cap},
    {"host_load", &HostRow::host_load, &kHostLoadVocabulary},
    {"encoder_pps_unlimited", &HostRow::encoder_pps_unlimited},
}};

// Not optional in the row, so it fits none of the member types of the table; the writer and the
// reader handle it by hand ahead of their loops.
constexpr std::string_view kUnixMs = "unix_ms";
// Declaration position of evidence_suppressed among kFields; the series order moves it to
// right after delay_behind_raw.
constexpr size_t kSuppressedField = 50;
// Position of delay_behind_raw in `kFields`. Both positions must follow the table: a field
// inserted ahead of delay_behind_raw moves both, one inserted between it and evidence_suppressed
// moves only `kSuppressedField`.
constexpr size_t kDelayBehindField = 16;

// Keys by field number, built on the first call and kept for the process. Field number n above 0
// is entry n - 1 of `kFields`, as unix_ms takes number 0.
const std::array<std::string_view, kHostRowFields>& all_keys() {
  static const auto keys = [] {
    std::array<std::string_view, kHostRowFields> k{};
    k[0] = kUnixMs;
    for (size_t i = 0; i < kFields.size(); ++i) k[i + 1] = kFields[i].key;
    return k;
  }();
  return keys;
}

// Index into kFields of series `s`.
size_t field_of_series(size_t s) {
  // Series 0 to 16 are table positions unchanged. Series 17 takes position 50, which pushes
  // positions 17 to 49 up by one, so series 18 is position 17 and series 50 is position 49. From
  // 51 on the two agree again. Each position is therefore reached exactly once.
  if (s <= kDelayBehindField) return s;
  if (s == kDelayBehindField + 1) return kSuppressedField;
  if (s <= kSuppressedField) return s - 1;
  return s;
}

// Stores one JSON value in the member that the table entry points at. The visit compiles one
// branch for each member type, so a new type in `Member` that matches no earlier branch would be
// read as a string.
Status read_field(const Field& f, const kv::json::Value& v, HostRow& row) {
  return std::visit(
      [&](auto member) -> Status {
        auto& slot = row.*member;
        // An explicit null is accepted for every table field and means the same as an absent one,
        // which lets a row written with nulls be read back equal.
        if (v.is_null()) {
          slot.reset();
          return ok();
        }
        using T = typename std::remove_reference_t<decltype(slot)>::value_type;
        if constexpr (std::is_same_v<T, uint32_t>) {
          KV_TRY_ASSIGN(slot, kv::json::read_u32(v, f.key));
        } else if constexpr (std::is_same_v<T, int32_t>) {
          KV_TRY_ASSIGN(const int64_t i, kv::json::read_i64(v, f.key));
          // Read at 64 bits first and then checked, so 2147483648 is reported as an error and does
          // not wrap to a negative number.
          if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
            return Error("invalid value for `" + std::string(f.key) + "`: " + v.text +
                         ", expected a signed 32-bit integer" + v.where());
          }
          slot = static_cast<int32_t>(i);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          KV_TRY_ASSIGN(slot, kv::json::read_u64(v, f.key));
        } else if constexpr (std::is_same_v<T, bool>) {
          KV_TRY_ASSIGN(slot, kv::json::read_bool(v, f.key));
        } else {
          KV_TRY_ASSIGN(slot, kv::json::read_string(v, f.key));
        }
        return ok();
      },
      f.member);
}

}  // namespace

// Scans the keys in order and answers the field number, not the table position: "window_ms" gives
// 1 although it is entry 0 of `kFields`.
std::optional<size_t> identify_host_row_field(std::string_view key) {
  const auto& keys = all_keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

std::string_view host_row_key(size_t field) { return field < kHostRowFields ? all_keys()[field] : std::string_view{}; }

// Unsigned 64-bit values are written in full and texts unchanged; the cap and the vocabularies of
// row_field_value do not apply here. The loop follows the table, so reordering `kFields` changes
// the written key order and the meaning of array elements alike.
void write_host_row(kv::json::CompactWriter& w, const HostRow& row) {
  w.begin_object();
  w.key(kUnixMs);
  w.unsigned_integer(row.unix_ms);
  for (const Field& f : kFields) {
    w.key(f.key);
    std::visit(
        [&](auto member) {
          const auto& slot = row.*member;
          if (!slot) return w.null();
          using T = typename std::remove_cvref_t<decltype(slot)>::value_type;
          if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) w.unsigned_integer(*slot);
          else if constexpr (std::is_same_v<T, int32_t>) w.integer(*slot);
          else if constexpr (std::is_same_v<T, bool>) w.boolean(*slot);
          else w.string(*slot);
        },
        f.member);
  }
  w.end_object();
}

std::string serialize_host_row(const HostRow& row) {
  kv::json::CompactWriter w(2048);
  write_host_row(w, row);
  return w.take();
}

Result<HostRow> read_host_row(const kv::json::Value& v) {
  // The array form identifies fields by position alone, so it must reach through thermal; only the
  // later 24 elements may be missing. The object form names its fields and passes the far lower
  // minimum of 1.
  const size_t required = v.kind == kv::json::Kind::Array ? kHostRowRequiredElements : 1;
  KV_TRY_ASSIGN(const std::vector<const kv::json::Value*> members, kv::json::record_members(v, "HostRow", all_keys(), required));
  HostRow row;
  if (members[0]) {
    KV_TRY_ASSIGN(row.unix_ms, kv::json::read_u64(*members[0], kUnixMs));
  }
  for (size_t i = 0; i < kFields.size(); ++i) {
    // A null pointer marks a member that the input did not have; its field stays none. The row is
    // local, so a failure further on hands no half-filled row to the caller.
    if (members[i + 1]) KV_TRY(read_field(kFields[i], *members[i + 1], row));
  }
  return row;
}

std::string_view host_row_series_name(size_t series) {
  return series < kHostRowSeries ? kFields[field_of_series(series)].key : std::string_view{};
}

// Absent and unrecognised stay apart: no text gives none, while an empty text or a wrong case,
// such as "lan" for the class entry "Lan", gives the fallback.
RowFieldValue closed_vocabulary_text(const std::optional<std::string>& text, const Vocabulary& vocabulary) {
  if (!text) return std::monostate{};
  const auto& e = vocabulary.entries;
  if (std::find(e.begin(), e.end(), *text) != e.end()) return *text;
  return std::string(vocabulary.fallback);
}

RowFieldValue row_field_value(const HostRow& row, size_t series) {
  // Must come before the lookup: series 74 would map to position 74, one past the end of the
  // table.
  if (series >= kHostRowSeries) return std::monostate{};
  const Field& f = kFields[field_of_series(series)];
  return std::visit(
      [&](auto member) -> RowFieldValue {
        const auto& slot = row.*member;
        using T = typename std::remove_cvref_t<decltype(slot)>::value_type;
        if constexpr (std::is_same_v<T, uint32_t>) {
          return row_value_from_u32(slot);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          return row_value_from_i32(slot);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          if (!slot) return std::monostate{};
          // Capped before the cast, since 18446744073709551615 would otherwise turn into -1; it
          // comes out as 9223372036854775807.
          return static_cast<int64_t>(std::min<uint64_t>(*slot, uint64_t(std::numeric_limits<int64_t>::max())));
        } else if constexpr (std::is_same_v<T, bool>) {
          return row_value_from_bool(slot);
        } else {
          return closed_vocabulary_text(slot, *f.vocabulary);
        }
      },
      f.member);
}

}  // namespace kv::evidence
