// Files of the simulated machine that every process reads and tests or `winsim` write
// (fault rules, settings, scripted readings): noticing a change cheaply, reading and
// replacing them whole.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/error.hpp"

namespace kv::winsim {

// The whole content of a file; nothing when it cannot be opened.
std::optional<std::string> read_machine_file(const std::filesystem::path& path);

// Replaces the file with `content` through a rename, so a reader never sees half of it.
Status replace_machine_file(const std::filesystem::path& path, const std::string& content);
// The same inside a folder that must be there already: a folder removed meanwhile (a
// machine whose test has ended) is not made again, and the call fails.
Status replace_file_in_folder(const std::filesystem::path& path, const std::string& content);

// Tells whether a file changed since this process last looked, at the cost of one stat.
class FileStamp {
 public:
  // Looks at `path`; true when it differs from the previous look (another path, appeared,
  // went, or another inode, size or modification time). The first look counts as a change.
  // *exists tells whether the file is there now.
  bool changed(const std::string& path, bool* exists);
  // Makes the next look count as a change.
  void invalidate() { valid_ = false; }

 private:
  bool valid_ = false;
  std::string path_;
  bool exists_ = false;
  ino_t inode_ = 0;
  off_t size_ = 0;
  struct timespec mtime_ {};
};

}  // namespace kv::winsim
