// The GPU scaler: one Direct3D 11 video processor on the capture device, built for a fixed
// source size, destination size and rotation, that blits a captured BGRA texture into its
// own BGRA destination texture, smaller for the resolution ladder and turned upright for
// a rotated panel. Used only on the capture thread, on the capture device's immediate
// context; the device must have been created with video support.
#pragma once

#include <cstdint>
#include <memory>

#include "host-windows/capture/capture_backend.hpp"
#include "platform/base/error.hpp"
#include "platform/win/d3d11.hpp"
#include "platform/win/d3d11_video.hpp"

namespace kv::capture {

inline constexpr const char* kScaleTarget = "kelvara_host_windows::scale::win";

struct GpuScaler {
  win::ComPtr<win::ID3D11VideoDevice> video_device;
  win::ComPtr<win::ID3D11VideoContext> video_context;
  win::ComPtr<win::ID3D11VideoProcessorEnumerator> enumerator;
  win::ComPtr<win::ID3D11VideoProcessor> processor;
  // The destination, overwritten by every blit: BGRA, render target only.
  win::ComPtr<win::ID3D11Texture2D> target;
  win::ComPtr<win::ID3D11VideoProcessorOutputView> target_view;
  uint32_t source_width = 0;
  uint32_t source_height = 0;
  uint32_t dest_width = 0;
  uint32_t dest_height = 0;
  CaptureRotation rotation = CaptureRotation::Identity;

  bool built_for(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh, CaptureRotation r) const {
    return source_width == sw && source_height == sh && dest_width == dw && dest_height == dh && rotation == r;
  }
};

// A scaler for source (sw, sh) turned clockwise by `rotation` into (dw, dh). Fails at the
// first failed step, with that step's text as the context of the platform error.
Result<std::unique_ptr<GpuScaler>> build_gpu_scaler(win::ID3D11Device* device, win::ID3D11DeviceContext* context,
                                                    uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                                                    CaptureRotation rotation);

// Blits `texture` (the source size) into the scaler's target and returns the target
// (valid until the next blit or the scaler's end).
Result<win::ID3D11Texture2D*> scale_frame_blt(GpuScaler& scaler, win::ID3D11Texture2D* texture);

}  // namespace kv::capture
