// Small pieces shared by the file-system message codecs and the blob messages and engine.
// Internal to the protocol library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/msgpack.hpp"

namespace kv::proto::fs_blob {

// Writes `text` to standard error and ends the process: for broken invariants only.
[[noreturn]] void broken_invariant(const char* text);

// The elements of the top-level array at the front of `payload` (one value read with the
// nesting budget; later bytes ignored), or nothing for a read failure or another type.
std::optional<msgpack::Array> read_top_array(std::span<const uint8_t> payload);
// The bytes of one array holding `values`. Every text and list in them fits the format,
// so this cannot fail.
std::vector<uint8_t> array_bytes(const msgpack::Array& values);

// The value of an integer element when it lies in 0..max, whatever its wire form.
std::optional<uint64_t> unsigned_at_most(const msgpack::Value& v, uint64_t max);

// now - then in milliseconds, 0 when now is earlier (a clock that seems to run backwards).
inline uint64_t elapsed_ms(uint64_t now, uint64_t then) { return now >= then ? now - then : 0; }

}  // namespace kv::proto::fs_blob
