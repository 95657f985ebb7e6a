/*
 * Carries the fields of one frame record header into the display world and the media controls.
 * Target and cursor are taken from every record, while sizes, encoder and latency come only from
 * records with a picture. The object remembers the encoder pair and the extent it last published,
 * so a repeated value is not published or logged again.
 */
#include "host-service/frame_pipe/record_use.hpp"

#include "host-runtime/media_control.hpp"
#include "host-service/frame_pipe/session_pipes.hpp"

namespace kv::service {

void WorkerRecordUse::apply(const FrameRecordHeader& h, runtime::MediaCtl& media, Clock::MonoTime now) {
  world_->set_capture_target(h.device_name, h.display_pick_tag);
  origin_.follow(h.device_name);
  if (h.cursor_present) runtime::store_worker_cursor_position(media, h.cursor_x, h.cursor_y);
  // A cursor-only record ends here, so its size fields cannot replace the extents of the last
  // picture.
  if (h.cursor_only()) return;

  const capture::Extent frame_size{h.width, h.height};
  const capture::Extent reported{h.extent_width, h.extent_height};
  if (!reported.empty()) media.source_extent->store(capture::pack_extent(reported));
  // The frame size stands in when the worker reports no extent: a 1280x720 frame with extent 0x0
  // publishes 1280x720, with extent 2560x1440 it publishes the latter.
  const capture::Extent extent = reported.empty() ? frame_size : reported;
  runtime::publish_extent(media, extent);
  // Any other backend byte, 0 included, leaves the earlier values standing. The limit is part of
  // the comparison, so a new limit from the same encoder is published too.
  if (h.encoder_backend >= 1 && h.encoder_backend <= 3 &&
      (!published_backend_ || published_backend_->first != h.encoder_backend ||
       published_backend_->second != h.pixel_rate_limit)) {
    media.pixel_rate_limit.store(h.pixel_rate_limit);
    media.pixel_rate_limited.store(h.pixel_rate_limit != 0 && h.pixel_rate_limit != UINT64_MAX);
    media.encoder_backend.store(h.encoder_backend);
    published_backend_ = std::make_pair(h.encoder_backend, h.pixel_rate_limit);
    // A worker may change these in every record: one line a second at most.
    if (const auto suppressed = backend_log_.admit(now)) {
      KV_INFO(kFramePipeTarget, "worker encoder capability published into the helper's MediaCtl",
              log::display("backend", encoder_backend_name(h.encoder_backend).value_or("?")),
              log::field("max_pixels_per_second", h.pixel_rate_limit),
              log::suppressed_since_last(*suppressed));
    }
  }
  if (!published_extent_ || *published_extent_ != extent) {
    // An empty extent would empty the cell, and every pointer event would then measure it.
    if (!extent.empty()) world_->set_capture_extent(extent);
    // Remembered even when empty, so going from 1920x1080 to empty and back sets the world's
    // extent again.
    published_extent_ = extent;
    if (const auto suppressed = extent_log_.admit(now)) {
      KV_INFO(kFramePipeTarget, "published the worker's capture extent for input normalization",
              log::field("width", extent.width), log::field("height", extent.height),
              log::suppressed_since_last(*suppressed));
    }
  }
  // Raises the maximum without a lock. A failed exchange reloads `seen`: with an age of 9000
  // against 4000, if another thread stores 12000 first, the loop stops and 12000 stays.
  uint64_t seen = media.capture_latency_max.load();
  while (seen < h.frame_age_us && !media.capture_latency_max.compare_exchange_weak(seen, h.frame_age_us)) {
  }
  media.encode_extent->store(capture::pack_extent(frame_size));
}

}  // namespace kv::service
