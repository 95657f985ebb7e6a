// The simulated access check: whether the calling thread's token may open a path, link a
// name into a folder or give a path an owner, by the list the path holds or inherits; and
// the lists the machine gives new objects and its own folders.
#include "platform/sim/winsim_access.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security.hpp"
#include "platform/win/security_internal.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_impersonation.hpp"
#include "platform/sim/winsim_owner.hpp"

namespace kv::winsim {

namespace {

// Whether the entries grant every desired right to the token, walked in order as Windows
// walks them.
bool aces_grant(const std::vector<win::Ace>& aces, uint32_t desired, TokenOfCall& token) {
  uint32_t missing = desired;
  for (const auto& ace : aces) {
    if (ace.flags & win::INHERIT_ONLY_ACE) continue;
    const auto& sids = token.sids();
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

// The path with every link and junction on its way followed. A path that is there is asked
// of the kernel (one open, one read of the handle's name); one that is not is worked out
// name by name as weakly_canonical does, and so is one that went while it was asked.
std::filesystem::path resolved(const std::filesystem::path& host) {
  const int fd = ::open(host.c_str(), O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    char name[PATH_MAX];
    const std::string handle = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(handle.c_str(), name, sizeof name);
    struct stat by_handle {}, by_name {};
    const bool same = n > 0 && size_t(n) < sizeof name && name[0] == '/' && ::fstat(fd, &by_handle) == 0 &&
                      ::stat(std::string(name, size_t(n)).c_str(), &by_name) == 0 &&
                      by_handle.st_dev == by_name.st_dev && by_handle.st_ino == by_name.st_ino;
    ::close(fd);
    if (same) return std::filesystem::path(std::string(name, size_t(n)));
  }
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(host, ec);
  return ec ? host : real;
}

// The list the access checks weigh for the path (its own or the one it inherits); none
// when the path stands under the machine's open folders.
std::optional<std::vector<win::Ace>> weighed_list(const std::filesystem::path& host) {
  // The object a path names once its links and junctions are followed: its list is the one
  // that counts, wherever the name that reached it lies. Its own list is read through the
  // name (the read follows every link); what it inherits comes from the folders above the
  // object itself.
  if (auto own = win::load_dacl(host)) return std::move(own->aces);
  auto passed = win::passed_down(resolved(host));
  if (passed.entries.empty()) return std::nullopt;
  return std::move(passed.entries);
}

// Whether the path's list grants every desired right to the token; none when the path
// stands under the machine's open folders.
std::optional<bool> own_list_grants(const std::filesystem::path& host, uint32_t desired, TokenOfCall& token) {
  const auto aces = weighed_list(host);
  if (!aces) return std::nullopt;
  return aces_grant(*aces, desired, token);
}

Status access_denied() {
  win::SetLastError(win::ERROR_ACCESS_DENIED);
  return Error::os(win::ERROR_ACCESS_DENIED);
}

}  // namespace

Status check_link_access(const std::filesystem::path& host, uint32_t desired, uint32_t parent_right) {
  const std::filesystem::path folder = resolved(host.parent_path());
  const auto passed = win::passed_down(folder / host.filename());
  TokenOfCall token;
  if (passed.entries.empty() || aces_grant(passed.entries, desired, token)) return ok();
  if (parent_right && own_list_grants(folder, parent_right, token).value_or(true)) return ok();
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

const std::vector<std::string>& TokenOfCall::sids() {
  if (!sids_) sids_ = effective_token_sids();
  return *sids_;
}

std::optional<std::vector<Grant>> allow_entries(const std::filesystem::path& host) {
  const auto aces = weighed_list(host);
  if (!aces) return std::nullopt;
  std::vector<Grant> out;
  for (const auto& ace : *aces) {
    if (ace.type != win::ACCESS_ALLOWED_ACE_TYPE || (ace.flags & win::INHERIT_ONLY_ACE)) continue;
    uint32_t rights = ace.mask & 0x0FFFFFFFu;
    if (ace.mask & win::GENERIC_READ) rights |= win::FILE_GENERIC_READ;
    if (ace.mask & win::GENERIC_WRITE) rights |= win::FILE_GENERIC_WRITE;
    if (ace.mask & win::GENERIC_EXECUTE) rights |= win::FILE_GENERIC_EXECUTE;
    if (ace.mask & win::GENERIC_ALL) rights |= win::FILE_ALL_ACCESS;
    out.push_back({win::sid_string(ace.sid.data()), rights});
  }
  return out;
}

Status check_access(const std::filesystem::path& host, uint32_t desired) {
  TokenOfCall token;
  return check_access(host, desired, token);
}

Status check_access(const std::filesystem::path& host, uint32_t desired, TokenOfCall& token) {
  if (own_list_grants(host, desired, token).value_or(true)) return ok();
  return access_denied();
}

Status check_access_or_parent(const std::filesystem::path& host, uint32_t desired, uint32_t parent_right) {
  TokenOfCall token;
  if (own_list_grants(host, desired, token).value_or(true)) return ok();
  if (host.has_parent_path() && own_list_grants(host.parent_path(), parent_right, token).value_or(true)) return ok();
  return access_denied();
}

}  // namespace kv::winsim
