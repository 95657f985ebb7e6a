// The hardware H.264 backend: a Media Foundation hardware encoder transform, driven
// asynchronously through its events and fed NV12 DXGI surface samples by the encoder
// input path. It walks the enumerated candidates until one activates, configures it for
// low-latency CBR Main profile without B-frames, renegotiates the output type after a
// stream change, and returns each access unit as Annex B with the parameter sets split
// off.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "host-windows/encoder/backend_frame.hpp"
#include "host-windows/encoder/d3d11_input.hpp"
#include "platform/base/error.hpp"
#include "platform/win/mftransform.hpp"

namespace kv::host_windows::encoder {

inline constexpr const char* kHardwareLogTarget = "kelvara_host_windows::encoder::hardware";

// Candidates tried by one open, and MFT events handled by one encode call.
inline constexpr uint32_t kMaxHardwareCandidates = 8;
inline constexpr uint32_t kMaxEventsPerCall = 8;
// How long one encode call waits for the transform's next event (real time: the
// transform works on its own threads) before the transform counts as stalled.
inline constexpr uint32_t kEventWaitMs = 1000;
// Prepared inputs kept while the transform has not asked for them.
inline constexpr size_t kMaxPendingInputs = 2;

struct HardwareH264Encoder {
  HardwareH264Encoder() = default;
  HardwareH264Encoder(const HardwareH264Encoder&) = delete;
  HardwareH264Encoder& operator=(const HardwareH264Encoder&) = delete;
  ~HardwareH264Encoder();

  std::unique_ptr<EncoderInputPath> input;
  win::ComPtr<win::IMFTransform> transform;
  win::ComPtr<win::IMFMediaEventGenerator> events;
  win::ComPtr<win::IMFDXGIDeviceManager> device_manager;
  // Prepared inputs the transform has not taken yet, oldest first.
  std::deque<win::ComPtr<win::IMFSample>> pending_input;
  // METransformNeedInput events not yet answered with an input.
  uint32_t need_input = 0;
  // Access units taken from the transform beyond the one a call returns.
  std::deque<BackendFrame> ready;
  uint64_t stream_changes = 0;
  uint64_t frame_duration_100ns = 0;
  bool provides_samples = false;
  std::string label;  // the candidate's label, for logs
};

// One frame for the hardware backend: a slot of the shared GPU ring, or BGRA in memory.
struct HardwareFrameInput {
  bool gpu = false;
  uint64_t shared_handle = 0;
  uint64_t ring_generation = 0;
  std::span<const uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t captured_at_us = 0;
};

// Why a frame failed: preparing its input (a keyed mutex that timed out, a stale shared
// handle, busy ring slots: the frame is lost but the transform is fine), a transform that
// went silent (no event within kEventWaitMs: a new transform may well work), or the
// transform itself.
struct HardwareFrameError {
  enum class Kind : uint8_t { input, stall, transform };
  Kind kind = Kind::transform;
  Error error;
};

Result<std::unique_ptr<HardwareH264Encoder>> open_hardware_h264_encoder(uint32_t width, uint32_t height,
                                                                        uint32_t bitrate_bps, uint32_t fps,
                                                                        uint32_t gop_frames);

Result<std::unique_ptr<HardwareH264Encoder>> activate_hardware_h264_candidate(uint32_t index, uint32_t width,
                                                                              uint32_t height, uint32_t bitrate_bps,
                                                                              uint32_t fps, uint32_t gop_frames);

// Best effort: CBR, GOP size (1 for 0), no B-frames.
void configure_hardware_codec_api(win::IMFTransform* transform, uint32_t gop_frames);

Result<BackendFrame, HardwareFrameError> encode_hardware_frame(HardwareH264Encoder& encoder,
                                                               const HardwareFrameInput& frame, bool force_keyframe);

Status set_hardware_mean_bitrate(HardwareH264Encoder& encoder, uint32_t bps);

// Never fails: without ICodecAPI nothing happens.
void force_hardware_keyframe(HardwareH264Encoder& encoder);

// "name (adapter_luid=0x0000000000a1b2c3)" or "name (adapter_luid=<unpublished>)".
std::string hardware_candidate_label(win::IMFActivate* activate);

}  // namespace kv::host_windows::encoder
