// The Connecting and Configuring Displays subset (wingdi.h and winuser.h): reading the
// active display paths and modes, setting a supplied configuration or a topology preset,
// a target's monitor names, and the broadcast that powers the console display off.
//
// On the simulated machine the paths and modes come from the display world
// (platform/sim/sim_display_config.hpp):
//   - every output on the desktop is one active path; outputs that share a source (a
//     clone) share one source mode; each target has a target mode after the source modes;
//   - SetDisplayConfig refuses every call with ERROR_ACCESS_DENIED from a process outside
//     the active console session; a supplied configuration is checked (ERROR_INVALID_PARAMETER
//     for malformed arrays, ERROR_BAD_CONFIGURATION for a desktop that cannot be) and, with
//     SDC_APPLY, becomes the world: paths left out or inactive leave the desktop;
//   - fault rules: "GetDisplayConfigBufferSizes", "QueryDisplayConfig" (e.g. 122 on the
//     first attempts), "DisplayConfigGetDeviceInfo" (object: the target id in decimal),
//     "SetDisplayConfig" (object: "supplied validate", "supplied apply", "preset clone",
//     "preset extend" or "preset database"; "null" answers success and changes nothing),
//     "SendMessageTimeoutW" (fails with the code as the last error; "null" times out).
#pragma once

#include <cstdint>

#include "platform/win/types.hpp"
#include "platform/win/windef.hpp"
#include "platform/win/winuser_windows.hpp"

