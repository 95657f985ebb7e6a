/*
 * Moves an entry into a hidden folder on its own drive, trying numbered names until one is free.
 */
#include "platform/win/recycle_bin.hpp"

#include <string>

#include "platform/win/file_attributes.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win {

namespace {

constexpr int kMaxNameAttempts = 1000;

// The drive ("C:") of a path in drive form, with or without the "\\?\" prefix.
std::string drive_of(std::string_view path) {
  // "\\?\C:\a" becomes "C:\a" and gives "C:"; a path without a drive letter falls back to "C:".
  if (path.size() >= 4 && path.substr(0, 4) == "\\\\?\\") path.remove_prefix(4);
  if (path.size() >= 2 && path[1] == ':') return std::string(path.substr(0, 2));
  return "C:";
}

std::string last_component(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

Status move_to_recycle_bin(std::string_view path) {
  if (auto code = winsim::fault("SHFileOperationW", path)) {
    SetLastError(*code);
    return Error::os(*code);
  }
  KV_TRY(file_attributes(path));  // the entry must exist
  const std::string bin = drive_of(path) + "\\$Recycle.Bin";
  KV_TRY(create_directory_all(bin));
  (void)set_file_attributes(bin, FILE_ATTRIBUTE_HIDDEN);
  const std::string name = last_component(path);
  // The move itself tests whether a name is taken, which leaves no gap between a check and the
  // move. With "$R1-a.txt" present, a second a.txt becomes "$R2-a.txt"; any other error ends the
  // search.
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    auto moved = move_file(path, bin + "\\$R" + std::to_string(n) + "-" + name, 0);
    if (moved || moved.error().os_code() != ERROR_ALREADY_EXISTS) return moved;
  }
  SetLastError(ERROR_ALREADY_EXISTS);
  return Error::os(ERROR_ALREADY_EXISTS);
}

}  // namespace kv::win
