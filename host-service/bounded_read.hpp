// Reading a whole file that someone else controls without trusting its size: files of the
// console user's folders read by LocalSystem.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace kv::service {

// The file's bytes, or an error: the open or read failure, or "read <path>: the <what> is
// too large (...)" when it holds more than `cap` bytes (also when it grows while read).
Result<std::string> read_file_at_most(const std::string& path, uint64_t cap, std::string_view what);

}  // namespace kv::service
