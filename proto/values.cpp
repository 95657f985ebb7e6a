/*
 * Turns raw MessagePack bytes into C++ values that have passed a type check. A payload is parsed
 * once into a list of values, and the converters or PositionalElements then read single elements
 * from it. Failure is an empty optional that carries no reason, except in collect_text_values,
 * which skips what does not fit.
 */
#include "proto/values.hpp"

#include <utility>

#include "proto/frame.hpp"

namespace kv::proto {

using msgpack::Value;

std::optional<std::vector<Value>> decode_array_payload(std::span<const uint8_t> payload) {
  auto v = msgpack::read_msgpack_value(payload);
  if (!v.ok()) return std::nullopt;
  msgpack::Array* items = v->as_array();
  if (!items) return std::nullopt;
  // Takes the elements out of the parsed value, which ends with this call, instead of copying the
  // whole nested tree.
  return std::move(*items);
}

std::optional<std::vector<Value>> decode_frame_array_payload(std::span<const uint8_t> frame) {
  if (frame.size() < WireFrameHeader::kSize) return std::nullopt;
  return decode_array_payload(frame.subspan(WireFrameHeader::kSize));
}

std::optional<std::string> value_as_text(const Value& v) {
  if (auto text = v.as_text()) return std::string(*text);
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> value_as_bytes(const Value& v) {
  // A str that is not valid UTF-8 fails this test and both below, so it gives nothing rather than
  // its raw bytes.
  if (auto text = v.as_text()) return std::vector<uint8_t>(text->begin(), text->end());
  if (const msgpack::Bin* bin = v.as_bin()) return bin->bytes;
  if (const msgpack::Array* items = v.as_array()) return msgpack_ints_to_bytes(*items);
  return std::nullopt;
}

std::optional<double> value_as_f64(const Value& v) {
  // Integers beyond 2^53 can be rounded here: 9007199254740993 has no exact double.
  if (const msgpack::Integer* i = v.as_integer()) return i->as_f64();
  if (auto f = v.as_f32()) return static_cast<double>(*f);
  return v.as_f64();
}

std::optional<std::vector<uint8_t>> msgpack_ints_to_bytes(std::span<const Value> values) {
  std::vector<uint8_t> out;
  out.reserve(values.size());
  for (const Value& v : values) {
    auto u = v.as_u64();
    // Checked before the cast, which would wrap 256 to 0. One bad element discards the bytes
    // already collected: 1, 2, 256 gives nothing, not two bytes.
    if (!u || *u > 0xFF) return std::nullopt;
    out.push_back(static_cast<uint8_t>(*u));
  }
  return out;
}

std::vector<std::string> collect_text_values(std::span<const Value> values) {
  std::vector<std::string> out;
  for (const Value& v : values) {
    if (auto text = v.as_text()) out.emplace_back(*text);
  }
  return out;
}

std::optional<PositionalElements> PositionalElements::read(std::span<const uint8_t> payload) {
  auto items = decode_array_payload(payload);
  if (!items) return std::nullopt;
  return PositionalElements(std::move(*items));
}

std::optional<std::string> PositionalElements::text(size_t i) const {
  const Value* v = at(i);
  return v ? value_as_text(*v) : std::nullopt;
}

std::optional<bool> PositionalElements::boolean(size_t i) const {
  const Value* v = at(i);
  return v ? v->as_bool() : std::nullopt;
}

std::optional<uint64_t> PositionalElements::unsigned_int(size_t i) const {
  const Value* v = at(i);
  return v ? v->as_u64() : std::nullopt;
}

std::optional<double> PositionalElements::number(size_t i) const {
  const Value* v = at(i);
  return v ? value_as_f64(*v) : std::nullopt;
}

}  // namespace kv::proto
