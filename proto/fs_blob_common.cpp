/*
 * Serialises a list of values as one MessagePack array and reads range-limited unsigned integers.
 */
#include "proto/fs_blob_common.hpp"

#include "platform/base/error.hpp"

namespace kv::proto::fs_blob {

std::vector<uint8_t> array_bytes(const msgpack::Array& values) {
  std::vector<uint8_t> out;
  msgpack::Writer w(out);
  w.array_header(values.size());
  for (const msgpack::Value& v : values) w.value(v);
  // Callers check their values beforehand, so a writer failure here is treated as a programming
  // error.
  if (!w.ok()) kv::panic("message encode is infallible for checked values");
  return out;
}

std::optional<uint64_t> unsigned_at_most(const msgpack::Value& v, uint64_t max) {
  const auto u = v.as_u64();
  if (!u || *u > max) return std::nullopt;
  return u;
}

}  // namespace kv::proto::fs_blob
