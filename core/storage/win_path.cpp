#include "core/storage/win_path.hpp"

#include <algorithm>
#include <cctype>

#include "platform/base/utf.hpp"

namespace kv::storage::winpath {

namespace {

bool has_drive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
}

// The end of the share in "\\server\share..." that starts at p[at]; p.size() when the
// share (or the server) is the last thing in the path.
size_t share_end(std::string_view p, size_t at) {
  const size_t server_end = p.find_first_of("\\/", at);
  if (server_end == std::string_view::npos) return p.size();
  const size_t end = p.find_first_of("\\/", server_end + 1);
  return end == std::string_view::npos ? p.size() : end;
}

// The length of the path's root without its separator: "C:" (2), "\\?\C:" (6),
// "\\server\share" and "\\?\UNC\server\share"; 0 for a path without one (a leading "\"
// alone is handled by the caller).
size_t root_length(std::string_view p) {
  if (has_drive(p)) return 2;
  if (p.size() < 3 || !is_separator(p[0]) || !is_separator(p[1])) return 0;
  if (p[2] == '?' && p.size() >= 4 && is_separator(p[3])) {
    const std::string_view rest = p.substr(4);
    if (has_drive(rest)) return 6;
    if (rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') && (rest[1] == 'N' || rest[1] == 'n') &&
        (rest[2] == 'C' || rest[2] == 'c') && is_separator(rest[3]))
      return share_end(p, 8);
    return 0;
  }
  return is_separator(p[2]) ? 0 : share_end(p, 2);
}

// How a path begins; paths that begin differently never name the same path.
enum class Start { relative, current_drive_root, drive_folder, drive_root, two_separators };

Start start_of(std::string_view p) {
  if (has_drive(p)) return p.size() >= 3 && is_separator(p[2]) ? Start::drive_root : Start::drive_folder;
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) return Start::two_separators;
  if (!p.empty() && is_separator(p[0])) return Start::current_drive_root;
  return Start::relative;
}

}  // namespace

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::optional<char> drive_letter(std::string_view path) {
  if (!has_drive(path)) return std::nullopt;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !is_separator(out.back())) out.push_back('\\');
  out.append(name);
  return out;
}

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = i;
    while (j < p.size() && !is_separator(p[j])) ++j;
    const std::string_view c = p.substr(i, j - i);
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return compare_paths(a, b) == 0; }

int compare_paths(std::string_view a, std::string_view b) {
  const Start sa = start_of(a), sb = start_of(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  const auto ca = components(a);
  const auto cb = components(b);
  for (size_t i = 0; i < ca.size() && i < cb.size(); ++i)
    if (const int c = ordinal_icompare(ca[i], cb[i]); c != 0) return c;
  return ca.size() == cb.size() ? 0 : (ca.size() < cb.size() ? -1 : 1);
}

bool is_absolute(std::string_view p) {
  if (has_drive(p)) return p.size() >= 3 && is_separator(p[2]);
  return p.size() >= 3 && is_separator(p[0]) && is_separator(p[1]) && !is_separator(p[2]);
}

Split split_last(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  const std::string_view p = path.substr(0, end);
  const size_t drive = root_length(p);
  if (p.size() == drive) return {};  // "", "C:", "C:\", "\", "\\?\C:\", "\\server\share\"
  const size_t sep = p.find_last_of("\\/");
  if (sep == std::string_view::npos || sep < drive) {
    return {std::string(p.substr(0, drive)), std::string(p.substr(drive))};  // "agent": the current folder
  }
  size_t parent_end = sep;
  while (parent_end > drive && is_separator(p[parent_end - 1])) --parent_end;
  std::string parent(p.substr(0, parent_end == drive ? drive + 1 : parent_end));  // a root keeps its separator
  return {std::move(parent), std::string(p.substr(sep + 1))};
}

std::optional<std::string> parent(std::string_view path) { return split_last(path).parent; }

std::string last_component(std::string_view path) { return split_last(path).name; }

}  // namespace kv::storage::winpath
