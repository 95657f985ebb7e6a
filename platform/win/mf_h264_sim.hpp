// Inside the simulated H.264 transforms: what the hardware (libx264) and software
// (OpenH264) transforms share, kept apart from both because x264.h and OpenH264's
// codec_api.h cannot share a translation unit. Only platform/ includes this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/sim/sim_video_encoders.hpp"
#include "platform/win/codecapi.hpp"
#include "platform/win/mf_sim.hpp"
#include "platform/win/mf_video.hpp"

namespace kv::win::sim_h264 {

struct Counters {
  std::atomic<uint64_t> hardware_created{0};
  std::atomic<int64_t> hardware_live{0};
  std::atomic<uint64_t> hardware_inputs{0};
  std::atomic<uint64_t> hardware_encoded{0};
  std::atomic<uint64_t> software_created{0};
  std::atomic<int64_t> software_live{0};
  std::atomic<uint64_t> software_inputs{0};
};
Counters& counters();
winsim::H264TransformCounts counts_snapshot();

// The stream's settings, read from a media type.
struct VideoFormat {
  UINT32 width = 0;
  UINT32 height = 0;
  UINT32 fps_num = 0;
  UINT32 fps_den = 1;
  UINT32 bitrate = 0;
  UINT32 profile = 0;
  GUID subtype{};
};
// Reads major type (must be video), subtype, frame size (even, non-zero) and the optional
// frame rate, bitrate and profile; MF_E_INVALIDMEDIATYPE when something required is off.
HRESULT read_video_format(IMFMediaType* type, VideoFormat* out);

// A video type with these values (frame rate fps/1 and bitrate only when non-zero).
HRESULT make_video_type(const GUID& subtype, const VideoFormat& f, IMFMediaType** out);
// A copy of a media type.
HRESULT copy_type(IMFMediaType* from, IMFMediaType** to);

// The NV12 picture a sample carries, packed (width x height luma rows, then the
// interleaved chroma rows): from a DXGI surface buffer (read from its texture now) or from
// memory buffers. *device_serial gets the texture's device (0 for memory).
HRESULT read_nv12(IMFSample* sample, UINT32 width, UINT32 height, std::vector<uint8_t>* out,
                  uint64_t* device_serial);

// The device of the texture behind a sample's DXGI surface buffer (0 for a sample of
// memory buffers); E_INVALIDARG for a surface buffer that is not the simulated one.
HRESULT sample_surface_device(IMFSample* sample, uint64_t* device_serial);

// The DXGI adapter LUID of the device that a device manager lends, and that device's
// serial; E_INVALIDARG when it is not a simulated device manager with a device.
HRESULT device_manager_adapter(IUnknown* manager, uint64_t* luid, uint64_t* device_serial);

// The sample time (0 when absent), duration (0 when absent) and clean-point mark of a sample.
void sample_timing(IMFSample* sample, LONGLONG* time, LONGLONG* duration, bool* clean_point);

// A memory sample holding `bytes`.
HRESULT make_memory_sample(const std::vector<uint8_t>& bytes, IMFSample** out);

}  // namespace kv::win::sim_h264
