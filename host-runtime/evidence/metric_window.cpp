/*
 * Converts the measurements of one window into a row for storage. The small converters at the top
 * hold the rules for rounding, clamping and absence, and build_host_row scales each value to the
 * row's unit and passes it through them without keeping any state. Groups that were not measured
 * are skipped whole, so their fields keep the defaults of a new row. The skip delta is a separate
 * step because it needs the previous running total, which the recorder keeps.
 */
#include "host-runtime/evidence/metric_window.hpp"

#include <algorithm>
#include <cmath>

namespace kv::evidence {

namespace {

constexpr uint32_t kU32Max = 0xFFFF'FFFFu;
// A power of two is exact as a double, so the comparison in big is exact and every value below it
// fits the cast.
constexpr uint64_t kBigMax = uint64_t(1) << 63;  // 9,223,372,036,854,775,808

// A finite, non-negative value rounded half away from zero into the u32 range.
std::optional<uint32_t> r(double x) {
  if (!std::isfinite(x) || x < 0) return std::nullopt;
  const double y = std::round(x);
  // Clamped before the cast, because converting a double outside the target's range is undefined
  // behaviour. So 2.5 gives 3, 5e9 gives 4,294,967,295 and -0.2 gives none.
  if (y >= double(kU32Max)) return kU32Max;
  return static_cast<uint32_t>(y);
}

// For values that may be below zero, such as a margin or a delay slope, which r would drop as
// absent.
std::optional<int32_t> i(double x) { return round_f64_to_i32(x); }

// A finite, non-negative value rounded into 0 .. 2^63.
std::optional<uint64_t> big(double x) {
  if (!std::isfinite(x) || x < 0) return std::nullopt;
  const double y = std::round(x);
  if (y >= double(kBigMax)) return kBigMax;
  return static_cast<uint64_t>(y);
}

// Uses -1 for "no sequence number", since 0 is a valid one, and clamps larger numbers to the int32
// maximum.
int32_t vseq(const std::optional<int64_t>& v) {
  if (!v || *v < 0) return -1;
  return static_cast<int32_t>(std::min<int64_t>(*v, 2'147'483'647));
}

// The row's own names for the backend codes. The snapshot in host_section.cpp maps the same codes
// to different names, so a new code has to be added in both places.
std::string backend_name(uint8_t code) {
  switch (code) {
    case 1: return "hardware";
    case 2: return "software";
    case 3: return "videotoolbox";
    default: return "unknown";
  }
}

std::string host_load_name(uint8_t state) {
  switch (state) {
    case 0: return "normal";
    case 1: return "suspect";
    case 2: return "busy";
    default: return "unknown";
  }
}

}  // namespace

std::optional<uint32_t> capture_skip_delta(std::optional<uint64_t> counter, std::optional<uint64_t> previous) {
  if (!counter) return std::nullopt;
  // A counter that went back has restarted; subtracting would wrap, so 4 after 10 gives 0 and not
  // a huge number.
  if (!previous || *counter < *previous) return 0;
  return saturate_u32(*counter - *previous);
}

HostRow build_host_row(uint64_t unix_ms, const WindowMeasurements& m, const WindowAccountingTotals& totals,
                       std::optional<uint32_t> cap_skipped, const HostLoadSample& load) {
  HostRow row;
  row.unix_ms = unix_ms;
  row.window_ms = r(m.window_s * 1000.0);
  row.target_fps = m.target_fps;
  row.bitrate_kbps = r(double(m.target_bitrate_bps) / 1000.0);
  row.r_hat_kbps = r(m.r_hat_bps / 1000.0);
  row.r_spend_kbps = r(m.spend_bps / 1000.0);
  row.delivered_kbps = r(m.delivered_bps / 1000.0);
  row.offered_kbps = r(m.offered_bps / 1000.0);
  row.local_q_ms = r(m.local_queue_ms);
  row.producer_q_ms = r(m.producer_queue_ms);
  // Rates are kept in tenths: 59.94 frames per second becomes 599.4 and is stored as 599.
  row.enc_fps10 = r(m.encoder_fps * 10.0);
  row.sender_fps10 = r(m.sender_fps * 10.0);
  row.enc_bpf_b = r(m.encoded_bytes_per_frame);
  row.max_h = m.max_encode_height;
  row.bpp_x1e4 = r(m.bits_per_pixel * 10'000.0);
  row.class_ = m.link_class;
  row.blocked_by = m.blocked_by;
  row.delay_behind_raw = m.delay_behind_raw;
  row.act_failed = m.act_failed;
  row.deficit_windows = m.deficit_windows;
  row.score_x1000 = i(m.score * 1000.0);
  row.runner_up_x1000 = i(m.runner_up * 1000.0);
  row.margin_x1000 = i(m.margin * 1000.0);
  row.v_received_fps10 = r(m.viewer_received_fps * 10.0);
  // Bytes per second to kilobits: 250,000 becomes 2,000.
  row.v_throughput_kbps = r(m.viewer_throughput_bytes_per_s * 8.0 / 1000.0);
  if (const auto& v = m.viewer_report) {
    row.v_skips = saturate_u32(v->skips);
    row.v_jitter_ms10 = r(v->jitter_ms * 10.0);
    row.v_depth = v->queue_depth;
    row.v_decode_fps10 = r(v->decode_fps * 10.0);
    row.v_max_gap_ms = r(v->largest_gap_ms);
  }
  if (const auto& o = m.one_way_delay) {
    row.v_owd_min_ms10 = r(o->min_ms * 10.0);
    row.v_owd_slope_x100 = i(o->slope * 100.0);
    row.v_owd_samples = o->samples;
  }
  // Tells a window without a viewer report from one whose report held unusable values, as both
  // leave viewer fields absent.
  row.rr_missing = !m.viewer_report.has_value();
  if (const auto& w = totals.writer) {
    row.depth_peak_b = saturate_u32(w->peak_depth_bytes);
    row.written_kb = round_thousandths_u32(w->written_bytes);
    row.write_blocked_ms = saturate_u32(w->write_blocked_ms);
  }
  if (const auto& w = totals.wire) {
    row.acct_enc_kb = round_thousandths_u32(w->enc_bytes);
    row.acct_enc_frames = saturate_u32(w->enc_frames);
    row.acct_wire_video_kb = round_thousandths_u32(w->wire_video_bytes);
    row.acct_wire_video_msgs = saturate_u32(w->wire_video_msgs);
    row.acct_wire_audio_kb = round_thousandths_u32(w->wire_audio_bytes);
    row.acct_wire_other_kb = round_thousandths_u32(w->wire_other_bytes);
    // Once wire totals exist, an absent sequence number is written as -1; without wire totals the
    // field is not touched.
    row.vseq_lo = vseq(w->vseq_lo);
    row.vseq_hi = vseq(w->vseq_hi);
  }
  row.cap_skipped = cap_skipped;
  row.cpu_proc_pct10 = load.cpu_proc_pct10;
  row.cpu_sys_pct10 = load.cpu_sys_pct10;
  row.load1_x100 = load.load1_x100;
  row.rss_mb = load.rss_mb;
  row.thermal = load.thermal;
  if (const auto& rr = m.rate_recovery) {
    row.evidence_suppressed = rr->evidence_suppressed;
    row.recovery_armed = rr->armed;
    row.recovery_anchor_kbps = r(rr->anchor_bps / 1000.0);
    row.recovery_ceiling_kbps = r(rr->ceiling_bps / 1000.0);
    row.recovery_hold_windows = rr->hold_windows;
    row.quiet_hold_windows = rr->quiet_hold_windows;
    row.recovery_clean_windows = rr->clean_windows;
    row.loaded = rr->loaded;
    row.clean = rr->clean;
    row.cut_reason = rr->cut_reason;
    // Bit totals use the 64-bit converter, as a u32 would already be full at about 537 MB.
    row.deficit_bits = big(rr->deficit_bits);
    row.deficit_offered_bits = big(rr->deficit_offered_bits);
  }
  row.relay_congestion_raw = m.relay_congestion_raw;
  row.delay_rising_raw = m.delay_rising_raw;
  if (const auto& e = m.encoded_extent) {
    row.encoded_width = e->width;
    row.encoded_height = e->height;
  }
  if (const auto& s = m.sender_window) {
    row.sender_window_start_ms = s->start_unix_ms;
    row.sender_window_end_ms = s->end_unix_ms;
  }
  if (const auto& s = m.receiver_window) {
    row.receiver_window_start_ms = s->start_unix_ms;
    row.receiver_window_end_ms = s->end_unix_ms;
  }
  row.encoder_backend = backend_name(m.encoder_backend);
  // The largest uint64 is a marker, not a cap. It leaves the cap absent and sets the flag instead,
  // so a reader cannot take it for a measured limit.
  const bool unlimited = m.encoder_pps_cap == std::numeric_limits<uint64_t>::max();
  if (!unlimited) row.encoder_pps_cap = m.encoder_pps_cap;
  row.host_load = host_load_name(m.host_load_state);
  row.encoder_pps_unlimited = unlimited;
  return row;
}

}  // namespace kv::evidence