namespace kv::win {

using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;

inline constexpr DWORD ERROR_BAD_CONFIGURATION = 1610;

// QueryDisplayConfig flags.
inline constexpr UINT32 QDC_ALL_PATHS = 0x1;
inline constexpr UINT32 QDC_ONLY_ACTIVE_PATHS = 0x2;

// SetDisplayConfig flags.
inline constexpr UINT32 SDC_TOPOLOGY_INTERNAL = 0x1;
inline constexpr UINT32 SDC_TOPOLOGY_CLONE = 0x2;
inline constexpr UINT32 SDC_TOPOLOGY_EXTEND = 0x4;
inline constexpr UINT32 SDC_TOPOLOGY_EXTERNAL = 0x8;
inline constexpr UINT32 SDC_USE_DATABASE_CURRENT = 0xF;
inline constexpr UINT32 SDC_USE_SUPPLIED_DISPLAY_CONFIG = 0x20;
inline constexpr UINT32 SDC_VALIDATE = 0x40;
inline constexpr UINT32 SDC_APPLY = 0x80;
inline constexpr UINT32 SDC_SAVE_TO_DATABASE = 0x200;
inline constexpr UINT32 SDC_ALLOW_CHANGES = 0x400;

inline constexpr UINT32 DISPLAYCONFIG_PATH_ACTIVE = 0x1;
inline constexpr UINT32 DISPLAYCONFIG_PATH_MODE_IDX_INVALID = 0xFFFFFFFFu;

inline constexpr UINT32 DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE = 1;
inline constexpr UINT32 DISPLAYCONFIG_MODE_INFO_TYPE_TARGET = 2;

inline constexpr UINT32 DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME = 2;

inline constexpr UINT32 DISPLAYCONFIG_PIXELFORMAT_32BPP = 4;
inline constexpr UINT32 DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI = 5;
inline constexpr UINT32 DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_WIRED = 16;
inline constexpr UINT32 DISPLAYCONFIG_ROTATION_IDENTITY = 1;
inline constexpr UINT32 DISPLAYCONFIG_SCALING_IDENTITY = 1;
inline constexpr UINT32 DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE = 1;

#pragma pack(push, 4)

struct DISPLAYCONFIG_RATIONAL {
  UINT32 Numerator;
  UINT32 Denominator;
};

struct DISPLAYCONFIG_2DREGION {
  UINT32 cx;
  UINT32 cy;
};

struct POINTL {
  LONG x;
  LONG y;
};

struct RECTL {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct DISPLAYCONFIG_PATH_SOURCE_INFO {
  LUID adapterId;
  UINT32 id;
  UINT32 modeInfoIdx;
  UINT32 statusFlags;
};
static_assert(sizeof(DISPLAYCONFIG_PATH_SOURCE_INFO) == 20);

struct DISPLAYCONFIG_PATH_TARGET_INFO {
  LUID adapterId;
  UINT32 id;
  UINT32 modeInfoIdx;
  UINT32 outputTechnology;
  UINT32 rotation;
  UINT32 scaling;
  DISPLAYCONFIG_RATIONAL refreshRate;
  UINT32 scanLineOrdering;
  BOOL targetAvailable;
  UINT32 statusFlags;
};
static_assert(sizeof(DISPLAYCONFIG_PATH_TARGET_INFO) == 48);

struct DISPLAYCONFIG_PATH_INFO {
  DISPLAYCONFIG_PATH_SOURCE_INFO sourceInfo;
  DISPLAYCONFIG_PATH_TARGET_INFO targetInfo;
  UINT32 flags;
};
static_assert(sizeof(DISPLAYCONFIG_PATH_INFO) == 72);

#pragma pack(pop)

struct DISPLAYCONFIG_VIDEO_SIGNAL_INFO {
  UINT64 pixelRate;
  DISPLAYCONFIG_RATIONAL hSyncFreq;
  DISPLAYCONFIG_RATIONAL vSyncFreq;
  DISPLAYCONFIG_2DREGION activeSize;
  DISPLAYCONFIG_2DREGION totalSize;
  UINT32 videoStandard;
  UINT32 scanLineOrdering;
};
static_assert(sizeof(DISPLAYCONFIG_VIDEO_SIGNAL_INFO) == 48);

struct DISPLAYCONFIG_TARGET_MODE {
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO targetVideoSignalInfo;
};

struct DISPLAYCONFIG_SOURCE_MODE {
  UINT32 width;
  UINT32 height;
  UINT32 pixelFormat;
  POINTL position;
};
static_assert(sizeof(DISPLAYCONFIG_SOURCE_MODE) == 20);

struct DISPLAYCONFIG_DESKTOP_IMAGE_INFO {
  POINTL PathSourceSize;
  RECTL DesktopImageRegion;
  RECTL DesktopImageClip;
};

struct DISPLAYCONFIG_MODE_INFO {
  UINT32 infoType;
  UINT32 id;
  LUID adapterId;
  union {
    DISPLAYCONFIG_TARGET_MODE targetMode;
    DISPLAYCONFIG_SOURCE_MODE sourceMode;
    DISPLAYCONFIG_DESKTOP_IMAGE_INFO desktopImageInfo;
  };
};
static_assert(sizeof(DISPLAYCONFIG_MODE_INFO) == 64);

struct DISPLAYCONFIG_DEVICE_INFO_HEADER {
  UINT32 type;
  UINT32 size;
  LUID adapterId;
  UINT32 id;
};
static_assert(sizeof(DISPLAYCONFIG_DEVICE_INFO_HEADER) == 20);

struct DISPLAYCONFIG_TARGET_DEVICE_NAME {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  UINT32 flags;
  UINT32 outputTechnology;
  UINT16 edidManufactureId;
  UINT16 edidProductCodeId;
  UINT32 connectorInstance;
  WCHAR monitorFriendlyDeviceName[64];
  WCHAR monitorDevicePath[128];
};
static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) == 420);

LONG GetDisplayConfigBufferSizes(UINT32 flags, UINT32* num_path_array_elements, UINT32* num_mode_info_array_elements);
LONG QueryDisplayConfig(UINT32 flags, UINT32* num_path_array_elements, DISPLAYCONFIG_PATH_INFO* path_array,
                        UINT32* num_mode_info_array_elements, DISPLAYCONFIG_MODE_INFO* mode_info_array,
                        UINT32* current_topology_id);
LONG SetDisplayConfig(UINT32 num_path_array_elements, DISPLAYCONFIG_PATH_INFO* path_array,
                      UINT32 num_mode_info_array_elements, DISPLAYCONFIG_MODE_INFO* mode_info_array, UINT32 flags);
LONG DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* request_packet);

// SendMessageTimeoutW for the broadcasts the host sends.
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr WPARAM SC_MONITORPOWER = 0xF170;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
inline HWND const HWND_BROADCAST = reinterpret_cast<HWND>(static_cast<intptr_t>(0xFFFF));

// Sends to every top-level window and waits up to `timeout_ms` for each; 0 (with the last
// error) on failure or timeout. On the simulated machine, SC_MONITORPOWER with 2 turns
// the console display off (GUID_CONSOLE_DISPLAY_STATE 0) and -1 on again.
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT flags, UINT timeout_ms,
                            uintptr_t* result);

}  // namespace kv::win
