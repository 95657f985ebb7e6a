// The security calls' identifiers and list bytes: SIDs and their text form, access lists
// as entries and bytes, and the calls that make and compare them (SetEntriesInAclW among
// them). The fault switchboard's hook for the whole family lives here too.
#include "platform/win/security.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/base/utf.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security_internal.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

// Asks the fault switchboard about this call and, if a rule matches, stores the code as the last
// error too. The BOOL calls only test whether a value came back and return FALSE, while
// SetEntriesInAclW returns the code itself, so both styles of reporting are served.
std::optional<DWORD> security_injected(std::string_view call, std::string_view object) {
  if (auto code = winsim::fault(call, object)) {
    SetLastError(*code);
    return *code;
  }
  return std::nullopt;
}

// ---- SIDs as bytes ----

size_t sid_length(const uint8_t* p) { return 8 + 4 * size_t(p[1]); }

// Reads only the first two bytes, revision and sub-authority count. Callers run it before
// sid_length, which trusts the count byte: at the limit of 15 a SID is 8 + 4 * 15 = 68 bytes, and
// the memory behind the pointer must really hold that many.
bool sid_ok(const void* p) {
  if (!p) return false;
  const auto* s = static_cast<const uint8_t*>(p);
  return s[0] == SID_REVISION && s[1] <= SID_MAX_SUB_AUTHORITIES;
}

// Layout: revision, count, six authority bytes with the highest first, then each sub-authority as
// four bytes in the machine's own order. The count is stored in one byte, so callers keep the list
// within SID_MAX_SUB_AUTHORITIES.
Bytes make_sid(SID_IDENTIFIER_AUTHORITY authority, const std::vector<DWORD>& subs) {
  Bytes b(8 + 4 * subs.size());
  b[0] = SID_REVISION;
  b[1] = static_cast<uint8_t>(subs.size());
  std::memcpy(&b[2], authority.Value, 6);
  for (size_t i = 0; i < subs.size(); ++i) std::memcpy(&b[8 + 4 * i], &subs[i], 4);
  return b;
}

// Takes decimal parts only. "S-1-5-18" gives parts {5, 18}, hence authority bytes 0,0,0,0,0,5 and
// one sub-authority, a 12-byte SID. "S-1-5" is refused for having no sub-authority, and "S-1-5-"
// for its empty last part.
std::optional<Bytes> parse_sid_string(std::string_view s) {
  if (s.size() < 4 || s.substr(0, 4) != "S-1-") return std::nullopt;
  s.remove_prefix(4);
  std::vector<uint64_t> parts;
  while (true) {
    size_t dash = s.find('-');
    std::string_view part = s.substr(0, dash);
    // Fifteen digits at most keep the running value far below the 64-bit limit, so the
    // multiplication below cannot wrap; the exact ranges are checked once all parts are read.
    if (part.empty() || part.size() > 15) return std::nullopt;
    uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + uint64_t(c - '0');
    }
    parts.push_back(v);
    if (dash == std::string_view::npos) break;
    s.remove_prefix(dash + 1);
  }
  // The first part is the authority, which has to fit in 48 bits; the 1 to 15 parts after it are
  // the sub-authorities.
  if (parts.size() < 2 || parts.size() > 1 + SID_MAX_SUB_AUTHORITIES || parts[0] > 0xFFFFFFFFFFFFull) return std::nullopt;
  SID_IDENTIFIER_AUTHORITY a{};
  for (int i = 0; i < 6; ++i) a.Value[i] = static_cast<BYTE>(parts[0] >> (8 * (5 - i)));
  std::vector<DWORD> subs;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFu) return std::nullopt;
    subs.push_back(static_cast<DWORD>(parts[i]));
  }
  return make_sid(a, subs);
}

std::string sid_string(const uint8_t* p) {
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | p[2 + i];
  std::string out = "S-1-";
  // An authority of 2^32 or more is written as 0x and twelve hex digits, a smaller one in decimal.
  if (authority >> 32) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(authority));
    out += buf;
  } else {
    out += std::to_string(authority);
  }
  for (size_t i = 0; i < p[1]; ++i) {
    DWORD v;
    std::memcpy(&v, p + 8 + 4 * i, 4);
    out += "-" + std::to_string(v);
  }
  return out;
}

// ---- access lists as entries ----

