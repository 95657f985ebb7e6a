// The security calls on files and folders (Get/SetNamedSecurityInfoW, Get/SetSecurityInfo)
// and the machine's record behind them: a path's own access list and owner kept in extended
// attributes, what the folders above pass down, and the mode bits a list gives.
#include "platform/win/security.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/win/fileapi.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security_internal.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_holds.hpp"
#include "platform/sim/winsim_oplock.hpp"
#include "platform/sim/winsim_owner.hpp"

namespace kv::win {

namespace {

namespace fs = std::filesystem;

// Principals whose access Linux expresses through the group and other bits.
bool is_broad_principal(const uint8_t* sid) {
  const std::string s = sid_string(sid);
  return s == "S-1-1-0" || s == "S-1-5-11" || s == "S-1-5-32-545" || s == "S-1-5-4";
}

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

}  // namespace

// ---- the machine's record of a path's list ----

namespace {

DWORD missing_path_code(const fs::path& host) {
  std::error_code ec;
  if (host.has_parent_path() && !fs::exists(host.parent_path(), ec)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace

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

namespace {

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

}  // namespace

// What the folders above a path pass down to it: whether any of them (up to the machine's
// root) keeps a list, and what the nearest one that does passes to the path.
PassedDown passed_down(const fs::path& host) {
  std::error_code ec;
  const bool is_dir = fs::is_directory(host, ec);
  const fs::path raw_top = winsim::root();
  const std::string resolved_top = winsim::canonical_root(raw_top);
  const fs::path top = resolved_top.empty() ? raw_top : fs::path(resolved_top);
  fs::path at = host;
  for (int levels = 1; at.has_parent_path() && at.parent_path() != at; ++levels) {
    at = at.parent_path();
    if (at == top || at == top.parent_path() || at == raw_top || at == raw_top.parent_path()) break;
    if (auto d = load_dacl(at)) return {true, inheritable_entries(d->aces, is_dir, levels)};
  }
  return {};
}

namespace {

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
}  // namespace

Bytes owner_of(const fs::path& host) {
  uint8_t buf[8 + 4 * SID_MAX_SUB_AUTHORITIES];
  return owner_of_record(buf, ::getxattr(host.c_str(), kOwnerAttribute, buf, sizeof buf));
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

// ---- named objects ----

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

namespace {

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
  {
    winsim::HoldOpen hold;
    hold.api = "SetNamedSecurityInfoW";
    hold.breaks_oplock = true;
    hold.access = ((info & DACL_SECURITY_INFORMATION) ? WRITE_DAC : 0) | ((info & OWNER_SECURITY_INFORMATION) ? WRITE_OWNER : 0);
    hold.disposition = OPEN_EXISTING;
    winsim::note_open_call({host, host, path}, hold);
  }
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
  {
    winsim::HoldOpen hold;
    hold.api = "GetNamedSecurityInfoW";
    hold.breaks_oplock = true;
    hold.access = READ_CONTROL;
    hold.disposition = OPEN_EXISTING;
    winsim::note_open_call({host, host, path}, hold);
  }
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
