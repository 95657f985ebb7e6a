// Access checks of the simulated machine's file calls.
//
// A path whose access list was set (SetNamedSecurityInfoW keeps it with the file, see
// win/security.hpp) admits the calling process only to the rights that its list grants to
// the process token's SIDs: the user and the groups of winsim_accounts.hpp. The entries
// are walked in order as Windows walks them: an entry that is inherit-only or names none
// of the token's SIDs is skipped, a deny entry naming a wanted right refuses, allow
// entries add rights until every wanted right is granted; rights still missing at the end
// refuse. A path without a list of its own holds what the nearest folder above it that
// keeps a list passes down, as Windows propagates inheritable entries to what is made
// inside a folder (object-inherit entries to files, container-inherit entries to folders,
// through every level unless an entry stops after one); when no folder above it keeps a
// list, or that folder passes nothing down, it stands under the machine's open folders
// and admits every account. A refusal is ERROR_ACCESS_DENIED.
//
// What each file call asks (win/fileapi.hpp):
// - opening a file: the rights its access names (generic rights mapped to file rights),
//   plus FILE_WRITE_DATA when the disposition truncates; creating one: FILE_ADD_FILE on
//   its folder;
// - deleting a file or folder, and renaming one away: DELETE on it, or FILE_DELETE_CHILD
//   on its folder; a rename also needs FILE_ADD_FILE (FILE_ADD_SUBDIRECTORY for a folder)
//   on the target's folder and, to replace a target, DELETE on that target (or
//   FILE_DELETE_CHILD on its folder);
// - creating a folder: FILE_ADD_SUBDIRECTORY on the nearest existing folder above it;
// - listing a folder: FILE_LIST_DIRECTORY on it;
// - reading attributes: FILE_READ_ATTRIBUTES on the path, or FILE_LIST_DIRECTORY on its
//   folder (also when a handle asks for it). A missing path is reported missing, never
//   refused.
// - opening a link or junction itself: its access checked against what it holds from its
//   folder (check_link_access).
// - reading or changing an access list, or taking ownership (READ_CONTROL, WRITE_DAC,
//   WRITE_OWNER asked for by name): the list's grant, or, for the first two, being the
//   object's owner (winsim_owner.hpp).
// The checks weigh the calling thread's impersonation token when it has one
// (win/impersonation.hpp), else the process token, and the list of the object a path names
// once its links and junctions are followed.
//
// What a new object is given (stamp_new_object), as Windows gives it when it is made: its
// creator as owner (LocalSystem for LocalSystem, the Administrators group for a token that
// holds it, else the token's user; the token is the thread's impersonation token when it
// has one), and, where a folder above keeps a list but passes nothing down to it, the
// creator's default list (LocalSystem: itself full access, the Administrators read and
// execute; any other token: its owner and LocalSystem full access), kept as its own. What
// a folder passes down it holds as described above.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

// Gives a folder of the machine the access list it holds on Windows (an SDDL text, such as
// "D:PAI(A;OICI;FA;;;SY)..."), kept as SetNamedSecurityInfoW keeps one but without the
// caller's rights or fault rules: the machine lays its own folders down this way.
Status set_machine_folder_list(std::string_view windows_path, std::string_view sddl);
// Gives the object the calling thread has just made at the host path (open as `fd`, or -1) its
// owner and, where its folders pass nothing down to it, its creator's default list.
Status stamp_new_object(const std::filesystem::path& host, int fd = -1);
// Gives the file the calling thread has just made at the host path (open as `fd`) the list
// of the security descriptor its creator passed (CreateFileW's security attributes): its
// entries, and what the folders above pass down unless the list is protected. A
// descriptor without a list leaves what stamp_new_object gave.
Status give_new_object_list(const std::filesystem::path& host, int fd, const void* descriptor);
// Whether the path keeps a list of its own.
bool has_own_access_list(std::string_view windows_path);

// One allow entry of a path's list: the SID it names and the file rights it allows (generic
// rights mapped to the file rights they stand for).
struct Grant {
  std::string sid;
  uint32_t rights = 0;
};
// The allow entries of the list the access checks weigh for the path (its own, else what
// the folders above pass down to what it names once its links are followed), leaving out
// the inherit-only ones, which only pass further down; nothing when the path stands under
// the machine's open folders, which admit every account. Deny entries are left out.
std::optional<std::vector<Grant>> allow_entries(const std::filesystem::path& host);

// Whether the calling thread may have the rights on the file or folder at the host path.
Status check_access(const std::filesystem::path& host, uint32_t desired);
// The calling thread's token SIDs (effective_token_sids) for the length of one check: worked
// out at the first ask, then kept, so the parts of one check weigh one token.
class TokenOfCall {
 public:
  const std::vector<std::string>& sids();

 private:
  std::optional<std::vector<std::string>> sids_;
};
// The same, with the token the caller's check already holds.
Status check_access(const std::filesystem::path& host, uint32_t desired, TokenOfCall& token);
// The rights on the path, or else parent_right on the folder that holds it.
Status check_access_or_parent(const std::filesystem::path& host, uint32_t desired, uint32_t parent_right);
// The rights on a link or junction opened itself, or else parent_right (0: none) on its
// folder. A link keeps no list of its own on this machine: it holds what its folder passed
// down when it was made (to a folder, for a junction), as a junction made in a folder on
// Windows takes that folder's inheritable entries, and the list of what it names does not
// count.
Status check_link_access(const std::filesystem::path& host, uint32_t desired, uint32_t parent_right);

}  // namespace kv::winsim
