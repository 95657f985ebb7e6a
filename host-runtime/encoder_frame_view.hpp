// A captured frame as the video encoder reads it: what the helper's media thread
// (media_loop.hpp) and the capture worker's encoding loop both hand the encoder.
#pragma once

#include "host-windows/capture/mailbox.hpp"
#include "host-windows/encoder/video_encoder.hpp"

namespace kv::runtime {

// The view borrows the frame's pixels.
host_windows::encoder::FrameView encoder_frame_view(const capture::CapturedFrame& frame);

}  // namespace kv::runtime
