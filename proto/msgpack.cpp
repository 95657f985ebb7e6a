/*
 * Converts between MessagePack bytes and typed values. The writer appends to the caller's buffer
 * and picks the shortest form for integers and lengths; a length too large for the format clears
 * its ok flag instead of writing. The reader works token by token: next() checks the bytes left
 * before it moves, and its spans point into the input. On top of it, read_value() builds a tree
 * and skip() discards one value. An array or map token opens a nesting level, and whoever reads
 * the elements must close it with leave().
 */
#include "proto/msgpack.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/base/utf.hpp"

namespace kv::proto::msgpack {

namespace {

// The format's widest length field has 32 bits, so nothing longer can be announced.
constexpr uint64_t kMaxLength = std::numeric_limits<uint32_t>::max();

// Reads big-endian, byte by byte, so the pointer needs no alignment: 01 02 gives 258. The caller
// must have secured the bytes through take().
uint64_t load_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

Error truncated() { return Error("unexpected end of MessagePack input"); }

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return kv::utf8_valid(bytes); }
bool is_valid_utf8(std::span<const uint8_t> bytes) {
  return kv::utf8_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---------------------------------------------------------------------------------------
// Integer

Integer Integer::from_u64(uint64_t v) {
  Integer i;
  i.bits = v;
  i.negative = false;
  // The marker names the shortest wire form: 127 is its own marker, 128 needs kUint8 and 256 needs
  // kUint16.
  if (v <= 0x7F) i.marker = static_cast<uint8_t>(v);
  else if (v <= 0xFF) i.marker = marker::kUint8;
  else if (v <= 0xFFFF) i.marker = marker::kUint16;
  else if (v <= 0xFFFFFFFFu) i.marker = marker::kUint32;
  else i.marker = marker::kUint64;
  return i;
}

Integer Integer::from_i64(int64_t v) {
  // Equal numbers get the same marker from either factory, so 200 takes an unsigned form here as
  // well.
  if (v >= 0) return from_u64(static_cast<uint64_t>(v));
  Integer i;
  i.bits = static_cast<uint64_t>(v);
  i.negative = true;
  // Values from -32 to -1 fit in the marker byte itself: -1 gives 0xFF and -32 gives 0xE0.
  if (v >= -32) i.marker = static_cast<uint8_t>(static_cast<int8_t>(v));
  else if (v >= std::numeric_limits<int8_t>::min()) i.marker = marker::kInt8;
  else if (v >= std::numeric_limits<int16_t>::min()) i.marker = marker::kInt16;
  else if (v >= std::numeric_limits<int32_t>::min()) i.marker = marker::kInt32;
  else i.marker = marker::kInt64;
  return i;
}

std::optional<int64_t> Integer::as_i64() const {
  if (negative) return static_cast<int64_t>(bits);
  // A larger value would turn negative in the cast, so it has no signed reading.
  if (bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(bits);
}

double Integer::as_f64() const {
  // The bits of a negative number must be read as signed, or -1 would become about 1.8e19.
  return negative ? static_cast<double>(static_cast<int64_t>(bits)) : static_cast<double>(bits);
}

bool Integer::unsigned_format() const {
  // Judges the wire form, not the sign: a 5 that arrived as int8 is not negative, yet gives false.
  return marker <= 0x7F || (marker >= marker::kUint8 && marker <= marker::kUint64);
}

// ---------------------------------------------------------------------------------------
// Value

std::optional<bool> Value::as_bool() const {
  // The number is the alternative's position in the variant, here and in the float getters below,
  // so reordering the variant would break them.
  if (const bool* b = std::get_if<1>(&v_)) return *b;
  return std::nullopt;
}
std::optional<uint64_t> Value::as_u64() const {
  if (const Integer* i = as_integer()) return i->as_u64();
  return std::nullopt;
}
std::optional<int64_t> Value::as_i64() const {
  if (const Integer* i = as_integer()) return i->as_i64();
  return std::nullopt;
}
std::optional<float> Value::as_f32() const {
  if (const float* f = std::get_if<3>(&v_)) return *f;
  return std::nullopt;
}
std::optional<double> Value::as_f64() const {
  // No widening: a value held as a 32-bit float gives nothing here.
  if (const double* f = std::get_if<4>(&v_)) return *f;
  return std::nullopt;
}
std::optional<std::string_view> Value::as_text() const {
  const Str* s = as_str();
  // A str may hold arbitrary bytes, so they are checked on each call. The view returned borrows
  // from this value.
  if (!s || !is_valid_utf8(s->bytes)) return std::nullopt;
  return std::string_view(s->bytes);
}

// ---------------------------------------------------------------------------------------
// Writer

void Writer::put_be(uint64_t v, int bytes) {
  // Writes just the low bytes, so the caller must choose a width that holds the value. A negative
  // number loses only copies of its sign: -200 in two bytes is FF 38.
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Puts small counts into the marker itself: a str of 20 bytes starts with 0xB4. An m8 of 0 says
// that the kind has no 8-bit length, so an array of 20 goes straight to the 16-bit form.
void Writer::length_head(size_t n, uint8_t fix_base, size_t fix_limit, uint8_t m8, uint8_t m16, uint8_t m32) {
  if (n <= fix_limit) {
    out_.push_back(static_cast<uint8_t>(fix_base | n));
  } else if (m8 != 0 && n <= 0xFF) {
    out_.push_back(m8);
    put_be(n, 1);
  } else if (n <= 0xFFFF) {
    out_.push_back(m16);
    put_be(n, 2);
  } else {
    out_.push_back(m32);
    put_be(n, 4);
  }
}

void Writer::nil() { out_.push_back(marker::kNil); }
void Writer::boolean(bool b) { out_.push_back(b ? marker::kTrue : marker::kFalse); }

void Writer::uint(uint64_t v) {
  // The limits match Integer::from_u64; change them together, or a marker made there would no
  // longer name the form written here.
  if (v <= 0x7F) {
    out_.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xFF) {
    out_.push_back(marker::kUint8);
    put_be(v, 1);
  } else if (v <= 0xFFFF) {
    out_.push_back(marker::kUint16);
    put_be(v, 2);
  } else if (v <= 0xFFFFFFFFu) {
    out_.push_back(marker::kUint32);
    put_be(v, 4);
  } else {
    out_.push_back(marker::kUint64);
    put_be(v, 8);
  }
}

void Writer::sint(int64_t v) {
  if (v >= 0) return uint(static_cast<uint64_t>(v));
  const auto bits = static_cast<uint64_t>(v);
  if (v >= -32) {
    // The low byte already is the marker: -5 becomes 0xFB.
    out_.push_back(static_cast<uint8_t>(bits));
  } else if (v >= std::numeric_limits<int8_t>::min()) {
    out_.push_back(marker::kInt8);
    put_be(bits, 1);
  } else if (v >= std::numeric_limits<int16_t>::min()) {
    out_.push_back(marker::kInt16);
    put_be(bits, 2);
  } else if (v >= std::numeric_limits<int32_t>::min()) {
    out_.push_back(marker::kInt32);
    put_be(bits, 4);
  } else {
    out_.push_back(marker::kInt64);
    put_be(bits, 8);
  }
}

// Ignores the stored marker and writes the shortest form, so a 5 read from a two-byte form comes
// out as one byte.
void Writer::integer(const Integer& i) {
  if (i.negative) sint(static_cast<int64_t>(i.bits));
  else uint(i.bits);
}

void Writer::f32(float v) {
  out_.push_back(marker::kFloat32);
  // Copies the bit pattern, which keeps the sign of zero and the NaN bits.
  put_be(std::bit_cast<uint32_t>(v), 4);
}

void Writer::f64(double v) {
  out_.push_back(marker::kFloat64);
  put_be(std::bit_cast<uint64_t>(v), 8);
}

void Writer::str(std::string_view bytes) {
  // A refused string adds nothing to the buffer, so the output lacks a value and ok() must be
  // checked before it is used.
  if (bytes.size() > kMaxLength) {
    ok_ = false;
    return;
  }
  length_head(bytes.size(), 0xA0, 31, marker::kStr8, marker::kStr16, marker::kStr32);
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Writer::bin(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxLength) {
    ok_ = false;
    return;
  }
  // Bin has no form with the length in the marker, so even an empty one takes two bytes and
  // length_head does not fit.
  if (bytes.size() <= 0xFF) {
    out_.push_back(marker::kBin8);
    put_be(bytes.size(), 1);
  } else if (bytes.size() <= 0xFFFF) {
    out_.push_back(marker::kBin16);
    put_be(bytes.size(), 2);
  } else {
    out_.push_back(marker::kBin32);
    put_be(bytes.size(), 4);
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

// Writes the count only; the caller must follow with exactly that many values.
void Writer::array_header(size_t count) {
  if (count > kMaxLength) {
    ok_ = false;
    return;
  }
  length_head(count, 0x90, 15, 0, marker::kArray16, marker::kArray32);
}

// Counts pairs, so twice as many values must follow, each key before its value.
void Writer::map_header(size_t count) {
  if (count > kMaxLength) {
    ok_ = false;
    return;
  }
  length_head(count, 0x80, 15, 0, marker::kMap16, marker::kMap32);
}

void Writer::ext(int8_t type, std::span<const uint8_t> data) {
  const size_t n = data.size();
  if (n > kMaxLength) {
    ok_ = false;
    return;
  }
  // The five fixed sizes carry no length field. Other sizes, 0 and 3 among them, fall to the forms
  // that do.
  switch (n) {
    case 1: out_.push_back(marker::kFixext1); break;
    case 2: out_.push_back(marker::kFixext2); break;
    case 4: out_.push_back(marker::kFixext4); break;
    case 8: out_.push_back(marker::kFixext8); break;
    case 16: out_.push_back(marker::kFixext16); break;
    default:
      if (n <= 0xFF) {
        out_.push_back(marker::kExt8);
        put_be(n, 1);
      } else if (n <= 0xFFFF) {
        out_.push_back(marker::kExt16);
        put_be(n, 2);
      } else {
        out_.push_back(marker::kExt32);
        put_be(n, 4);
      }
  }
  // The type byte comes after any length and before the data, in each form.
  out_.push_back(static_cast<uint8_t>(type));
  out_.insert(out_.end(), data.begin(), data.end());
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::Nil: nil(); break;
    // The getter gives a value only for its own type, so each case must stay paired with the
    // matching one.
    case Type::Boolean: boolean(*v.as_bool()); break;
    case Type::Integer: integer(*v.as_integer()); break;
    case Type::Float32: f32(*v.as_f32()); break;
    case Type::Float64: f64(*v.as_f64()); break;
    case Type::Str: str(v.as_str()->bytes); break;
    case Type::Bin: bin(v.as_bin()->bytes); break;
    case Type::Array: {
      const Array& items = *v.as_array();
      array_header(items.size());
      // The refused header wrote nothing, and elements without it would read as values of the
      // enclosing container.
      if (!ok_) return;
      for (const Value& item : items) value(item);
      break;
    }
    case Type::Map: {
      const Map& entries = *v.as_map();
      map_header(entries.size());
      if (!ok_) return;
      for (const auto& [key, val] : entries) {
        value(key);
        value(val);
      }
      break;
    }
    case Type::Ext: ext(v.as_ext()->type, v.as_ext()->data); break;
  }
}

std::optional<std::vector<uint8_t>> encode(const Value& v) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.value(v);
  // A refusal anywhere in the tree discards the bytes written so far.
  if (!w.ok()) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------------------
// Reader

Status Reader::take(size_t n, const uint8_t** p) {
  // Compares with the bytes left instead of adding n to the position, so a huge length cannot
  // overflow. The position moves only on success.
  if (remaining() < n) return truncated();
  *p = in_.data() + pos_;
  pos_ += n;
  return ok();
}

Status Reader::enter() {
  // Taking one must leave something: the budget itself is never spent to zero.
  if (budget_ <= 1) return Error("depth limit exceeded");
  // Starting from 1024, 1023 levels can be open at once; the next is refused.
  --budget_;
  return ok();
}

// For an array or map, returns the count alone: the elements follow as tokens of their own, and
// the caller owes one leave() after the last. After an error the position may lie in the middle of
// a value, so reading cannot go on from there.
Result<Token> Reader::next() {
  const uint8_t* p = nullptr;
  KV_TRY(take(1, &p));
  Token t;
  const uint8_t m = *p;
  t.marker = m;

  auto sized = [&](Type type, size_t len_bytes) -> Status {
    const uint8_t* q = nullptr;
    KV_TRY(take(len_bytes, &q));
    const uint64_t n = load_be(q, static_cast<int>(len_bytes));
    KV_TRY(take(n, &q));  // refused before anything is copied when too few bytes remain
    t.type = type;
    t.data = std::span<const uint8_t>(q, n);
    return ok();
  };
  auto ext_body = [&](size_t n) -> Status {
    // An ext needs one free level but holds none, since nothing nests inside it. It is refused at
    // the deepest level, yet a run of them uses up no budget and the caller owes no leave().
    KV_TRY(enter());
    leave();
    const uint8_t* q = nullptr;
    KV_TRY(take(1, &q));
    t.ext_type = static_cast<int8_t>(*q);
    KV_TRY(take(n, &q));
    t.type = Type::Ext;
    t.data = std::span<const uint8_t>(q, n);
    return ok();
  };
  auto integer = [&](int bytes, bool is_signed) -> Status {
    const uint8_t* q = nullptr;
    KV_TRY(take(bytes, &q));
    uint64_t raw = load_be(q, bytes);
    t.type = Type::Integer;
    t.integer.marker = m;
    if (is_signed) {
      // Sign-extend from the form's width.
      const int shift = 64 - 8 * bytes;
      // Moves the form's sign bit to the top, then shifts back with sign copies: 0xFB as int8 goes
      // up by 56 bits and returns as -5.
      const int64_t v = static_cast<int64_t>(raw << shift) >> shift;
      t.integer.negative = v < 0;
      t.integer.bits = static_cast<uint64_t>(v);
    } else {
      t.integer.bits = raw;
    }
    return ok();
  };

  if (m <= 0x7F) {
    t.type = Type::Integer;
    t.integer.bits = m;
    t.integer.marker = m;
    return t;
  }
  if (m >= 0xE0) {
    t.type = Type::Integer;
    t.integer.negative = true;
    // The step through int8_t spreads the sign over all 64 bits: 0xE0 becomes -32, not 224.
    t.integer.bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(m)));
    t.integer.marker = m;
    return t;
  }
  if (m >= 0x80 && m <= 0x8F) {
    KV_TRY(enter());
    t.type = Type::Map;
    // The low four bits hold the number of pairs, 0 to 15.
    t.count = m & 0x0F;
    return t;
  }
  if (m >= 0x90 && m <= 0x9F) {
    KV_TRY(enter());
    t.type = Type::Array;
    t.count = m & 0x0F;
    return t;
  }
  if (m >= 0xA0 && m <= 0xBF) {
    const uint8_t* q = nullptr;
    const size_t n = m & 0x1F;
    KV_TRY(take(n, &q));
    t.type = Type::Str;
    t.data = std::span<const uint8_t>(q, n);
    return t;
  }
  switch (m) {
    case marker::kNil: t.type = Type::Nil; return t;
    case marker::kFalse: t.type = Type::Boolean; t.boolean = false; return t;
    case marker::kTrue: t.type = Type::Boolean; t.boolean = true; return t;
    case marker::kBin8: KV_TRY(sized(Type::Bin, 1)); return t;
    case marker::kBin16: KV_TRY(sized(Type::Bin, 2)); return t;
    case marker::kBin32: KV_TRY(sized(Type::Bin, 4)); return t;
    case marker::kStr8: KV_TRY(sized(Type::Str, 1)); return t;
    case marker::kStr16: KV_TRY(sized(Type::Str, 2)); return t;
    case marker::kStr32: KV_TRY(sized(Type::Str, 4)); return t;
    case marker::kExt8:
    case marker::kExt16:
    case marker::kExt32: {
      const int len_bytes = m == marker::kExt8 ? 1 : m == marker::kExt16 ? 2 : 4;
      const uint8_t* q = nullptr;
      KV_TRY(take(len_bytes, &q));
      // The length comes first on the wire; ext_body then takes the type byte, which the length
      // does not include.
      KV_TRY(ext_body(load_be(q, len_bytes)));
      return t;
    }
    case marker::kFixext1: KV_TRY(ext_body(1)); return t;
    case marker::kFixext2: KV_TRY(ext_body(2)); return t;
    case marker::kFixext4: KV_TRY(ext_body(4)); return t;
    case marker::kFixext8: KV_TRY(ext_body(8)); return t;
    case marker::kFixext16: KV_TRY(ext_body(16)); return t;
    case marker::kFloat32: {
      const uint8_t* q = nullptr;
      KV_TRY(take(4, &q));
      t.type = Type::Float32;
      t.f32 = std::bit_cast<float>(static_cast<uint32_t>(load_be(q, 4)));
      return t;
    }
    case marker::kFloat64: {
      const uint8_t* q = nullptr;
      KV_TRY(take(8, &q));
      t.type = Type::Float64;
      t.f64 = std::bit_cast<double>(load_be(q, 8));
      return t;
    }
    case marker::kUint8: KV_TRY(integer(1, false)); return t;
    case marker::kUint16: KV_TRY(integer(2, false)); return t;
    case marker::kUint32: KV_TRY(integer(4, false)); return t;
    case marker::kUint64: KV_TRY(integer(8, false)); return t;
    case marker::kInt8: KV_TRY(integer(1, true)); return t;
    case marker::kInt16: KV_TRY(integer(2, true)); return t;
    case marker::kInt32: KV_TRY(integer(4, true)); return t;
    case marker::kInt64: KV_TRY(integer(8, true)); return t;
    case marker::kArray16:
    case marker::kArray32:
    case marker::kMap16:
    case marker::kMap32: {
      const int len_bytes = (m == marker::kArray16 || m == marker::kMap16) ? 2 : 4;
      const uint8_t* q = nullptr;
      KV_TRY(take(len_bytes, &q));
      KV_TRY(enter());
      t.type = (m == marker::kArray16 || m == marker::kArray32) ? Type::Array : Type::Map;
      // The count is taken as sent, without a look at the bytes left; when it is too high, reading
      // the elements ends in the truncation error.
      t.count = static_cast<uint32_t>(load_be(q, len_bytes));
      return t;
    }
    default: break;  // only 0xC1 is left
  }
  return Error("reserved MessagePack marker 0xc1");
}

Status Reader::skip() {
  KV_TRY_ASSIGN(Token t, next());
  if (t.type == Type::Array || t.type == Type::Map) {
    // Widened before doubling, because twice a 32-bit count may not fit in 32 bits.
    const uint64_t items = t.type == Type::Map ? 2 * static_cast<uint64_t>(t.count) : t.count;
    // The recursion goes no deeper than the nesting budget, since next() refuses a container
    // beyond it.
    for (uint64_t i = 0; i < items; ++i) KV_TRY(skip());
    leave();
  }
  return ok();
}

Result<Value> Reader::read_value() {
  KV_TRY_ASSIGN(Token t, next());
  switch (t.type) {
    case Type::Nil: return Value::nil();
    case Type::Boolean: return Value::boolean(t.boolean);
    case Type::Integer: return Value::integer(t.integer);
    case Type::Float32: return Value::f32(t.f32);
    case Type::Float64: return Value::f64(t.f64);
    case Type::Str:
      return Value::str(std::string_view(reinterpret_cast<const char*>(t.data.data()), t.data.size()));
    case Type::Bin: return Value::bin(t.data);
    case Type::Ext: return Value::ext(t.ext_type, std::vector<uint8_t>(t.data.begin(), t.data.end()));
    case Type::Array: {
      Array items;
      // Every element takes at least one byte, and so does every element an enclosing
      // container made room for and has not begun: room comes only from the bytes left that
      // no open container counts on, so nested headers cannot each reserve the same bytes.
      const size_t room = std::min<size_t>(t.count, unclaimed());
      // With ten unclaimed bytes left, a header that announces a million elements reserves ten
      // places. This sets capacity only; the vector can still grow.
      items.reserve(room);
      claimed_ += room;
      for (uint32_t i = 0; i < t.count; ++i) {
        // Releases this element's claim before it is read, so a container inside it can count that
        // byte. Elements beyond `room` never had a claim to release.
        if (i < room) --claimed_;  // this element begins
        KV_TRY_ASSIGN(Value item, read_value());
        items.push_back(std::move(item));
      }
      leave();
      return Value::array(std::move(items));
    }
    case Type::Map: {
      Map entries;
      // A pair takes at least two bytes, hence the halving: 9 unclaimed bytes allow 4 entries and
      // claim 8.
      const size_t room = std::min<size_t>(t.count, unclaimed() / 2);
      entries.reserve(room);
      claimed_ += 2 * room;
      for (uint32_t i = 0; i < t.count; ++i) {
        if (i < room) --claimed_;  // the key begins
        KV_TRY_ASSIGN(Value key, read_value());
        if (i < room) --claimed_;  // the value begins
        KV_TRY_ASSIGN(Value val, read_value());
        // Entries are added in wire order with keys of any type, and repeated keys are not looked
        // for.
        entries.emplace_back(std::move(key), std::move(val));
      }
      leave();
      return Value::map(std::move(entries));
    }
  }
  return Error("unreachable MessagePack type");
}

Result<Value> read_msgpack_value(std::span<const uint8_t> input, size_t* consumed) {
  Reader r(input);
  KV_TRY_ASSIGN(Value v, r.read_value());
  // Tells the caller where the bytes after the first value begin; they are not an error. On
  // failure it is left unwritten, and null means that the caller does not need it.
  if (consumed) *consumed = r.position();
  return v;
}

}  // namespace kv::proto::msgpack
