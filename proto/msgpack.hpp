// MessagePack: our own writer and reader, with a dynamic value tree.
//
// Writing (`Writer`, `encode`):
//   - every value goes out in its shortest standard form: non-negative integers in the
//     unsigned forms (positive fixint, uint 8/16/32/64), negative ones in the shortest
//     signed form (negative fixint, int 8/16/32/64); fixstr up to 31 bytes, then str 8
//     from 32 bytes, str 16, str 32; bin 8 / 16 / 32; fixarray / array 16 / array 32;
//     fixmap / map 16 / map 32; fixext 1/2/4/8/16, ext 8/16/32;
//   - f64 values are always written as float 64, f32 values as float 32;
//   - a length that does not fit in 32 bits cannot be written: nothing is written for it
//     and `ok()` turns false for good. The caller decides what that means (the message
//     encoders treat it as a broken invariant).
//
// Reading (`Reader`, `read_msgpack_value`):
//   - one value from the front of the input; bytes after it are left to the caller
//     (`Reader::position`);
//   - the nesting budget: every read starts with a budget of 1024 (`kNestingBudget`).
//     Entering an array, a map or an extension value first takes one from the budget and
//     fails with "depth limit exceeded" when that leaves 0; leaving gives it back. So at
//     most 1023 of these values can be open inside each other: 1023 nested arrays read,
//     1024 do not. This is the one rule for every decoder that speaks of a nesting limit
//     of 1024 or of documents "deeper than 1024 levels";
//   - nothing is allocated from a declared length: a str, bin or ext whose declared size
//     is larger than the bytes that are left is refused before any copy, and a container
//     reserves room for at most as many elements as there are bytes left (every element
//     takes at least one byte), so a 5-byte header declaring 4 billion elements fails on
//     the missing bytes without allocating; bytes that an enclosing container already made
//     room for do not count again, so however deep the nesting, all the room reserved at
//     once is at most one element a byte of the input;
//   - texts keep their raw bytes; UTF-8 is checked where a text is expected
//     (`Value::as_text`, `is_valid_utf8`), so a str with invalid UTF-8 still reads and can
//     be skipped, but never counts as text;
//   - every integer keeps the exact marker it was written with (`Integer::marker`), for
//     decoders whose rules depend on the wire form (for example "an unsigned format").
//
// After a read error a Reader is spent: its position and budget mean nothing any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::proto::msgpack {

inline constexpr uint32_t kNestingBudget = 1024;

// Marker bytes (the first byte of every value).
namespace marker {
inline constexpr uint8_t kNil = 0xC0;
inline constexpr uint8_t kReserved = 0xC1;
inline constexpr uint8_t kFalse = 0xC2;
inline constexpr uint8_t kTrue = 0xC3;
inline constexpr uint8_t kBin8 = 0xC4;
inline constexpr uint8_t kBin16 = 0xC5;
inline constexpr uint8_t kBin32 = 0xC6;
inline constexpr uint8_t kExt8 = 0xC7;
inline constexpr uint8_t kExt16 = 0xC8;
inline constexpr uint8_t kExt32 = 0xC9;
inline constexpr uint8_t kFloat32 = 0xCA;
inline constexpr uint8_t kFloat64 = 0xCB;
inline constexpr uint8_t kUint8 = 0xCC;
inline constexpr uint8_t kUint16 = 0xCD;
inline constexpr uint8_t kUint32 = 0xCE;
inline constexpr uint8_t kUint64 = 0xCF;
inline constexpr uint8_t kInt8 = 0xD0;
inline constexpr uint8_t kInt16 = 0xD1;
inline constexpr uint8_t kInt32 = 0xD2;
inline constexpr uint8_t kInt64 = 0xD3;
inline constexpr uint8_t kFixext1 = 0xD4;
inline constexpr uint8_t kFixext2 = 0xD5;
inline constexpr uint8_t kFixext4 = 0xD6;
inline constexpr uint8_t kFixext8 = 0xD7;
inline constexpr uint8_t kFixext16 = 0xD8;
inline constexpr uint8_t kStr8 = 0xD9;
inline constexpr uint8_t kStr16 = 0xDA;
inline constexpr uint8_t kStr32 = 0xDB;
inline constexpr uint8_t kArray16 = 0xDC;
inline constexpr uint8_t kArray32 = 0xDD;
inline constexpr uint8_t kMap16 = 0xDE;
inline constexpr uint8_t kMap32 = 0xDF;
}  // namespace marker

