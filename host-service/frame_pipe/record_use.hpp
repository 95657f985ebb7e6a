// What the frame pump takes from each of a capture worker's frame records before it relays
// the picture: the output the worker captures (its device name and the pick it applied)
// and that output's origin, where the worker saw the cursor, the extent pointer events are
// measured against, the encoder it reports and its capture latency. The worker's process
// is the user's: every field may be anything its header reader lets through.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "host-runtime/media_ctl.hpp"
#include "host-service/frame_pipe/device_origin.hpp"
#include "host-service/frame_pipe/records.hpp"
#include "host-windows/displays.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"

namespace kv::service {

class WorkerRecordUse {
 public:
  explicit WorkerRecordUse(std::shared_ptr<displays::DisplayWorld> world)
      : world_(world), origin_(std::move(world)) {}

  // Publishes what the record says into the world and the media controls (a cursor-only
  // record: its capture target and cursor alone). `now` paces the log lines.
  void apply(const FrameRecordHeader& h, runtime::MediaCtl& media, Clock::MonoTime now);

 private:
  std::shared_ptr<displays::DisplayWorld> world_;
  DeviceOriginFollower origin_;
  std::optional<std::pair<uint8_t, uint64_t>> published_backend_;
  std::optional<capture::Extent> published_extent_;
  log::EveryInterval backend_log_{std::chrono::seconds(1)};
  log::EveryInterval extent_log_{std::chrono::seconds(1)};
};

}  // namespace kv::service
