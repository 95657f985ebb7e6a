// The byte forms behind the security calls, shared by the files of this family
// (security.cpp: SIDs, tokens, access lists on paths; sddl.cpp: the SDDL text forms;
// wtsapi.cpp: the SIDs of a process list). Not for callers outside platform/win.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/security.hpp"

namespace kv::win {

using Bytes = std::vector<uint8_t>;

// A SID's byte length, from its sub-authority count.
size_t sid_length(const uint8_t* p);
// Whether the bytes start a SID of this machine's revision.
bool sid_ok(const void* p);
Bytes make_sid(SID_IDENTIFIER_AUTHORITY authority, const std::vector<DWORD>& subs);
// "S-1-5-18" and the like as SID bytes; nothing for a malformed text.
std::optional<Bytes> parse_sid_string(std::string_view s);
std::string sid_string(const uint8_t* p);

// One entry of an access list.
struct Ace {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  Bytes sid;
  bool operator==(const Ace&) const = default;
};

// The entries of an ACL of at most `available` bytes; nothing when it is malformed.
std::optional<std::vector<Ace>> parse_acl(const ACL* acl, size_t available);
Bytes build_acl(const std::vector<Ace>& aces);

// A UTF-16 copy of the text in a LocalAlloc block; *length counts its characters with the
// terminating zero.
LPWSTR local_wide(std::string_view text, ULONG* length = nullptr);

}  // namespace kv::win
