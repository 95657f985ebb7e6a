/*
 * Decides which H.264 encoder a capture extent gets and remembers, for the whole process, that
 * hardware has been given up. select_encoder_backend reads the preference, tries hardware where
 * allowed, and returns a set holding either an open hardware encoder or a fallback reason. The
 * software encoder is opened later, when software_encoder is first called. Two pieces of state are
 * shared between threads: the atomic one-way switch and the mutex-guarded record of the last
 * forced-hardware failure.
 */
#include "host-windows/encoder/backend.hpp"

#include <chrono>
#include <mutex>

#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::host_windows::encoder {

namespace {

std::atomic<bool> g_hardware_disabled{false};

// The last failure of a hardware encoder that the environment forced, per extent.
struct ForcedFailure {
  std::mutex mu;
  bool valid = false;
  uint32_t width = 0;
  uint32_t height = 0;
  Clock::MonoTime at{};
  std::string text;
};

// Allocated once and never freed, so the record and its mutex stay usable even while static
// objects are being destroyed at exit.
ForcedFailure& forced_failure() {
  static ForcedFailure* f = new ForcedFailure;
  return *f;
}

constexpr auto kForcedFailureMemory = std::chrono::seconds(1);

// Only ASCII whitespace and A-Z are handled, independent of locale. For "  HW\n" b stops at 2 and
// e at 4, giving "hw"; an all-blank value gives an empty string, which read_encoder_preference
// maps to Auto.
std::string trim_lower(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  std::string out(s.substr(b, e - b));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

const char* video_codec_name(VideoCodec codec) { return codec == VideoCodec::Hevc ? "Hevc" : "H264"; }

const char* encoder_backend_kind_name(EncoderBackendKind kind) {
  switch (kind) {
    case EncoderBackendKind::HardwareD3d11: return "HardwareD3d11";
    case EncoderBackendKind::SoftwareSync: return "SoftwareSync";
    case EncoderBackendKind::VideoToolbox: return "VideoToolbox";
    // Covers Unreported and any byte outside the enum.
    default: return "Unreported";
  }
}

EncoderPreference read_encoder_preference() {
  // A value that is not valid Unicode never reaches here as text: it reads as absent.
  const auto value = win::get_environment_variable("KELVARA_ENCODER_BACKEND");
  if (!value) return EncoderPreference::Auto;
  const std::string v = trim_lower(*value);
  if (v == "sw" || v == "software" || v == "softwaresync") return EncoderPreference::Software;
  if (v == "hw" || v == "hardware" || v == "hardwared3d11") return EncoderPreference::Hardware;
  return EncoderPreference::Auto;
}

std::string FallbackReason::debug_form() const {
  return std::string(kind == Kind::LiveFailure ? "LiveFailure(" : "Unavailable(") + debug_quote(text) + ")";
}

Result<SoftwareEncoder> SoftwareFactory::open() const {
  return open_software_h264_encoder(width, height, bitrate_bps, fps, gop_frames, false);
}

// A failed open leaves the slot empty, so the next call tries again. The returned pointer points
// into this set and is invalid once the set is moved or destroyed.
Result<SoftwareEncoder*> EncoderBackend::software_encoder() {
  if (!software) {
    auto opened = software_factory.open();
    if (!opened) return std::move(opened).error();
    software.emplace(std::move(*opened));
  }
  return &*software;
}

bool hardware_encoder_disabled() { return g_hardware_disabled.load(); }
void disable_hardware_encoder() { g_hardware_disabled.store(true); }

void reset_encoder_process_state_for_tests() {
  g_hardware_disabled.store(false);
  auto& cache = forced_failure();
  std::lock_guard lock(cache.mu);
  cache.valid = false;
}

Result<EncoderBackend> select_encoder_backend(const EncoderConfig& config, uint32_t width, uint32_t height) {
  const EncoderPreference preference = read_encoder_preference();
  std::unique_ptr<HardwareH264Encoder> hardware;
  std::optional<std::string> hardware_error;
  // Once the process has fallen back for good, no hardware encoder is opened only to be
  // released again.
  const bool disabled = hardware_encoder_disabled() && preference != EncoderPreference::Software;
  // A disabled process takes the Software case even when hardware is forced, so that preference
  // then yields a software set instead of an error.
  switch (disabled ? EncoderPreference::Software : preference) {
    case EncoderPreference::Software:
      hardware_error = "KELVARA_ENCODER_BACKEND=software forces the software backend";
      break;
    case EncoderPreference::Hardware: {
      auto& cache = forced_failure();
      {
        // The lock covers only the lookup, not the slow open below, so two threads may both try
        // the hardware; the later failure overwrites the record.
        std::lock_guard lock(cache.mu);
        if (cache.valid && cache.width == width && cache.height == height &&
            process_clock().mono_now() - cache.at < kForcedFailureMemory)
          return Error(cache.text);
      }
      auto opened = open_hardware_h264_encoder(width, height, config.bitrate_bps, config.fps, config.gop_frames);
      if (!opened) {
        const std::string text = "KELVARA_ENCODER_BACKEND=hardware but hardware init failed: " + opened.error().one_line();
        std::lock_guard lock(cache.mu);
        cache.valid = true;
        cache.width = width;
        cache.height = height;
        // Stamped after the open has failed, so the one-second window isn't used up by a slow
        // attempt.
        cache.at = process_clock().mono_now();
        cache.text = text;
        return Error(text);
      }
      hardware = std::move(*opened);
      break;
    }
    case EncoderPreference::Auto: {
      auto opened = open_hardware_h264_encoder(width, height, config.bitrate_bps, config.fps, config.gop_frames);
      if (opened) hardware = std::move(*opened);
      else hardware_error = opened.error().one_line();
      break;
    }
  }

  EncoderBackend set;
  // The settings are copied now, so a software encoder opened much later still uses the values the
  // set was built with.
  set.software_factory = SoftwareFactory{width, height, config.bitrate_bps, config.fps, config.gop_frames};
  // The switch is read again because it may have been set during the open. This branch comes first
  // because a disabled process also has hardware_error filled in by the Software case.
  if (disabled || (hardware && hardware_encoder_disabled())) {
    hardware.reset();  // (another thread's set fell back while this one opened)
    set.fallback_reason =
        FallbackReason{FallbackReason::Kind::Unavailable, "hardware disabled for this process by an earlier fallback"};
    set.fallback_happened = true;
  } else if (hardware_error) {
    set.fallback_reason = FallbackReason{FallbackReason::Kind::Unavailable, *hardware_error};
    // An explicit software preference lands here too, so changing the variable afterwards doesn't
    // bring hardware back in this process. A forced-hardware failure returned earlier and leaves
    // the switch alone.
    disable_hardware_encoder();
    set.fallback_happened = true;
  } else {
    set.hardware = std::move(hardware);
  }
  return set;
}

}  // namespace kv::host_windows::encoder
