// A strict JSON reader for the host's stored records. It reads exactly one value with only
// space, tab, line feed or carriage return around tokens, at most 127 nested containers,
// and keeps what a record reader must judge for itself: every object member in document
// order (repeats included) and every number as its lexeme.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::json {

inline constexpr int kMaxDepth = 127;

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  uint32_t line = 1;    // where the value starts, 1-based
  uint32_t column = 1;  // in bytes, 1-based
  bool boolean = false;
  std::string text;  // a string's content (unescaped), or a number's lexeme
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, repeats included

  bool is_null() const { return kind == Kind::Null; }
  // " at line L column C", for error texts.
  std::string where() const;
};

struct Member {
  std::string name;
  Value value;
};

Result<Value> parse(std::string_view text);

// The members of a record given either as an object or as an array of its members in
// the order of `names`. Object form: unknown members are skipped, a known member given
// twice is an error, and a missing one of the first `required` names is an error. Array
// form: fewer than `required` or more than names.size() elements is an error. The result
// holds one entry per name, nullptr for a member that was not given.
Result<std::vector<const Value*>> record_members(const Value& v, std::string_view record,
                                                 std::span<const std::string_view> names, size_t required);

// The elements of an array, each read by `read` (a Value -> Result<T>); the first element
// that does not read is the error.
template <class T, class Read>
Result<std::vector<T>> read_array(const Value& v, std::string_view what, Read read) {
  if (v.kind != Kind::Array) return Error("expected an array of " + std::string(what) + v.where());
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = read(item);
    if (!r.ok()) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// Typed reading of one member's value. Texts must be strings, booleans true or false,
// integers plain integer lexemes within the type's range (no fraction or exponent).
Result<std::string> read_string(const Value& v, std::string_view member);
Result<bool> read_bool(const Value& v, std::string_view member);
Result<int64_t> read_i64(const Value& v, std::string_view member);
Result<uint64_t> read_u64(const Value& v, std::string_view member);
Result<uint32_t> read_u32(const Value& v, std::string_view member);
// Any number, narrowed to a 32-bit float; a value beyond the float range is an error.
Result<float> read_f32(const Value& v, std::string_view member);

// Reads a member that was given (v not null) into `out`; leaves `out` as it is otherwise.
Status read_member(const Value* v, std::string_view member, std::string& out);
Status read_member(const Value* v, std::string_view member, bool& out);
Status read_member(const Value* v, std::string_view member, int64_t& out);
Status read_member(const Value* v, std::string_view member, uint64_t& out);
Status read_member(const Value* v, std::string_view member, uint32_t& out);
Status read_member(const Value* v, std::string_view member, float& out);

}  // namespace kv::json
