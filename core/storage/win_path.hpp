// Windows path text as the store code handles it: split into components, compared,
// ordered, cut at its last component and tested for being absolute, by Windows rules
// ("\" and "/" both separate; a drive letter or a UNC share makes a path absolute).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::storage::winpath {

// The path's components: separators (doubled or trailing ones included) and "." steps
// after the first are dropped; the drive ("C:") is a component of its own.
std::vector<std::string_view> components(std::string_view path);

// Equal component by component (byte for byte within each component).
bool same_path(std::string_view a, std::string_view b);

// Ascending order component by component; -1, 0 or 1.
int compare_paths(std::string_view a, std::string_view b);

// A drive path ("C:\x", "C:/x") or a UNC path ("\\server\share"). "\x" and "C:x" are not.
bool is_absolute(std::string_view path);

// A path's parent (none for a root or an empty path) and its last component.
struct Split {
  std::optional<std::string> parent;
  std::string name;
};
Split split_last(std::string_view path);

}  // namespace kv::storage::winpath
