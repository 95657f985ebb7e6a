// The media policy's enumerations and the texts the logs, the evidence and the wire give
// them: the viewer's link and platform, the reason of a class decision, the host-load
// level, what blocked a ladder move and the encoder backend byte of MediaCtl.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media-policy/controller.hpp"

namespace kv::runtime {

enum class LinkKind : uint8_t { Wifi = 0, Cellular = 1, Wired = 2, Unknown = 3 };
// "wifi", "cellular", "wired", "unknown".
std::string_view link_kind_text(LinkKind kind);
// A byte above 3 is unknown.
LinkKind link_kind_from_byte(uint8_t value);

enum class ClientPlatform : uint8_t { Ios = 0, Macos = 1, Windows = 2, Linux = 3, Unknown = 4 };
// "iOS", "macOS", "Windows", "Linux" exactly (case-sensitive); anything else or none is
// unknown.
ClientPlatform client_platform_from_text(const std::optional<std::string>& platform);
// "ios", "macos", "windows", "linux", "unknown".
std::string_view client_platform_text(ClientPlatform platform);

enum class ClassReason : uint8_t {
  RigPin = 0,
  ViewerReported = 1,
  FallbackUnknownLinkPlatform = 2,
  DirectPeerAddress = 3,
};
// "rig-pin", "viewer-reported", "fallback:unknown-link+platform", "direct-peer-address".
std::string_view class_reason_text(ClassReason reason);

// The host-load level of one report window; the controller treats both non-zero levels
// alike.
enum class HostLoadLevel : uint8_t { Normal = 0, Suspect = 1, Busy = 2 };
std::string_view host_load_level_name(HostLoadLevel level);  // "Normal", "Suspect", "Busy"

// "None", "Margin", "DwellRung", "DwellFps", "Cooldown", "Actuator", "NoScaler",
// "AxisSequenced".
std::string_view blocked_by_name(media::BlockedBy blocked_by);
// The encoder backend byte of MediaCtl: "Unreported", "HardwareD3d11", "SoftwareSync",
// "VideoToolbox"; above 3 "Unreported".
std::string_view encoder_backend_name(uint8_t stored);

}  // namespace kv::runtime
