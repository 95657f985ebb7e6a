/*
 * Finds the folders that file access may start from and the path prefixes it must refuse, and
 * joins both into one table. The home folder and the drive scan feed the base records, and the
 * merge later adds the extra roots and attaches the deny list. No state is kept between calls, so
 * the caller holds the results and passes the same home folder to both the root and the deny
 * builder.
 */
#include "host-windows/files/base_roots.hpp"

#include <cstdlib>

#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/volumes.hpp"

namespace kv::files {

namespace fsp = fs_provider;

std::optional<std::string> home_directory() {
  for (const char* name : {"USERPROFILE", "HOME"})
    if (const char* v = std::getenv(name); v && *v) return std::string(v);
  return std::nullopt;
}

std::vector<ScannedDrive> scan_drives() {
  std::vector<ScannedDrive> out;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string path = std::string(1, letter) + ":\\";
    // Probing the root first skips unused letters before their drive type is asked for.
    if (!win::file_metadata(path)) continue;  // no such drive, or not ready
    const auto wide = utf8_to_utf16(path);
    // GetDriveTypeW needs the trailing backslash that the path was built with.
    const win::UINT type = win::GetDriveTypeW(wide->c_str());
    if (type == win::DRIVE_FIXED) out.push_back({path, proto::FsRootKind::Volume});
    else if (type == win::DRIVE_REMOVABLE) out.push_back({path, proto::FsRootKind::Removable});
  }
  return out;
}

std::vector<fsp::RootRecord> build_base_root_table(const std::optional<std::string>& home,
                                                   const std::vector<ScannedDrive>& drives) {
  std::vector<fsp::RootRecord> out;
  if (home) {
    if (auto canonical = fsp::canonicalize(*home))
      out.push_back({"home", "Home", std::move(canonical).value(), true, proto::FsRootKind::Home});
  }
  // With C, D and E scanned and D failing to canonicalise, the ids are vol0 and vol2.
  for (size_t n = 0; n < drives.size(); ++n) {
    auto canonical = fsp::canonicalize(drives[n].path);
    if (!canonical) continue;
    // The label loses its trailing backslash, so "C:\" is shown as "C:".
    std::string display = drives[n].path;
    while (!display.empty() && display.back() == '\\') display.pop_back();
    out.push_back({"vol" + std::to_string(n), display, std::move(canonical).value(), true, drives[n].kind});
  }
  return out;
}

fsp::RootTable merge_root_table(const std::vector<fsp::RootRecord>& base, std::vector<fsp::RootRecord> extras,
                                std::vector<std::string> deny) {
  fsp::RootTable table;
  size_t rest = 0;
  if (!base.empty() && base.front().id == "home") {
    table.roots.push_back(base.front());
    // Skips the home record below, which would otherwise be listed twice.
    rest = 1;
  }
  for (auto& e : extras) table.roots.push_back(std::move(e));
  for (size_t i = rest; i < base.size(); ++i) table.roots.push_back(base[i]);
  table.deny = std::move(deny);
  return table;
}

std::vector<std::string> build_deny_list(const std::optional<std::string>& home) {
  std::vector<std::string> deny = fsp::state_deny_prefixes();
  for (auto& p : fsp::user_store_deny_prefixes(home.value_or(std::string()))) deny.push_back(std::move(p));
  for (auto& p : fsp::fixed_deny_prefixes()) deny.push_back(std::move(p));
  return deny;
}

}  // namespace kv::files
