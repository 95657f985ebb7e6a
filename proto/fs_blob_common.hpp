// What the file-system message codecs and the blob message codecs share.
// Internal to the protocol library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/msgpack.hpp"

namespace kv::proto::fs_blob {

// The bytes of one array holding `values`. Every text and list in them fits the format,
// so this cannot fail.
std::vector<uint8_t> array_bytes(const msgpack::Array& values);

// The value of an integer element when it lies in 0..max, whatever its wire form.
std::optional<uint64_t> unsigned_at_most(const msgpack::Value& v, uint64_t max);

}  // namespace kv::proto::fs_blob
