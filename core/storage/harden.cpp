#include "core/storage/harden.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/deadline_calls.hpp"
#include "core/storage/access_lists.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "platform/base/log.hpp"
#include "platform/base/random.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/account_lookup.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/fileapi_security.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/security.hpp"

namespace kv::storage {

namespace {

struct SidFree {
  void operator()(void* sid) const { win::FreeSid(sid); }
};
struct LocalFreer {
  void operator()(void* block) const { win::LocalFree(block); }
};
using SidPtr = std::unique_ptr<void, SidFree>;
using AclPtr = std::unique_ptr<win::ACL, LocalFreer>;

Error last_system_error() { return Error::os(win::GetLastError()); }

Result<SidPtr> well_known_sid(std::initializer_list<win::DWORD> subs) {
  win::DWORD s[8] = {};
  size_t i = 0;
  for (auto v : subs) s[i++] = v;
  win::PSID sid = nullptr;
  if (!win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, static_cast<win::BYTE>(subs.size()), s[0], s[1],
                                     s[2], s[3], s[4], s[5], s[6], s[7], &sid))
    return last_system_error();
  return SidPtr(sid);
}

// The TokenUser record of a token, in a buffer that holds the SID it names.
Result<std::vector<uint8_t>> token_user_of(win::HANDLE token) {
  win::DWORD size = 0;
  (void)win::GetTokenInformation(token, win::TokenUser, nullptr, 0, &size);  // learns the size
  std::vector<uint8_t> buf(size ? size : 1);
  if (!win::GetTokenInformation(token, win::TokenUser, buf.data(), size, &size)) return last_system_error();
  return buf;
}

// The same for this process's token.
Result<std::vector<uint8_t>> token_user() {
  win::HANDLE token = nullptr;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token)) return last_system_error();
  auto user = token_user_of(token);
  (void)win::CloseHandle(token);
  return user;
}

// The string form of the SID that a TokenUser record names.
Result<std::string> user_sid_text(const std::vector<uint8_t>& user_buf) {
  win::TOKEN_USER user;
  std::memcpy(&user, user_buf.data(), sizeof user);
  win::LPWSTR text = nullptr;
  if (!win::ConvertSidToStringSidW(user.User.Sid, &text)) return last_system_error().context("ConvertSidToStringSidW");
  std::string sid = utf16_to_utf8_lossy(std::u16string_view(text));
  win::LocalFree(text);
  return sid;
}

win::EXPLICIT_ACCESS_W full_access(win::PSID sid) {
  win::EXPLICIT_ACCESS_W e{};
  e.grfAccessPermissions = win::GENERIC_ALL;
  e.grfAccessMode = win::SET_ACCESS;
  e.grfInheritance = win::NO_INHERITANCE;
  e.Trustee.pMultipleTrustee = nullptr;
  e.Trustee.MultipleTrusteeOperation = win::NO_MULTIPLE_TRUSTEE;
  e.Trustee.TrusteeForm = win::TRUSTEE_IS_SID;
  e.Trustee.TrusteeType = win::TRUSTEE_IS_UNKNOWN;
  e.Trustee.ptstrName = static_cast<win::LPWSTR>(sid);
  return e;
}

// The shared data folder's own list (passed down to what is made in it) or that of a file in
// it.
Result<SecurityDescriptor> shared_data_list(bool folder) {
  return convert_access_list(folder ? AccessList::shared_data_folder : AccessList::shared_data_file);
}

Status protect_path(const std::string& path, win::ACL* acl) {
  auto wide = utf8_to_utf16(path);
  const win::DWORD rc =
      wide ? win::SetNamedSecurityInfoW(wide->data(), win::SE_FILE_OBJECT,
                                        win::DACL_SECURITY_INFORMATION | win::PROTECTED_DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, acl, nullptr)
           : win::ERROR_INVALID_NAME;
  if (rc != win::ERROR_SUCCESS)
    return Error("SetNamedSecurityInfoW failed for " + debug_quote(path) + ": " + std::to_string(rc));
  return ok();
}

// The rights of a handle that sets the list and the owner; the list alone needs no
// WRITE_OWNER.
constexpr win::DWORD kProtectRights = win::READ_CONTROL | win::WRITE_DAC | win::WRITE_OWNER;
constexpr win::DWORD kListRights = win::READ_CONTROL | win::WRITE_DAC;
constexpr win::DWORD kShareAll = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;

