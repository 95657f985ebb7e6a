// The encoder input path: the small Direct3D 11 pipeline that hands the hardware H.264
// encoder NV12 pictures on the GPU. Its own device with video support and a Media
// Foundation DXGI device manager for the transform, a video processor converting BGRA to
// NV12 (BT.709 studio range), a ring of two NV12 textures, and the wrapping of one of
// them into a Media Foundation sample. A picture comes either from a slot of the capture
// loop's shared BGRA ring (opened through its NT handle, guarded by its keyed mutex, key 0)
// or from a BGRA frame in CPU memory, uploaded into a private texture.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/win/d3d11.hpp"
#include "platform/win/d3d11_video.hpp"
#include "platform/win/dxgi.hpp"
#include "platform/win/mf_video.hpp"

namespace kv::host_windows::encoder {

inline constexpr const char* kInputLogTarget = "kelvara_host_windows::encoder::d3d11_input::win";

// How long the encoder waits for a shared ring slot's keyed mutex.
inline constexpr uint32_t kSharedRingAcquireMs = 100;

// Why a size cannot back NV12.
enum class Nv12Reject { Zero, Odd };
const char* nv12_reject_name(Nv12Reject r);

// One opened slot of the capture loop's shared ring.
struct SharedRingEntry {
  uint64_t shared_handle = 0;
  win::ComPtr<win::ID3D11Texture2D> texture;
  win::ComPtr<win::IDXGIKeyedMutex> keyed_mutex;
};

// Owned by one hardware encoder; every interface is released with it.
struct EncoderInputPath {
  EncoderInputPath() = default;
  EncoderInputPath(const EncoderInputPath&) = delete;
  EncoderInputPath& operator=(const EncoderInputPath&) = delete;

  win::ComPtr<win::ID3D11Device> device;
  win::ComPtr<win::ID3D11DeviceContext> context;
  win::ComPtr<win::ID3D11Multithread> multithread;
  win::ComPtr<win::ID3D11VideoDevice> video_device;
  win::ComPtr<win::ID3D11VideoContext> video_context;
  win::ComPtr<win::ID3D11VideoProcessorEnumerator> processor_enumerator;
  win::ComPtr<win::ID3D11VideoProcessor> processor;
  win::ComPtr<win::IMFDXGIDeviceManager> device_manager;
  uint32_t reset_token = 0;
  win::ComPtr<win::ID3D11Texture2D> upload_texture;
  win::ComPtr<win::ID3D11Texture2D> nv12_ring[2];
  win::ComPtr<win::ID3D11VideoProcessorOutputView> nv12_views[2];
  // The surface buffer last wrapped around each ring texture: while anyone but us still
  // holds it (a sample the transform keeps for lookahead, or one not yet handed over), the
  // slot is busy and is not written.
  win::ComPtr<win::IMFMediaBuffer> slot_buffers[2];
  uint32_t ring_index = 0;
  std::vector<SharedRingEntry> shared_cache;
  uint64_t cache_generation = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Fails at the first failed step with its text ("{w}x{h} cannot back NV12: Odd|Zero",
// "D3D11CreateDevice(BGRA|VIDEO) for the encoder input path", ...).
Result<std::unique_ptr<EncoderInputPath>> create_encoder_input_device(uint32_t width, uint32_t height);

// "{adapter description} (adapter_luid=0x{16 hex digits})", or "<not an IDXGIDevice>",
// "<no adapter>", "<no adapter desc>".
std::string encoder_adapter_description(const EncoderInputPath& path);

// A shared ring slot (its NT handle and the ring's generation) converted into the next
// free NV12 ring slot and wrapped into a sample. A keyed mutex not released within 100 ms
// gives "shared-texture AcquireSync timed out/failed: {error}"; both NV12 slots still held
// by the encoder give an error too (the frame is dropped).
Result<win::ComPtr<win::IMFSample>> sample_from_shared_ring(EncoderInputPath& path, uint64_t shared_handle,
                                                            uint64_t ring_generation, uint64_t pts_us,
                                                            int64_t duration_100ns, bool keyframe);

// A BGRA frame in CPU memory (rows packed, width x 4 bytes each) of the path's size,
// uploaded, converted and wrapped.
Result<win::ComPtr<win::IMFSample>> sample_from_cpu_frame(EncoderInputPath& path, std::span<const uint8_t> pixels,
                                                         uint32_t width, uint32_t height, uint64_t pts_us,
                                                         int64_t duration_100ns, bool keyframe);

// BGRA texture (on the path's device) into NV12 ring slot `slot` (0 or 1).
Status convert_bgra_to_nv12(EncoderInputPath& path, win::ID3D11Texture2D* texture, uint32_t slot);

// Ring slot `slot` as a sample: a DXGI surface buffer with its contiguous length, time
// pts_us x 10 (saturating), the duration, and MFSampleExtension_CleanPoint = 1 for a
// keyframe.
Result<win::ComPtr<win::IMFSample>> wrap_dxgi_surface_sample(EncoderInputPath& path, uint32_t slot, uint64_t pts_us,
                                                            int64_t duration_100ns, bool keyframe);

// Whether ring slot `slot` is still held outside the path.
bool nv12_slot_busy(const EncoderInputPath& path, uint32_t slot);

}  // namespace kv::host_windows::encoder
