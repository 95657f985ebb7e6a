// The capture worker's own decisions between the control block and its capturer and
// encoder: which control values to apply (each only on a real change) and which frames
// to encode (a credit bucket refilled at the applied frame rate).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace kv::service {

inline constexpr uint32_t kWorkerDefaultFps = 30;
// The capture ceiling's upper bound: the capturer takes no higher frame rate.
inline constexpr uint32_t kWorkerMaxFps = 120;

// The control values as the capture loop reads them in one pass.
struct ControlValues {
  uint32_t target_fps = 0;
  uint32_t target_bitrate = 0;
  uint32_t gop_frames = 0;
  uint8_t hide_cursor = 0;
  uint8_t codec = 0;
};

// What one pass changes.
struct ControlChanges {
  std::optional<uint32_t> capture_ceiling;  // the requested rate; the capturer clamps it
  std::optional<uint32_t> bitrate;
  std::optional<bool> hide_cursor;  // true: the viewer draws the cursor
  std::optional<uint8_t> codec;     // 1 H.264, 2 HEVC
  std::optional<std::pair<uint32_t, uint32_t>> encoder_rate;  // (fps, GOP)
};

// What the loop has applied.
struct AppliedControls {
  uint32_t requested_fps = kWorkerDefaultFps;  // last non-zero target_fps, as asked
  uint32_t bitrate = 0;
  uint8_t hide_cursor = 0;
  uint8_t codec = 0;
  std::pair<uint32_t, uint32_t> encoder_rate{0, 0};

  // The rate capture runs at, and so the one the encoder and the pacing use: a target
  // above the capture ceiling's bound is clamped for all three alike, or the encoder would
  // spread its bitrate over frames that never come.
  uint32_t fps() const { return requested_fps < kWorkerMaxFps ? requested_fps : kWorkerMaxFps; }
};

// Compares the values with what was applied, remembers the changes and returns them.
// The encoder's rate changes only once a non-zero GOP has arrived; a codec byte other
// than 1 or 2 is ignored and not remembered.
ControlChanges apply_control_values(AppliedControls& applied, const ControlValues& values);

// The frame credits: start at 1.0; refilled by elapsed seconds x fps, capped at
// max(fps / 4, 8).
struct FrameCredits {
  double credits = 1.0;
  double last_topup_ms = 0;
};

double credit_cap(uint32_t fps);

// Tops the bucket up to `elapsed_ms` and decides one frame: a forced frame is always
// encoded and costs a credit without going below 0; another is encoded only when a whole
// credit is left. True: encode.
bool admit_frame(FrameCredits& bucket, double elapsed_ms, uint32_t fps, bool forced);

}  // namespace kv::service
