// One metric row of a session record (`HostRow`): the host's view of one metric window.
// Its 75 fields in declaration order are the key order of the written object and the
// element order of the array form. This file holds the row, its writer and reader, and
// `build_host_row`, which turns one window's measurements into a row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/compact_writer.hpp"
#include "core/json/strict_reader.hpp"
#include "host-runtime/evidence/helpers.hpp"
#include "platform/base/error.hpp"

namespace kv::evidence {

struct HostRow {
  uint64_t unix_ms = 0;
  std::optional<uint32_t> window_ms, target_fps, bitrate_kbps, r_hat_kbps, r_spend_kbps, delivered_kbps,
      offered_kbps, local_q_ms, producer_q_ms, enc_fps10, sender_fps10, enc_bpf_b, max_h, bpp_x1e4;
  std::optional<std::string> class_;  // key "class"
  std::optional<std::string> blocked_by;
  std::optional<bool> delay_behind_raw, act_failed;
  std::optional<uint32_t> deficit_windows;
  std::optional<int32_t> score_x1000, runner_up_x1000, margin_x1000;
  std::optional<uint32_t> v_received_fps10, v_throughput_kbps, v_skips, v_jitter_ms10, v_depth, v_decode_fps10,
      v_max_gap_ms, v_owd_min_ms10;
  std::optional<int32_t> v_owd_slope_x100;
  std::optional<uint32_t> v_owd_samples;
  std::optional<bool> rr_missing;
  std::optional<uint32_t> depth_peak_b, written_kb, write_blocked_ms, acct_enc_kb, acct_enc_frames,
      acct_wire_video_kb, acct_wire_video_msgs, acct_wire_audio_kb, acct_wire_other_kb;
  std::optional<int32_t> vseq_lo, vseq_hi;
  std::optional<uint32_t> cap_skipped, cpu_proc_pct10, cpu_sys_pct10, load1_x100, rss_mb;
  std::optional<std::string> thermal;
  std::optional<bool> evidence_suppressed, recovery_armed;
  std::optional<uint32_t> recovery_anchor_kbps, recovery_ceiling_kbps, recovery_hold_windows, quiet_hold_windows,
      recovery_clean_windows;
  std::optional<bool> loaded, clean;
  std::optional<std::string> cut_reason;
  std::optional<bool> relay_congestion_raw, delay_rising_raw;
  std::optional<uint32_t> encoded_width, encoded_height;
  std::optional<uint64_t> deficit_bits, deficit_offered_bits, sender_window_start_ms, sender_window_end_ms,
      receiver_window_start_ms, receiver_window_end_ms;
  std::optional<std::string> encoder_backend;
  std::optional<uint64_t> encoder_pps_cap;
  std::optional<std::string> host_load;
  std::optional<bool> encoder_pps_unlimited;

  friend bool operator==(const HostRow&, const HostRow&) = default;
};

inline constexpr size_t kHostRowFields = 75;
// Elements of the array form that must be present (unix_ms through thermal).
inline constexpr size_t kHostRowRequiredElements = 51;
// Series of a row (every field but unix_ms).
inline constexpr size_t kHostRowSeries = 74;

// The field number 0..74 of a key (byte-exact), or none.
std::optional<size_t> identify_host_row_field(std::string_view key);
// The key of field number 0..74.
std::string_view host_row_key(size_t field);

// Writes the row as one compact object: all 75 keys in declaration order, absent as null.
void write_host_row(json::CompactWriter& w, const HostRow& row);
std::string serialize_host_row(const HostRow& row);
// Reads one row in the object or the array form.
Result<HostRow> read_host_row(const json::Value& v);

// The series name of series index 0..73 (declaration order, but evidence_suppressed right
// after delay_behind_raw).
std::string_view host_row_series_name(size_t series);

// A closed vocabulary of row texts and the text that stands for anything outside it.
struct Vocabulary {
  std::span<const std::string_view> entries;
  std::string_view fallback;
};
// None for an absent text, the text when it is an entry, else the fallback.
RowFieldValue closed_vocabulary_text(const std::optional<std::string>& text, const Vocabulary& vocabulary);

// One series value of a stored row by series index; none above 73. Unsigned 64-bit values
// are capped at the signed 64-bit maximum; texts go through their vocabularies.
RowFieldValue row_field_value(const HostRow& row, size_t series);

}  // namespace kv::evidence
