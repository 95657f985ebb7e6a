// The SDDL text forms of security descriptors: text to a self-relative descriptor and back.
// Only access lists are kept: an owner or group in the text is checked and left out, a
// system list is refused with ERROR_NOT_SUPPORTED.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/utf.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security.hpp"
#include "platform/win/security_internal.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

// Returns false so that a caller can set the last error and leave in one statement; false converts
// to FALSE in the BOOL functions.
bool failed(DWORD code) {
  SetLastError(code);
  return false;
}

// The two-letter SDDL names of well-known principals.
struct SidAlias {
  const char* alias;
  const char* sid;
};
// Read in both directions, by sddl_trustee and parse_sddl_trustee. "WD" here is a principal, while
// in the rights field the same letters are the bit 0x00040000, so the two tables must stay apart.
constexpr SidAlias kSidAliases[] = {
    {"SY", "S-1-5-18"},     {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"},
    {"WD", "S-1-1-0"},      {"AU", "S-1-5-11"},     {"AN", "S-1-5-7"},      {"IU", "S-1-5-4"},
    {"CO", "S-1-3-0"},      {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},     {"PU", "S-1-5-32-547"},
};

// A SID without an alias is written in its full S-1-... form, which parse_sddl_trustee also reads.
std::string sddl_trustee(const uint8_t* sid) {
  const std::string s = sid_string(sid);
  for (const auto& a : kSidAliases)
    if (s == a.sid) return a.alias;
  return s;
}

// Tries a name for the whole mask, then a sum of single-bit names, then hexadecimal. 0x00030000
// gives "RCSD"; 0x00030001 leaves bit 0x1 without a name, so the whole mask is written as
// "0x30001".
std::string sddl_rights(ACCESS_MASK m) {
  struct Alias {
    const char* name;
    ACCESS_MASK mask;
  };
  static constexpr Alias kExact[] = {
      {"FA", FILE_ALL_ACCESS}, {"FR", FILE_GENERIC_READ}, {"FW", FILE_GENERIC_WRITE}, {"FX", FILE_GENERIC_EXECUTE}};
  // The file masks come first because they contain low bits that kBits cannot name and would
  // otherwise end up as hexadecimal.
  for (const auto& a : kExact)
    if (m == a.mask) return a.name;
  static constexpr Alias kBits[] = {{"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000},
                                    {"GX", 0x20000000}, {"RC", 0x00020000}, {"SD", 0x00010000},
                                    {"WD", 0x00040000}, {"WO", 0x00080000}};
  std::string out;
  ACCESS_MASK left = m;
  for (const auto& a : kBits) {
    if (left & a.mask) {
      out += a.name;
      left &= ~a.mask;
    }
  }
  // A zero mask leaves `out` empty and is written as "0x0", since parse_sddl_rights refuses an
  // empty field.
  if (left == 0 && !out.empty()) return out;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", m);
  return buf;
}

// Writes the list flags before the entries, the order parse_sddl expects. An allowed entry with
// both inherit flags, FILE_ALL_ACCESS and S-1-5-18 becomes "(A;OICI;FA;;;SY)"; the two empty
// fields are the object GUIDs.
std::string sddl_dacl(WORD control, const std::vector<Ace>& aces) {
  std::string out = "D:";
  if (control & SE_DACL_PROTECTED) out += "P";
  if (control & SE_DACL_AUTO_INHERITED) out += "AI";
  for (const auto& a : aces) {
    out += "(";
    out += a.type == ACCESS_DENIED_ACE_TYPE ? "D" : "A";
    out += ";";
    if (a.flags & OBJECT_INHERIT_ACE) out += "OI";
    if (a.flags & CONTAINER_INHERIT_ACE) out += "CI";
    if (a.flags & NO_PROPAGATE_INHERIT_ACE) out += "NP";
    if (a.flags & INHERIT_ONLY_ACE) out += "IO";
    if (a.flags & INHERITED_ACE) out += "ID";
    out += ";" + sddl_rights(a.mask) + ";;;" + sddl_trustee(a.sid.data()) + ")";
  }
  return out;
}
// The rights of one entry: two-letter names or a hexadecimal mask.
std::optional<ACCESS_MASK> parse_sddl_rights(std::string_view r) {
  // A bare "0x" is too short for this branch and fails below as an unknown name.
  if (r.size() > 2 && r[0] == '0' && (r[1] == 'x' || r[1] == 'X')) {
    // Ten characters are the prefix and eight digits, the most that fit 32 bits, so the
    // multiplication below cannot lose high bits.
    if (r.size() > 10) return std::nullopt;
    ACCESS_MASK m = 0;
    for (char c : r.substr(2)) {
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return std::nullopt;
      m = m * 16 + static_cast<ACCESS_MASK>(v);
    }
    return m;
  }
  struct Name {
    const char* name;
    ACCESS_MASK mask;
  };
  // Also holds the names from CC to CR, which sddl_rights never writes: "CCDC" reads as 0x3 and
  // goes back to text as "0x3".
  static constexpr Name kNames[] = {
      {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"RC", 0x00020000},
      {"SD", 0x00010000}, {"WD", 0x00040000}, {"WO", 0x00080000}, {"FA", FILE_ALL_ACCESS},
      {"FR", FILE_GENERIC_READ}, {"FW", FILE_GENERIC_WRITE}, {"FX", FILE_GENERIC_EXECUTE}, {"CC", 0x1},
      {"DC", 0x2}, {"LC", 0x4}, {"SW", 0x8}, {"RP", 0x10}, {"WP", 0x20}, {"DT", 0x40}, {"LO", 0x80}, {"CR", 0x100}};
  // Names are taken in pairs of letters, so an odd length is malformed. Unlike the flags field,
  // the rights may not be empty.
  if (r.empty() || r.size() % 2) return std::nullopt;
  ACCESS_MASK out = 0;
  for (size_t i = 0; i < r.size(); i += 2) {
    bool known = false;
    for (const auto& n : kNames) {
      if (r.substr(i, 2) == n.name) {
        out |= n.mask;
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  return out;
}

std::optional<Bytes> parse_sddl_trustee(std::string_view t) {
  for (const auto& a : kSidAliases)
    if (t == a.alias) return parse_sid_string(a.sid);
  return parse_sid_string(t);
}

// An empty field is valid and means no flags. One unknown pair refuses the whole field, and a
// repeated pair changes nothing.
std::optional<BYTE> parse_ace_flags(std::string_view f) {
  if (f.size() % 2) return std::nullopt;
  BYTE out = 0;
  for (size_t i = 0; i < f.size(); i += 2) {
    const std::string_view c = f.substr(i, 2);
    if (c == "OI") out |= OBJECT_INHERIT_ACE;
    else if (c == "CI") out |= CONTAINER_INHERIT_ACE;
    else if (c == "NP") out |= NO_PROPAGATE_INHERIT_ACE;
    else if (c == "IO") out |= INHERIT_ONLY_ACE;
    else if (c == "ID") out |= INHERITED_ACE;
    else return std::nullopt;
  }
  return out;
}

// A descriptor read from SDDL: the DACL's control bits and entries (none: no DACL given;
// a null DACL: NO_ACCESS_CONTROL).
struct ParsedSddl {
  bool dacl_present = false;
  bool null_dacl = false;
  WORD control = 0;
  std::vector<Ace> aces;
};

// The error of a malformed text, or the parse.
DWORD parse_sddl(std::string_view s, ParsedSddl* out) {
  // Each pass takes one part, a letter and a colon with what follows. The parts may come in any
  // order, and an empty text succeeds with no DACL present.
  while (!s.empty()) {
    if (s.size() < 2 || s[1] != ':') return ERROR_INVALID_PARAMETER;
    const char part = s[0];
    s.remove_prefix(2);
    if (part == 'O' || part == 'G') {
      // The owner or group has no closing mark, so it runs until a part letter followed by a
      // colon. In "O:SYG:BAD:" the owner ends before "G:" and the group "BA" before "D:", although
      // the D directly follows the A.
      size_t end = 0;
      while (end < s.size() && !(end + 1 < s.size() && s[end + 1] == ':' && std::strchr("OGDS", s[end]))) ++end;
      if (!parse_sddl_trustee(s.substr(0, end))) return ERROR_INVALID_SID;
      s.remove_prefix(end);
      continue;
    }
    if (part == 'S') return ERROR_NOT_SUPPORTED;
    // An unknown part letter and a second DACL give the same error, so the entries of two lists
    // are never merged.
    if (part != 'D' || out->dacl_present) return ERROR_INVALID_PARAMETER;
    out->dacl_present = true;
    // The list's flags, then its entries.
    for (;;) {
      // Flags are taken one after another in any order: "PAI(" sets the protected bit, then the
      // auto-inherited bit, and leaves the loop at the parenthesis.
      if (s.substr(0, 17) == "NO_ACCESS_CONTROL") {
        out->null_dacl = true;
        s.remove_prefix(17);
      } else if (s.substr(0, 2) == "AI") {
        out->control |= SE_DACL_AUTO_INHERITED;
        s.remove_prefix(2);
      } else if (s.substr(0, 2) == "AR") {
        // Accepted but not stored, so "AR" does not come back when the descriptor is turned into
        // text again.
        s.remove_prefix(2);
      } else if (s.substr(0, 1) == "P") {
        out->control |= SE_DACL_PROTECTED;
        s.remove_prefix(1);
      } else {
        break;
      }
    }
    while (!s.empty() && s[0] == '(') {
      const size_t end = s.find(')');
      if (end == std::string_view::npos) return ERROR_INVALID_PARAMETER;
      std::vector<std::string_view> f;
      // The text between the parentheses: for "(A;;FA;;;SY)" `end` is 11 and the body is the 10
      // characters "A;;FA;;;SY", which split into six fields.
      const std::string_view body = s.substr(1, end - 1);
      // Empty fields are kept, because the position of a field gives its meaning. The last field
      // has no semicolon after it and ends the loop.
      for (size_t start = 0;;) {
        const size_t semi = body.find(';', start);
        f.push_back(body.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
      }
      // The fields are type, flags, rights, two object GUIDs and trustee. Object entries are not
      // supported, so both GUID fields must be empty.
      if (f.size() != 6 || (f[0] != "A" && f[0] != "D") || !f[3].empty() || !f[4].empty())
        return ERROR_INVALID_PARAMETER;
      const auto flags = parse_ace_flags(f[1]);
      const auto rights = parse_sddl_rights(f[2]);
      if (!flags || !rights) return ERROR_INVALID_PARAMETER;
      auto sid = parse_sddl_trustee(f[5]);
      if (!sid) return ERROR_INVALID_SID;
      // Entries keep the order of the text, which matters because Windows evaluates an access list
      // from first to last.
      out->aces.push_back({f[0] == "A" ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE, *flags, *rights,
                           std::move(*sid)});
      s.remove_prefix(end + 1);
    }
    // A null list allows every access, so it cannot be combined with entries.
    if (out->null_dacl && !out->aces.empty()) return ERROR_INVALID_PARAMETER;
    if (!s.empty() && !(s.size() >= 2 && s[1] == ':')) return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Builds one block, the header followed by the access list, that the caller releases with
// LocalFree. Both outputs are written only on success.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, ULONG* size) {
  if (auto code = winsim::fault("ConvertStringSecurityDescriptorToSecurityDescriptorW")) return failed(*code);
  if (revision != SDDL_REVISION_1) return failed(ERROR_UNKNOWN_REVISION);
  if (!text || !descriptor) return failed(ERROR_INVALID_PARAMETER);
  const auto utf8 = utf16_to_utf8(std::u16string_view(text));
  if (!utf8) return failed(ERROR_INVALID_PARAMETER);
  ParsedSddl parsed;
  if (const DWORD rc = parse_sddl(*utf8, &parsed); rc != ERROR_SUCCESS) return failed(rc);

  // Without a "D:" part, or with a null list, no ACL bytes are made; the present bit set below
  // tells the two apart. A "D:" without entries still gets a list from build_acl, since an empty
  // list grants nothing while a null one grants everything.
  const Bytes acl = parsed.dacl_present && !parsed.null_dacl ? build_acl(parsed.aces) : Bytes{};
  const size_t total = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + acl.size();
  auto* p = static_cast<uint8_t*>(LocalAlloc(LPTR, total));
  if (!p) return failed(ERROR_NOT_ENOUGH_MEMORY);
  SECURITY_DESCRIPTOR_RELATIVE sd{};
  sd.Revision = 1;
  sd.Control = SE_SELF_RELATIVE;
  if (parsed.dacl_present) sd.Control |= static_cast<WORD>(SE_DACL_PRESENT | parsed.control);
  if (!acl.empty()) {
    // In a self-relative descriptor this is an offset from the start of the block, not a pointer;
    // it stays 0 for a null list.
    sd.Dacl = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    std::memcpy(p + sd.Dacl, acl.data(), acl.size());
  }
  std::memcpy(p, &sd, sizeof sd);
  *descriptor = p;
  if (size) *size = static_cast<ULONG>(total);
  return TRUE;
}

// Writes only the DACL, and only when `info` asks for it; a request for other parts alone gives an
// empty string, not an error.
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor, DWORD revision,
                                                          SECURITY_INFORMATION info, LPWSTR* text,
                                                          ULONG* length) {
  if (auto code = winsim::fault("ConvertSecurityDescriptorToStringSecurityDescriptorW")) return failed(*code);
  if (revision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  if (!descriptor || !text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SECURITY_DESCRIPTOR_RELATIVE sd;
  // Copied out so that the header can be read whatever the alignment of the caller's memory.
  std::memcpy(&sd, descriptor, sizeof sd);
  // Only the self-relative form stores offsets, which the address computed from `sd.Dacl` below
  // relies on.
  if (sd.Revision != 1 || !(sd.Control & SE_SELF_RELATIVE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string out;
  // A present list with an offset is written entry by entry, and one with offset 0 is a null list.
  // Without the present bit the text stays empty, so parsing it again also gives no DACL.
  if ((info & DACL_SECURITY_INFORMATION) && (sd.Control & SE_DACL_PRESENT) && sd.Dacl) {
    const auto* acl = reinterpret_cast<const ACL*>(static_cast<uint8_t*>(descriptor) + sd.Dacl);
    auto aces = parse_acl(acl, acl->AclSize);
    if (!aces) {
      SetLastError(ERROR_INVALID_ACL);
      return FALSE;
    }
    out = sddl_dacl(sd.Control, *aces);
  } else if ((info & DACL_SECURITY_INFORMATION) && (sd.Control & SE_DACL_PRESENT)) {
    out = "D:NO_ACCESS_CONTROL";  // a null list: every access allowed
  }
  *text = local_wide(out, length);
  return *text ? TRUE : FALSE;
}

}  // namespace kv::win
