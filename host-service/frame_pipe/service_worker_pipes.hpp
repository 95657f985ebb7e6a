// The capture worker's pipes as this build has them: the video-source rule (a switch of
// source raises both keyframe requests), and the worker's video road, whose frame pump
// runs on the helper's async runtime once the media thread starts it. The file pipe is
// not part of this build: no file-service factory.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "host-runtime/worker_pipes.hpp"

namespace kv::displays {
class DisplayWorld;
}

namespace kv::service {

// `ex`: the helper's async runtime; `world`: the display world the host runtime uses too.
std::shared_ptr<runtime::WorkerPipes> service_worker_pipes(boost::asio::any_io_executor ex,
                                                           std::shared_ptr<displays::DisplayWorld> world);

}  // namespace kv::service
