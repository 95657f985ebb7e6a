#include "core/storage/win_path.hpp"

#include <algorithm>
#include <cctype>

namespace kv::storage::winpath {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool has_drive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
}

}  // namespace

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = i;
    while (j < p.size() && !is_sep(p[j])) ++j;
    const std::string_view c = p.substr(i, j - i);
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

int compare_paths(std::string_view a, std::string_view b) {
  const auto ca = components(a);
  const auto cb = components(b);
  if (std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end())) return -1;
  if (std::lexicographical_compare(cb.begin(), cb.end(), ca.begin(), ca.end())) return 1;
  return 0;
}

bool is_absolute(std::string_view p) {
  if (has_drive(p)) return p.size() >= 3 && is_sep(p[2]);
  return p.size() >= 3 && is_sep(p[0]) && is_sep(p[1]) && !is_sep(p[2]);
}

Split split_last(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && is_sep(path[end - 1])) --end;
  const std::string_view p = path.substr(0, end);
  const size_t drive = has_drive(p) ? 2 : 0;
  if (p.size() == drive) return {};  // "", "C:", "C:\", "\"
  const size_t sep = p.find_last_of("\\/");
  if (sep == std::string_view::npos || sep < drive) {
    return {std::string(p.substr(0, drive)), std::string(p.substr(drive))};  // "agent": the current folder
  }
  size_t parent_end = sep;
  while (parent_end > drive && is_sep(p[parent_end - 1])) --parent_end;
  std::string parent(p.substr(0, parent_end == drive ? drive + 1 : parent_end));  // keep a root's separator
  return {std::move(parent), std::string(p.substr(sep + 1))};
}

}  // namespace kv::storage::winpath
