/*
 * Decodes raw message payloads into input records or flags. Key and pointer events share one
 * table-driven routine: it pulls tokens from a MessagePack reader, picks a field by position, name
 * or index, and calls that field's reader, which checks type and range and stores into the record.
 * The first fault ends such a decode with an error text that describes the offending value or
 * count. The two boolean messages use the same scalar reader but turn a fault into an empty
 * optional. Nothing is kept between calls.
 */
#include "proto/input.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "proto/received_names.hpp"

namespace kv::proto {

namespace {

using msgpack::Reader;
using msgpack::Token;
using msgpack::Type;

// The view borrows the payload's bytes and lives only as long as they do.
std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

constexpr size_t kQuotedTextBytes = 64;

// The quoted text, cut to its start: the log needs no more of a long text.
std::string quoted_start(std::string_view text) {
  const std::string_view head = truncate_utf8_bytes(text, kQuotedTextBytes);
  // The size comparison tells whether anything was cut, so a text that fits gets no dots.
  return debug_quote(head) + (head.size() < text.size() ? "..." : "");
}

// Negative integers are held as two's-complement bits and must be cast back before printing, or -1
// would appear as 18446744073709551615.
std::string integer_text(const msgpack::Integer& i) {
  return i.negative ? std::to_string(static_cast<int64_t>(i.bits)) : std::to_string(i.bits);
}

// What a value looks like, for the error texts.
std::string describe(const Token& t) {
  switch (t.type) {
    case Type::Nil: return "nil";
    case Type::Boolean: return t.boolean ? "boolean `true`" : "boolean `false`";
    case Type::Integer: return "integer `" + integer_text(t.integer) + "`";
    case Type::Float32:
    case Type::Float64: {
      char buf[40];
      // 17 significant digits tell any two doubles apart, and the longest such text, with sign and
      // exponent, fits the buffer.
      std::snprintf(buf, sizeof buf, "%.17g", t.type == Type::Float32 ? double(t.f32) : t.f64);
      return std::string("floating point `") + buf + "`";
    }
    case Type::Str: return "string " + quoted_start(as_chars(t.data));
    case Type::Bin: return "byte array";
    case Type::Array: return "sequence";
    case Type::Map: return "map";
    case Type::Ext: return "extension";
  }
  return "value";
}

Error invalid_type(const Token& t, std::string_view expected) {
  return Error("invalid type: " + describe(t) + ", expected " + std::string(expected));
}

// A token that is no integer is an invalid type; an integer outside 0 to max is an invalid value.
// The value counts, not its width on the wire: with max 255, a 200 sent in two bytes passes and a
// 300 fails.
Result<uint64_t> read_unsigned(Reader& r, uint64_t max, std::string_view expected) {
  KV_TRY_ASSIGN(Token t, r.next());
  if (t.type != Type::Integer) return invalid_type(t, expected);
  const auto v = t.integer.as_u64();
  if (!v || *v > max) {
    return Error("invalid value: " + describe(t) + ", expected " + std::string(expected));
  }
  return *v;
}

Result<double> read_f64(Reader& r) {
  KV_TRY_ASSIGN(Token t, r.next());
  switch (t.type) {
    case Type::Float64: return t.f64;
    case Type::Float32: return static_cast<double>(t.f32);
    // Integers beyond 2^53 may round to the nearest double.
    case Type::Integer: return t.integer.as_f64();
    default: return invalid_type(t, "f64");
  }
}

// The position is the enum's ordinal: parse_pointer_event_kind casts the matching index, so this
// order must follow MouseEventType.
constexpr std::array<std::string_view, 7> kMouseEventTypeNames = {
    "Move", "LeftDown", "LeftUp", "LeftDragged", "RightDown", "RightUp", "Scroll"};

// A record of N fields, each with its name and its reader.
template <class Rec>
struct FieldDef {
  std::string_view name;
  // Must consume exactly one value, or the fields after it would be read from the wrong place.
  Status (*read)(Reader&, Rec&);
};

template <class Rec, size_t N>
Result<Rec> decode_record(std::span<const uint8_t> payload, std::string_view record,
                          const std::array<FieldDef<Rec>, N>& fields) {
  const std::string expected = "struct " + std::string(record);
  Reader r(payload);
  KV_TRY_ASSIGN(Token head, r.next());
  Rec rec{};

  if (head.type == Type::Array) {
    const size_t present = head.count;
    // Elements are decoded before the count is judged, so a bad element is reported ahead of a
    // wrong length. For 3 fields and an array of 2, both elements are read and then the length
    // error is returned.
    for (size_t i = 0; i < N && i < present; ++i) KV_TRY(fields[i].read(r, rec));
    if (present < N) {
      return Error("invalid length " + std::to_string(present) + ", expected " + expected + " with " +
                   std::to_string(N) + " elements");
    }
    if (present > N) {
      return Error("array had incorrect length: " + std::to_string(present) + " elements, expected " + expected +
                   " with " + std::to_string(N) + " elements");
    }
    // Gives back the nesting level that next() took for the array header.
    r.leave();
    return rec;
  }

  if (head.type != Type::Map) return invalid_type(head, expected);

  std::array<bool, N> seen{};
  for (uint32_t e = 0; e < head.count; ++e) {
    KV_TRY_ASSIGN(Token key, r.next());
    size_t field = N;  // N: an unknown entry
    switch (key.type) {
      case Type::Str:
      case Type::Bin:
        for (size_t i = 0; i < N; ++i) {
          if (as_chars(key.data) == fields[i].name) field = i;
        }
        break;
      case Type::Integer:
        // Only the unsigned wire forms name a field index, whatever the value.
        if (!key.integer.unsigned_format()) return invalid_type(key, "field identifier");
        // An index past the table is an unknown entry, not an error: with 3 fields, key 5 leaves
        // `field` at N.
        if (key.integer.bits < N) field = static_cast<size_t>(key.integer.bits);
        break;
      default:
        return invalid_type(key, "field identifier");
    }
    if (field == N) {
      // The unwanted value still has to be consumed, nested contents included, so that the next
      // read lands on a key.
      KV_TRY(r.skip());
      continue;
    }
    // Checked before the value is read, so a repeat never overwrites the first. A name and an
    // index can collide too: `key_code` followed by 0 is a duplicate.
    if (seen[field]) return Error("duplicate field `" + std::string(fields[field].name) + "`");
    seen[field] = true;
    KV_TRY(fields[field].read(r, rec));
  }
  r.leave();
  for (size_t i = 0; i < N; ++i) {
    // Reports the first gap in table order, so an empty map for a key event names `key_code`.
    if (!seen[i]) return Error("missing field `" + std::string(fields[i].name) + "`");
  }
  return rec;
}

// Field readers that store into one member of the record.
template <class Rec, class T, T Rec::*Member>
Status unsigned_field(Reader& r, Rec& rec) {
  static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>);
  KV_TRY_ASSIGN(uint64_t v, read_unsigned(r, std::numeric_limits<T>::max(), sizeof(T) == 1 ? "u8" : "u16"));
  // Cannot lose bits, because read_unsigned has refused anything above T's maximum.
  rec.*Member = static_cast<T>(v);
  return ok();
}

// The member pointer is a template argument, so each field gets its own plain function, which is
// what the table's function pointer needs.
template <double MouseEvent::*Member>
Status f64_field(Reader& r, MouseEvent& rec) {
  KV_TRY_ASSIGN(rec.*Member, read_f64(r));
  return ok();
}

Status pressed_field(Reader& r, KeyEvent& rec) {
  KV_TRY_ASSIGN(rec.pressed, decode_msgpack_scalar(r));
  return ok();
}

Status event_type_field(Reader& r, MouseEvent& rec) {
  KV_TRY_ASSIGN(rec.event_type, parse_pointer_event_kind(r));
  return ok();
}

// The order is part of the wire format: it sets both the array positions and the indexes a map key
// may use, so `pressed` is 1 in either form.
const std::array<FieldDef<KeyEvent>, 3> kKeyEventFields = {{
    {"key_code", unsigned_field<KeyEvent, uint16_t, &KeyEvent::key_code>},
    {"pressed", pressed_field},
    {"modifiers", unsigned_field<KeyEvent, uint8_t, &KeyEvent::modifiers>},
}};

const std::array<FieldDef<MouseEvent>, 6> kMouseEventFields = {{
    {"x", f64_field<&MouseEvent::x>},
    {"y", f64_field<&MouseEvent::y>},
    {"event_type", event_type_field},
    {"button", unsigned_field<MouseEvent, uint8_t, &MouseEvent::button>},
    {"scroll_delta_x", f64_field<&MouseEvent::scroll_delta_x>},
    {"scroll_delta_y", f64_field<&MouseEvent::scroll_delta_y>},
}};

// The '#' list form: the first of a non-empty list of booleans, nothing for the empty list.
Result<std::optional<bool>> read_boolean_list(std::span<const uint8_t> payload) {
  Reader r(payload);
  KV_TRY_ASSIGN(Token head, r.next());
  if (head.type == Type::Bin) {
    // A byte string reads as a list of its bytes, and a byte is never a boolean.
    if (head.data.empty()) return std::optional<bool>();
    return Error("invalid type: integer `" + std::to_string(head.data[0]) + "`, expected a boolean");
  }
  if (head.type != Type::Array) return invalid_type(head, "a sequence of booleans");
  std::optional<bool> first;
  for (uint32_t i = 0; i < head.count; ++i) {
    // Each element must be a boolean although only the first counts: [true, 1] is an error, not
    // true.
    KV_TRY_ASSIGN(bool b, decode_msgpack_scalar(r));
    if (i == 0) first = b;
  }
  r.leave();
  return first;
}

}  // namespace

