// The capture worker's capture, encode and ship loop: it follows the control block (the
// capture gate, the control values, the one-shot requests), paces frames with credits,
// encodes them and writes each as a frame record; on a static screen it reports the
// cursor in cursor-only records every 100 ms. It returns success when the helper went away
// (the control is gone, or a frame record could not be written) and an error when capture,
// encoding or a cursor-only record fails.
#pragma once

#include "host-service/frame_pipe/records.hpp"
#include "host-service/worker/control_state.hpp"
#include "host-windows/capture/capturer.hpp"
#include "host-windows/capture/shared_cells.hpp"
#include "host-windows/encoder/video_encoder.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::displays {
class DisplayWorld;
}

namespace kv::service {

struct WorkerLoopParts {
  capture::Capturer& capturer;  // started
  host_windows::encoder::VideoEncoder& encoder;
  displays::DisplayWorld& world;  // the cursor and the capture target
  capture::ExtentCell extent;     // the capturer's source-extent cell
  WorkerControlState& control;
  PipeWriteSome write_frame_pipe;
  Clock& clock;
};

Status run_worker_loop(WorkerLoopParts parts);

}  // namespace kv::service
