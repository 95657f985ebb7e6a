// The encoder backend set: for one capture extent, a hardware H.264 encoder slot and a
// software encoder slot (opened on first use), chosen by KELVARA_ENCODER_BACKEND and by
// whether the process has already fallen back to software for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host-windows/encoder/hardware.hpp"
#include "host-windows/encoder/software.hpp"
#include "platform/base/error.hpp"

namespace kv::host_windows::encoder {

inline constexpr const char* kBackendLogTarget = "kelvara_host_windows::encoder::backend";

// Settings the callers change between frames.
struct EncoderConfig {
  uint32_t fps = 30;              // given to the encoder when a set is built
  uint32_t gop_frames = 120;      // keyframe interval, given when a set is built
  uint32_t bitrate_bps = 8'000'000;
};

enum class VideoCodec : uint8_t { H264 = 0, Hevc = 1 };
const char* video_codec_name(VideoCodec codec);  // "H264", "Hevc"

// The backend reported to the media policy and carried on the frame pipe (one byte).
enum class EncoderBackendKind : uint8_t { Unreported = 0, HardwareD3d11 = 1, SoftwareSync = 2, VideoToolbox = 3 };
const char* encoder_backend_kind_name(EncoderBackendKind kind);  // "HardwareD3d11", ...

enum class EncoderPreference : uint8_t { Auto, Software, Hardware };
// KELVARA_ENCODER_BACKEND, read now: trimmed and lower-cased, "sw" / "software" /
// "softwaresync" or "hw" / "hardware" / "hardwared3d11"; anything else is Auto.
EncoderPreference read_encoder_preference();

// Why the hardware encoder is not in use.
struct FallbackReason {
  enum class Kind : uint8_t { Unavailable, LiveFailure };
  Kind kind = Kind::Unavailable;
  std::string text;
  // Its debug form: Unavailable("...") or LiveFailure("...").
  std::string debug_form() const;
};

// Opens the software encoder with the set's build settings.
struct SoftwareFactory {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitrate_bps = 0;
  uint32_t fps = 0;
  uint32_t gop_frames = 0;
  Result<SoftwareEncoder> open() const;
};

struct EncoderBackend {
  std::optional<FallbackReason> fallback_reason;
  std::unique_ptr<HardwareH264Encoder> hardware;
  std::optional<SoftwareEncoder> software;
  SoftwareFactory software_factory;
  // Set when the set was built without a hardware encoder, and when it failed at run
  // time; read and cleared by the facade.
  bool fallback_happened = false;

  // The software encoder, opened through the factory on first use and kept.
  Result<SoftwareEncoder*> software_encoder();
};

// Builds the set for width x height. With the Hardware preference a failed hardware open
// fails the build ("KELVARA_ENCODER_BACKEND=hardware but hardware init failed: ..."); the
// same failure is answered from memory for 1 s instead of enumerating and activating
// again for every frame.
Result<EncoderBackend> select_encoder_backend(const EncoderConfig& config, uint32_t width, uint32_t height);

// The process-wide one-way switch: once set, every set built later has no hardware encoder.
bool hardware_encoder_disabled();
void disable_hardware_encoder();

// Tests only: clears the one-way switch and the remembered forced-hardware failure, as in
// a fresh process.
void reset_encoder_process_state_for_tests();

}  // namespace kv::host_windows::encoder
