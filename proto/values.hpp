// Reading positional MessagePack messages: the payload readers and the value conversions
// that every positional decoder shares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/msgpack.hpp"

namespace kv::proto {

// The elements of the top-level array of a payload without header (read with the
// nesting budget of 1024); nothing for a read error or a value that is not an array.
// Bytes after the first value are ignored.
std::optional<std::vector<msgpack::Value>> decode_array_payload(std::span<const uint8_t> payload);

// The same for the payload behind the 8-byte header of a whole frame; input shorter than
// 8 bytes gives nothing. The header itself is not looked at.
std::optional<std::vector<msgpack::Value>> decode_frame_array_payload(std::span<const uint8_t> frame);

// A str whose bytes are valid UTF-8; a bin is never text.
std::optional<std::string> value_as_text(const msgpack::Value& v);

// A valid-UTF-8 str or a bin gives its bytes; an array gives its elements as bytes when
// each is an integer from 0 to 255 (`msgpack_ints_to_bytes`); anything else gives nothing.
std::optional<std::vector<uint8_t>> value_as_bytes(const msgpack::Value& v);

// An unsigned or negative integer, a float 32 (widened) or a float 64 as a 64-bit float.
std::optional<double> value_as_f64(const msgpack::Value& v);

// Every element an integer from 0 to 255 (any integer form), one byte each, in order;
// any other element makes the result nothing. An empty list gives empty bytes.
std::optional<std::vector<uint8_t>> msgpack_ints_to_bytes(std::span<const msgpack::Value> values);

// The elements that are text (a str with valid UTF-8), in order; others are skipped.
std::vector<std::string> collect_text_values(std::span<const msgpack::Value> values);

// The elements of a positional message, taken by position: a missing element or one of
// another type answers nothing.
class PositionalElements {
 public:
  explicit PositionalElements(std::vector<msgpack::Value> items) : items_(std::move(items)) {}
  // The payload's top-level array (`decode_array_payload`), or nothing.
  static std::optional<PositionalElements> read(std::span<const uint8_t> payload);

  size_t size() const { return items_.size(); }
  const msgpack::Value* at(size_t i) const { return i < items_.size() ? &items_[i] : nullptr; }
  std::optional<std::string> text(size_t i) const;
  std::optional<bool> boolean(size_t i) const;
  std::optional<uint64_t> unsigned_int(size_t i) const;  // any form, value not negative
  std::optional<double> number(size_t i) const;          // `value_as_f64`

 private:
  std::vector<msgpack::Value> items_;
};

}  // namespace kv::proto
