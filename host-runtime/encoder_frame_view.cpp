/*
 * Translates a captured frame into the encoder's frame type without copying its pixels, so the
 * frame's pixels must outlive the view.
 */
#include "host-runtime/encoder_frame_view.hpp"

namespace kv::runtime {

namespace enc = host_windows::encoder;

enc::FrameView encoder_frame_view(const capture::CapturedFrame& frame) {
  enc::FrameView view;
  // A kind other than Gpu or Cpu becomes none.
  view.kind = frame.kind == capture::FrameKind::Gpu   ? enc::FrameView::Kind::gpu
              : frame.kind == capture::FrameKind::Cpu ? enc::FrameView::Kind::cpu
                                                      : enc::FrameView::Kind::none;
  view.shared_handle = frame.shared_handle;
  view.ring_generation = frame.ring_generation;
  view.pixels = frame.pixels;
  view.captured_at_us = frame.captured_at_us;
  view.width = frame.width;
  view.height = frame.height;
  return view;
}

}  // namespace kv::runtime
