// The capture worker and its pipes as the helper and the runtime use them: the rule that
// decides which process produces the video, the worker's video for the media thread, and
// the session's file pipe as a file provider. `WorkerPipes` is the seam. A build without
// the worker captures in the helper: no video feed, no file-pipe provider, and the worker
// is never the video source.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host-core/files/file_provider.hpp"
#include "host-runtime/channel_ends.hpp"
#include "host-runtime/media_ctl.hpp"
#include "proto/media_frames.hpp"

namespace kv::runtime {

// Decides which process produces the video: the worker only while it is connected to the
// frame pipe and the input desktop is the user's ordinary desktop. After every change of a
// condition, `set_video_source` makes `active` = `desktop_ok` and `worker_connected`.
struct VideoSource {
  // Shared with the media thread as the worker feed's `worker_video_active`.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> desktop_ok{false};        // written by the input-desktop follower
  std::atomic<bool> worker_connected{false};  // written by the frame pump
  // The performance counter (µs) when `active` last turned true: the worker's frames
  // captured earlier are older than pictures the helper already produced.
  std::atomic<uint64_t> active_since_us{0};
};

// The capture worker's video for the media thread (its external video source).
struct WorkerVideoFeed {
  // Encoded frames from the frame pump; the pump waits at most a second for a free slot
  // and then drops the frame.
  std::shared_ptr<async::Receiver<proto::EncodedVideoPacket>> frames;
  // True while the worker is the video source; the media thread then relays its frames
  // instead of capturing.
  std::shared_ptr<std::atomic<bool>> worker_video_active;
  // One-shot, callable from any thread: the media thread calls it once at its start with
  // the runtime's control block, which starts the frame pump.
  std::function<void(SharedMediaCtl)> start_frame_pump;
};

// Wraps the runtime's own file provider; called at most once.
using FileServiceFactory = std::function<std::unique_ptr<files::FileProvider>(std::unique_ptr<files::FileProvider>)>;
// Whether the file pipe may serve a request now; given whether a worker is attached to it.
using FilePipeGate = std::function<bool(bool attached)>;

class WorkerPipes {
 public:
  virtual ~WorkerPipes() = default;
  // Recomputes `active` after a condition changed.
  virtual void set_video_source(VideoSource& source) = 0;
  // The worker's video road for a console session; none where no worker runs.
  virtual std::optional<WorkerVideoFeed> worker_video_feed(uint32_t session_id,
                                                           std::shared_ptr<VideoSource> source) = 0;
  // The session's file pipe wrapped around the runtime's provider; empty where no worker
  // runs (the runtime then keeps its own provider).
  virtual FileServiceFactory file_service_factory(uint32_t session_id, FilePipeGate gate) = 0;
};

// The pipes of a build without the capture worker: `active` stays false, no video feed,
// no file-service factory.
std::shared_ptr<WorkerPipes> absent_worker_pipes();

}  // namespace kv::runtime