// What a name of a protected folder holds, looked at through a handle on the entry itself:
// a link (or junction) is never followed.
struct OpenedEntry {
  win::File file;
  win::DWORD attributes = 0;
  bool on_disk = true;  // false for a pipe or device that stands in the folder
};

Result<OpenedEntry> open_entry(const std::string& path, win::DWORD rights = kProtectRights) {
  OpenedEntry entry;
  KV_TRY_ASSIGN(entry.file, win::create_file(path, rights, kShareAll, win::OPEN_EXISTING,
                                             win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_BACKUP_SEMANTICS));
  if (entry.file.type() != win::FILE_TYPE_DISK) {
    entry.on_disk = false;
    return entry;
  }
  KV_TRY_ASSIGN(const auto info, entry.file.information());
  entry.attributes = info.attributes;
  return entry;
}

// The list, and the Administrators as owner when `set_owner`, through the open handle: the
// very file that was looked at.
Status protect_handle(win::File& file, const std::string& path, win::ACL* acl, bool set_owner = true,
                      std::string_view call = "SetSecurityInfo") {
  SidPtr admins;
  if (set_owner) {
    KV_TRY_ASSIGN(admins, well_known_sid({win::SECURITY_BUILTIN_DOMAIN_RID, win::DOMAIN_ALIAS_RID_ADMINS}));
  }
  const win::SECURITY_INFORMATION info = (set_owner ? win::OWNER_SECURITY_INFORMATION : 0) |
                                         win::DACL_SECURITY_INFORMATION | win::PROTECTED_DACL_SECURITY_INFORMATION;
  const win::DWORD rc = win::SetSecurityInfo(file, win::SE_FILE_OBJECT, info, admins.get(), nullptr, acl, nullptr);
  if (rc != win::ERROR_SUCCESS)
    return Error(std::string(call) + " failed for " + debug_quote(path) + ": " + std::to_string(rc));
  return ok();
}

// The call named when the state folder or one of its files cannot be given its list.
constexpr std::string_view kStateListCall = "SetNamedSecurityInfoW";

// Takes a link or junction out of a protected folder (`folder` names it in the texts,
// `removed` is the warning): what the link names keeps its list.
Status remove_link(const std::string& path, win::DWORD attributes, std::string_view folder, const char* removed) {
  auto st = (attributes & win::FILE_ATTRIBUTE_DIRECTORY) ? win::remove_directory(path) : win::delete_file(path);
  if (!st && !is_not_found(st.error()))
    return std::move(st).error().context("remove the link " + debug_quote(path) + " from the " + std::string(folder));
  KV_WARN(kLogTarget, removed, log::field("path", path));
  return ok();
}

// Whether the string SID is a user account's, the machine's or a domain's (S-1-5-21-...):
// never a group's nor a well-known one.
bool is_user_sid(std::string_view sid) {
  constexpr std::string_view kUserAuthority = "S-1-5-21-";
  return sid.size() > kUserAuthority.size() && sid.starts_with(kUserAuthority) &&
         sid.find_first_not_of("0123456789-", kUserAuthority.size()) == std::string_view::npos;
}

// Whether the SDDL entries are the host-only ones followed by one user's reader entry.
bool is_host_and_reader_entries(std::string_view entries) {
  const auto reader = user_of_entries(AccessList::host_file_with_reader, entries);
  return reader && is_user_sid(*reader);
}

// The entries of the host-only list as a file keeps it.
std::string host_only_entries() {
  const std::string sddl = access_list_sddl(AccessList::host_only_file);
  return sddl.substr(sddl.find('('));
}

// The entries of the open file's list in SDDL, when the list is protected (read through
// the handle, READ_CONTROL); none when it is not or cannot be read.
std::optional<std::string> protected_entries(win::File& file) {
  win::ACL* dacl = nullptr;
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  if (win::GetSecurityInfo(file, win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                           nullptr, &sd) != win::ERROR_SUCCESS)
    return std::nullopt;
  const auto read = SecurityDescriptor::adopt(sd).dacl_sddl();
  if (!read) return std::nullopt;
  const std::string& sddl = *read;
  // "D:" and the list's flags (protected, whatever else), then the entries.
  const size_t entries = sddl.find('(');
  if (!sddl.starts_with("D:") || entries == std::string::npos || sddl.substr(2, entries - 2).find('P') == std::string::npos)
    return std::nullopt;
  return sddl.substr(entries);
}

// Whether the open file's list is the host-only one.
bool has_host_only_list(win::File& file) { return protected_entries(file) == host_only_entries(); }

