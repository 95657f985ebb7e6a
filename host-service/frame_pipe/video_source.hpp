// Which process produces the video: the capture worker only while it is connected to the
// frame pipe and the input desktop is the user's ordinary desktop; otherwise the helper
// captures by itself.
#pragma once

#include <string_view>

#include "host-runtime/worker_pipes.hpp"

namespace kv::service {

inline constexpr std::string_view kVideoSourceTarget = "kelvara_host_service::frame_pipe";

// Makes `active` = `desktop_ok` and `worker_connected`; logs "video source switched" once
// for each real change of `active`. Called after every change of either condition.
void set_video_source(runtime::VideoSource& source);

}  // namespace kv::service