enum class Type : uint8_t { Nil, Boolean, Integer, Float32, Float64, Str, Bin, Array, Map, Ext };

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::span<const uint8_t> bytes);

// A MessagePack integer: any value from -2^63 to 2^64 - 1, with the marker it came in.
struct Integer {
  uint64_t bits = 0;      // the value itself when not negative, else its two's complement
  bool negative = false;  // the value is below zero
  uint8_t marker = 0;     // the wire form: positive fixint, 0xCC..0xD3 or negative fixint

  static Integer from_u64(uint64_t v);  // marker: the shortest unsigned form
  static Integer from_i64(int64_t v);   // marker: the shortest form the writer uses

  // The value when it is not negative (whatever the form).
  std::optional<uint64_t> as_u64() const {
    return negative ? std::nullopt : std::optional<uint64_t>(bits);
  }
  // The value when it fits a signed 64-bit number.
  std::optional<int64_t> as_i64() const;
  // The nearest 64-bit float.
  double as_f64() const;
  // Whether the marker is one of the unsigned forms (positive fixint, uint 8/16/32/64).
  bool unsigned_format() const;

  // Integers compare by value; the wire form does not count.
  friend bool operator==(const Integer& a, const Integer& b) {
    return a.negative == b.negative && a.bits == b.bits;
  }
};

class Value;
using Array = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;

// The raw bytes of a str (not necessarily valid UTF-8).
struct Str {
  std::string bytes;
  friend bool operator==(const Str&, const Str&) = default;
};
struct Bin {
  std::vector<uint8_t> bytes;
  friend bool operator==(const Bin&, const Bin&) = default;
};
struct Ext {
  int8_t type = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const Ext&, const Ext&) = default;
};

// One MessagePack value of the dynamic tree. The default value is nil.
class Value {
 public:
  Value() = default;