// Whether the open file's list is closed tighter than the shared data folder's files: the
// host-only one, or that and one user who may read it.
bool has_closed_list(win::File& file) {
  const auto entries = protected_entries(file);
  return entries && (*entries == host_only_entries() || is_host_and_reader_entries(*entries));
}

// CreateFileW with security attributes whose descriptor holds the list (the user's entry,
// when given, for `user_sid`): the list a file the call creates is given as it is made.
Result<win::File> create_file_with_list(const std::string& path, win::DWORD access, win::DWORD share,
                                        win::DWORD disposition, AccessList list, std::string_view user_sid = {}) {
  KV_TRY_ASSIGN(const SecurityDescriptor sd, convert_access_list(list, user_sid));
  win::SECURITY_ATTRIBUTES made_with = sd.attributes();
  return win::create_file(path, access, share, disposition, 0, &made_with);
}

// The sweeps of the machine-wide folder open every entry in it for its list; a user who may
// read an entry (a log's backup) may hold such an open with an oplock she never lets go of.
// Each entry's calls run on a lane of their own within a deadline, the whole sweep within
// one too: an entry past it is passed over (it keeps the list it had, and the next sweep
// tries it again), and the sweep goes on with the others.
constexpr std::chrono::milliseconds kSweepEntryDeadline{2000};
constexpr std::chrono::milliseconds kSweepDeadline{6000};
constexpr size_t kSweepThreads = 4;

// One entry's call: whether its caller gave up on it, and whether it has returned.
struct SweepCall {
  std::atomic<bool> given_up{false};
  bool ended = false;  // under SweepCalls::mu
};

// The lane, and the entries whose call was left behind and has not returned yet: a later
// sweep passes over those at once instead of leaving another thread behind on them.
struct SweepCalls {
  async::DeadlineLane lane{{"folder-sweep", kSweepThreads, false}};
  std::mutex mu;
  std::map<std::string, std::shared_ptr<SweepCall>> left_behind;
};

// Never destroyed: a call left behind may return while the process ends.
SweepCalls& sweep_calls() {
  static auto* const calls = new SweepCalls;
  return *calls;
}

// One sweep of a folder: runs each entry's calls within the deadlines above.
class FolderSweep {
 public:
  FolderSweep() : until_(std::chrono::steady_clock::now() + kSweepDeadline) {}

  // Runs `work` on the entry at `path`; the work is told (through the flag) once its caller
  // has given up, and then changes nothing. An error when the entry is passed over, saying
  // why.
  template <class T>
  Result<Result<T>> on_entry(const std::string& path, std::function<Result<T>(const std::atomic<bool>&)> work) {
    SweepCalls& calls = sweep_calls();
    {
      std::lock_guard lock(calls.mu);
      if (calls.left_behind.count(path))
        return Error("an earlier look at it has not returned yet (another account may hold it)");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0))
      return async::missed_deadline("sweep the folder", kSweepDeadline).context("not looked at");
    const auto deadline = std::min(kSweepEntryDeadline, left);
    auto call = std::make_shared<SweepCall>();
    auto got = calls.lane.call<Result<T>>(
        [call, path, work = std::move(work)]() -> Result<T> {
          auto out = work(call->given_up);
          SweepCalls& c = sweep_calls();
          std::lock_guard lock(c.mu);
          call->ended = true;
          if (auto it = c.left_behind.find(path); it != c.left_behind.end() && it->second == call) c.left_behind.erase(it);
          return out;
        },
        deadline, "open " + debug_quote(path) + " for its list");
    if (got) return std::move(got).value();
    if (got.error().why == async::DeadlineMiss::Why::late) {
      call->given_up = true;
      std::lock_guard lock(calls.mu);
      if (!call->ended) calls.left_behind[path] = call;
    }
    return std::move(std::move(got).error().error).context("another account may hold it");
  }

 private:
  std::chrono::steady_clock::time_point until_;
};

// The warning for an entry a sweep passed over.
void warn_passed_over(const std::string& path, const Error& why) {
  KV_WARN(kLogTarget, "passed over a file of the shared data folder; it keeps its list until a later start",
          log::field("path", path), log::field("error", why));
}

constexpr std::string_view kSharedFolder = "shared data folder";
constexpr const char* kSharedLinkRemoved = "removed a link from the shared data folder; what it names is left as it was";
constexpr std::string_view kStateFolder = "state folder";
constexpr const char* kStateLinkRemoved = "removed a link from a state folder; what it names is left as it was";

}  // namespace

