// Hand-made MessagePack for the file-system and blob message tests: every element is
// given as its own bytes, so a test can put any wire form (a signed int 8 holding 5, a bin
// where a str belongs, invalid UTF-8, deep nesting) at any position.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/fs_messages.hpp"
#include "proto/msgpack.hpp"

namespace kv::proto::test::wire {

using Bytes = std::vector<uint8_t>;

inline Bytes of(const msgpack::Value& v) { return *msgpack::encode(v); }
inline Bytes s(std::string_view text) { return of(msgpack::Value::str(text)); }
inline Bytes u(uint64_t v) { return of(msgpack::Value::uint(v)); }
inline Bytes i(int64_t v) { return of(msgpack::Value::sint(v)); }
inline Bytes b(bool v) { return of(msgpack::Value::boolean(v)); }
inline Bytes nil() { return {0xC0}; }
inline Bytes f64(double v) { return of(msgpack::Value::f64(v)); }
inline Bytes bin(size_t n, uint8_t fill = 0xAB) { return of(msgpack::Value::bin(std::vector<uint8_t>(n, fill))); }
inline Bytes bin(const std::vector<uint8_t>& data) { return of(msgpack::Value::bin(std::span<const uint8_t>(data))); }
// A value in the signed int 8 form (0xD0), whatever its sign.
inline Bytes int8(int8_t v) { return {0xD0, static_cast<uint8_t>(v)}; }
// A str whose bytes are not UTF-8.
inline Bytes bad_utf8() { return {0xA2, 0xC3, 0x28}; }

// An array of the given elements.
inline Bytes arr(std::initializer_list<Bytes> elements) {
  Bytes out;
  msgpack::Writer w(out);
  w.array_header(elements.size());
  for (const Bytes& e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}
inline Bytes arr(const std::vector<Bytes>& elements) {
  Bytes out;
  msgpack::Writer w(out);
  w.array_header(elements.size());
  for (const Bytes& e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// `depth` arrays inside each other, the innermost empty.
inline Bytes nested(size_t depth) {
  Bytes out;
  for (size_t k = 1; k < depth; ++k) out.push_back(0x91);
  out.push_back(0x90);
  return out;
}

inline Bytes cat(Bytes a, const Bytes& tail) {
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

}  // namespace kv::proto::test::wire

namespace kv::proto {

// Readable failures in gtest output.
inline void PrintTo(const FsDecodeError& e, std::ostream* os) { *os << to_string(e); }
inline void PrintTo(const FsEncodeError& e, std::ostream* os) { *os << to_string(e); }
inline void PrintTo(FsPathError e, std::ostream* os) { *os << fs_path_error_name(e); }

namespace test {

// The ten file-system decoders, by message letter (']' delete request, '^' delete reply).
inline std::optional<FsDecodeError> fs_decode_error(char message, std::span<const uint8_t> p) {
  auto err = [](const auto& r) -> std::optional<FsDecodeError> {
    if (r.ok()) return std::nullopt;
    return r.error();
  };
  switch (message) {
    case 'H': return err(decode_fs_roots_request(p));
    case 'I': return err(decode_fs_roots_reply(p));
    case 'J': return err(decode_fs_list_request(p));
    case 'K': return err(decode_fs_list_reply(p));
    case 'L': return err(decode_fs_read_request(p));
    case 'M': return err(decode_fs_error(p));
    case 'N': return err(decode_fs_create_request(p));
    case 'O': return err(decode_fs_create_reply(p));
    case ']': return err(decode_fs_delete_request(p));
    case '^': return err(decode_fs_delete_reply(p));
  }
  return FsDecodeError::malformed();
}

// One row of a decode-order table: the payload and the first fault (nothing: it decodes).
struct FsDecodeCase {
  const char* name;
  char message;
  wire::Bytes payload;
  std::optional<FsDecodeError> want;
};

inline void run_fs_decode_table(const std::vector<FsDecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.message) + ": " + c.name);
    const auto got = fs_decode_error(c.message, c.payload);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << "decoded, want " << to_string(*c.want);
      EXPECT_EQ(*got, *c.want) << "got " << to_string(*got) << ", want " << to_string(*c.want);
    } else {
      EXPECT_FALSE(got.has_value()) << "got " << to_string(*got);
    }
  }
}

}  // namespace test
}  // namespace kv::proto
