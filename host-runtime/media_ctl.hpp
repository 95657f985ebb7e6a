// The shared media control block: the one place where the run loop, the session actions,
// the media and audio threads and the frame pump steer and observe the media pipeline.
// Every field is an atomic, read and written with loads, stores, swaps, compare-exchange
// loops or fetch-max; the one lock is the running wake's, which only lets a media thread
// without a session sleep until media is switched on. A counter with a single writer may
// be raised by a load and a store. One block per runtime, created with every field zero.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "host-windows/capture/shared_cells.hpp"

namespace kv::runtime {

// Why media was last switched on or off; stored as a byte in `running_reason`.
enum class MediaRunReason : uint8_t {
  Unwritten = 0,
  SessionEstablished = 1,
  SessionEnded = 2,
  StopHost = 3,
  Teardown = 4,
};
// "unwritten", "session_established", "session_ended", "stop_host", "teardown"; a stored
// value above 4 reads as "unwritten".
std::string_view media_run_reason_text(uint8_t stored);

struct MediaCtl {
  // Extent of the captured output; written by the capture thread (and the frame pump with
  // the worker's extent). The capturer is handed this very cell.
  capture::ExtentCell source_extent = capture::new_extent_cell();
  // Extent of the last frame taken for encoding; written by the media thread (and the frame
  // pump with each worker frame's size).
  capture::ExtentCell encode_extent = capture::new_extent_cell();
  // Output height the resolution ladder asks the capture to scale to; 0 = native.
  capture::ScaleTargetCell scale_target = capture::new_scale_target_cell();

  std::atomic<uint64_t> captured_frames{0};     // frames the media thread took; its own counter
  std::atomic<uint64_t> routed_video_bytes{0};  // bytes of the video packets the run loop routed
  std::atomic<uint64_t> produced_bytes{0};      // encoded bytes handed to the run loop
  std::atomic<uint64_t> produced_packets{0};    // encoded packets handed to the run loop
  std::atomic<uint64_t> capture_latency_max{0};  // microseconds; raised with fetch-max, reset by its reader
  // The encoder's pixel-rate limit in pixels per second; 0 or all ones = no limit.
  std::atomic<uint64_t> pixel_rate_limit{0};
  // The capture worker's cursor, (x << 32) | (uint32_t)y, and its stamp in microseconds of
  // the process's monotonic clock (0 = never written). The age check is in microseconds.
  std::atomic<uint64_t> worker_cursor{0};
  std::atomic<uint64_t> worker_cursor_stamp{0};
  // The capture time (µs of the performance counter) of the newest picture this process
  // encoded itself and handed on (0 = none): a worker picture no newer would repeat it or
  // step the viewer's picture back.
  std::atomic<uint64_t> last_local_pts{0};
  // The current capture extent, packed like the cells, and how often it changed. Write both
  // only through publish_extent; read them through read_extent.
  std::atomic<uint64_t> extent{0};
  std::atomic<uint64_t> extent_generation{0};

  std::atomic<uint32_t> stop{0};        // stop request to the media thread
  std::atomic<uint32_t> gop_frames{0};  // keyframe interval in frames; 0 = unset
  std::atomic<uint32_t> bitrate{0};     // target bitrate, bit/s; 0 = unset
  std::atomic<uint32_t> fps{0};         // target frame rate; 0 = unset (no pacing)
  // Frames to force out. Unsigned: the raise compares it as unsigned and the media thread
  // decrements it only while it is above 0.
  std::atomic<uint32_t> forced_frames{0};
  // Consecutive capture failures; the media thread adds one per capture death and stores 0
  // for every frame it takes.
  std::atomic<uint32_t> capture_failures{0};

  std::atomic<bool> running{false};          // media flows for a session
  // Notified by set_media_running when `running` changes, so that a media thread idling
  // without a session starts its capture at once instead of at the end of its idle turn.
  struct RunningWake {
    std::mutex mu;
    std::condition_variable cv;
  } running_wake;
  std::atomic<uint8_t> running_reason{0};    // a MediaRunReason
  // Two keyframe requests, both raised by a keyframe request: [0] forces the next frame to
  // be a keyframe, [1] also resends the codec configuration. Each consumer takes them with
  // an atomic swap to false.
  std::atomic<bool> keyframe_requested[2] = {false, false};
  std::atomic<uint8_t> encoder_backend{0};     // 0 unreported, 1 hardware D3D11, 2 software, 3 VideoToolbox
  std::atomic<bool> pixel_rate_limited{false};  // the encoder has a pixel-rate limit
  std::atomic<uint8_t> codec{0};               // 1 H.264, 2 HEVC; 0 until negotiated
  std::atomic<bool> local_cursor{false};       // the viewer draws the cursor itself
  std::atomic<bool> audio_muted{false};        // the viewer muted audio; the loop drops audio
  std::atomic<bool> media_thread_started{false};
  // The capturer scales into this block's cells (set once by the media thread at start).
  std::atomic<bool> capture_cells_shared{false};

  std::atomic<bool>& force_keyframe() { return keyframe_requested[0]; }
  std::atomic<bool>& resync_keyframe() { return keyframe_requested[1]; }
};

using SharedMediaCtl = std::shared_ptr<MediaCtl>;
inline SharedMediaCtl new_media_ctl() { return std::make_shared<MediaCtl>(); }

// Publishes the current capture extent. The generation rises by one only when the extent
// differs from the one published before, so a reader that compares generations sees each
// real change once and is not woken by every frame. Returns whether it changed.
bool publish_extent(MediaCtl& ctl, capture::Extent extent);

struct ExtentReading {
  capture::Extent extent;
  uint64_t generation = 0;
};
// The generation first, then the extent: a change that lands between the two reads shows
// as a newer generation on the next reading, never as a generation already seen.
ExtentReading read_extent(const MediaCtl& ctl);

}  // namespace kv::runtime