Status harden_state_dir(std::string_view dir_view) {
  const std::string dir(dir_view);
  KV_TRY_ASSIGN(SidPtr system, well_known_sid({win::SECURITY_LOCAL_SYSTEM_RID}));
  KV_TRY_ASSIGN(SidPtr admins, well_known_sid({win::SECURITY_BUILTIN_DOMAIN_RID, win::DOMAIN_ALIAS_RID_ADMINS}));
  KV_TRY_ASSIGN(std::vector<uint8_t> user_buf, token_user());
  win::TOKEN_USER user;
  std::memcpy(&user, user_buf.data(), sizeof user);

  win::EXPLICIT_ACCESS_W entries[3] = {full_access(system.get()), full_access(admins.get()),
                                       full_access(user.User.Sid)};
  win::ACL* raw_acl = nullptr;
  const win::DWORD rc = win::SetEntriesInAclW(3, entries, nullptr, &raw_acl);
  if (rc != win::ERROR_SUCCESS) return Error("SetEntriesInAclW failed: " + std::to_string(rc));
  AclPtr acl(raw_acl);

  // The folder is looked at and protected through one handle: a folder that is a link or
  // junction is refused, and what it names keeps its list.
  {
    auto opened = open_entry(dir, kListRights);
    if (!opened) {
      if (auto code = opened.error().os_code())
        return Error(std::string(kStateListCall) + " failed for " + debug_quote(dir) + ": " + std::to_string(*code));
      return std::move(opened).error().context("open the state folder " + debug_quote(dir));
    }
    OpenedEntry folder = std::move(*opened);
    if (folder.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT)
      return Error("the state folder " + debug_quote(dir) + " is a link or junction; what it names is not protected");
    if (!folder.on_disk || !(folder.attributes & win::FILE_ATTRIBUTE_DIRECTORY))
      return Error("the state folder " + debug_quote(dir) + " is not a folder");
    KV_TRY(protect_handle(folder.file, dir, acl.get(), /*set_owner=*/false, kStateListCall));
  }

  // The directory is protected; now every regular file directly inside it, each looked at
  // and protected through a handle on the entry itself: a link or junction is taken out
  // (what it names keeps its list), a pipe or device is no file to protect. Whatever
  // cannot be reached here keeps an access list that may expose the key and the token,
  // so it is reported rather than passed over.
  auto names = win::list_directory(dir);
  if (!names.ok()) {
    return std::move(names).error().context(
        "protected the directory " + debug_quote(dir) + " but could not list it; the files in it stay unprotected");
  }
  std::vector<std::string> unexamined;
  std::optional<Error> first_cause;
  for (const auto& name : *names) {
    const std::string path = winpath::join(dir, name);
    auto entry = open_entry(path, kListRights);
    if (!entry.ok()) {
      if (is_not_found(entry.error())) continue;  // gone since the listing
      unexamined.push_back(debug_quote(name));
      if (!first_cause) first_cause = std::move(entry).error();
      continue;
    }
    if (!entry->on_disk) continue;
    if (entry->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) {
      entry->file.close();
      KV_TRY(remove_link(path, entry->attributes, kStateFolder, kStateLinkRemoved));
      continue;
    }
    if (entry->attributes & win::FILE_ATTRIBUTE_DIRECTORY) continue;
    KV_TRY(protect_handle(entry->file, path, acl.get(), /*set_owner=*/false, kStateListCall));
  }
  if (!unexamined.empty()) {
    std::string list;
    for (const auto& n : unexamined) list += (list.empty() ? "" : ", ") + n;
    return std::move(*first_cause).context("protected the directory " + debug_quote(dir) +
                                           " but could not examine these files in it, which stay unprotected: " + list);
  }
  KV_INFO(kLogTarget, "Applied protected DACL (SYSTEM + Administrators + current user)", log::field("dir", dir));
  return ok();
}

