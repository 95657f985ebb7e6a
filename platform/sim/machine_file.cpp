/*
 * Reads and replaces whole state files, and detects when one has changed. New content goes to a
 * temporary file that is renamed over the target, so a reader sees the old or the new content,
 * never half of it.
 */
#include "platform/sim/machine_file.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kv::winsim {

namespace fs = std::filesystem;

std::optional<std::string> read_machine_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  // For an empty file this sets the stream's fail bit, yet str() still returns an empty string,
  // distinct from nullopt for a file that cannot be opened.
  ss << in.rdbuf();
  return ss.str();
}

Status replace_machine_file(const fs::path& path, const std::string& content) {
  std::error_code ec;
  // A failure here is not reported itself; it surfaces when the temporary file cannot be written.
  fs::create_directories(path.parent_path(), ec);
  return replace_file_in_folder(path, content);
}

Status replace_file_in_folder(const fs::path& path, const std::string& content) {
  std::error_code ec;
  // The same folder keeps the rename within one filesystem, and the process id keeps two processes
  // off each other's temporary file.
  const fs::path tmp = path.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a full disk shows up in the check below.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return Error("could not write " + tmp.string());
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    // The message is taken before the cleanup reuses ec.
    Error e = Error(ec.message()).context("replace " + path.string());
    fs::remove(tmp, ec);
    return e;
  }
  return ok();
}

// Compares path, existence, inode, size and modification time with the last stamp and stores the
// new one on a difference. A file that stays missing counts as unchanged.
bool FileStamp::changed(const std::string& path, bool* exists) {
  struct stat st {};
  const bool there = ::stat(path.c_str(), &st) == 0;
  *exists = there;
  const bool same = valid_ && path_ == path && exists_ == there &&
                    (!there || (inode_ == st.st_ino && size_ == st.st_size &&
                                mtime_.tv_sec == st.st_mtim.tv_sec && mtime_.tv_nsec == st.st_mtim.tv_nsec));
  if (same) return false;
  valid_ = true;
  path_ = path;
  exists_ = there;
  inode_ = there ? st.st_ino : 0;
  size_ = there ? st.st_size : 0;
  mtime_ = there ? st.st_mtim : timespec{};
  return true;
}

}  // namespace kv::winsim
