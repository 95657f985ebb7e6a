// Synthesized input, the screen metrics and the cursor (the winuser.h subset the input
// injector and the output geometry need).
//
// On the simulated machine (see platform/sim/sim_input.hpp for the input log and the cursor):
//   - SendInput(count, inputs, size) checks size == sizeof(INPUT) (else 0 with
//     ERROR_INVALID_PARAMETER) and inserts the records in order: each mouse record moves the
//     simulated cursor, and the inserted records are appended to the machine's input log as
//     one batch. It returns the number inserted. A fault rule on "SendInput" with effect
//     "fail" inserts nothing (0, last error = the rule's code); with effect "short:<n>" it
//     inserts only the first n records, as when UIPI blocks the rest (the count is short and
//     the last error is left alone, as Windows does).
//   - GetSystemMetrics answers SM_CXSCREEN / SM_CYSCREEN (the primary output, the one at
//     desktop (0, 0); 0 without one) and SM_XVIRTUALSCREEN .. SM_CYVIRTUALSCREEN (the
//     bounding rectangle of every output of the display world; 0 without outputs); every
//     other index, and a "GetSystemMetrics" fault, gives 0.
//   - EnumDisplayDevicesW without a device name lists one display device per output of the
//     display world (adapter by adapter, outputs in order): DeviceName the output's GDI name,
//     DeviceString its adapter's name, StateFlags DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, with
//     DISPLAY_DEVICE_PRIMARY_DEVICE for the output at (0, 0). With a device name, index 0 is
//     its monitor ("<name>\Monitor0", DeviceString the monitor's name), present only when
//     the output has a monitor name. cb must be sizeof(DISPLAY_DEVICEW); anything else, an
//     index past the end and a fault rule on "EnumDisplayDevicesW" (object: the device name,
//     empty for the adapters' list) answer FALSE.
//   - GetCursorPos gives the simulated cursor; a "GetCursorPos" fault fails with its code.
//   - DPI virtualization: a process that is not DPI aware (it never called
//     SetProcessDpiAwareness, or chose PROCESS_DPI_UNAWARE) sees the metrics and the cursor
//     in logical pixels: every coordinate and size divided by the primary output's scale
//     factor (value * 100 / scale_percent, halves away from zero). Aware processes see
//     physical pixels. The cursor itself always moves in physical pixels.
#pragma once

#include <cstdint>

#include "platform/win/types.hpp"
#include "platform/win/windef.hpp"

namespace kv::win {

using ULONG_PTR = uintptr_t;

inline constexpr DWORD INPUT_MOUSE = 0;
inline constexpr DWORD INPUT_KEYBOARD = 1;
inline constexpr DWORD INPUT_HARDWARE = 2;

inline constexpr DWORD KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr DWORD KEYEVENTF_KEYUP = 0x0002;
inline constexpr DWORD KEYEVENTF_UNICODE = 0x0004;
inline constexpr DWORD KEYEVENTF_SCANCODE = 0x0008;

inline constexpr DWORD MOUSEEVENTF_MOVE = 0x0001;
inline constexpr DWORD MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr DWORD MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr DWORD MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr DWORD MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr DWORD MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr DWORD MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr DWORD MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr DWORD MOUSEEVENTF_HWHEEL = 0x1000;
inline constexpr DWORD MOUSEEVENTF_VIRTUALDESK = 0x4000;
inline constexpr DWORD MOUSEEVENTF_ABSOLUTE = 0x8000;

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_XVIRTUALSCREEN = 76;
inline constexpr int SM_YVIRTUALSCREEN = 77;
inline constexpr int SM_CXVIRTUALSCREEN = 78;
inline constexpr int SM_CYVIRTUALSCREEN = 79;

struct MOUSEINPUT {
  LONG dx;
  LONG dy;
  DWORD mouseData;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};
static_assert(sizeof(MOUSEINPUT) == 32);

struct KEYBDINPUT {
  WORD wVk;
  WORD wScan;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};
static_assert(sizeof(KEYBDINPUT) == 24);

struct HARDWAREINPUT {
  DWORD uMsg;
  WORD wParamL;
  WORD wParamH;
};
static_assert(sizeof(HARDWAREINPUT) == 8);

struct INPUT {
  DWORD type;
  union {
    MOUSEINPUT mi;
    KEYBDINPUT ki;
    HARDWAREINPUT hi;
  };
};
static_assert(sizeof(INPUT) == 40);

inline constexpr DWORD DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x00000001;
inline constexpr DWORD DISPLAY_DEVICE_PRIMARY_DEVICE = 0x00000004;
inline constexpr DWORD DISPLAY_DEVICE_ACTIVE = 0x00000001;
inline constexpr DWORD DISPLAY_DEVICE_ATTACHED = 0x00000002;

struct DISPLAY_DEVICEW {
  DWORD cb;
  WCHAR DeviceName[32];
  WCHAR DeviceString[128];
  DWORD StateFlags;
  WCHAR DeviceID[128];
  WCHAR DeviceKey[128];
};
static_assert(sizeof(DISPLAY_DEVICEW) == 840);

BOOL EnumDisplayDevicesW(LPCWSTR device, DWORD index, DISPLAY_DEVICEW* display_device, DWORD flags);
UINT SendInput(UINT count, INPUT* inputs, int size);
int GetSystemMetrics(int index);
BOOL GetCursorPos(POINT* point);

}  // namespace kv::win