Status protect_shared_data_folder(std::string_view dir_view, std::vector<PassedOver>* skipped) {
  const std::string dir(dir_view);
  KV_TRY(win::create_directory_all(dir));
  KV_TRY_ASSIGN(const SecurityDescriptor folder_list, shared_data_list(true));
  // Shared with a call left behind, which may return after this sweep.
  KV_TRY_ASSIGN(const SecurityDescriptor file_list, shared_data_list(false));
  {
    KV_TRY_ASSIGN(OpenedEntry folder, open_entry(dir).context("open the shared data folder " + debug_quote(dir)));
    if (folder.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT)
      return Error("the shared data folder " + debug_quote(dir) +
                   " is a link or junction; what it names is not protected");
    if (!folder.on_disk || !(folder.attributes & win::FILE_ATTRIBUTE_DIRECTORY))
      return Error("the shared data folder " + debug_quote(dir) + " is not a folder");
    KV_TRY(protect_handle(folder.file, dir, folder_list.dacl()));
  }
  // No user can add a name now; what was planted before is looked at entry by entry.
  auto names = win::list_directory(dir);
  if (!names.ok()) return std::move(names).error().context("list " + debug_quote(dir));
  FolderSweep sweep;
  for (const auto& name : *names) {
    const std::string path = winpath::join(dir, name);
    auto done = sweep.on_entry<bool>(path, [path, file_list](const std::atomic<bool>& given_up) -> Result<bool> {
      auto entry = open_entry(path);
      if (!entry.ok()) {
        if (is_not_found(entry.error())) return true;  // gone since the listing
        return std::move(entry).error().context("open " + debug_quote(path));
      }
      // Past its deadline the sweep has gone on without it: nothing changes.
      if (given_up) return false;
      if (!entry->on_disk) return true;  // no file of the disk: nothing to protect
      if (entry->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) {
        entry->file.close();
        KV_TRY(remove_link(path, entry->attributes, kSharedFolder, kSharedLinkRemoved));
        return true;
      }
      if (entry->attributes & win::FILE_ATTRIBUTE_DIRECTORY) return true;  // a folder of its own
      if (has_closed_list(entry->file)) return true;  // closed tighter than the folder's files
      KV_TRY(protect_handle(entry->file, path, file_list.dacl()));
      return true;
    });
    if (!done) {
      if (skipped) skipped->push_back({path, std::move(done).error()});
      else warn_passed_over(path, done.error());
      continue;
    }
    KV_TRY(std::move(*done));
  }
  return ok();
}

void warn_passed_over(const std::vector<PassedOver>& entries) {
  for (const auto& e : entries) warn_passed_over(e.path, e.why);
}

Result<win::File> open_host_only_file(std::string_view path_view, win::DWORD access, win::DWORD share,
                                      win::DWORD disposition) {
  const std::string path(path_view);
  auto file = create_file_with_list(path, access | kListRights, share, disposition, AccessList::host_only_file);
  if (!file) return file;
  // One made before, by an earlier build or under another list, is put right through the
  // handle; until then it was open to whoever its list let in.
  if (!has_host_only_list(*file)) {
    KV_TRY_ASSIGN(const SecurityDescriptor list, convert_access_list(AccessList::host_only_file_given));
    KV_TRY(protect_handle(*file, path, list.dacl(), /*set_owner=*/false));
  }
  return file;
}

Result<win::File> create_file_readable_by(std::string_view path_view, win::DWORD access, win::DWORD share,
                                          const std::optional<std::string>& reader_sid) {
  const std::string path(path_view);
  if (reader_sid && !is_user_sid(*reader_sid)) return Error("not a user's SID: " + debug_quote(*reader_sid));
  return create_file_with_list(path, access, share, win::CREATE_NEW, AccessList::host_file_with_reader,
                               reader_sid.value_or(""));
}

Status close_file_to_host(std::string_view path_view) {
  const std::string path(path_view);
  KV_TRY_ASSIGN(OpenedEntry entry, open_entry(path, kListRights).context("open " + debug_quote(path)));
  if (!entry.on_disk || (entry.attributes & (win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_DIRECTORY)))
    return Error(debug_quote(path) + " is not a regular file; its list is left as it is");
  KV_TRY_ASSIGN(const SecurityDescriptor list, convert_access_list(AccessList::host_only_file_given));
  return protect_handle(entry.file, path, list.dacl(), /*set_owner=*/false);
}

namespace {

constexpr std::string_view kLocalSystemSid = "S-1-5-18";
constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
constexpr std::string_view kSetAsideMark = ".untrusted";
// How deep below the machine-wide folder entries are looked at (agent\evidence\host\... is 3).
constexpr int kMaxVetDepth = 8;
// After the plain name, names with a random part: 64 bits from the system's random
// source, which nobody can take in advance; a few draws only ever meet a name by chance.
constexpr int kSetAsideDraws = 8;
constexpr size_t kSetAsideRandomBytes = 8;

// The account a SID names, "DOMAIN\name" (or the name alone), when the system knows it.
std::optional<std::string> account_name_of(win::PSID sid) {
  win::WCHAR name[256] = {}, domain[256] = {};
  win::DWORD name_len = 256, domain_len = 256;
  win::SID_NAME_USE use{};
  if (!win::LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use)) return std::nullopt;
  std::string out = utf16_to_utf8_lossy(std::u16string_view(name, name_len));
  if (domain_len > 0) out = utf16_to_utf8_lossy(std::u16string_view(domain, domain_len)) + "\\" + out;
  return out;
}

