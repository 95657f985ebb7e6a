// The one rule for every file call that a privileged process (LocalSystem: the service,
// the helper, the command-line modes) makes in a folder another account can change: her
// profile and her store, any folder under C:\Users, a folder she created. She may turn any
// folder of hers into a junction (a mount point needs no privilege), so a path string
// through her folders can name anything on the machine.
//
// Each call below first opens every folder of its path, from the drive root down, itself
// (FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS) and refuses the call with
// ERROR_REPARSE_POINT_ENCOUNTERED when one is a symbolic link or junction; the handles stay
// open, without delete sharing, until the call is done, so no folder of the path can be
// renamed or removed and replaced by a junction in between. Then the call is made. Which
// entry the call itself treats as the last component is as the platform call documents
// (a delete removes a link at the name itself; a metadata or content read refuses it).
// The machine's own stores go through the same calls: a path with no junction in it
// behaves exactly as the platform call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::storage::guarded {

// STATUS_REPARSE_POINT_ENCOUNTERED as a Win32 error.
inline constexpr win::DWORD ERROR_REPARSE_POINT_ENCOUNTERED = 4395;

// The open folders of a path (see above), released when destroyed.
class HeldFolders {
 public:
  HeldFolders() = default;
  HeldFolders(HeldFolders&&) = default;
  HeldFolders& operator=(HeldFolders&&) = default;

 private:
  friend Result<HeldFolders> hold_path(std::string_view path, bool including_last);
  std::vector<win::File> held_;
};

// Opens and checks every existing component of the path (the last one too when
// `including_last`); a missing component ends the walk (the call that follows reports it).
Result<HeldFolders> hold_path(std::string_view path, bool including_last);
// Whether the error is the refusal of a link or junction on the way.
bool is_reparse_refusal(const Error& e);

// The platform calls of win/fileapi.hpp and win/file_attributes.hpp, guarded.
Result<win::FileInfo> file_metadata(std::string_view path);  // a link at the name is refused
Result<win::DWORD> file_attributes(std::string_view path);   // a link at the name answers for itself
Status delete_file(std::string_view path);
Status move_file(std::string_view from, std::string_view to, win::DWORD flags);
Status create_directory(std::string_view path);
// Creates the missing folders one by one, each checked as it is made.
Status create_directory_all(std::string_view path);
Status remove_directory(std::string_view path);
Result<std::vector<std::string>> list_directory(std::string_view path);  // a link at the name is refused
// With FILE_FLAG_OPEN_REPARSE_POINT always: a link at the name is refused unless the
// caller asked for that flag itself (then the link is opened itself).
Result<win::File> create_file(std::string_view path, win::DWORD access, win::DWORD share, win::DWORD disposition,
                              win::DWORD flags_and_attributes = 0);
// The file's bytes, at most `cap`: a file that reports more, or that gives one byte more
// while it is read (it may grow meanwhile), is refused with "read <path>: the file is too
// large (more than <cap> bytes)", and nothing past cap + 1 bytes is ever read. A handle
// that is no file of the disk (a pipe, a device) is refused too: its read has no end.
Result<std::string> read_file(std::string_view path, uint64_t cap);
// Renames the open file (File::rename_to) with the target's folders held.
Status rename_open_file(win::File& file, std::string_view new_path, bool replace_if_exists);

}  // namespace kv::storage::guarded
