// GUIDs written as their registry text ("73647561-0000-0010-8000-00aa00389b71"), turned
// into the binary layout at compile time, so constants read as the documentation gives them.
#pragma once

#include "platform/win/guiddef.hpp"

namespace kv::win {

namespace guid_detail {
constexpr uint32_t hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  throw "not a hexadecimal digit";  // a compile-time error in a constant expression
}
constexpr uint32_t hex_run(const char* s, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 4) | hex_digit(s[i]);
  return v;
}
}  // namespace guid_detail

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (36 characters, no braces).
consteval GUID guid_from_text(const char (&s)[37]) {
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "misplaced hyphen";
  GUID g{};
  g.Data1 = guid_detail::hex_run(s, 8);
  g.Data2 = static_cast<WORD>(guid_detail::hex_run(s + 9, 4));
  g.Data3 = static_cast<WORD>(guid_detail::hex_run(s + 14, 4));
  g.Data4[0] = static_cast<BYTE>(guid_detail::hex_run(s + 19, 2));
  g.Data4[1] = static_cast<BYTE>(guid_detail::hex_run(s + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(guid_detail::hex_run(s + 24 + 2 * i, 2));
  return g;
}

}  // namespace kv::win