// The owner of the open entry: its string SID, and its descriptor for the account's name,
// which is looked up only when a refusal names it.
class Owner {
 public:
  Owner() = default;
  Owner(Owner&& o) noexcept : sid(std::move(o.sid)), sd_(std::exchange(o.sd_, nullptr)), owner_(o.owner_) {}
  Owner& operator=(Owner&&) = delete;
  Owner(const Owner&) = delete;
  ~Owner() { win::LocalFree(sd_); }

  std::string sid = "(none)";
  // "S-1-5-21-... (MACHINE\alice)", or the SID alone when the system does not know it.
  std::string shown() const {
    const auto name = owner_ ? account_name_of(owner_) : std::nullopt;
    return name ? sid + " (" + *name + ")" : sid;
  }

 private:
  friend Result<Owner> owner_of(win::File& file, const std::string& path);
  win::PSECURITY_DESCRIPTOR sd_ = nullptr;
  win::PSID owner_ = nullptr;  // within sd_
};

Result<Owner> owner_of(win::File& file, const std::string& path) {
  Owner out;
  const win::DWORD rc = win::GetSecurityInfo(file, win::SE_FILE_OBJECT, win::OWNER_SECURITY_INFORMATION, &out.owner_,
                                             nullptr, nullptr, nullptr, &out.sd_);
  if (rc != win::ERROR_SUCCESS)
    return Error("GetSecurityInfo failed for " + debug_quote(path) + ": " + std::to_string(rc));
  if (out.owner_) {
    win::LPWSTR wide = nullptr;
    if (win::ConvertSidToStringSidW(out.owner_, &wide)) {
      out.sid = utf16_to_utf8_lossy(std::u16string_view(wide));
      win::LocalFree(wide);
    }
  }
  return out;
}

// Why the entry may not be trusted, or nothing when it may.
Result<std::optional<std::string>> distrust(OpenedEntry& entry, const std::string& path) {
  if (!entry.on_disk) return std::optional<std::string>("is not a file or folder of the disk");
  if (entry.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) return std::optional<std::string>("is a link or junction");
  KV_TRY_ASSIGN(const Owner owner, owner_of(entry.file, path));
  if (owner.sid != kLocalSystemSid && owner.sid != kAdministratorsSid)
    return std::optional<std::string>("is owned by " + owner.shown() + ", neither LocalSystem nor the Administrators");
  return std::optional<std::string>();
}

// Why an entry whose list refuses the host even a look at it (its owner and list) is not
// trusted: another account made it and closed it.
constexpr std::string_view kRefusesALook = "cannot be looked at (its list refuses the host)";
bool refused_a_look(const Error& e) { return e.os_code() == win::ERROR_ACCESS_DENIED; }

