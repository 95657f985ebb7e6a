// The clipboard calls (the winuser.h subset the clipboard backend needs).
//
// On the simulated machine the clipboard is machine-wide state under the root (see
// platform/sim/winsim_clipboard.hpp), shared by every process of a test, and each call keeps
// its Windows rules:
//   - OpenClipboard opens it for the calling thread; it fails with ERROR_ACCESS_DENIED while
//     another thread (of this or any process) holds it open. A holder whose thread is gone
//     no longer holds it. Opening again from the holding thread succeeds.
//   - EmptyClipboard, SetClipboardData, GetClipboardData and EnumClipboardFormats need the
//     clipboard open by the calling thread, else they fail with ERROR_CLIPBOARD_NOT_OPEN;
//     CloseClipboard too.
//   - EmptyClipboard removes every format; each EmptyClipboard and each SetClipboardData
//     advances the sequence number that GetClipboardSequenceNumber reads (no open needed).
//   - SetClipboardData copies the block's bytes (GlobalSize of them) to the clipboard and
//     takes the block over on success: the caller must not free it afterwards. A format set
//     again replaces its data in place. Delayed rendering (a null handle) is not offered:
//     ERROR_INVALID_PARAMETER.
//   - GetClipboardData gives a block owned by the clipboard, valid until the caller closes
//     the clipboard; NULL when the format is not there.
//   - EnumClipboardFormats walks the formats in the order they were placed: 0 gives the
//     first, the last gives 0 with last error ERROR_SUCCESS.
//   - RegisterClipboardFormatW: the same id for names that differ only in ASCII case, new
//     ids from 0xC000 on; GetClipboardFormatNameW answers for registered ids only (0 with
//     ERROR_INVALID_PARAMETER for the predefined ones), the name cut to the buffer with its
//     NUL, the result the units copied.
//   - No format is synthesized from another (no CF_TEXT from CF_UNICODETEXT, no CF_DIBV5
//     from CF_DIB).
// Every call consults the fault switchboard under its own name: "fail" makes it fail with
// the rule's code (GetClipboardSequenceNumber then answers 0, as without window-station
// access).
#pragma once

#include "platform/win/globalmem.hpp"
#include "platform/win/types.hpp"
#include "platform/win/windef.hpp"

namespace kv::win {

inline constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;

inline constexpr UINT CF_TEXT = 1;
inline constexpr UINT CF_BITMAP = 2;
inline constexpr UINT CF_DIB = 8;
inline constexpr UINT CF_UNICODETEXT = 13;
inline constexpr UINT CF_DIBV5 = 17;

BOOL OpenClipboard(HWND new_owner);
BOOL CloseClipboard();
BOOL EmptyClipboard();
UINT EnumClipboardFormats(UINT format);
int GetClipboardFormatNameW(UINT format, LPWSTR name, int max_count);
HANDLE GetClipboardData(UINT format);
HANDLE SetClipboardData(UINT format, HANDLE mem);
BOOL IsClipboardFormatAvailable(UINT format);
DWORD GetClipboardSequenceNumber();
UINT RegisterClipboardFormatW(LPCWSTR name);

}  // namespace kv::win
