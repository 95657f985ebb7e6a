#include "proto/fs_blob_common.hpp"

#include <cstdio>
#include <cstdlib>

namespace kv::proto::fs_blob {

void broken_invariant(const char* text) {
  std::fprintf(stderr, "panic: %s\n", text);
  std::fflush(stderr);
  std::abort();
}

std::optional<msgpack::Array> read_top_array(std::span<const uint8_t> payload) {
  auto value = msgpack::read_msgpack_value(payload);
  if (!value.ok()) return std::nullopt;
  msgpack::Array* items = value->as_array();
  if (!items) return std::nullopt;
  return std::move(*items);
}

std::vector<uint8_t> array_bytes(const msgpack::Array& values) {
  std::vector<uint8_t> out;
  msgpack::Writer w(out);
  w.array_header(values.size());
  for (const msgpack::Value& v : values) w.value(v);
  if (!w.ok()) broken_invariant("message encode is infallible for checked values");
  return out;
}

std::optional<uint64_t> unsigned_at_most(const msgpack::Value& v, uint64_t max) {
  const auto u = v.as_u64();
  if (!u || *u > max) return std::nullopt;
  return u;
}

}  // namespace kv::proto::fs_blob