std::optional<std::vector<Ace>> parse_acl(const ACL* acl, size_t available) {
  // Any flaw rejects the whole list, so callers never see a partly read one. `available` bounds
  // what the header may claim; callers that pass the list's own AclSize vouch that the memory
  // reaches that far.
  if (!acl || available < sizeof(ACL)) return std::nullopt;
  if (acl->AclRevision < 2 || acl->AclRevision > 4 || acl->AclSize < sizeof(ACL) || acl->AclSize > available)
    return std::nullopt;
  const auto* base = reinterpret_cast<const uint8_t*>(acl);
  size_t off = sizeof(ACL);
  std::vector<Ace> out;
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (off + sizeof(ACE_HEADER) > acl->AclSize) return std::nullopt;
    ACE_HEADER h;
    std::memcpy(&h, base + off, sizeof h);
    // At least 12 bytes covers the header, the mask and the first bytes of the SID, so the reads
    // below stay inside the entry. It also makes `off` advance on every round.
    if (h.AceSize < 12 || off + h.AceSize > acl->AclSize) return std::nullopt;
    if (h.AceType != ACCESS_ALLOWED_ACE_TYPE && h.AceType != ACCESS_DENIED_ACE_TYPE) return std::nullopt;
    Ace a;
    a.type = h.AceType;
    a.flags = h.AceFlags;
    std::memcpy(&a.mask, base + off + 4, 4);
    const uint8_t* sid = base + off + 8;
    if (h.AceSize < 8 + 8 || !sid_ok(sid) || 8 + sid_length(sid) > h.AceSize) return std::nullopt;
    // Copies just the SID's own length, so padding at the end of an entry is dropped, while `off`
    // still moves by the full AceSize.
    a.sid.assign(sid, sid + sid_length(sid));
    out.push_back(std::move(a));
    off += h.AceSize;
  }
  return out;
}

// Packs the entries without gaps, in the order given, and writes ACL_REVISION whatever revision a
// parsed list had. One entry with a 12-byte SID makes 8 + (8 + 12) = 28 bytes; an empty vector
// makes a bare 8-byte header.
Bytes build_acl(const std::vector<Ace>& aces) {
  size_t size = sizeof(ACL);
  for (const auto& a : aces) size += 8 + a.sid.size();
  Bytes b(size);
  ACL hdr{ACL_REVISION, 0, static_cast<WORD>(size), static_cast<WORD>(aces.size()), 0};
  std::memcpy(b.data(), &hdr, sizeof hdr);
  size_t off = sizeof(ACL);
  for (const auto& a : aces) {
    ACE_HEADER h{a.type, a.flags, static_cast<WORD>(8 + a.sid.size())};
    std::memcpy(&b[off], &h, sizeof h);
    std::memcpy(&b[off + 4], &a.mask, 4);
    std::memcpy(&b[off + 8], a.sid.data(), a.sid.size());
    off += h.AceSize;
  }
  return b;
}

// False for a null pointer or text that does not convert; *out is written only on success.
bool want_wide(LPCWSTR s, std::string* out) {
  if (!s) return false;
  auto u = utf16_to_utf8(std::u16string_view(s));
  if (!u) return false;
  *out = std::move(*u);
  return true;
}

// The text comes from LocalAlloc because callers hand it out to be freed with LocalFree. Text that
// does not convert becomes an empty string, so nullptr means only that the allocation failed.
// *length includes the terminating zero.
LPWSTR local_wide(std::string_view text, ULONG* length) {
  const std::u16string w = utf8_to_utf16(text).value_or(u"");
  auto* p = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (w.size() + 1) * sizeof(WCHAR)));
  if (!p) return nullptr;
  std::memcpy(p, w.data(), w.size() * sizeof(WCHAR));
  p[w.size()] = 0;
  if (length) *length = static_cast<ULONG>(w.size() + 1);
  return p;
}

