// The decoding and encoding steps shared by every file-system message codec (browsing,
// create and delete). Internal to the protocol library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/fs_blob_common.hpp"
#include "proto/fs_messages.hpp"
#include "proto/msgpack.hpp"

namespace kv::proto::fs_steps {

using fs_blob::unsigned_at_most;

// The payload's array, with at least `count` elements (ShortArray otherwise).
FsDecoded<msgpack::Array> parse_with_count(std::span<const uint8_t> payload, size_t count);
// The common header: session_id (element 0), then req_id (element 1).
FsDecoded<void> read_header(const msgpack::Array& a, std::string& session_id, uint32_t& req_id);
// A request's root id (element 2, "root_id"), then its rel_path (element 3).
FsDecoded<void> read_root_and_path(const msgpack::Array& a, std::string& root_id, std::string& rel_path,
                                   bool need_non_empty);

// A root id element: not text → BadField(field); empty → BadPath Empty; over 64 bytes →
// TooLong(field); then the character rules → BadPath.
FsDecoded<std::string> read_root_id(const msgpack::Value& v, std::string_view field);
// The rel_path element: at most 1024 bytes, the relative-path rules, and not empty when
// the message needs a path.
FsDecoded<std::string> read_rel_path(const msgpack::Value& v, bool need_non_empty);
// The req_id element (unsigned 32-bit), else BadField "req_id".
FsDecoded<uint32_t> read_req_id(const msgpack::Value& v);
// An entry name element: a text of at most 255 bytes, then the entry-name rules.
FsDecoded<std::string> read_entry_name(const msgpack::Value& v, std::string_view field);

// Encoders: a text that can go on the wire as a valid str, else BadField(field).
FsEncoded<void> check_text(std::string_view text, std::string_view field);
// A root id for an encoder: UTF-8 (BadField "root_id"), then `validate_fs_root_id`.
FsEncoded<void> check_root_id(std::string_view id);
// A rel_path for an encoder: UTF-8 (BadField "rel_path"), `validate_fs_rel_path`, then not
// empty when the message needs a path (BadPath Empty).
FsEncoded<void> check_rel_path(std::string_view path, bool need_non_empty);

}  // namespace kv::proto::fs_steps
