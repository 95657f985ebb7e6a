// The gzip form of an evidence upload: one gzip member at compression level 9 with a fixed
// header (no name, no comment, modification time 0, extra flags 2, operating system 255),
// so the same bytes always compress to the same stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv::evidence {

// The gzip stream of the bytes; an unchanged copy of them when compression fails.
std::string gzip_bytes(std::string_view bytes);
// The length of gzip_bytes(bytes); the compressed bytes are dropped.
uint64_t gzip_length(std::string_view bytes);

}  // namespace kv::evidence