// Whether the name is one an earlier start set aside: "<name>.untrusted", or with "-" and
// lower-case hexadecimal digits after it (the decimal numbers of older starts included).
bool set_aside_before(std::string_view name) {
  const size_t at = name.rfind(kSetAsideMark);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = name.substr(at + kSetAsideMark.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '-') return false;
  return rest.substr(1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "-" and the random part of a set-aside name.
std::string random_set_aside_suffix() {
  uint8_t bytes[kSetAsideRandomBytes];
  fill_random(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "-";
  for (const uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Renames what lies at `path` (a link itself, never what it names) to a free name beside
// it: "<path>.untrusted" when free, else "<path>.untrusted-<16 random hex digits>". The
// plain name can be taken in advance by whoever made what is set aside; the random ones
// cannot, so the names never run out.
Result<SetAsideEntry> set_aside(const std::string& path, std::string why) {
  const std::string base = path + std::string(kSetAsideMark);
  for (int n = 0; n <= kSetAsideDraws; ++n) {
    std::string to = n == 0 ? base : base + random_set_aside_suffix();
    auto moved = win::move_file(path, to, 0);
    if (moved) return SetAsideEntry{path, std::move(to), std::move(why)};
    const auto code = moved.error().os_code();
    if (code != win::ERROR_ALREADY_EXISTS && code != win::ERROR_FILE_EXISTS)
      return std::move(moved).error().context("set aside " + debug_quote(path) + ", which " + why);
  }
  return Error("no free name to set aside " + debug_quote(path) + ", which " + why);
}

// Looks at every entry below the trusted folder `dir`, setting aside what may not be trusted.
// What the look at one entry found: gone, set aside, or trusted (a folder or not).
struct EntryLook {
  std::optional<SetAsideEntry> moved;
  bool gone = false;
  bool is_folder = false;
};

// Looks at one entry, setting it aside when it may not be trusted. A look left behind that
// returns later may still set it aside: what may not be trusted goes, whenever it is seen.
Result<EntryLook> look_at_entry(const std::string& path) {
  EntryLook look;
  auto entry = open_entry(path, win::READ_CONTROL);
  if (!entry.ok()) {
    if (is_not_found(entry.error())) {
      look.gone = true;  // gone since the listing
      return look;
    }
    if (!refused_a_look(entry.error())) return std::move(entry).error().context("open " + debug_quote(path));
    KV_TRY_ASSIGN(look.moved, set_aside(path, std::string(kRefusesALook)));
    return look;
  }
  KV_TRY_ASSIGN(auto why, distrust(*entry, path));
  look.is_folder = entry->attributes & win::FILE_ATTRIBUTE_DIRECTORY;
  entry->file.close();
  if (why) {
    KV_TRY_ASSIGN(look.moved, set_aside(path, std::move(*why)));
  }
  return look;
}

Status vet_folder_contents(const std::string& dir, int depth, std::vector<SetAsideEntry>* out, FolderSweep& sweep) {
  auto names = win::list_directory(dir);
  if (!names.ok()) return std::move(names).error().context("list " + debug_quote(dir));
  for (const auto& name : *names) {
    if (set_aside_before(name)) continue;
    const std::string path = winpath::join(dir, name);
    auto looked = sweep.on_entry<EntryLook>(path, [path](const std::atomic<bool>&) { return look_at_entry(path); });
    if (!looked) {
      // Not looked at in time: it stays where it is, named in the warnings, and the next
      // start looks again.
      out->push_back(SetAsideEntry{path, "", std::move(looked).error().one_line()});
      continue;
    }
    KV_TRY_ASSIGN(EntryLook look, std::move(*looked));
    if (look.gone) continue;
    if (look.moved) {
      out->push_back(std::move(*look.moved));
      continue;
    }
    if (look.is_folder && depth < kMaxVetDepth) KV_TRY(vet_folder_contents(path, depth + 1, out, sweep));
  }
  return ok();
}

}  // namespace

Result<std::vector<SetAsideEntry>> secure_machine_folder(std::string_view dir_view) {
  const std::string dir(dir_view);
  KV_TRY_ASSIGN(const SecurityDescriptor folder_list, shared_data_list(true));
  std::vector<SetAsideEntry> set_aside_entries;
  // Setting one of hers aside and making the host's own takes three rounds; a name taken
  // again and again ends the call, and the caller tries again later.
  constexpr int kAttempts = 8;
  bool secured = false;
  std::string last_why;  // why the last folder at the name was set aside: whose it was
  // The folder's name lies in the machine's program data, where any user may make a file or
  // folder of her own first and hold it (open, or with an oplock she never lets go of): each
  // call on the name runs within the deadline, and once one is left behind nothing more is
  // tried (the caller tries again later).
  async::DeadlineSequence on_the_name;
  const auto set_aside_within = [&](std::string why) {
    return on_the_name.call<SetAsideEntry>([dir, why] { return set_aside(dir, why); }, async::kUserFileDeadline,
                                           "set aside " + debug_quote(dir));
  };
  for (int attempt = 0; attempt < kAttempts && !secured; ++attempt) {
    auto opened = on_the_name.call<OpenedEntry>([dir] { return open_entry(dir); }, async::kUserFileDeadline,
                                                "open " + debug_quote(dir));
    if (!opened) {
      if (refused_a_look(opened.error())) {
        last_why = kRefusesALook;
        KV_TRY_ASSIGN(SetAsideEntry moved, set_aside_within(std::string(kRefusesALook)));
        set_aside_entries.push_back(std::move(moved));
        continue;
      }
      if (!is_not_found(opened.error()))
        return std::move(opened).error().context("open the machine-wide folder " + debug_quote(dir));
      // Made by this process, so owned by it, and closed to users at once below.
      auto made = on_the_name.call<void>([dir] { return win::create_directory(dir); }, async::kUserFileDeadline,
                                         "create " + debug_quote(dir));
      if (!made && made.error().os_code() != win::ERROR_ALREADY_EXISTS)
        return std::move(made).error().context("create the machine-wide folder " + debug_quote(dir));
      continue;  // looked at again: whoever made it
    }
    KV_TRY_ASSIGN(auto why, distrust(*opened, dir));
    if (why) {
      opened->file.close();
      last_why = *why;
      KV_TRY_ASSIGN(SetAsideEntry moved, set_aside_within(std::move(*why)));
      set_aside_entries.push_back(std::move(moved));
      continue;
    }
    if (!(opened->attributes & win::FILE_ATTRIBUTE_DIRECTORY)) {
      opened->file.close();
      KV_TRY_ASSIGN(SetAsideEntry moved, set_aside_within("is not a folder"));
      set_aside_entries.push_back(std::move(moved));
      continue;
    }
    // No user may add a name from here on; what is in it is looked at next.
    KV_TRY(protect_handle(opened->file, dir, folder_list.dacl()));
    secured = true;
  }
  if (!secured)
    return Error("the machine-wide folder " + debug_quote(dir) + " could not be made the host's own in " +
                 std::to_string(kAttempts) + " attempts; another account keeps taking its name (the last one " +
                 (last_why.empty() ? std::string("made there") : last_why) + ")");
  FolderSweep sweep;
  KV_TRY(vet_folder_contents(dir, 1, &set_aside_entries, sweep));
  return set_aside_entries;
}

void warn_set_aside(const std::vector<SetAsideEntry>& entries) {
  for (const auto& e : entries) {
    if (e.moved_to.empty())
      KV_WARN(kLogTarget, "could not look at an entry of the machine-wide folder in time; a later start looks again",
              log::field("path", e.path), log::field("error", e.why));
    else
      KV_WARN(kLogTarget, "set aside what the host cannot trust in the machine-wide folder; it is not read",
              log::field("path", e.path), log::field("why", e.why), log::field("moved_to", e.moved_to));
  }
}

Status refuse_linked_folder(std::string_view dir_view) {
  const std::string dir(dir_view);
  auto entry = open_entry(dir, win::READ_CONTROL);
  if (!entry) return is_not_found(entry.error()) ? ok() : std::move(entry).error().context("open " + debug_quote(dir));
  if (entry->on_disk && (entry->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT))
    return Error("the folder " + debug_quote(dir) + " is a link or junction; nothing is written through it");
  return ok();
}

Status protect_shared_data_file(std::string_view path_view) {
  const std::string path(path_view);
  KV_TRY_ASSIGN(const SecurityDescriptor list, shared_data_list(false));
  KV_TRY_ASSIGN(OpenedEntry entry, open_entry(path).context("open " + debug_quote(path)));
  if (!entry.on_disk || (entry.attributes & (win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_DIRECTORY)))
    return Error(debug_quote(path) + " is not a regular file; it is left unprotected");
  return protect_handle(entry.file, path, list.dacl());
}

Status protect_user_writable_file(std::string_view path, win::HANDLE user_token) {
  KV_TRY_ASSIGN(const std::string user, token_user_sid(user_token));
  KV_TRY_ASSIGN(const SecurityDescriptor list, convert_access_list(AccessList::user_writable_file, user));
  return protect_path(std::string(path), list.dacl());
}

Result<bool> process_token_is_elevated() {
  win::HANDLE token = nullptr;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token))
    return Error::os(win::GetLastError()).context("open this process's token");
  win::TOKEN_ELEVATION elevation{};
  win::DWORD returned = 0;
  const bool got = win::GetTokenInformation(token, win::TokenElevation, &elevation, sizeof elevation, &returned);
  const win::DWORD code = got ? 0 : win::GetLastError();
  (void)win::CloseHandle(token);
  if (!got) return Error::os(code).context("ask this process's token whether it is elevated");
  return elevation.TokenIsElevated != 0;
}

Result<std::string> process_token_user_sid() {
  KV_TRY_ASSIGN(std::vector<uint8_t> user_buf, token_user());
  return user_sid_text(user_buf);
}

Result<std::string> token_user_sid(win::HANDLE token) {
  KV_TRY_ASSIGN(std::vector<uint8_t> user_buf, token_user_of(token));
  return user_sid_text(user_buf);
}

}  // namespace kv::storage
