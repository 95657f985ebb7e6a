// What one metric window leaves in the evidence record: the runtime's measurements of the
// window, the accounting the recorder summed since the previous row, and `build_host_row`,
// which converts them into a `HostRow` (units converted, values rounded and clamped, a value
// that was not measured or is not finite left absent rather than written as 0).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "host-runtime/evidence.hpp"
#include "host-runtime/evidence/host_row.hpp"

namespace kv::evidence {

// The runtime's account of one metric window.
struct WindowMeasurements {
  struct ViewerReport {
    uint64_t skips = 0;
    double jitter_ms = 0;
    double decode_fps = 0;
    double largest_gap_ms = 0;
    uint32_t queue_depth = 0;
  };
  struct OneWayDelay {
    double min_ms = 0;
    double slope = 0;
    uint32_t samples = 0;
  };
  struct TimeWindow {
    uint64_t start_unix_ms = 0;
    uint64_t end_unix_ms = 0;
  };
  struct RateRecovery {
    std::string cut_reason;
    double anchor_bps = 0;
    double ceiling_bps = 0;
    double deficit_bits = 0;
    double deficit_offered_bits = 0;
    uint32_t hold_windows = 0;
    uint32_t quiet_hold_windows = 0;
    uint32_t clean_windows = 0;
    bool clean = false;
    bool armed = false;
    bool evidence_suppressed = false;
    bool loaded = false;
  };
  struct EncodedExtent {
    uint32_t width = 0;
    uint32_t height = 0;
  };

  double window_s = 0;
  uint32_t target_fps = 0;
  uint32_t target_bitrate_bps = 0;
  uint32_t max_encode_height = 0;
  uint32_t deficit_windows = 0;
  double r_hat_bps = 0;
  double spend_bps = 0;
  double delivered_bps = 0;
  double offered_bps = 0;
  double local_queue_ms = 0;
  double producer_queue_ms = 0;
  double encoder_fps = 0;
  double sender_fps = 0;
  double encoded_bytes_per_frame = 0;
  double bits_per_pixel = 0;
  double score = 0;
  double runner_up = 0;
  double margin = 0;
  double viewer_received_fps = 0;
  double viewer_throughput_bytes_per_s = 0;
  std::string link_class;
  std::string blocked_by;
  bool delay_behind_raw = false;
  bool act_failed = false;
  bool relay_congestion_raw = false;
  bool delay_rising_raw = false;
  std::optional<ViewerReport> viewer_report;
  std::optional<OneWayDelay> one_way_delay;
  std::optional<uint64_t> capture_skips;  // running total
  std::optional<TimeWindow> sender_window;
  std::optional<TimeWindow> receiver_window;
  std::optional<RateRecovery> rate_recovery;
  std::optional<EncodedExtent> encoded_extent;
  uint64_t encoder_pps_cap = std::numeric_limits<uint64_t>::max();  // the largest value: unlimited
  uint8_t host_load_state = 0;  // 0 normal, 1 suspect, 2 busy
  uint8_t encoder_backend = 0;  // 1 hardware, 2 software, 3 VideoToolbox; anything else unknown
  uint8_t codec = 0;            // 1 H.264, 2 HEVC; anything else none (a fact only, not a row field)
};

// What the recorder summed over the windows since the previous row.
struct WindowAccountingTotals {
  struct Writer {
    uint64_t peak_depth_bytes = 0;
    uint64_t written_bytes = 0;
    uint64_t write_blocked_ms = 0;
  };
  struct Wire {
    uint64_t enc_bytes = 0;
    uint64_t enc_frames = 0;
    uint64_t wire_video_bytes = 0;
    uint64_t wire_video_msgs = 0;
    uint64_t wire_audio_bytes = 0;
    uint64_t wire_other_bytes = 0;
    std::optional<int64_t> vseq_lo;
    std::optional<int64_t> vseq_hi;
  };
  std::optional<Writer> writer;  // present once a window was summed
  std::optional<Wire> wire;      // present once a summed window carried wire accounting
};

// The capture-skip delta of a window: none without a counter; 0 without a previous counter
// or when the counter went back; else the difference, saturated.
std::optional<uint32_t> capture_skip_delta(std::optional<uint64_t> counter, std::optional<uint64_t> previous);

HostRow build_host_row(uint64_t unix_ms, const WindowMeasurements& window, const WindowAccountingTotals& totals,
                       std::optional<uint32_t> cap_skipped, const HostLoadSample& load);

}  // namespace kv::evidence
