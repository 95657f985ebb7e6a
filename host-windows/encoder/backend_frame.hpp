// What one encoder backend (hardware or software) gives for one frame.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kv::host_windows::encoder {

struct BackendFrame {
  enum class State : uint8_t {
    none,      // no access unit came out of this call
    timed,     // an access unit with the backend's own time in pts_us
    untimed,   // an access unit without a time of its own
  };
  State state = State::none;
  uint64_t pts_us = 0;
  std::vector<uint8_t> payload;                      // Annex B
  std::optional<std::vector<uint8_t>> codec_config;  // the hardware backend always sets it
  bool keyframe = false;
  // Stage timings in microseconds (0 when not measured).
  uint64_t input_us = 0;
  uint64_t output_us = 0;
  uint64_t copy_us = 0;

  bool has_output() const { return state != State::none; }
};

}  // namespace kv::host_windows::encoder
