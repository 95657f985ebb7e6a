// A standard user's hold on a file or folder of the machine: every right his token gets on
// it, found one by one, then taken at once in one open, as a user who means to keep
// others out opens it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/win/fileapi.hpp"
#include "platform/win/process.hpp"

namespace kv::test {

struct UserHold {
  std::optional<win::File> file;  // none when he gets no right at all
  win::DWORD rights = 0;          // what the open holds
};

// The rights of a file or folder one at a time: the data rights, the attribute and list
// rights, DELETE and SYNCHRONIZE.
inline constexpr win::DWORD kEachFileRight[] = {
    0x0001 /* FILE_READ_DATA, FILE_LIST_DIRECTORY */,   0x0002 /* FILE_WRITE_DATA, FILE_ADD_FILE */,
    0x0004 /* FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY */, 0x0008 /* FILE_READ_EA */,
    0x0010 /* FILE_WRITE_EA */,                         0x0020 /* FILE_EXECUTE, FILE_TRAVERSE */,
    0x0040 /* FILE_DELETE_CHILD */,                     0x0080 /* FILE_READ_ATTRIBUTES */,
    0x0100 /* FILE_WRITE_ATTRIBUTES */,                 win::DELETE,
    win::READ_CONTROL,                                  win::WRITE_DAC,
    win::WRITE_OWNER,                                   win::SYNCHRONIZE};

namespace detail {
// This process's token is `user`'s while it lives; the process's own user is restored after.
class ActAs {
 public:
  explicit ActAs(const std::string& user) {
    if (const char* was = std::getenv("WINSIM_PROCESS_USER")) saved_ = was;
    ::setenv("WINSIM_PROCESS_USER", user.c_str(), 1);
  }
  ~ActAs() {
    if (saved_) ::setenv("WINSIM_PROCESS_USER", saved_->c_str(), 1);
    else ::unsetenv("WINSIM_PROCESS_USER");
  }
  ActAs(const ActAs&) = delete;
  ActAs& operator=(const ActAs&) = delete;

 private:
  std::optional<std::string> saved_;
};

inline win::DWORD rights_one_by_one(const std::string& path) {
  constexpr win::DWORD kAll = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;
  win::DWORD rights = 0;
  for (const win::DWORD right : kEachFileRight)
    if (win::create_file(path, right, kAll, win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS)) rights |= right;
  return rights;
}
}  // namespace detail

// Every right `user` gets on the path, each asked for alone and sharing everything, so that
// only the path's list, never another open of it, can refuse one.
inline win::DWORD rights_of(const std::string& user, const std::string& path) {
  const detail::ActAs as(user);
  return detail::rights_one_by_one(path);
}

// Opens the path as `user` (this process's token for the length of the call) with every
// right he may have, sharing `share`; the process's own user is restored after.
inline UserHold hold_as(const std::string& user, const std::string& path, win::DWORD share) {
  const detail::ActAs as(user);
  UserHold hold;
  hold.rights = detail::rights_one_by_one(path);
  if (hold.rights) {
    auto f = win::create_file(path, hold.rights, share, win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS);
    if (f) hold.file.emplace(std::move(*f));
    else hold.rights = 0;
  }
  return hold;
}

// The rights that take part in sharing: reading, listing, executing or traversing, writing
// or appending, deleting.
inline constexpr win::DWORD kSharingRights = 0x0001 | 0x0002 | 0x0004 | 0x0020 | win::DELETE;

}  // namespace kv::test
