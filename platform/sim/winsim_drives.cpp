/*
 * Keeps the simulated machine's drives as folders under the root, plus a text file of letter and
 * kind pairs. Letters are folded to upper case first, so records and lookups agree whichever case
 * was given. add_drive makes the folder and then writes the record; drive_kind asks for the folder
 * before the record, so a record alone makes no drive.
 */
#include "platform/sim/winsim_drives.hpp"

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/sim/machine_file.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

constexpr std::pair<DriveKind, std::string_view> kKinds[] = {
    {DriveKind::fixed, "fixed"},   {DriveKind::removable, "removable"}, {DriveKind::remote, "remote"},
    {DriveKind::cdrom, "cdrom"},   {DriveKind::ramdisk, "ramdisk"},
};

fs::path types_file() { return root() / "drive-types"; }

std::optional<char> upper_letter(char letter) {
  if (!std::isalpha(static_cast<unsigned char>(letter))) return std::nullopt;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
}

fs::path drive_folder(char upper) {
  return root() / (std::string("drive_") + static_cast<char>(std::tolower(static_cast<unsigned char>(upper))));
}

// The recorded kind of the drive, if any.
std::optional<DriveKind> recorded_kind(char upper) {
  const auto text = read_machine_file(types_file());
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string letter, kind;
  std::optional<DriveKind> found;
  // The last matching line wins. A kind that parse_drive_kind does not know resets the result to
  // none, which drive_kind turns into fixed.
  while (lines >> letter >> kind)
    if (letter.size() == 1 && letter[0] == upper) found = parse_drive_kind(kind);
  return found;
}

}  // namespace

std::string_view drive_kind_text(DriveKind kind) {
  for (const auto& [k, text] : kKinds)
    if (k == kind) return text;
  return "fixed";
}

std::optional<DriveKind> parse_drive_kind(std::string_view text) {
  for (const auto& [k, name] : kKinds)
    if (name == text) return k;
  return std::nullopt;
}

Status add_drive(char letter, DriveKind kind) {
  const auto upper = upper_letter(letter);
  if (!upper) return Error("a drive letter is A to Z");
  std::error_code ec;
  // A folder that is already there is no error, so adding a drive again just changes its kind.
  fs::create_directories(drive_folder(*upper), ec);
  if (ec) return Error(ec.message()).context("lay down the drive's folder");
  std::string kept;
  if (const auto text = read_machine_file(types_file())) {
    std::istringstream lines(*text);
    std::string l, k;
    // Copies the records of the other letters: with "C fixed" and "D cdrom" on file, adding d as
    // remote keeps "C fixed" and then appends "D remote".
    while (lines >> l >> k)
      if (!(l.size() == 1 && l[0] == *upper)) kept += l + " " + k + "\n";
  }
  kept += std::string(1, *upper) + " " + std::string(drive_kind_text(kind)) + "\n";
  return replace_machine_file(types_file(), kept);
}

std::optional<DriveKind> drive_kind(char letter) {
  const auto upper = upper_letter(letter);
  if (!upper) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(drive_folder(*upper), ec)) return std::nullopt;
  return recorded_kind(*upper).value_or(DriveKind::fixed);
}

}  // namespace kv::winsim
