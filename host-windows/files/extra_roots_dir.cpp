#include "host-windows/files/extra_roots_dir.hpp"

#include "core/storage/win_path.hpp"
#include "host-core/fs_provider/extra_roots.hpp"

namespace kv::files {

bool dir_has_extra_roots(std::string_view dir) { return !fs_provider::load_extra_roots_file(dir).empty(); }

std::string resolve_extra_roots_dir(std::string_view base) {
  std::string_view trimmed = base;
  while (trimmed.size() > 1 && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.remove_suffix(1);
  const size_t cut = trimmed.find_last_of("\\/");
  const bool has_parent = cut != std::string_view::npos && !fs_provider::last_component(trimmed).empty();
  const std::string_view parent = trimmed.substr(0, cut == 0 ? 1 : cut);
  const std::string candidate =
      has_parent ? storage::winpath::join(parent, "app.kelvara.desktop") : std::string(base);
  if (dir_has_extra_roots(candidate) || !dir_has_extra_roots(base)) return candidate;
  return std::string(base);
}

}  // namespace kv::files
