// Window classes, windows and their message queues (the winuser.h subset the display and
// power observers need).
//
// On the simulated machine:
//   - A window belongs to the thread that created it; each thread has one message queue.
//     PostMessageW appends to the owning thread's queue from any thread of the process;
//     GetMessageW blocks until a posted message is there and returns 0 for WM_QUIT, which
//     PostQuitMessage posts to the calling thread's own queue.
//   - DefWindowProcW answers WM_CLOSE by destroying the window: DestroyWindow calls the
//     window procedure with WM_DESTROY before the window is gone. Every other message gets
//     0. A thread that ends destroys the windows it still owns (without WM_DESTROY).
//   - Broadcasts. The machine sends WM_DISPLAYCHANGE (after an output is added, unplugged
//     or changes mode) and WM_POWERBROADCAST (winsim power ...) to every top-level window of
//     every process: a window created without a parent, or with one, but never with
//     HWND_MESSAGE (a message-only window receives no broadcasts). A thread that owns a
//     top-level window receives them on a datagram socket under <root>/windows/; its
//     GetMessageW dispatches each one to the window procedure of each of its top-level
//     windows, as Windows delivers a sent message, and keeps waiting. A
//     PBT_POWERSETTINGCHANGE reaches only the windows registered for its setting
//     (RegisterPowerSettingNotification), which also delivers the setting's current value
//     to the window at once (with GUID_CONSOLE_DISPLAY_STATE: the machine's console display
//     state).
//   - Fault rules: "RegisterClassExW" (object: the class name), "CreateWindowExW" (object:
//     the class name) and "RegisterPowerSettingNotification" fail with the rule's code as
//     the last error; "PostMessageW" fails and posts nothing.
#pragma once

#include <cstdint>

#include "platform/win/guiddef.hpp"
#include "platform/win/types.hpp"
#include "platform/win/windef.hpp"

namespace kv::win {

using HINSTANCE = void*;
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using HMENU = void*;
using ATOM = WORD;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LONG_PTR = intptr_t;
using HPOWERNOTIFY = void*;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_DISPLAYCHANGE = 0x007E;
inline constexpr UINT WM_POWERBROADCAST = 0x0218;

inline constexpr int GWLP_USERDATA = -21;
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<intptr_t>(-3));

inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};
static_assert(sizeof(WNDCLASSEXW) == 80);

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
  DWORD lPrivate;
};
static_assert(sizeof(MSG) == 48);

// Power broadcasts (wParam of WM_POWERBROADCAST).
inline constexpr WPARAM PBT_APMSUSPEND = 0x0004;
inline constexpr WPARAM PBT_APMRESUMESUSPEND = 0x0007;
inline constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 0x0012;
inline constexpr WPARAM PBT_POWERSETTINGCHANGE = 0x8013;

inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;

// {6FE69556-704A-47A0-8F24-C28D936FDA47}: 0 off, 1 on, 2 dimmed.
inline constexpr GUID GUID_CONSOLE_DISPLAY_STATE = {
    0x6FE69556, 0x704A, 0x47A0, {0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47}};

// The lParam of PBT_POWERSETTINGCHANGE; DataLength bytes of Data follow PowerSetting.
struct POWERBROADCAST_SETTING {
  GUID PowerSetting;
  DWORD DataLength;
  BYTE Data[1];
};
static_assert(sizeof(POWERBROADCAST_SETTING) == 24);

ATOM RegisterClassExW(const WNDCLASSEXW* wc);
BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance);
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
BOOL DestroyWindow(HWND window);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);
BOOL GetMessageW(MSG* msg, HWND window, UINT filter_min, UINT filter_max);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exit_code);
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, const GUID* setting, DWORD flags);
BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle);

}  // namespace kv::win
