#include "platform/win/security.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "platform/sim/bounded_record.hpp"
#include "platform/utf.hpp"
#include "platform/win/process.hpp"
#include "platform/win/security_internal.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_oplock.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_impersonation.hpp"
#include "platform/sim/winsim_owner.hpp"
#include "platform/sim/winsim_processes.hpp"

namespace kv::win {

namespace {

namespace fs = std::filesystem;

// Where a path's own access list is kept: the control word (little-endian) and the ACL.
constexpr const char* kDaclAttribute = "user.winsim.dacl";
// Where a path's owner is kept once set: the SID's bytes.
constexpr const char* kOwnerAttribute = "user.winsim.owner";


std::optional<DWORD> security_injected(std::string_view call, std::string_view object = {}) {
  if (auto code = winsim::fault(call, object)) {
    SetLastError(*code);
    return *code;
  }
  return std::nullopt;
}

}  // namespace

// ---- SIDs as bytes ----

size_t sid_length(const uint8_t* p) { return 8 + 4 * size_t(p[1]); }

bool sid_ok(const void* p) {
  if (!p) return false;
  const auto* s = static_cast<const uint8_t*>(p);
  return s[0] == SID_REVISION && s[1] <= SID_MAX_SUB_AUTHORITIES;
}

Bytes make_sid(SID_IDENTIFIER_AUTHORITY authority, const std::vector<DWORD>& subs) {
  Bytes b(8 + 4 * subs.size());
  b[0] = SID_REVISION;
  b[1] = static_cast<uint8_t>(subs.size());
  std::memcpy(&b[2], authority.Value, 6);
  for (size_t i = 0; i < subs.size(); ++i) std::memcpy(&b[8 + 4 * i], &subs[i], 4);
  return b;
}

std::optional<Bytes> parse_sid_string(std::string_view s) {
  if (s.size() < 4 || s.substr(0, 4) != "S-1-") return std::nullopt;
  s.remove_prefix(4);
  std::vector<uint64_t> parts;
  while (true) {
    size_t dash = s.find('-');
    std::string_view part = s.substr(0, dash);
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

namespace {

// Principals whose access Linux expresses through the group and other bits.
bool is_broad_principal(const uint8_t* sid) {
  const std::string s = sid_string(sid);
  return s == "S-1-1-0" || s == "S-1-5-11" || s == "S-1-5-32-545" || s == "S-1-5-4";
}

}  // namespace

// ---- access lists as entries ----

std::optional<std::vector<Ace>> parse_acl(const ACL* acl, size_t available) {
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
    if (h.AceSize < 12 || off + h.AceSize > acl->AclSize) return std::nullopt;
    if (h.AceType != ACCESS_ALLOWED_ACE_TYPE && h.AceType != ACCESS_DENIED_ACE_TYPE) return std::nullopt;
    Ace a;
    a.type = h.AceType;
    a.flags = h.AceFlags;
    std::memcpy(&a.mask, base + off + 4, 4);
    const uint8_t* sid = base + off + 8;
    if (h.AceSize < 8 + 8 || !sid_ok(sid) || 8 + sid_length(sid) > h.AceSize) return std::nullopt;
    a.sid.assign(sid, sid + sid_length(sid));
    out.push_back(std::move(a));
    off += h.AceSize;
  }
  return out;
}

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

namespace {

ACCESS_MASK map_generic_file_rights(ACCESS_MASK m) {
  ACCESS_MASK out = m & 0x0FFFFFFFu;
  if (m & 0x80000000u) out |= FILE_GENERIC_READ;
  if (m & 0x40000000u) out |= FILE_GENERIC_WRITE;
  if (m & GENERIC_EXECUTE) out |= FILE_GENERIC_EXECUTE;
  if (m & GENERIC_ALL) out |= FILE_ALL_ACCESS;
  return out;
}

// The list of a path that has none of its own: inherited from the machine's folders.
std::vector<Ace> default_inherited_aces() {
  std::vector<Ace> out;
  for (auto [sid, mask] : {std::pair{"S-1-5-18", FILE_ALL_ACCESS}, std::pair{"S-1-5-32-544", FILE_ALL_ACCESS},
                           std::pair{"S-1-5-32-545", ACCESS_MASK(0x1200A9)}})
    out.push_back({ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, mask, *parse_sid_string(sid)});
  return out;
}

// ---- the machine's record of a path's list ----

struct StoredDacl {
  WORD control = 0;
  std::vector<Ace> aces;
};

DWORD missing_path_code(const fs::path& host) {
  std::error_code ec;
  if (host.has_parent_path() && !fs::exists(host.parent_path(), ec)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

std::optional<StoredDacl> load_dacl(const fs::path& host) {
  uint8_t buf[65536 + 2];
  const ssize_t n = ::getxattr(host.c_str(), kDaclAttribute, buf, sizeof buf);
  if (n < 2) return std::nullopt;
  StoredDacl d;
  d.control = static_cast<WORD>(buf[0] | (buf[1] << 8));
  auto aces = parse_acl(reinterpret_cast<const ACL*>(buf + 2), static_cast<size_t>(n - 2));
  if (!aces) return std::nullopt;
  d.aces = std::move(*aces);
  return d;
}

// The entries a new object takes from its folder's list, as Windows propagates them: a file
// takes the object-inherit entries; a folder the container-inherit ones (still inheritable
// unless they stop after one level) and, as inherit-only entries that only pass further,
// the object-inherit ones that do not stop there. What it takes is marked inherited.
std::vector<Ace> inherit_one_level(const std::vector<Ace>& from, bool is_dir) {
  std::vector<Ace> out;
  for (const auto& a : from) {
    const bool oi = a.flags & OBJECT_INHERIT_ACE, ci = a.flags & CONTAINER_INHERIT_ACE;
    const bool stops = a.flags & NO_PROPAGATE_INHERIT_ACE;
    Ace e = a;
    if (!is_dir) {
      if (!oi) continue;
      e.flags = INHERITED_ACE;
    } else if (ci) {
      e.flags = stops ? INHERITED_ACE : static_cast<BYTE>((a.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) | INHERITED_ACE);
    } else if (oi && !stops) {
      e.flags = OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE;
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The entries an object holds from the nearest folder above it that keeps a list (`levels`
// folders up: 1 for its own folder), the folders between holding what they were passed.
std::vector<Ace> inheritable_entries(const std::vector<Ace>& from, bool is_dir, int levels) {
  std::vector<Ace> passed = from;
  for (int i = 1; i < levels; ++i) passed = inherit_one_level(passed, /*is_dir=*/true);
  return inherit_one_level(passed, is_dir);
}

// What the folders above a path pass down to it: whether any of them (up to the machine's
// root) keeps a list, and what the nearest one that does passes to the path.
struct PassedDown {
  bool listed = false;  // a folder above keeps a list
  std::vector<Ace> entries;
};
PassedDown passed_down(const fs::path& host) {
  std::error_code ec;
  const bool is_dir = fs::is_directory(host, ec);
  const fs::path raw_top = winsim::root();
  fs::path top = fs::weakly_canonical(raw_top, ec);
  if (ec) top = raw_top;
  fs::path at = host;
  for (int levels = 1; at.has_parent_path() && at.parent_path() != at; ++levels) {
    at = at.parent_path();
    if (at == top || at == top.parent_path() || at == raw_top || at == raw_top.parent_path()) break;
    if (auto d = load_dacl(at)) return {true, inheritable_entries(d->aces, is_dir, levels)};
  }
  return {};
}

// The list a path without one of its own holds: what it inherits from the nearest folder
// above it (up to the machine's root) that keeps a list; none when no folder above it
// does (it stands under the machine's open folders), or when that folder passes nothing
// down to it (an object made there by the machine's file calls was given its creator's
// default list when it was made: see stamp_new_object).
std::optional<std::vector<Ace>> inherited_list(const fs::path& host) {
  auto passed = passed_down(host);
  if (passed.entries.empty()) return std::nullopt;
  return std::move(passed.entries);
}

// The owner a path records; one never recorded (laid down by the machine itself, outside
// its file calls, as Windows' own folders are) reads as BUILTIN\Administrators.
Bytes owner_of_record(const uint8_t* buf, ssize_t n) {
  if (n >= 8 && sid_ok(buf) && sid_length(buf) == size_t(n)) return Bytes(buf, buf + n);
  return *parse_sid_string("S-1-5-32-544");
}
Bytes owner_of(const fs::path& host) {
  uint8_t buf[8 + 4 * SID_MAX_SUB_AUTHORITIES];
  return owner_of_record(buf, ::getxattr(host.c_str(), kOwnerAttribute, buf, sizeof buf));
}

// The owner the calling thread's token gives what it makes (its impersonation token when it
// impersonates, else the process token): LocalSystem itself, the Administrators group for a
// token that holds it, else the token's user.
std::string token_owner_sid() {
  const auto sids = winsim::effective_token_sids();
  if (sids.front() == winsim::kLocalSystemSid) return sids.front();
  if (std::find(sids.begin(), sids.end(), winsim::kAdministratorsSid) != sids.end())
    return std::string(winsim::kAdministratorsSid);
  return sids.front();
}

// Whether the calling thread's token may name the SID as an object's owner: its user, or a
// group of it that may own objects (the Administrators group). No account of this machine
// holds SeRestorePrivilege, so nobody gives an object to another account.
bool owner_assignable(std::string_view wanted) {
  const auto sids = winsim::effective_token_sids();
  if (wanted == sids.front()) return true;
  return wanted == winsim::kAdministratorsSid && std::find(sids.begin(), sids.end(), wanted) != sids.end();
}

// The calling thread's token's default list, which Windows gives a new object whose folder
// passes nothing down: LocalSystem full access and the Administrators read and execute for LocalSystem;
// the owner (the Administrators group or the user) and LocalSystem full access otherwise.
std::vector<Ace> token_default_list() {
  const std::string owner = token_owner_sid();
  if (owner == winsim::kLocalSystemSid)
    return {{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, *parse_sid_string(owner)},
            {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE,
             *parse_sid_string(winsim::kAdministratorsSid)}};
  return {{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, *parse_sid_string(owner)},
          {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, *parse_sid_string(winsim::kLocalSystemSid)}};
}

// The list a path holds: its own, else the one it inherits.
std::optional<std::vector<Ace>> effective_list(const fs::path& host) {
  if (auto own = load_dacl(host)) return std::move(own->aces);
  return inherited_list(host);
}

// Applies the list as mode bits: owner keeps full use, group and other get the read and
// write (and, on a folder, search) rights that the broad principals are allowed; deny
// entries are not expressed.
void apply_mode_bits(const fs::path& host, bool is_dir, const std::vector<Ace>& aces) {
  mode_t broad = 0;
  for (const auto& a : aces) {
    if (a.type != ACCESS_ALLOWED_ACE_TYPE || (a.flags & INHERIT_ONLY_ACE) || !is_broad_principal(a.sid.data()))
      continue;
    if (a.mask & 0x1) broad |= 04;
    if (a.mask & 0x2) broad |= 02;
    if (is_dir && (a.mask & 0x20)) broad |= 01;  // a folder's traverse right; files keep their x bits
  }
  if (is_dir && (broad & 04)) broad |= 01;
  struct stat st {};
  mode_t owner = is_dir ? 0700 : 0600;
  if (!is_dir && ::stat(host.c_str(), &st) == 0) owner |= st.st_mode & 0100;
  ::chmod(host.c_str(), owner | (broad << 3) | broad);
}

DWORD store_dacl(const fs::path& host, bool is_dir, const StoredDacl& d) {
  const Bytes acl = build_acl(d.aces);
  Bytes rec = {static_cast<uint8_t>(d.control & 0xFF), static_cast<uint8_t>(d.control >> 8)};
  rec.insert(rec.end(), acl.begin(), acl.end());
  if (::setxattr(host.c_str(), kDaclAttribute, rec.data(), rec.size(), 0) != 0) return win32_from_errno(errno);
  apply_mode_bits(host, is_dir, d.aces);
  return ERROR_SUCCESS;
}

bool want_wide(LPCWSTR s, std::string* out) {
  if (!s) return false;
  auto u = utf16_to_utf8(std::u16string_view(s));
  if (!u) return false;
  *out = std::move(*u);
  return true;
}

}  // namespace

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

// ---- tokens ----

namespace {

struct PrivilegeName {
  DWORD luid;
  std::string_view name;
};
constexpr PrivilegeName kPrivileges[] = {
    {2, "SeCreateTokenPrivilege"},   {3, "SeAssignPrimaryTokenPrivilege"}, {4, "SeLockMemoryPrivilege"},
    {5, "SeIncreaseQuotaPrivilege"}, {7, "SeTcbPrivilege"},                {8, "SeSecurityPrivilege"},
    {19, "SeShutdownPrivilege"},     {20, "SeDebugPrivilege"},             {23, "SeChangeNotifyPrivilege"},
    {29, "SeImpersonatePrivilege"},
};
constexpr DWORD kChangeNotifyLuid = 23;

std::optional<DWORD> privilege_luid(std::string_view name) {
  for (const auto& p : kPrivileges)
    if (ascii_iequals(p.name, name)) return p.luid;
  return std::nullopt;
}

std::string_view privilege_name(DWORD luid) {
  for (const auto& p : kPrivileges)
    if (p.luid == luid) return p.name;
  return {};
}

// This process's own token: the privileges enabled on it, for the life of the process.
struct OwnTokenPrivileges {
  std::mutex mu;
  std::set<DWORD> enabled{kChangeNotifyLuid};
};
OwnTokenPrivileges& own_privileges() {
  static OwnTokenPrivileges* p = new OwnTokenPrivileges;
  return *p;
}

struct AccessRecord {
  std::mutex mu;
  winsim::BoundedRecord<winsim::AccessCall> calls{winsim::kAccessCallRecordCap};
};
AccessRecord& access_record() {
  static AccessRecord* r = new AccessRecord;
  return *r;
}

bool fail_with(DWORD code) {
  SetLastError(code);
  return false;
}

}  // namespace

struct AccessToken::State {
  mutable std::mutex mu;
  bool own_process = false;  // enabled privileges live in own_privileges()
  std::string user;
  uint32_t session = 0;
  bool primary = true;
  std::set<DWORD> enabled{kChangeNotifyLuid};

  std::set<DWORD> enabled_now() const {
    if (own_process) {
      std::lock_guard lock(own_privileges().mu);
      return own_privileges().enabled;
    }
    std::lock_guard lock(mu);
    return enabled;
  }
  void set_enabled(DWORD luid, bool on) {
    std::set<DWORD>* set = &enabled;
    std::unique_lock<std::mutex> lock;
    if (own_process) {
      lock = std::unique_lock(own_privileges().mu);
      set = &own_privileges().enabled;
    } else {
      lock = std::unique_lock(mu);
    }
    if (on) set->insert(luid);
    else set->erase(luid);
  }
  void disable_all() {
    if (own_process) {
      std::lock_guard lock(own_privileges().mu);
      own_privileges().enabled.clear();
    } else {
      std::lock_guard lock(mu);
      enabled.clear();
    }
  }
};

AccessToken::AccessToken(std::shared_ptr<State> state, DWORD access) : state_(std::move(state)), access_(access) {}

std::shared_ptr<AccessToken> AccessToken::make(std::string user, uint32_t session, DWORD access) {
  auto st = std::make_shared<State>();
  st->user = std::move(user);
  st->session = session;
  return std::make_shared<AccessToken>(std::move(st), access);
}

std::string AccessToken::user() const {
  std::lock_guard lock(state_->mu);
  return state_->user;
}

uint32_t AccessToken::session() const {
  std::lock_guard lock(state_->mu);
  return state_->session;
}

bool AccessToken::is_own_process() const { return state_->own_process; }

bool AccessToken::is_primary() const {
  std::lock_guard lock(state_->mu);
  return state_->primary;
}

bool AccessToken::privilege_enabled(std::string_view name) const {
  const auto luid = privilege_luid(name);
  if (!luid || !winsim::privilege_held(user(), privilege_name(*luid))) return false;
  return state_->enabled_now().count(*luid) != 0;
}

bool caller_privilege_enabled(std::string_view name) {
  const auto luid = privilege_luid(name);
  if (!luid || !winsim::privilege_held(winsim::process_user(), privilege_name(*luid))) return false;
  std::lock_guard lock(own_privileges().mu);
  return own_privileges().enabled.count(*luid) != 0;
}

BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token) {
  const bool self = process == GetCurrentProcess();
  std::string object = "self";
  DWORD pid = 0;
  if (!self) {
    if (auto p = process_handle_pid(process)) {
      pid = *p;
      object = "pid " + std::to_string(pid);
    }
  }
  if (security_injected("OpenProcessToken", object)) return FALSE;
  if (!token) return fail_with(ERROR_INVALID_PARAMETER);
  const DWORD access = (desired_access & MAXIMUM_ALLOWED) ? TOKEN_ALL_ACCESS : desired_access;
  winsim::record_access_call("OpenProcessToken", object, desired_access);
  if (self) {
    auto st = std::make_shared<AccessToken::State>();
    st->own_process = true;
    st->user = winsim::process_user();
    st->session = winsim::process_session();
    *token = insert_handle(std::make_shared<AccessToken>(std::move(st), access));
    return TRUE;
  }
  DWORD error = 0;
  const auto who = process_handle_identity(process, PROCESS_QUERY_INFORMATION, &error);
  if (!who) return fail_with(error);
  const std::string caller = winsim::process_user();
  if (!winsim::is_local_system(caller) && !ascii_iequals(caller, who->user)) return fail_with(ERROR_ACCESS_DENIED);
  auto t = AccessToken::make(who->user, who->session, access);
  *token = insert_handle(std::move(t));
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info, DWORD info_length,
                         DWORD* returned) {
  if (security_injected("GetTokenInformation")) return FALSE;
  auto t = lookup_handle_as<AccessToken>(token);
  if (!t) return fail_with(ERROR_INVALID_HANDLE);
  if (!returned) return fail_with(ERROR_NOACCESS);
  if (!t->has_access(TOKEN_QUERY)) return fail_with(ERROR_ACCESS_DENIED);
  auto put = [&](const void* data, DWORD need) -> BOOL {
    *returned = need;
    if (!info || info_length < need) return fail_with(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(info, data, need);
    return TRUE;
  };
  switch (info_class) {
    case TokenUser: {
      const auto sid = parse_sid_string(winsim::account_sid(t->user()));
      if (!sid) return fail_with(ERROR_NONE_MAPPED);
      const DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER) + sid->size());
      *returned = need;
      if (!info || info_length < need) return fail_with(ERROR_INSUFFICIENT_BUFFER);
      auto* out = static_cast<uint8_t*>(info);
      TOKEN_USER tu{};
      tu.User.Sid = out + sizeof(TOKEN_USER);
      tu.User.Attributes = 0;
      std::memcpy(out, &tu, sizeof tu);
      std::memcpy(out + sizeof(TOKEN_USER), sid->data(), sid->size());
      return TRUE;
    }
    case TokenPrivileges: {
      const std::string user = t->user();
      const auto enabled = t->state()->enabled_now();
      std::vector<LUID_AND_ATTRIBUTES> held;
      for (const auto& p : kPrivileges) {
        if (!winsim::privilege_held(user, p.name)) continue;
        held.push_back({{p.luid, 0}, enabled.count(p.luid) ? SE_PRIVILEGE_ENABLED : DWORD{0}});
      }
      Bytes b(sizeof(DWORD) + held.size() * sizeof(LUID_AND_ATTRIBUTES));
      const DWORD count = static_cast<DWORD>(held.size());
      std::memcpy(b.data(), &count, sizeof count);
      if (!held.empty()) std::memcpy(b.data() + sizeof count, held.data(), held.size() * sizeof(LUID_AND_ATTRIBUTES));
      return put(b.data(), static_cast<DWORD>(std::max(b.size(), sizeof(TOKEN_PRIVILEGES))));
    }
    case TokenType: {
      const DWORD type = t->is_primary() ? TokenPrimary : TokenImpersonation;
      return put(&type, sizeof type);
    }
    case TokenSessionId: {
      const DWORD session = t->session();
      return put(&session, sizeof session);
    }
    case TokenElevation: {
      const TOKEN_ELEVATION elevation{winsim::is_local_system(t->user()) || (t->is_own_process() && winsim::process_is_elevated())
                                          ? 1u
                                          : 0u};
      return put(&elevation, sizeof elevation);
    }
  }
  return fail_with(ERROR_INVALID_PARAMETER);
}

BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info, DWORD info_length) {
  if (security_injected("SetTokenInformation", info_class == TokenSessionId ? "TokenSessionId" : "")) return FALSE;
  auto t = lookup_handle_as<AccessToken>(token);
  if (!t) return fail_with(ERROR_INVALID_HANDLE);
  if (info_class != TokenSessionId) return fail_with(ERROR_INVALID_PARAMETER);
  if (!t->has_access(TOKEN_ADJUST_SESSIONID)) return fail_with(ERROR_ACCESS_DENIED);
  if (!info || info_length != sizeof(DWORD)) return fail_with(ERROR_BAD_LENGTH);
  if (!caller_privilege_enabled("SeTcbPrivilege")) return fail_with(ERROR_PRIVILEGE_NOT_HELD);
  DWORD session;
  std::memcpy(&session, info, sizeof session);
  std::lock_guard lock(t->state()->mu);
  t->state()->session = session;
  return TRUE;
}

BOOL DuplicateTokenEx(HANDLE existing, DWORD desired_access, SECURITY_ATTRIBUTES* attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* new_token) {
  (void)attributes;
  auto t = lookup_handle_as<AccessToken>(existing);
  const std::string object = t ? "token of " + t->user() : "";
  if (security_injected("DuplicateTokenEx", object)) return FALSE;
  if (!t) return fail_with(ERROR_INVALID_HANDLE);
  if (!new_token || level < SecurityAnonymous || level > SecurityDelegation ||
      (type != TokenPrimary && type != TokenImpersonation))
    return fail_with(ERROR_INVALID_PARAMETER);
  if (!t->has_access(TOKEN_DUPLICATE)) return fail_with(ERROR_ACCESS_DENIED);
  winsim::record_access_call("DuplicateTokenEx", object, desired_access);
  const DWORD access = desired_access == 0 ? t->access()
                       : (desired_access & MAXIMUM_ALLOWED) ? TOKEN_ALL_ACCESS
                                                            : desired_access;
  auto st = std::make_shared<AccessToken::State>();
  st->user = t->user();
  st->session = t->session();
  st->primary = type == TokenPrimary;
  st->enabled = t->state()->enabled_now();
  *new_token = insert_handle(std::make_shared<AccessToken>(std::move(st), access));
  return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR system_name, LPCWSTR name, LUID* luid) {
  std::string text;
  if (!want_wide(name, &text) || !luid) return fail_with(ERROR_INVALID_PARAMETER);
  if (security_injected("LookupPrivilegeValueW", text)) return FALSE;
  if (system_name && *system_name) return fail_with(ERROR_INVALID_PARAMETER);  // the local system only
  const auto value = privilege_luid(text);
  if (!value) return fail_with(ERROR_NO_SUCH_PRIVILEGE);
  *luid = LUID{*value, 0};
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* new_state, DWORD buffer_length,
                           TOKEN_PRIVILEGES* previous_state, DWORD* return_length) {
  (void)buffer_length;
  std::string object;
  if (new_state) {
    for (DWORD i = 0; i < new_state->PrivilegeCount; ++i) {
      if (!object.empty()) object += ",";
      object += privilege_name(new_state->Privileges[i].Luid.LowPart);
    }
  }
  if (security_injected("AdjustTokenPrivileges", object)) return FALSE;
  auto t = lookup_handle_as<AccessToken>(token);
  if (!t) return fail_with(ERROR_INVALID_HANDLE);
  if (!t->has_access(TOKEN_ADJUST_PRIVILEGES)) return fail_with(ERROR_ACCESS_DENIED);
  if (previous_state) {
    if (return_length) *return_length = sizeof(DWORD);
    previous_state->PrivilegeCount = 0;
  }
  if (disable_all) {
    t->state()->disable_all();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (!new_state) return fail_with(ERROR_INVALID_PARAMETER);
  const std::string user = t->user();
  bool all_assigned = true;
  for (DWORD i = 0; i < new_state->PrivilegeCount; ++i) {
    const auto& p = new_state->Privileges[i];
    const std::string_view name = privilege_name(p.Luid.LowPart);
    if (p.Luid.HighPart != 0 || name.empty() || !winsim::privilege_held(user, name)) {
      all_assigned = false;
      continue;
    }
    const bool on = (p.Attributes & SE_PRIVILEGE_ENABLED) && !(p.Attributes & SE_PRIVILEGE_REMOVED);
    t->state()->set_enabled(p.Luid.LowPart, on);
  }
  SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

// ---- access lists ----

BOOL IsValidAcl(ACL* acl) { return acl && parse_acl(acl, acl->AclSize) ? TRUE : FALSE; }

DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, ACL* old_acl, ACL** new_acl) {
  if (auto code = security_injected("SetEntriesInAclW")) return *code;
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
    if (e.Trustee.TrusteeForm != TRUSTEE_IS_SID || e.Trustee.pMultipleTrustee) return ERROR_INVALID_PARAMETER;
    const auto* sid = reinterpret_cast<const uint8_t*>(e.Trustee.ptstrName);
    if (!sid_ok(sid)) return ERROR_INVALID_SID;
    Ace ace{ACCESS_ALLOWED_ACE_TYPE, static_cast<BYTE>(e.grfInheritance & 0x0F), e.grfAccessPermissions,
            Bytes(sid, sid + sid_length(sid))};
    switch (e.grfAccessMode) {
      case NOT_USED_ACCESS: continue;
      case SET_ACCESS:
      case REVOKE_ACCESS: std::erase_if(aces, [&](const Ace& a) { return a.sid == ace.sid; }); break;
      case GRANT_ACCESS: break;
      case DENY_ACCESS: ace.type = ACCESS_DENIED_ACE_TYPE; break;
      default: return ERROR_INVALID_PARAMETER;
    }
    if (e.grfAccessMode == REVOKE_ACCESS) continue;
    if (std::find(added.begin(), added.end(), ace) != added.end()) continue;
    added.push_back(std::move(ace));
  }
  size_t denies = 0;
  for (auto& ace : added) {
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

// ---- named objects ----

namespace {

// The record kept for a list: the control word (little-endian) and the ACL.
Result<Bytes> dacl_record(SECURITY_INFORMATION info, ACL* dacl, const fs::path& host, std::vector<Ace>* kept) {
  if (!dacl) return Error::os(ERROR_NOT_SUPPORTED);  // a NULL list (everyone allowed) is not kept by this machine
  auto aces = parse_acl(dacl, dacl->AclSize);
  if (!aces) return Error::os(ERROR_INVALID_ACL);
  StoredDacl d;
  d.control = SE_DACL_AUTO_INHERITED;
  for (auto& a : *aces) {
    a.mask = map_generic_file_rights(a.mask);
    a.flags &= static_cast<BYTE>(~INHERITED_ACE);
  }
  d.aces = std::move(*aces);
  if (info & PROTECTED_DACL_SECURITY_INFORMATION) {
    d.control |= SE_DACL_PROTECTED;
  } else {
    // What the folders above give it (the machine's open folders' list when none keeps one).
    auto inherited = inherited_list(host).value_or(default_inherited_aces());
    d.aces.insert(d.aces.end(), inherited.begin(), inherited.end());
  }
  const Bytes acl = build_acl(d.aces);
  Bytes rec = {static_cast<uint8_t>(d.control & 0xFF), static_cast<uint8_t>(d.control >> 8)};
  rec.insert(rec.end(), acl.begin(), acl.end());
  *kept = std::move(d.aces);
  return rec;
}

// The checks common to both setters; ERROR_SUCCESS when there is something to keep. Whether
// the caller may name the owner it gives is checked once it may change the owner at all
// (ERROR_INVALID_OWNER for another account or a group its token does not hold).
DWORD security_request_ok(SECURITY_INFORMATION info, PSID owner) {
  if (info & (GROUP_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION)) return ERROR_NOT_SUPPORTED;
  if ((info & OWNER_SECURITY_INFORMATION) && !sid_ok(owner)) return ERROR_INVALID_OWNER;
  return ERROR_SUCCESS;
}

Bytes owner_record(PSID owner) {
  const auto* p = static_cast<const uint8_t*>(owner);
  return Bytes(p, p + sid_length(p));
}

}  // namespace

DWORD SetNamedSecurityInfoW(LPWSTR object_name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner,
                            PSID group, ACL* dacl, ACL* sacl) {
  std::string path;
  if (!want_wide(object_name, &path)) return object_name ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER;
  if (auto code = security_injected("SetNamedSecurityInfoW", path)) return *code;
  if (type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  (void)group, (void)sacl;
  if (const DWORD rc = security_request_ok(info, owner); rc != ERROR_SUCCESS) return rc;
  if (!(info & (DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION))) return ERROR_SUCCESS;
  const fs::path host = winsim::host_path(path);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return errno == ENOENT ? missing_path_code(host) : win32_from_errno(errno);
  if (info & DACL_SECURITY_INFORMATION)
    if (auto may = winsim::check_access_with_owner(host, WRITE_DAC); !may) return ERROR_ACCESS_DENIED;
  if (info & OWNER_SECURITY_INFORMATION)
    if (auto may = winsim::check_may_set_owner(host, sid_string(static_cast<const uint8_t*>(owner))); !may)
      return may.error().os_code().value_or(ERROR_ACCESS_DENIED);
  // The call opens the file for WRITE_DAC or WRITE_OWNER: more than its attributes, so it
  // breaks the write caching of other handles' oplocks (and waits for it), never R or RH.
  if (S_ISREG(st.st_mode)) winsim::pass_oplocks({host, winsim::kOplockWrite});
  if (info & DACL_SECURITY_INFORMATION) {
    std::vector<Ace> aces;
    auto rec = dacl_record(info, dacl, host, &aces);
    if (!rec) return rec.error().os_code().value_or(ERROR_INVALID_ACL);
    if (::setxattr(host.c_str(), kDaclAttribute, rec->data(), rec->size(), 0) != 0) return win32_from_errno(errno);
    apply_mode_bits(host, S_ISDIR(st.st_mode), aces);
  }
  if (info & OWNER_SECURITY_INFORMATION) {
    const Bytes rec = owner_record(owner);
    if (::setxattr(host.c_str(), kOwnerAttribute, rec.data(), rec.size(), 0) != 0) return win32_from_errno(errno);
  }
  return ERROR_SUCCESS;
}

DWORD SetSecurityInfo(File& file, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group, ACL* dacl,
                      ACL* sacl) {
  if (auto code = security_injected("SetSecurityInfo", file.path_)) return *code;
  if (type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  if (file.fd_ < 0) return ERROR_INVALID_HANDLE;
  (void)group, (void)sacl;
  if (const DWORD rc = security_request_ok(info, owner); rc != ERROR_SUCCESS) return rc;
  if (((info & DACL_SECURITY_INFORMATION) && !(file.access_ & (WRITE_DAC | GENERIC_ALL))) ||
      ((info & OWNER_SECURITY_INFORMATION) && !(file.access_ & (WRITE_OWNER | GENERIC_ALL))))
    return ERROR_ACCESS_DENIED;
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0) return win32_from_errno(errno);
  // A link opened itself keeps no list on this machine (Linux keeps no user attributes on
  // links): refused as a file system without security would refuse it.
  if (S_ISLNK(st.st_mode)) return ERROR_NOT_SUPPORTED;
  // The handle's rights were checked when it was opened; the owner it names is checked here.
  if ((info & OWNER_SECURITY_INFORMATION) && !owner_assignable(sid_string(static_cast<const uint8_t*>(owner))))
    return ERROR_INVALID_OWNER;
  if (info & DACL_SECURITY_INFORMATION) {
    std::vector<Ace> aces;
    auto rec = dacl_record(info, dacl, winsim::host_path(file.path_), &aces);
    if (!rec) return rec.error().os_code().value_or(ERROR_INVALID_ACL);
    if (::fsetxattr(file.fd_, kDaclAttribute, rec->data(), rec->size(), 0) != 0) return win32_from_errno(errno);
    apply_mode_bits(fs::path("/proc/self/fd") / std::to_string(file.fd_), S_ISDIR(st.st_mode), aces);
  }
  if (info & OWNER_SECURITY_INFORMATION) {
    const Bytes rec = owner_record(owner);
    if (::fsetxattr(file.fd_, kOwnerAttribute, rec.data(), rec.size(), 0) != 0) return win32_from_errno(errno);
  }
  return ERROR_SUCCESS;
}

namespace {

// The descriptor of the file or folder at the host path (its owner as `owner_sid`), in the
// form both getters give.
DWORD describe(const fs::path& host, SECURITY_INFORMATION info, const Bytes& owner_sid, PSID* owner, PSID* group,
               ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* descriptor) {
  StoredDacl d;
  if (auto stored = load_dacl(host)) {
    d = std::move(*stored);
  } else {
    d.control = SE_DACL_AUTO_INHERITED;
    d.aces = inherited_list(host).value_or(default_inherited_aces());
  }
  const Bytes acl = (info & DACL_SECURITY_INFORMATION) ? build_acl(d.aces) : Bytes{};
  const size_t size = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + acl.size() + owner_sid.size();
  auto* p = static_cast<uint8_t*>(LocalAlloc(LPTR, size));
  if (!p) return ERROR_NOT_ENOUGH_MEMORY;
  SECURITY_DESCRIPTOR_RELATIVE sd{};
  sd.Revision = 1;
  sd.Control = SE_SELF_RELATIVE;
  if (!acl.empty()) {
    sd.Control |= static_cast<WORD>(SE_DACL_PRESENT | d.control);
    sd.Dacl = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    std::memcpy(p + sd.Dacl, acl.data(), acl.size());
  }
  if (!owner_sid.empty()) {
    sd.Owner = static_cast<DWORD>(sizeof(SECURITY_DESCRIPTOR_RELATIVE) + acl.size());
    std::memcpy(p + sd.Owner, owner_sid.data(), owner_sid.size());
  }
  std::memcpy(p, &sd, sizeof sd);
  if (owner) *owner = sd.Owner ? static_cast<PSID>(p + sd.Owner) : nullptr;
  if (group) *group = nullptr;
  if (sacl) *sacl = nullptr;
  if (dacl) *dacl = sd.Dacl ? reinterpret_cast<ACL*>(p + sd.Dacl) : nullptr;
  *descriptor = p;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD GetNamedSecurityInfoW(LPCWSTR object_name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner,
                            PSID* group, ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* descriptor) {
  std::string path;
  if (!want_wide(object_name, &path)) return object_name ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER;
  if (auto code = security_injected("GetNamedSecurityInfoW", path)) return *code;
  if (type != SE_FILE_OBJECT || !descriptor) return ERROR_INVALID_PARAMETER;
  if (info & (GROUP_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION)) return ERROR_NOT_SUPPORTED;
  const fs::path host = winsim::host_path(path);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return errno == ENOENT ? missing_path_code(host) : win32_from_errno(errno);
  // Opened for READ_CONTROL: as SetNamedSecurityInfoW, it breaks write caching only.
  if (S_ISREG(st.st_mode)) winsim::pass_oplocks({host, winsim::kOplockWrite});
  const Bytes owner_sid = (info & OWNER_SECURITY_INFORMATION) ? owner_of(host) : Bytes{};
  return describe(host, info, owner_sid, owner, group, dacl, sacl, descriptor);
}

DWORD GetSecurityInfo(File& file, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (auto code = security_injected("GetSecurityInfo", file.path_)) return *code;
  if (type != SE_FILE_OBJECT || !descriptor) return ERROR_INVALID_PARAMETER;
  if (file.fd_ < 0) return ERROR_INVALID_HANDLE;
  if (info & (GROUP_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION)) return ERROR_NOT_SUPPORTED;
  // Every generic right carries READ_CONTROL.
  constexpr DWORD kReads = READ_CONTROL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;
  if (!(file.access_ & kReads)) return ERROR_ACCESS_DENIED;
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0) return win32_from_errno(errno);
  if (S_ISLNK(st.st_mode)) return ERROR_NOT_SUPPORTED;  // as SetSecurityInfo: a link keeps no list here
  // The very file the handle holds, wherever its name went since.
  std::error_code ec;
  const fs::path host = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(file.fd_), ec);
  if (ec) return ERROR_INVALID_HANDLE;
  Bytes owner_sid;
  if (info & OWNER_SECURITY_INFORMATION) {
    uint8_t buf[8 + 4 * SID_MAX_SUB_AUTHORITIES];
    owner_sid = owner_of_record(buf, ::fgetxattr(file.fd_, kOwnerAttribute, buf, sizeof buf));
  }
  return describe(host, info, owner_sid, owner, group, dacl, sacl, descriptor);
}

}  // namespace kv::win

namespace kv::winsim {

namespace {

// Whether the entries grant every desired right to the calling thread's token, walked in
// order as Windows walks them.
bool aces_grant(const std::vector<win::Ace>& aces, uint32_t desired) {
  const std::vector<std::string> sids = effective_token_sids();
  uint32_t missing = desired;
  for (const auto& ace : aces) {
    if (ace.flags & win::INHERIT_ONLY_ACE) continue;
    if (std::find(sids.begin(), sids.end(), win::sid_string(ace.sid.data())) == sids.end()) continue;
    if (ace.type == win::ACCESS_DENIED_ACE_TYPE) {
      if (ace.mask & missing) return false;
      continue;
    }
    missing &= ~ace.mask;
    if (missing == 0) return true;
  }
  return missing == 0;
}

// Whether the path's list (its own or the one it inherits) grants every desired right to
// this process; none when the path stands under the machine's open folders.
std::optional<bool> own_list_grants(const std::filesystem::path& host, uint32_t desired) {
  // The object a path names once its links and junctions are followed: its list is the one
  // that counts, wherever the name that reached it lies.
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(host, ec);
  if (ec) real = host;
  auto aces = win::effective_list(real);
  if (!aces) return std::nullopt;
  return aces_grant(*aces, desired);
}

Status access_denied() {
  win::SetLastError(win::ERROR_ACCESS_DENIED);
  return Error::os(win::ERROR_ACCESS_DENIED);
}

}  // namespace

Status check_link_access(const std::filesystem::path& host, uint32_t desired, uint32_t parent_right) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::weakly_canonical(host.parent_path(), ec);
  if (ec) folder = host.parent_path();
  const auto passed = win::passed_down(folder / host.filename());
  if (passed.entries.empty() || aces_grant(passed.entries, desired)) return ok();
  if (parent_right && own_list_grants(folder, parent_right).value_or(true)) return ok();
  return access_denied();
}

Status set_machine_folder_list(std::string_view windows_path, std::string_view sddl) {
  const auto wide = utf8_to_utf16(sddl);
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  if (!wide || !win::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                   wide->c_str(), win::SDDL_REVISION_1, &sd, nullptr))
    return Error("not a usable access list: " + std::string(sddl));
  win::SECURITY_DESCRIPTOR_RELATIVE rel;
  std::memcpy(&rel, sd, sizeof rel);
  std::optional<std::vector<win::Ace>> aces;
  if (rel.Dacl) {
    const auto* acl = reinterpret_cast<const win::ACL*>(static_cast<const uint8_t*>(sd) + rel.Dacl);
    aces = win::parse_acl(acl, acl->AclSize);
  }
  win::LocalFree(sd);
  if (!aces) return Error("not a usable access list: " + std::string(sddl));
  const std::filesystem::path host = host_path(windows_path);
  std::error_code ec;
  if (!std::filesystem::is_directory(host, ec)) return Error("no folder " + std::string(windows_path));
  win::StoredDacl d;
  d.control = static_cast<win::WORD>((rel.Control & win::SE_DACL_PROTECTED) | win::SE_DACL_AUTO_INHERITED);
  d.aces = std::move(*aces);
  if (const auto rc = win::store_dacl(host, true, d); rc != win::ERROR_SUCCESS)
    return Error::os(rc).context("keep the access list of " + std::string(windows_path));
  return ok();
}

Status stamp_new_object(const std::filesystem::path& host, int fd) {
  const auto owner = win::parse_sid_string(win::token_owner_sid());
  const int rc = fd >= 0 ? ::fsetxattr(fd, win::kOwnerAttribute, owner->data(), owner->size(), 0)
                         : ::setxattr(host.c_str(), win::kOwnerAttribute, owner->data(), owner->size(), 0);
  if (rc != 0) return win::last_os_error_from_errno();
  const auto passed = win::passed_down(host);
  if (!passed.listed || !passed.entries.empty()) return ok();  // it inherits what it is passed
  win::StoredDacl d;
  d.aces = win::token_default_list();
  std::error_code ec;
  const bool is_dir = std::filesystem::is_directory(host, ec);
  if (const auto code = win::store_dacl(host, is_dir, d); code != win::ERROR_SUCCESS) return Error::os(code);
  return ok();
}

std::string owner_sid_of(const std::filesystem::path& host) { return win::sid_string(win::owner_of(host).data()); }

std::string default_owner_sid() { return win::token_owner_sid(); }

bool owner_assignable(std::string_view sid) { return win::owner_assignable(sid); }

Status give_new_object_list(const std::filesystem::path& host, int fd, const void* descriptor) {
  win::SECURITY_DESCRIPTOR_RELATIVE rel;
  std::memcpy(&rel, descriptor, sizeof rel);
  if (!rel.Dacl) return ok();
  auto* acl = reinterpret_cast<win::ACL*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(descriptor)) + rel.Dacl);
  const win::SECURITY_INFORMATION info =
      win::DACL_SECURITY_INFORMATION | ((rel.Control & win::SE_DACL_PROTECTED) ? win::PROTECTED_DACL_SECURITY_INFORMATION : 0);
  std::vector<win::Ace> aces;
  auto rec = win::dacl_record(info, acl, host, &aces);
  if (!rec) return std::move(rec).error();
  if (::fsetxattr(fd, win::kDaclAttribute, rec->data(), rec->size(), 0) != 0) return win::last_os_error_from_errno();
  win::apply_mode_bits(std::filesystem::path("/proc/self/fd") / std::to_string(fd), false, aces);
  return ok();
}

bool has_own_access_list(std::string_view windows_path) { return win::load_dacl(host_path(windows_path)).has_value(); }

Status check_access(const std::filesystem::path& host, uint32_t desired) {
  if (own_list_grants(host, desired).value_or(true)) return ok();
  return access_denied();
}

Status check_access_or_parent(const std::filesystem::path& host, uint32_t desired, uint32_t parent_right) {
  if (own_list_grants(host, desired).value_or(true)) return ok();
  if (host.has_parent_path() && own_list_grants(host.parent_path(), parent_right).value_or(true)) return ok();
  return access_denied();
}

}  // namespace kv::winsim

namespace kv::winsim {

std::vector<AccessCall> access_calls() {
  std::lock_guard lock(win::access_record().mu);
  return win::access_record().calls.entries();
}

void clear_access_calls() {
  std::lock_guard lock(win::access_record().mu);
  win::access_record().calls.clear();
}

void record_access_call(std::string call, std::string object, uint32_t access) {
  std::lock_guard lock(win::access_record().mu);
  win::access_record().calls.push({std::move(call), std::move(object), access});
}

}  // namespace kv::winsim