// The token is consumed even when its type is wrong, so a second attempt needs a new reader.
Result<bool> decode_msgpack_scalar(Reader& reader) {
  KV_TRY_ASSIGN(Token t, reader.next());
  if (t.type != Type::Boolean) return invalid_type(t, "a boolean");
  return t.boolean;
}

Result<MouseEventType> parse_pointer_event_kind(Reader& reader) {
  KV_TRY_ASSIGN(Token t, reader.next());
  if (t.type != Type::Str && t.type != Type::Bin) return invalid_type(t, "a string");
  // Runs before the name is compared or quoted, so the unknown-variant text starts from valid
  // UTF-8.
  if (!msgpack::is_valid_utf8(t.data)) return Error("invalid UTF-8 in the pointer event kind");
  const std::string_view name = as_chars(t.data);
  for (size_t i = 0; i < kMouseEventTypeNames.size(); ++i) {
    if (name == kMouseEventTypeNames[i]) return static_cast<MouseEventType>(i);
  }
  std::string text = "unknown variant " + quoted_start(name) + ", expected one of ";
  for (size_t i = 0; i < kMouseEventTypeNames.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(kMouseEventTypeNames[i]) + "`";
  }
  return Error(std::move(text));
}

Result<KeyEvent> decode_key_event(std::span<const uint8_t> payload) {
  return decode_record(payload, "KeyEvent", kKeyEventFields);
}

Result<MouseEvent> decode_mouse_event(std::span<const uint8_t> payload) {
  return decode_record(payload, "MouseEvent", kMouseEventFields);
}

std::optional<bool> decode_audio_mute(std::span<const uint8_t> payload) {
  auto list = read_boolean_list(payload);
  // A fault and an empty list both fall through; the empty list then fails as a bare boolean too
  // and ends as nothing.
  if (list.ok() && list->has_value()) return **list;
  // The empty list, or no list at all: try one bare boolean from the first byte, with a
  // fresh reader and budget.
  Reader r(payload);
  auto bare = decode_msgpack_scalar(r);
  if (bare.ok()) return *bare;
  return std::nullopt;
}

// Takes no list form: [true], which the mute decoder accepts, gives nothing here.
std::optional<bool> decode_control_state(std::span<const uint8_t> payload) {
  Reader r(payload);
  auto b = decode_msgpack_scalar(r);
  if (!b.ok()) return std::nullopt;
  return *b;
}

}  // namespace kv::proto