// ---- SIDs ----

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1,
                              DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (security_injected("AllocateAndInitializeSid")) return FALSE;
  if (!authority || !sid || count == 0 || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD all[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  // Only the first `count` values are used; the remaining arguments are ignored.
  const Bytes b = make_sid(*authority, std::vector<DWORD>(all, all + count));
  void* p = std::malloc(b.size());
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(p, b.data(), b.size());
  *sid = p;
  return TRUE;
}

// Pairs with the malloc in AllocateAndInitializeSid, so SIDs from that call must not go to
// LocalFree. A null pointer is harmless.
PVOID FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

BOOL IsValidSid(PSID sid) { return sid_ok(sid) ? TRUE : FALSE; }

DWORD GetLengthSid(PSID sid) { return sid_ok(sid) ? static_cast<DWORD>(sid_length(static_cast<uint8_t*>(sid))) : 0; }

BOOL EqualSid(PSID a, PSID b) {
  if (!sid_ok(a) || !sid_ok(b)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const DWORD la = GetLengthSid(a);
  // Clearing the last error lets a caller tell FALSE for two different valid SIDs from FALSE for
  // an invalid one.
  SetLastError(ERROR_SUCCESS);
  return la == GetLengthSid(b) && std::memcmp(a, b, la) == 0 ? TRUE : FALSE;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  if (security_injected("ConvertSidToStringSidW")) return FALSE;
  if (!sid_ok(sid) || !text) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  *text = local_wide(sid_string(static_cast<uint8_t*>(sid)));
  return *text ? TRUE : FALSE;
}

// ---- access lists ----

BOOL IsValidAcl(ACL* acl) { return acl && parse_acl(acl, acl->AclSize) ? TRUE : FALSE; }

DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, ACL* old_acl, ACL** new_acl) {
  if (auto code = security_injected("SetEntriesInAclW")) return *code;
  // A null `entries` is fine when count is 0: the call then copies the old list, or builds an
  // empty one if there is none. *new_acl is written only on success.
  if (!new_acl || (count && !entries)) return ERROR_INVALID_PARAMETER;
  std::vector<Ace> aces;
  if (old_acl) {
    auto parsed = parse_acl(old_acl, old_acl->AclSize);
    if (!parsed) return ERROR_INVALID_ACL;
    aces = std::move(*parsed);
  }
  // SET_ACCESS and REVOKE_ACCESS take the trustee's entries out of the old list first;
  // then the new entries join in order (deny entries lead), an identical one only once.
  std::vector<Ace> added;
  for (ULONG i = 0; i < count; ++i) {
    const auto& e = entries[i];
    // The trustee is checked before the mode, so even a NOT_USED_ACCESS entry needs a valid SID or
    // the whole call fails.
    if (e.Trustee.TrusteeForm != TRUSTEE_IS_SID || e.Trustee.pMultipleTrustee) return ERROR_INVALID_PARAMETER;
    const auto* sid = reinterpret_cast<const uint8_t*>(e.Trustee.ptstrName);
    if (!sid_ok(sid)) return ERROR_INVALID_SID;
    // The mask keeps the four inheritance flags and strips INHERITED_ACE (0x10), so new entries
    // count as explicit.
    Ace ace{ACCESS_ALLOWED_ACE_TYPE, static_cast<BYTE>(e.grfInheritance & 0x0F), e.grfAccessPermissions,
            Bytes(sid, sid + sid_length(sid))};
    switch (e.grfAccessMode) {
      case NOT_USED_ACCESS: continue;
      case SET_ACCESS:
      // Only entries from the old list are removed here. Those gathered in `added` stay, even for
      // the same trustee.
      case REVOKE_ACCESS: std::erase_if(aces, [&](const Ace& a) { return a.sid == ace.sid; }); break;
      case GRANT_ACCESS: break;
      case DENY_ACCESS: ace.type = ACCESS_DENIED_ACE_TYPE; break;
      default: return ERROR_INVALID_PARAMETER;
    }
    if (e.grfAccessMode == REVOKE_ACCESS) continue;
    // Looks only among this call's entries; one equal to an entry of the old list is still added.
    if (std::find(added.begin(), added.end(), ace) != added.end()) continue;
    added.push_back(std::move(ace));
  }
  size_t denies = 0;
  for (auto& ace : added) {
    // `denies` is the next slot at the front, which keeps new deny entries in their given order
    // ahead of the old list. With old {X} and added {allow A, deny B, deny C}, the result is {B,
    // C, X, A}.
    if (ace.type == ACCESS_DENIED_ACE_TYPE) aces.insert(aces.begin() + static_cast<ptrdiff_t>(denies++), std::move(ace));
    else aces.push_back(std::move(ace));
  }
  const Bytes b = build_acl(aces);
  void* p = LocalAlloc(LMEM_FIXED, b.size());
  if (!p) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(p, b.data(), b.size());
  *new_acl = static_cast<ACL*>(p);
  return ERROR_SUCCESS;
}

}  // namespace kv::win
