// Host notices sent as plaintext frames (host busy, transport class, host inventory,
// secure-desktop state), the body of the direct-paths session message, and the readers of
// the update notice and evidence request from the relay and of the viewer's report.
//
// Same conventions as the control messages: one positional array per message, shortest
// forms; the notice builders frame their payload themselves with flags 0 and sequence 0
// and cannot fail; the decoders return nothing for a malformed payload and never log.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/msgpack.hpp"

namespace kv::proto {

// The list as one MessagePack array.
std::vector<uint8_t> encode_msgpack_value(std::span<const msgpack::Value> values);

// 'w' (119): [state (1 busy, 0 back to normal), reason, severity, state_ms].
std::vector<uint8_t> encode_host_busy_message(uint8_t state, std::string_view reason, uint8_t severity,
                                              uint32_t state_ms);
// 'Z' (90): [class, reason, r_min_bps, r_max_bps].
std::vector<uint8_t> encode_op90_message(std::string_view rate_class, std::string_view reason, uint32_t r_min_bps,
                                         uint32_t r_max_bps);

// The host facts of one inventory report, in wire order.
struct HostInventory {
  std::string os;
  std::string os_version;
  std::string model;
  std::string chip;
  std::string app_version;
  std::string sha;
  std::string kind;
  std::string install_path;
  std::string update_state;
  std::string seen_version;
  uint32_t checks = 0;  // readiness checks of the wake info; 4294967295 when more
};
// Opcode 23: the ten texts, then checks.
std::vector<uint8_t> encode_host_inventory(const HostInventory& inventory);

// 'X' (88): [state, text].
std::vector<uint8_t> encode_secure_desktop_state(uint8_t state, std::string_view text);

// The plaintext of session message 0x5F: [tailnet IPv4 URL, tailnet IPv6 URL], an absent
// URL as empty text. Not a frame.
std::vector<uint8_t> encode_direct_paths(std::optional<std::string_view> tailnet_v4_url,
                                         std::optional<std::string_view> tailnet_v6_url);

// Opcode 91 from the relay.
struct UpdateNotice {
  std::string version;               // required
  std::string second_text;           // a second text of the notice, kept as it came
  std::string manifest_url;
  uint32_t countdown_s = 0;          // 0 unless an integer from 0 to 4294967295
  std::string min_version_for_push;
};
std::optional<UpdateNotice> decode_update_available(std::span<const uint8_t> payload);

// Opcode 92 from the relay; at least five elements.
struct EvidenceRequestRecord {
  std::string report_id;     // required, not empty
  std::string session_id;    // empty when not text
  uint64_t t0_unix_ms = 0;   // 0 for a negative value or a non-integer
  uint64_t t1_unix_ms = 0;
  std::string upload_token;  // required, not empty: handed on to the evidence upload
};
std::optional<EvidenceRequestRecord> decode_evidence_request(std::span<const uint8_t> payload);

// Session message 'r' (114) from the viewer, after decryption.
struct ViewerReportRecord {
  std::string label;      // element 0, kept, not used by the host
  double fps = 0;         // received frame rate
  double kbps = 0;        // throughput in kbit/s

  struct Playback {       // group A, elements 3 to 7
    uint64_t skips = 0;
    double jitter_ms = 0;
    uint32_t depth = 0;
    double decode_fps = 0;
    double max_gap_ms = 0;
  };
  struct OneWayDelay {    // group B, elements 8 to 10
    double min_ms = 0;
    double slope = 0;
    uint32_t samples = 0;
  };
  struct ReceiverWindow { // group C, elements 11 and 12
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
  };
  std::optional<Playback> playback;
  std::optional<OneWayDelay> one_way_delay;    // only with group A
  std::optional<ReceiverWindow> window;        // only with group A
};
inline constexpr uint64_t kViewerReportMaxWindowMs = 120'000;
std::optional<ViewerReportRecord> decode_viewer_report(std::span<const uint8_t> payload);

}  // namespace kv::proto
