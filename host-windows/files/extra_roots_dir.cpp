#include "host-windows/files/extra_roots_dir.hpp"

#include "core/storage/win_path.hpp"
#include "host-core/fs_provider/extra_roots.hpp"

namespace kv::files {

bool dir_has_extra_roots(std::string_view dir) { return !fs_provider::load_extra_roots_file(dir).empty(); }

std::string resolve_extra_roots_dir(std::string_view base) {
  // The desktop app's folder beside the store: none beside a root, a bare name or a drive's
  // current folder ("C:agent").
  const auto parent = storage::winpath::parent(base);
  const bool has_parent =
      parent && !parent->empty() && !(parent->size() == 2 && storage::winpath::drive_letter(*parent));
  const std::string candidate =
      has_parent ? storage::winpath::join(*parent, "app.kelvara.desktop") : std::string(base);
  if (dir_has_extra_roots(candidate) || !dir_has_extra_roots(base)) return candidate;
  return std::string(base);
}

}  // namespace kv::files