  static Value nil() { return Value(); }
  static Value boolean(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  static Value uint(uint64_t v) { return Value(Storage(std::in_place_index<2>, Integer::from_u64(v))); }
  static Value sint(int64_t v) { return Value(Storage(std::in_place_index<2>, Integer::from_i64(v))); }
  static Value integer(Integer i) { return Value(Storage(std::in_place_index<2>, i)); }
  static Value f32(float v) { return Value(Storage(std::in_place_index<3>, v)); }
  static Value f64(double v) { return Value(Storage(std::in_place_index<4>, v)); }
  static Value str(std::string_view text) { return Value(Storage(std::in_place_index<5>, Str{std::string(text)})); }
  static Value bin(std::span<const uint8_t> bytes) {
    return Value(Storage(std::in_place_index<6>, Bin{std::vector<uint8_t>(bytes.begin(), bytes.end())}));
  }
  static Value bin(std::vector<uint8_t>&& bytes) { return Value(Storage(std::in_place_index<6>, Bin{std::move(bytes)})); }
  static Value array(Array items = {}) { return Value(Storage(std::in_place_index<7>, std::move(items))); }
  static Value map(Map entries = {}) { return Value(Storage(std::in_place_index<8>, std::move(entries))); }
  static Value ext(int8_t type, std::vector<uint8_t> data) {
    return Value(Storage(std::in_place_index<9>, Ext{type, std::move(data)}));
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_nil() const { return v_.index() == 0; }

  // Each accessor answers only for its own type.
  std::optional<bool> as_bool() const;
  const Integer* as_integer() const { return std::get_if<2>(&v_); }
  std::optional<uint64_t> as_u64() const;  // an integer that is not negative
  std::optional<int64_t> as_i64() const;   // an integer within the signed 64-bit range
  std::optional<float> as_f32() const;
  std::optional<double> as_f64() const;    // a float 64 only
  const Str* as_str() const { return std::get_if<5>(&v_); }
  // A str whose bytes are valid UTF-8; a bin is never text.
  std::optional<std::string_view> as_text() const;
  const Bin* as_bin() const { return std::get_if<6>(&v_); }
  Bin* as_bin() { return std::get_if<6>(&v_); }
  const Array* as_array() const { return std::get_if<7>(&v_); }
  Array* as_array() { return std::get_if<7>(&v_); }
  const Map* as_map() const { return std::get_if<8>(&v_); }
  const Ext* as_ext() const { return std::get_if<9>(&v_); }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  using Storage = std::variant<std::monostate, bool, Integer, float, double, Str, Bin, Array, Map, Ext>;
  explicit Value(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

// Appends MessagePack to a byte buffer in the shortest forms (see the top of this file).
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  void nil();
  void boolean(bool b);
  void uint(uint64_t v);
  void sint(int64_t v);  // a value that is not negative goes out in an unsigned form
  void integer(const Integer& i);
  void f32(float v);
  void f64(double v);
  void str(std::string_view bytes);
  void bin(std::span<const uint8_t> bytes);
  void array_header(size_t count);
  void map_header(size_t count);
  void ext(int8_t type, std::span<const uint8_t> data);
  void value(const Value& v);

  // False once a length did not fit in 32 bits; nothing was written for that value.
  bool ok() const { return ok_; }

 private:
  void put_be(uint64_t v, int bytes);
  void length_head(size_t n, uint8_t fix_base, size_t fix_limit, uint8_t m8, uint8_t m16, uint8_t m32);
  std::vector<uint8_t>& out_;
  bool ok_ = true;
};

// One value's bytes; false in `ok` of the writer is reported as nothing.
std::optional<std::vector<uint8_t>> encode(const Value& v);

// The head of one value as the pull reader sees it.
struct Token {
  Type type = Type::Nil;
  uint8_t marker = 0;
  bool boolean = false;            // Boolean
  Integer integer;                 // Integer
  float f32 = 0;                   // Float32
  double f64 = 0;                  // Float64
  std::span<const uint8_t> data;   // Str, Bin, Ext: the bytes, a view into the input
  int8_t ext_type = 0;             // Ext
  uint32_t count = 0;              // Array: elements; Map: entries (key and value each)
};

// A pull reader over one input, with the nesting budget.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input) : in_(input) {}
  explicit Reader(std::string_view input)
      : in_(reinterpret_cast<const uint8_t*>(input.data()), input.size()) {}

  // Reads the head of the next value. For an array or a map the container is entered
  // (one taken from the budget): its `count` elements (for a map, key then value for each
  // entry) come next, and the caller calls `leave()` after the last. A str, bin or ext
  // comes whole, as a view of its bytes.
  Result<Token> next();
  // Gives back the budget of the innermost entered container.
  void leave() { ++budget_; }
  // Skips one whole value, nested ones included; texts in it are not checked.
  Status skip();
  // Reads one whole value into the tree.
  Result<Value> read_value();

  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  // The next byte, without reading it.
  std::optional<uint8_t> peek() const {
    return at_end() ? std::nullopt : std::optional<uint8_t>(in_[pos_]);
  }

 private:
  Status take(size_t n, const uint8_t** p);
  Status enter();
  // The bytes left that no container open in `read_value` counts on for an element it
  // made room for.
  size_t unclaimed() const { return remaining() > claimed_ ? remaining() - claimed_ : 0; }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  uint32_t budget_ = kNestingBudget;
  // Elements that containers open in `read_value` made room for and have not begun.
  size_t claimed_ = 0;
};

// Reads one value from the front of `input` with a fresh nesting budget; bytes after it
// are ignored. `consumed`, when given, receives the number of bytes the value took.
Result<Value> read_msgpack_value(std::span<const uint8_t> input, size_t* consumed = nullptr);

}  // namespace kv::proto::msgpack
