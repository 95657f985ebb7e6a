#include "host-runtime/worker_pipes.hpp"

namespace kv::runtime {

namespace {

class AbsentWorkerPipes final : public WorkerPipes {
 public:
  // No worker ever connects, so the worker is never the source.
  void set_video_source(VideoSource& source) override { source.active->store(false); }
  std::optional<WorkerVideoFeed> worker_video_feed(uint32_t, std::shared_ptr<VideoSource>) override {
    return std::nullopt;
  }
  FileServiceFactory file_service_factory(uint32_t, FilePipeGate) override { return {}; }
};

}  // namespace

std::shared_ptr<WorkerPipes> absent_worker_pipes() { return std::make_shared<AbsentWorkerPipes>(); }

}  // namespace kv::runtime
