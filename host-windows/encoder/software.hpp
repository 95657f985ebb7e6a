// The software H.264 backend: a synchronous Media Foundation encoder transform fed NV12
// frames from CPU memory. Also the pieces the hardware backend shares: the best-effort
// codec property setter, the Annex B normaliser and the log target.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host-windows/encoder/backend_frame.hpp"
#include "platform/base/error.hpp"
#include "platform/win/codecapi.hpp"
#include "platform/win/mftransform.hpp"

namespace kv::host_windows::encoder {

inline constexpr const char* kSoftwareLogTarget = "kelvara_host_windows::encoder::win";

// The largest output buffer the software backend ever allocates.
inline constexpr uint32_t kMaxOutputBuffer = 64u << 20;

class SoftwareEncoder {
 public:
  SoftwareEncoder() = default;
  SoftwareEncoder(SoftwareEncoder&&) = default;
  SoftwareEncoder& operator=(SoftwareEncoder&&) = default;

  win::ComPtr<win::IMFTransform> transform;
  int64_t frame_duration_100ns = 0;
  uint32_t output_buffer_size = 0;  // only grows, up to kMaxOutputBuffer
  bool use_hevc = false;
  std::optional<std::vector<uint8_t>> codec_config;  // cached Annex B configuration
};

// Enumerates the synchronous local encoders (NV12 to H.264, or HEVC), activates the first,
// sets the output type (bitrate, size, frame rate, progressive, Main profile for H.264)
// and the input type, applies the quality settings and starts streaming.
Result<SoftwareEncoder> open_software_h264_encoder(uint32_t width, uint32_t height, uint32_t bitrate_bps,
                                                   uint32_t fps, uint32_t gop_frames, bool use_hevc = false);

// Best effort: low latency, CBR, GOP size (at least 1), no B-frames, quality-vs-speed 50.
void configure_software_encoder(win::IMFTransform* transform, uint32_t gop_frames);

// Sets one property as VT_UI4; a refusal is only logged (DEBUG). Never fails.
void set_codec_property(win::ICodecAPI* api, const win::GUID& property, uint32_t value, std::string_view label);

// The mean bitrate, live: "software MFT has no ICodecAPI", "software mean bitrate is not
// writable: <hr>" or "codec property not applied: <hr>" when it cannot be changed.
Status set_software_mean_bitrate(SoftwareEncoder& encoder, uint32_t bps);

// Asks for a keyframe through ICodecAPI when the transform has one; never fails.
void force_software_keyframe(SoftwareEncoder& encoder);

// Encodes one NV12 frame (width x height x 3 / 2 bytes) captured at `captured_at_us`.
// Empty NV12 bytes give "software backend needs a CPU NV12 frame (WxH produced none)". A
// transform that wants more input gives an empty result; a too small output buffer grows
// (doubling, at least cbSize) up to 64 MiB. `timing` measures the stage times.
Result<BackendFrame> encode_software_frame(SoftwareEncoder& encoder, std::span<const uint8_t> nv12, uint32_t width,
                                           uint32_t height, uint64_t captured_at_us, bool keyframe, bool timing);

// The stream's codec configuration (SPS and PPS, Annex B) from the output type's
// MF_MT_MPEG_SEQUENCE_HEADER, cached once read; empty when the transform publishes none.
Result<std::vector<uint8_t>> software_codec_config(SoftwareEncoder& encoder);

// Start-code form: bytes that begin with 00 00 00 01 or 00 00 01 come back as they are;
// otherwise 4-byte big-endian length-prefixed units are rewritten with 00 00 00 01 start
// codes (stopping at a zero length or a unit that runs past the end). Input that holds no
// complete unit comes back unchanged.
std::vector<uint8_t> ensure_annex_b(std::span<const uint8_t> bytes);

// A video media type: major type video, the subtype, frame size, frame rate fps/1 and
// progressive; with a bitrate MF_MT_AVG_BITRATE, with `main_profile` MF_MT_MPEG2_PROFILE 77.
Result<win::ComPtr<win::IMFMediaType>> make_video_media_type(const win::GUID& subtype, uint32_t width, uint32_t height,
                                                             uint32_t fps, const uint32_t* bitrate_bps,
                                                             bool main_profile);

// CODECAPI_AVEncCommonMeanBitRate, live: "{who} mean bitrate is not writable: {hr}" unless
// IsModifiable answers S_OK, "codec property not applied: {hr}" when SetValue refuses.
Status set_mean_bitrate_live(win::ICodecAPI* api, uint32_t bps, std::string_view who);

// An HRESULT as 0x%08x.
std::string hr_text(win::HRESULT hr);

// 10,000,000 / fps in 100-ns units, with 30 for an fps of 0.
int64_t frame_duration_100ns(uint32_t fps);

// time_us x 10, saturating at the largest signed 64-bit value.
int64_t sample_time_100ns(uint64_t time_us);

}  // namespace kv::host_windows::encoder
