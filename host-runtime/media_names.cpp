/*
 * Maps the media policy's enumerations and the stored encoder backend byte to fixed texts, and
 * turns a link byte or a platform string into its enumeration. The functions share no state, and a
 * value they don't know gets a fallback instead of an error. The returned views point at string
 * literals, so a caller may keep them.
 */
#include "host-runtime/media_names.hpp"

#include <iterator>

namespace kv::runtime {

std::string_view link_kind_text(LinkKind kind) {
  switch (kind) {
    case LinkKind::Wifi: return "wifi";
    case LinkKind::Cellular: return "cellular";
    case LinkKind::Wired: return "wired";
    default: return "unknown";
  }
}

// The range check comes before the cast, so no value without an enumerator gets out: 3 casts to
// Unknown itself, 200 falls back to it.
LinkKind link_kind_from_byte(uint8_t value) { return value <= 3 ? static_cast<LinkKind>(value) : LinkKind::Unknown; }

// The spellings accepted here differ from those client_platform_text returns: its "ios" fed back
// in gives Unknown.
ClientPlatform client_platform_from_text(const std::optional<std::string>& platform) {
  if (!platform) return ClientPlatform::Unknown;
  if (*platform == "iOS") return ClientPlatform::Ios;
  if (*platform == "macOS") return ClientPlatform::Macos;
  if (*platform == "Windows") return ClientPlatform::Windows;
  if (*platform == "Linux") return ClientPlatform::Linux;
  return ClientPlatform::Unknown;
}

std::string_view client_platform_text(ClientPlatform platform) {
  switch (platform) {
    case ClientPlatform::Ios: return "ios";
    case ClientPlatform::Macos: return "macos";
    case ClientPlatform::Windows: return "windows";
    case ClientPlatform::Linux: return "linux";
    default: return "unknown";
  }
}

std::string_view class_reason_text(ClassReason reason) {
  switch (reason) {
    case ClassReason::RigPin: return "rig-pin";
    case ClassReason::ViewerReported: return "viewer-reported";
    case ClassReason::FallbackUnknownLinkPlatform: return "fallback:unknown-link+platform";
    default: return "direct-peer-address";
  }
}

std::string_view host_load_level_name(HostLoadLevel level) {
  switch (level) {
    case HostLoadLevel::Busy: return "Busy";
    case HostLoadLevel::Suspect: return "Suspect";
    default: return "Normal";
  }
}

std::string_view blocked_by_name(media::BlockedBy blocked_by) {
  // Indexed by the enumerator's number, so the order must follow media::BlockedBy: 2 gives
  // "DwellRung".
  static constexpr std::string_view kNames[] = {"None",     "Margin",   "DwellRung", "DwellFps",
                                                "Cooldown", "Actuator", "NoScaler",  "AxisSequenced"};
  const auto i = static_cast<size_t>(blocked_by);
  return i < std::size(kNames) ? kNames[i] : "None";
}

std::string_view encoder_backend_name(uint8_t stored) {
  switch (stored) {
    case 1: return "HardwareD3d11";
    case 2: return "SoftwareSync";
    case 3: return "VideoToolbox";
    default: return "Unreported";
  }
}

}  // namespace kv::runtime
