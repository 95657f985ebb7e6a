/*
 * Supplies the runtime with video and files that come from a capture worker process. A feed pairs
 * a bounded packet channel with a function that later starts the frame pump on the executor, and
 * the file factory builds a provider over the file pipe. Both sides of a session meet at one
 * board, where the pump publishes the worker's process id. Starting a pump also records the media
 * controls that a later change of video source uses.
 */
#include "host-service/frame_pipe/service_worker_pipes.hpp"

#include <boost/asio/post.hpp>
#include <map>
#include <mutex>

#include "core/async/task.hpp"
#include "host-service/file_pipe/host_side.hpp"
#include "host-service/file_pipe/pipe_provider.hpp"
#include "host-service/frame_pipe/frame_pump.hpp"
#include "host-service/frame_pipe/video_source.hpp"
#include "host-service/helper.hpp"
#include "host-windows/displays.hpp"

namespace kv::service {

namespace {

// Must be owned by a shared_ptr, as the factory function at the end arranges: otherwise
// weak_from_this gives an empty pointer and starting a pump does nothing.
class ServiceWorkerPipes final : public runtime::WorkerPipes, public std::enable_shared_from_this<ServiceWorkerPipes> {
 public:
  ServiceWorkerPipes(boost::asio::any_io_executor ex, std::shared_ptr<displays::DisplayWorld> world)
      : ex_(std::move(ex)), world_(std::move(world)) {}

  void set_video_source(runtime::VideoSource& source) override {
    runtime::SharedMediaCtl media;
    {
      // Only the copy is made under the lock. The switch runs without it, and the local handle
      // keeps the controls alive meanwhile, even if a new pump replaces media_.
      std::lock_guard lock(mu_);
      media = media_;
    }
    switch_video_source(source, media.get());
  }

  std::optional<runtime::WorkerVideoFeed> worker_video_feed(uint32_t session,
                                                            std::shared_ptr<runtime::VideoSource> source) override {
    // The receiver goes to the feed and the sender into the start function, which copies it into
    // the pump's parts and keeps its own.
    auto [tx, rx] = async::Channel<proto::EncodedVideoPacket>::bounded(kWorkerFrameCapacity);
    runtime::WorkerVideoFeed feed;
    feed.frames = std::make_shared<async::Receiver<proto::EncodedVideoPacket>>(std::move(rx));
    feed.worker_video_active = source->active;
    // Weak, so that a feed still held somewhere does not keep this object alive. Once the object
    // is gone, starting the pump returns without effect.
    std::weak_ptr<ServiceWorkerPipes> weak = weak_from_this();
    feed.start_frame_pump = [weak, session, source, tx = tx](runtime::SharedMediaCtl media) {
      auto self = weak.lock();
      if (!self) return;
      {
        // The lock has to end with this block: spawned_worker below takes the same mutex, which is
        // not recursive, and would deadlock.
        std::lock_guard lock(self->mu_);
        self->media_ = media;
      }
      FramePumpParts parts;
      parts.session = session;
      parts.media = std::move(media);
      parts.frames = tx;
      parts.source = source;
      parts.world = self->world_;
      parts.pick = display_pick_of(self->world_);
      // The board is looked up now and captured itself, so the callback needs neither this object
      // nor its mutex when the process id arrives.
      parts.on_worker = [board = self->spawned_worker(session)](uint32_t pid) { board->publish(pid); };
      // The caller only queues the work; the pump is spawned from the executor. The lambda is
      // mutable so that the parts can be moved on into the pump.
      boost::asio::post(self->ex_, [ex = self->ex_, parts = std::move(parts)]() mutable {
        (void)async::spawn(ex, "frame-pump", run_frame_pump(std::move(parts)));
      });
    };
    return feed;
  }

  // The session's files are served by the capture worker, as the user: the runtime's own
  // provider is dropped unused.
  runtime::FileServiceFactory file_service_factory(uint32_t session, runtime::FilePipeGate gate) override {
    FilePipeHostOptions options;
    // Looked up when the factory is made, not when it runs, so the returned function holds no
    // reference to this object and may outlive it.
    options.worker = spawned_worker(session);
    return [session, gate = std::move(gate), options](std::unique_ptr<files::FileProvider>) {
      return build_file_pipe_file_provider(spawn_file_pipe_thread(session, gate, options));
    };
  }

 private:
  // The board the session's frame pump and file pipe share.
  std::shared_ptr<SpawnedWorkerBoard> spawned_worker(uint32_t session) {
    std::lock_guard lock(mu_);
    // The first request for a session inserts a null entry and fills it; later ones get the same
    // board, whether the pump or the file pipe asked first. Entries are not erased, so a board
    // lasts at least as long as this object.
    auto& board = spawned_[session];
    if (!board) board = std::make_shared<SpawnedWorkerBoard>();
    return board;
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<displays::DisplayWorld> world_;
  std::mutex mu_;
  runtime::SharedMediaCtl media_;
  std::map<uint32_t, std::shared_ptr<SpawnedWorkerBoard>> spawned_;
};

}  // namespace

std::shared_ptr<runtime::WorkerPipes> service_worker_pipes(boost::asio::any_io_executor ex,
                                                           std::shared_ptr<displays::DisplayWorld> world) {
  return std::make_shared<ServiceWorkerPipes>(std::move(ex), std::move(world));
}

}  // namespace kv::service
