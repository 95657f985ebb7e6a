// Short builders of MessagePack values and payloads for the decoder tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proto/msgpack.hpp"
#include "tests/proto/proto_test_util.hpp"

namespace kv::proto::test {

using msgpack::Value;

inline Value S(const std::string& s) { return Value::str(s); }
inline Value U(uint64_t v) { return Value::uint(v); }
inline Value I(int64_t v) { return Value::sint(v); }
inline Value B(bool b) { return Value::boolean(b); }
inline Value F(double v) { return Value::f64(v); }
inline Value N() { return Value::nil(); }
inline Value Bin(std::vector<uint8_t> b) { return Value::bin(std::move(b)); }
inline Value A(std::vector<Value> items) { return Value::array(std::move(items)); }

// The encoding of one array of these values.
inline std::vector<uint8_t> P(std::vector<Value> items) { return *msgpack::encode(Value::array(std::move(items))); }

// The encoding of one value, followed by raw bytes given in hex.
inline std::vector<uint8_t> P_then(std::vector<Value> items, const std::string& tail_hex) {
  auto out = P(std::move(items));
  auto tail = unhex(tail_hex);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace kv::proto::test
