// Which process produces the video: the capture worker only while it is connected to the
// frame pipe and the input desktop is the user's ordinary desktop; otherwise the helper
// captures by itself.
#pragma once

#include <string_view>

#include "host-runtime/media_ctl.hpp"
#include "host-runtime/worker_pipes.hpp"

namespace kv::service {

inline constexpr std::string_view kVideoSourceTarget = "kelvara_host_service::frame_pipe";

// Makes `active` = `desktop_ok` and `worker_connected`; logs "video source switched" once
// for each real change of `active`. Called after every change of either condition. True
// when `active` changed.
bool set_video_source(runtime::VideoSource& source);

// The same, and on a real change raises both keyframe requests of `media` (when given):
// the first picture of whichever process produces the video next is a keyframe with its
// parameter sets, or the viewer could stay black.
bool switch_video_source(runtime::VideoSource& source, runtime::MediaCtl* media);

}  // namespace kv::service
