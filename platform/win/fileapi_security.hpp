// CreateFileW with security attributes (security.hpp): a file the call creates is given the
// list of their descriptor as it is made, before any other open can reach it (with the
// entries its folder passes down unless that list is protected); an existing file keeps
// its own. Null attributes, or attributes without a descriptor, are create_file's plain
// form (fileapi.hpp).
#pragma once

#include <string_view>

#include "platform/base/error.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/security.hpp"

namespace kv::win {

Result<File> create_file(std::string_view path, DWORD access, DWORD share, DWORD disposition,
                         DWORD flags_and_attributes, const SECURITY_ATTRIBUTES* attributes);

}  // namespace kv::win
