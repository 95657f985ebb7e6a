// The one rule for every file call that a privileged process (LocalSystem: the service,
// the helper, the command-line modes) makes in a folder another account can change: her
// profile and her store, any folder under C:\Users, a folder she created. She may turn any
// folder of hers into a junction (a mount point needs no privilege), so a path string
// through her folders can name anything on the machine.
//
// Each call below walks its path from the top: it opens the drive's root by its path (no
// folder another account can change) and then each folder of the path relative to the
// handle of the folder above it (NtCreateFile with that handle as root directory, the
// folder opened itself: FILE_OPEN_REPARSE_POINT), and goes on only when every one of them
// opened and is a real folder:
// - a symbolic link or junction refuses the call with ERROR_REPARSE_POINT_ENCOUNTERED;
// - a missing folder ends it with ERROR_PATH_NOT_FOUND (ERROR_FILE_NOT_FOUND for a
//   missing last name the walk holds), as the platform call would, and nothing is done;
// - any other failure to open one (its list refuses the host, a fault) refuses the call
//   with that error, naming the folder: a folder the host cannot open is one it cannot
//   check, and it never goes through it unchecked. The host opens with the rights its
//   token holds enabled; LocalSystem's backup and restore privileges, which would pass any
//   list, are not enabled for this.
// Then the call itself is made relative to the last folder's handle, on the path's last
// name. What it acts on is therefore fixed by the handles, never by the path's text again:
// a folder of the path renamed, moved or replaced by another folder or a junction after
// the walk opened it changes nothing, and a held folder emptied and made a mount point
// holds no names any more (nothing is found in it, nothing made through it lands where the
// mount point aims). Each folder is held with its attributes and its access list only
// (FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE), sharing everything: rights that take
// no part in sharing, so nothing another account holds open, with any access and sharing
// it can get, fails the walk, and the walk keeps nobody from any open of hers. Which entry
// the call itself treats as the last component is as the platform call documents (a delete
// removes a link at the name itself; a metadata or content read refuses it).
// The machine's own stores go through the same calls: a path with no junction in it
// behaves exactly as the platform call. A path that begins with two separators, other
// than a drive path in the extended form (\\?\C:\...), is refused with ERROR_BAD_PATHNAME:
// a share of another machine or a device namespace has folders the walk cannot check.
// "." and ".." are taken as Windows takes them in a path, by its text: ".." drops the
// name before it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::storage::guarded {

// STATUS_REPARSE_POINT_ENCOUNTERED as a Win32 error.
inline constexpr win::DWORD ERROR_REPARSE_POINT_ENCOUNTERED = 4395;

// What the walk does with the path's last name: leaves it to the call, or holds it as the
// folders above.
enum class Last { Skip, Hold };

// The open folders of a path (see above), released when destroyed.
class HeldFolders {
 public:
  HeldFolders() = default;
  HeldFolders(HeldFolders&&) = default;
  HeldFolders& operator=(HeldFolders&&) = default;
  // Whether the last name opened is a folder (Last::Hold).
  bool last_is_folder() const { return last_is_folder_; }
  // The held folder the path's last name lies in, and that name: the calls are made
  // relative to it (win::create_file_at and the other calls relative to an open folder).
  // The name is empty when the path names the drive's root itself.
  const win::File& folder() const { return held_.at(folder_); }
  const std::string& name() const { return name_; }

 private:
  friend Result<HeldFolders> hold_path(std::string_view path, Last last);
  std::vector<win::File> held_;
  size_t folder_ = 0;
  std::string name_;
  bool last_is_folder_ = false;
};

// Opens, checks and holds every folder of the path, as above.
Result<HeldFolders> hold_path(std::string_view path, Last last);
// Whether the error is the refusal of a link or junction on the way.
bool is_reparse_refusal(const Error& e);

// The platform calls of win/fileapi.hpp and win/file_attributes.hpp, guarded.
Result<win::FileInfo> file_metadata(std::string_view path);  // a link at the name is refused
Result<win::DWORD> file_attributes(std::string_view path);   // a link at the name answers for itself
Status delete_file(std::string_view path);
Status move_file(std::string_view from, std::string_view to, win::DWORD flags);
Status create_directory(std::string_view path);
// Creates the missing folders one by one, each made with the folders above it held and
// checked once made.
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
