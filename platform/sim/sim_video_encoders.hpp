// The simulated machine's H.264 encoder transforms and their switches: which hardware
// encoders the graphics driver offers (count, adapter LUID, null entries in an
// enumeration) and how each behaves (ICodecAPI present, mean bitrate writable, Direct3D
// manager accepted, inputs wanted before the first output, a stream change or a stall
// after some outputs, output samples provided), and the software encoder's switches
// (present, the starting output buffer size it reports, ICodecAPI, mean bitrate writable).
//
// The settings live in <root>/video_encoders.json, written by `winsim h264 ...` or the
// calls below; MFTEnumEx reads them at every call and a transform takes a copy of its own
// when it is created.
//
// The transforms themselves (platform/win/mf_h264_*.cpp):
//   hardware: asynchronous, backed by libx264 (ultrafast, zero latency, four slice
//     threads, Main profile with CABAC, no B-frames); its encode thread posts METransformNeedInput and
//     METransformHaveOutput; it provides its output samples (Annex B, SPS and PPS before
//     each IDR, CleanPoint on IDR, the input's time); it reads an NV12 texture when it
//     encodes the picture, not when it receives the sample;
//   software: synchronous, backed by OpenH264 (CABAC, so Main profile; NV12 turned into
//     I420; no frame skipping); the caller supplies output buffers of the stream's cbSize;
//     the output type carries MF_MT_MPEG_SEQUENCE_HEADER once streaming begins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

// What a hardware transform's stream change offers afterwards.
enum class StreamChangeOffer : uint8_t {
  h264,             // one H.264 type
  other_then_h264,  // an NV12 type first, then the H.264 type
  none,             // no type at all (GetOutputAvailableType gives MF_E_NO_MORE_TYPES)
};

struct HardwareH264Settings {
  std::string name;  // the friendly name; empty: "Kelvara Simulated H.264 Encoder MFT #<n>"
  // MFT_ENUM_ADAPTER_LUID: absent uses the display world's first adapter's LUID.
  std::optional<uint64_t> luid;
  bool luid_published = true;        // false: the attribute is left out
  bool null_entry = false;           // listed as a null pointer by MFTEnumEx
  bool codec_api = true;             // answers ICodecAPI
  bool mean_bitrate_writable = true; // IsModifiable(CODECAPI_AVEncCommonMeanBitRate) S_OK, else S_FALSE
  bool refuse_d3d_manager = false;   // MFT_MESSAGE_SET_D3D_MANAGER fails whatever the adapter
  bool provides_samples = true;      // output stream flag MFT_OUTPUT_STREAM_PROVIDES_SAMPLES
  uint32_t inputs_before_output = 1; // K: inputs wanted before the first output (>= 1)
  uint32_t stream_change_after = 0;  // a stream change at ProcessOutput after this many outputs (0: never)
  StreamChangeOffer stream_change_offer = StreamChangeOffer::h264;
  uint32_t stall_after = 0;          // no further events after this many outputs (0: never)
};

struct SoftwareH264Settings {
  bool present = true;               // listed by MFTEnumEx at all
  uint32_t cb_size = 0;              // GetOutputStreamInfo cbSize; 0: width x height x 3 / 2
  bool codec_api = true;
  bool mean_bitrate_writable = true;
};

struct VideoEncoderSettings {
  std::vector<HardwareH264Settings> hardware{HardwareH264Settings{}};
  SoftwareH264Settings software;
};

VideoEncoderSettings video_encoder_settings();
Status set_video_encoder_settings(const VideoEncoderSettings& settings);

// The friendly name of hardware transform `index` (its own or the default one).
std::string hardware_h264_name(const VideoEncoderSettings& s, size_t index);
inline constexpr const char* kSoftwareH264Name = "Kelvara Simulated H.264 Software Encoder MFT";

// `winsim h264 ...` (args without the program name); returns the exit status.
int h264_command(const std::vector<std::string>& args);

// Counts kept by the simulated H.264 transforms of this process, for tests.
struct H264TransformCounts {
  uint64_t hardware_created = 0;    // hardware transforms activated
  uint64_t hardware_live = 0;       // of which not yet destroyed
  uint64_t hardware_inputs = 0;     // samples taken by ProcessInput
  uint64_t hardware_encoded = 0;    // pictures encoded (textures read)
  uint64_t software_created = 0;
  uint64_t software_live = 0;
  uint64_t software_inputs = 0;
};
H264TransformCounts h264_transform_counts();

}  // namespace kv::winsim
