// Small records of windef.h and winnt.h that display and graphics calls share.
#pragma once

#include "platform/win/types.hpp"

namespace kv::win {

struct POINT {
  LONG x;
  LONG y;
};
static_assert(sizeof(POINT) == 8);

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
static_assert(sizeof(RECT) == 16);

// A wait without a time limit.
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

// A locally unique identifier (an adapter's LUID).
struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
static_assert(sizeof(LUID) == 8);

constexpr uint64_t luid_value(const LUID& l) {
  return (uint64_t(uint32_t(l.HighPart)) << 32) | l.LowPart;
}
constexpr LUID make_luid(uint64_t v) { return LUID{DWORD(v & 0xFFFFFFFFu), LONG(uint32_t(v >> 32))}; }

struct HWND__;
using HWND = HWND__*;
using HMONITOR = void*;
using HMODULE = void*;

}  // namespace kv::win
