// The protected access list of a store directory: full access for LocalSystem, the
// Administrators group and the user whose token runs the process, nothing inherited.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/types.hpp"

namespace kv::storage {

// Puts the protected three-entry list on the directory and then on every regular file
// directly inside it (subfolders and their contents are left alone; files created later
// are covered by the next call). Each is looked at and given the list through a handle on
// the entry itself, never through a link: a directory that is a link or junction is
// refused, and a link or junction inside it is deleted with a warning while what it names
// keeps its list; a pipe or device is passed over. Fails with "SetEntriesInAclW failed:
// <code>", with "SetNamedSecurityInfoW failed for <quoted path>: <code>" when the directory
// cannot be opened (2 or 3 when it is missing) or a list cannot be set (the pass stops at
// the first file that fails), or, once the directory itself is protected, with an error
// naming what stayed unprotected when the directory cannot be listed or a file in it
// cannot be examined. Does not create the directory.
Status harden_state_dir(std::string_view dir);

// The product's shared data folder (%PROGRAMDATA%\Kelvara: logs, host-status.json):
// created when missing, then given a protected list (LocalSystem and Administrators full
// access, BUILTIN\Users read and execute, inherited by what is created inside), which is
// also put on every regular file directly inside it (a file closed tighter, by
// open_host_only_file, create_file_readable_by or close_file_to_host, keeps its own).
// Users can read what the service publishes there but can neither add, replace nor delete
// a name in it; on the folder itself and the folders below it they may only read
// attributes and the list, rights that take no part in sharing, so they can neither list
// such a folder nor hold it open against the host's listing or renames.
// Each file's calls run within a deadline (another account that may read a file may hold
// them with an oplock): a file past it is passed over, keeping the list it had, and the
// next sweep tries it again; the sweep goes on with the others. What is passed over goes to
// `skipped` when given (for a caller whose log is not open yet), else a warning each.
struct PassedOver {
  std::string path;
  Error why;
};
Status protect_shared_data_folder(std::string_view dir, std::vector<PassedOver>* skipped = nullptr);
// A warning naming each file passed over.
void warn_passed_over(const std::vector<PassedOver>& entries);
// Opens (CreateFileW with `access` and READ_CONTROL | WRITE_DAC, `share`, `disposition`) a
// file of the shared data folder that only the host opens: one this call creates is made
// with a protected list granting LocalSystem and the Administrators full access and nobody
// else, so no user ever opens it; one that existed with another list (an earlier build's)
// is given that list through the handle.
Result<win::File> open_host_only_file(std::string_view path, win::DWORD access, win::DWORD share,
                                      win::DWORD disposition);
// Makes a new file (CreateFileW with `access`, `share` and CREATE_NEW) of the shared data
// folder that the host and at most one user may open: it is made with a protected list
// granting LocalSystem and the Administrators full access and `reader_sid` (a user's string
// SID, when given) FILE_GENERIC_READ, and nobody else anything, so no other user ever opens
// it. The list is the file's from its first moment and stays with it through a rename; the
// folder's sweep (protect_shared_data_folder) leaves it as it is.
Result<win::File> create_file_readable_by(std::string_view path, win::DWORD access, win::DWORD share,
                                          const std::optional<std::string>& reader_sid);
// Closes an existing file of the shared data folder to everyone but the host (the list of
// open_host_only_file), through a handle on the file itself (never through a link) that
// asks only for rights no open of another process can refuse. Opens made before keep
// working; no new one by a user succeeds.
Status close_file_to_host(std::string_view path);
// Puts the shared data folder's list on one file in it.
Status protect_shared_data_file(std::string_view path);
// The list of a file in the shared data folder that one user's process writes (a log the
// service made for it): LocalSystem and Administrators full access, the token's user
// read and write of the contents only (it can neither delete nor rename the file nor
// change its list), nothing inherited. The token needs TOKEN_QUERY.
Status protect_user_writable_file(std::string_view path, win::HANDLE user_token);

// What the machine-wide folder held that the host cannot trust, set aside unread.
struct SetAsideEntry {
  std::string path;      // where it lay
  std::string moved_to;  // the name it was given beside it; empty for one not looked at in time
  std::string why;       // "is a link or junction", "is owned by S-1-5-21-...", ...
};

// Makes the product's machine-wide folder (%PROGRAMDATA%\Kelvara, which holds the
// machine's state folder `agent`) one the host may trust, before anything in it is read
// or written: the folder, and everything in it (every level below), must be a real folder
// or file of the disk, owned by LocalSystem or the Administrators group, and no link or
// junction. Each looked at through a handle on the entry itself, never through a link; one
// whose list refuses the host that look (another account closed it) fails too.
// What fails is set aside unread (renamed beside itself, "<name>.untrusted" or, when that
// is taken, "<name>.untrusted-<16 random hexadecimal digits>", a name nobody can take in
// advance; never written through; names set aside before are passed over):
// a folder that fails as a whole is renamed and a new one made, so the host starts as on
// a machine without it. A folder that is missing is made and closed to users (the shared
// data folder's list) before anything else may put a name in it; a trusted one is given
// that list before its contents are looked at. Gives what was set aside, for the caller to
// log once its log is open.
Result<std::vector<SetAsideEntry>> secure_machine_folder(std::string_view dir);
// Logs a warning naming each entry set aside.
void warn_set_aside(const std::vector<SetAsideEntry>& entries);
// Refuses to write into a folder that is a link or junction (what it names is not the
// folder the caller means): an error naming it; a missing folder or a real one is fine.
Status refuse_linked_folder(std::string_view dir);

// Whether this process's token is elevated (LocalSystem's always is): one that may make
// the machine-wide folder the host's own. An error when the token cannot be asked, which
// is neither answer: each caller decides what an unknown elevation may not grant.
Result<bool> process_token_is_elevated();

// The string SID of the user whose token runs this process ("S-1-5-18" for LocalSystem):
// the third principal of the protected list.
Result<std::string> process_token_user_sid();
// The string SID of a token's user (the token needs TOKEN_QUERY).
Result<std::string> token_user_sid(win::HANDLE token);

}  // namespace kv::storage
