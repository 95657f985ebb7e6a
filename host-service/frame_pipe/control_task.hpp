// The control pipe task: carries the host runtime's encoder settings, keyframe requests,
// capture gate, cursor decision, codec and display pick to one capture worker. It accepts
// the worker on the session's control pipe, then every 50 ms compares the current values
// with what it last sent and writes one control record when anything changed or a request
// is pending. It ends only when the accept or a write fails (or when it is aborted).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "host-runtime/media_ctl.hpp"
#include "host-service/frame_pipe/display_pick_source.hpp"
#include "host-service/frame_pipe/records.hpp"
#include "host-service/frame_pipe/session_pipes.hpp"
#include "platform/base/clock.hpp"

namespace kv::service {

inline constexpr std::chrono::milliseconds kControlPassPeriod{50};

struct ControlTaskParts {
  std::shared_ptr<PipeServerEnd> control;  // the control pipe's server end
  std::string pipe_name;
  uint32_t worker_pid = 0;
  runtime::SharedMediaCtl media;
  std::shared_ptr<std::atomic<bool>> active;  // the worker is the video source
  DisplayPickSource pick;
  Clock* clock = nullptr;  // null: the process clock
};

// What the task last sent to its worker; unknown values at the start.
struct ControlLastSent {
  uint32_t target_fps = 0, target_bitrate = 0, gop_frames = 0;
  std::optional<bool> capture, hide_cursor;
  std::optional<uint64_t> pick_generation;
  std::optional<uint8_t> codec;
  std::optional<bool> gate_active, gate_running;
};

// One pass: the record due now, or none. Takes the keyframe requests only while the worker
// is the video source: otherwise they belong to the helper's own encoder.
std::optional<ControlRecord> next_control_record(ControlLastSent& last, runtime::MediaCtl& media, bool active,
                                                 const DisplayPickSource& pick);

boost::asio::awaitable<void> serve_control_pipe(ControlTaskParts parts);

}  // namespace kv::service
