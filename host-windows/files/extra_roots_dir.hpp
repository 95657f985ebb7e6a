// Which state folder the capture worker reads the operator's extra roots from: the
// desktop application's sibling folder when it lists some (or neither lists any), else
// the worker's own.
#pragma once

#include <string>
#include <string_view>

namespace kv::files {

// Whether the folder's "host-extra-roots" lists at least one entry.
bool dir_has_extra_roots(std::string_view dir);

// The parent of `base` joined with "app.kelvara.desktop" (the base itself when it has no
// parent) when that lists extra roots or `base` lists none; else `base`.
std::string resolve_extra_roots_dir(std::string_view base);

}  // namespace kv::files
