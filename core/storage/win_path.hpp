// Windows path text, the one home for it: joined, split into components, compared,
// ordered, cut at its last component and tested for being absolute, by Windows rules
// ("\" and "/" both separate; a drive letter or a UNC share makes a path absolute).
// A root ("C:\", "C:", "\") has no parent, and the parent of "C:\x" is the root "C:\",
// never "C:" (which names the drive's current folder).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::storage::winpath {

// The name inside the folder: one "\" between them unless the folder already ends in a
// separator or is empty.
std::string join(std::string_view dir, std::string_view name);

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

// split_last's parent alone: none for a root or an empty path, "" for a bare name (the
// current folder).
std::optional<std::string> parent(std::string_view path);

}  // namespace kv::storage::winpath
