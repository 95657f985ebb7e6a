// GUID, as Windows lays it out.
#pragma once

#include "platform/win/types.hpp"

namespace kv::win {

// Holds a 16-byte identifier as plain integer fields and compares it field by field, so two values
// match only when every field agrees.
struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16);

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

}  // namespace kv::win
