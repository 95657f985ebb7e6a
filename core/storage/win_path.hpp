// Windows path text, the one home for it: joined, split into components, compared,
// ordered, cut at its last component and tested for being absolute, by Windows rules
// ("\" and "/" both separate; a drive letter or a UNC share makes a path absolute; names
// compare without case, as the file system compares them).
// A root ("C:\", "C:", "\") has no parent, and the parent of "C:\x" is the root "C:\",
// never "C:" (which names the drive's current folder).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::storage::winpath {

// "\" or "/": Windows takes either as a separator.
bool is_separator(char c);

// The drive letter a path begins with ("C:\x", "c:/x", "C:x"), in upper case.
std::optional<char> drive_letter(std::string_view path);

// The name inside the folder: one "\" between them unless the folder already ends in a
// separator or is empty.
std::string join(std::string_view dir, std::string_view name);

// The path's components: separators (doubled or trailing ones included) and "." steps
// after the first are dropped; the drive ("C:") is a component of its own.
std::vector<std::string_view> components(std::string_view path);

// The same path as Windows names it, compared as text (nothing is resolved, ".." is a
// name): paths that begin alike, equal component by component, each pair of components
// equal as the file system compares names (ordinal_iequals: every UTF-16 unit through the
// upcase table, so "C:\Program Files" is "c:\PROGRAM FILES"). How a path begins tells
// relative paths ("a"), paths rooted on the current drive ("\a"), a drive's current folder
// ("C:a"), drive paths ("C:\a") and paths that begin with two separators ("\\server\share",
// "\\?\C:\a") apart: no path of one kind is the same as a path of another.
bool same_path(std::string_view a, std::string_view b);

// Ascending order by the same rule, -1, 0 or 1 (0 exactly when same_path): by how the
// paths begin, then component by component in the order of ordinal_icompare.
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

// split_last's name alone: "" for a root or an empty path.
std::string last_component(std::string_view path);

}  // namespace kv::storage::winpath
