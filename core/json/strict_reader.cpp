/*
 * Parses a text into a tree of Value nodes by recursive descent, then turns parts of that tree
 * into typed fields. Parser moves one index over the text and stops at the first error, naming its
 * line and column. Repeated members and number lexemes pass through untouched, so duplicates,
 * integer ranges and float rounding are judged later, by record_members and the read functions.
 * The functions chain as parse, then record_members to line values up with names, then
 * read_member, which skips entries that were not given.
 */
#include "core/json/strict_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/base/utf.hpp"

namespace kv::json {

namespace {

// The methods share one position, i_: a method that succeeds leaves it just past what it read, and
// one that fails leaves it where the error is reported.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> document() {
    skip_ws();
    Value v;
    KV_TRY(value(v, 0));
    skip_ws();
    if (i_ != s_.size()) return fail("trailing characters");
    return v;
  }

 private:
  // A view, not a copy: the text must outlive the parser. The Value tree copies what it keeps and
  // doesn't depend on the text afterwards.
  std::string_view s_;
  size_t i_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;

  // Counts bytes from line_start_, so a two-byte character earlier in the line moves the column by
  // two.
  uint32_t column() const { return uint32_t(i_ - line_start_ + 1); }
  Error fail(std::string_view what) const {
    return Error(std::string(what) + " at line " + std::to_string(line_) + " column " + std::to_string(column()));
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  // The one place that counts lines. That is enough because string refuses a raw line feed as a
  // control character, so a successful parse passes line feeds here and nowhere else.
  void skip_ws() {
    while (!at_end()) {
      const char c = peek();
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  // Compares just the word's length, so nullx gets past here; the leftover x is then refused by
  // the enclosing container or by document.
  Status literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return fail("expected value");
    i_ += word.size();
    return ok();
  }

  Status value(Value& v, int depth) {
    if (at_end()) return fail("EOF while parsing a value");
    // Taken before the dispatch moves i_, so that later type and range errors point at the value's
    // first byte.
    v.line = line_;
    v.column = column();
    switch (peek()) {
      case 'n':
        v.kind = Kind::Null;
        return literal("null");
      case 't':
        v.kind = Kind::Bool;
        v.boolean = true;
        return literal("true");
      case 'f':
        v.kind = Kind::Bool;
        // boolean keeps its default of false, which relies on v being a fresh Value.
        return literal("false");
      case '"':
        v.kind = Kind::String;
        return string(v.text);
      case '[':
        v.kind = Kind::Array;
        // An outermost container has depth 1, so 127 nested ones pass and the 128th is refused,
        // which bounds the recursion on the call stack.
        return array(v, depth + 1);
      case '{':
        v.kind = Kind::Object;
        return object(v, depth + 1);
      default:
        v.kind = Kind::Number;
        return number(v.text);
    }
  }

  Status array(Value& v, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++i_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++i_;
      return ok();
    }
    for (;;) {
      skip_ws();
      // The element is added first and parsed in place. The reference stays valid because the
      // recursion adds to the new element's own vectors, not to this one.
      v.items.emplace_back();
      KV_TRY(value(v.items.back(), depth));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        ++i_;
        skip_ws();
        // Checked here because the next round would report the closing bracket as a missing value.
        if (!at_end() && peek() == ']') return fail("trailing comma");
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return ok();
      }
      return fail("expected `,` or `]`");
    }
  }

  Status object(Value& v, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++i_;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++i_;
      return ok();
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      std::string key;
      KV_TRY(string(key));
      skip_ws();
      if (at_end() || peek() != ':') return fail("expected `:`");
      ++i_;
      skip_ws();
      // Doesn't look for an earlier member of the same name: repeats are kept for record_members
      // to judge.
      v.members.push_back(Member{std::move(key), Value{}});
      KV_TRY(value(v.members.back().value, depth));
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (!at_end() && peek() == '}') return fail("trailing comma");
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return ok();
      }
      return fail("expected `,` or `}`");
    }
  }

  Result<uint32_t> hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail("EOF while parsing a string");
    }
    uint32_t u = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_];
      u <<= 4;
      if (c >= '0' && c <= '9') u |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') u |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') u |= uint32_t(c - 'A' + 10);
      else return fail("invalid escape");
      ++i_;
    }
    return u;
  }

  Status string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return ok();
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++i_;
        if (at_end()) return fail("EOF while parsing a string");
        const char e = peek();
        ++i_;
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            KV_TRY_ASSIGN(uint32_t u, hex4());
            if (u >= 0xDC00 && u <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
            if (u >= 0xD800 && u <= 0xDBFF) {
              if (s_.substr(i_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
              i_ += 2;
              KV_TRY_ASSIGN(uint32_t lo, hex4());
              if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
              // Joins a surrogate pair: for D83D and DE00 the high half gives 0x3D << 10 = 0xF400
              // and the low half 0x200, so u becomes 0x10000 + 0xF400 + 0x200 = 0x1F600.
              u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            }
            utf8_append(out, char32_t(u));
            break;
          }
          default:
            // Steps back so that the column names the unknown escape letter.
            --i_;
            return fail("invalid escape");
        }
        continue;
      }
      char32_t cp;
      // Copies one whole UTF-8 sequence at a time. A length of 0 marks an ill-formed one and ends
      // the parse, where CompactWriter would substitute U+FFFD.
      const size_t n = utf8_decode(s_, i_, &cp);
      if (n == 0) return fail("invalid unicode code point");
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as its lexeme.
  Status number(std::string& out) {
    const size_t start = i_;
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (!at_end() && peek() == '-') ++i_;
    if (!digit()) return fail("expected value");
    if (peek() == '0') {
      ++i_;
      if (digit()) return fail("invalid number");  // a leading zero
    } else {
      while (digit()) ++i_;
    }
    if (!at_end() && peek() == '.') {
      ++i_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++i_;
    }
    out.assign(s_.substr(start, i_ - start));
    return ok();
  }
};

std::string_view kind_name(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

// Shows a number by its lexeme and other kinds by name, so a string's content stays out of the
// message.
Error type_error(const Value& v, std::string_view member, std::string_view expected) {
  std::string found(kind_name(v));
  if (v.kind == Kind::Number) found = v.text;
  return Error("invalid type for `" + std::string(member) + "`: " + found + ", expected " + std::string(expected) +
               v.where());
}

Error range_error(const Value& v, std::string_view member, std::string_view expected) {
  return Error("invalid value for `" + std::string(member) + "`: " + v.text + ", expected " + std::string(expected) +
               v.where());
}

bool is_integer_lexeme(const std::string& lexeme) {
  return lexeme.find_first_of(".eE") == std::string::npos;
}

// Works on the lexeme, so integers above 2^53 keep their exact digits instead of passing through a
// double. 1.0 and 1e3 are type errors although their values are whole.
template <class T>
Result<T> read_integer(const Value& v, std::string_view member, std::string_view expected) {
  if (v.kind != Kind::Number || !is_integer_lexeme(v.text)) return type_error(v, member, expected);
  T out{};
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  if constexpr (std::is_unsigned_v<T>) {
    // from_chars takes no minus sign for an unsigned type, so without this branch -0 would be
    // refused; -5 is a range error.
    if (*first == '-') {
      // "-0" is zero; any other negative value is out of range.
      if (v.text.find_first_not_of("-0") == std::string::npos) return T{0};
      return range_error(v, member, expected);
    }
  }
  const auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec != std::errc() || ptr != last) {
    return range_error(v, member, expected);
  }
  return out;
}

}  // namespace

std::string Value::where() const { return " at line " + std::to_string(line) + " column " + std::to_string(column); }

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

// The returned pointers refer into v, which must outlive them and stay unmodified.
Result<std::vector<const Value*>> record_members(const Value& v, std::string_view record,
                                                 std::span<const std::string_view> names, size_t required) {
  std::vector<const Value*> out(names.size(), nullptr);
  if (v.kind == Kind::Array) {
    // With 4 names and required 2, arrays of 2 to 4 elements pass; the entries past the given ones
    // stay nullptr.
    if (v.items.size() < required || v.items.size() > names.size()) {
      return Error("invalid length " + std::to_string(v.items.size()) + ", expected struct " + std::string(record) +
                   " with " + std::to_string(names.size()) + " elements" + v.where());
    }
    for (size_t k = 0; k < v.items.size(); ++k) out[k] = &v.items[k];
    return out;
  }
  if (v.kind != Kind::Object) return type_error(v, record, "struct " + std::string(record));
  for (const auto& member : v.members) {
    for (size_t k = 0; k < names.size(); ++k) {
      if (member.name != names[k]) continue;
      // A filled slot means the name was seen before. An explicit null fills the slot too, since
      // the pointer then leads to a Value of kind Null.
      if (out[k]) return Error("duplicate field `" + member.name + "`" + member.value.where());
      out[k] = &member.value;
      break;
    }
  }
  // Checks a prefix, so the required names must come first in names, and required must not exceed
  // names.size().
  for (size_t k = 0; k < required; ++k) {
    if (!out[k]) return Error("missing field `" + std::string(names[k]) + "`" + v.where());
  }
  return out;
}

Result<std::string> read_string(const Value& v, std::string_view member) {
  if (v.kind != Kind::String) return type_error(v, member, "a string");
  return v.text;
}

Result<bool> read_bool(const Value& v, std::string_view member) {
  if (v.kind != Kind::Bool) return type_error(v, member, "a boolean");
  return v.boolean;
}

Result<int64_t> read_i64(const Value& v, std::string_view member) {
  return read_integer<int64_t>(v, member, "a signed 64-bit integer");
}
Result<uint64_t> read_u64(const Value& v, std::string_view member) {
  return read_integer<uint64_t>(v, member, "an unsigned 64-bit integer");
}
Result<uint32_t> read_u32(const Value& v, std::string_view member) {
  return read_integer<uint32_t>(v, member, "an unsigned 32-bit integer");
}

Result<float> read_f32(const Value& v, std::string_view member) {
  if (v.kind != Kind::Number) return type_error(v, member, "a number");
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  // An integer too large for 64 bits falls through to the double path. -0 goes through int64_t and
  // loses its sign, while -0.0 has a fraction, takes the double path and keeps it.
  if (is_integer_lexeme(v.text)) {
    // An integer converts to the nearest float directly, without a stop at double.
    if (*first == '-') {
      int64_t i;
      if (auto [p, ec] = std::from_chars(first, last, i); ec == std::errc() && p == last) return static_cast<float>(i);
    } else {
      uint64_t u;
      if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc() && p == last) return static_cast<float>(u);
    }
  }
  double d = 0;
  const auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Below the smallest double: zero with its sign. Above the largest: out of range.
    const size_t e = v.text.find_first_of("eE");
    // The grammar puts a sign or digit after the e, so e + 1 is in range. 1e-400 becomes 0 and
    // 1e400 is refused.
    if (e == std::string::npos || v.text[e + 1] != '-') return range_error(v, member, "a 32-bit float");
    d = *first == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return type_error(v, member, "a number");
  }
  // A value beyond the float range would narrow to infinity, which no writer can store.
  if (!std::isfinite(static_cast<float>(d))) return range_error(v, member, "a 32-bit float");
  return static_cast<float>(d);
}

namespace {

// Writes out just on success, so a failed read leaves the caller's default in place.
template <class T>
Status assign(T& out, Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  out = std::move(r).value();
  return ok();
}

}  // namespace

// A null pointer means the member was absent and counts as success. A JSON null isn't absent: it
// arrives as a Value of kind Null and gives a type error, as in the overloads below.
Status read_member(const Value* v, std::string_view member, std::string& out) {
  return v ? assign(out, read_string(*v, member)) : ok();
}
Status read_member(const Value* v, std::string_view member, bool& out) {
  return v ? assign(out, read_bool(*v, member)) : ok();
}
Status read_member(const Value* v, std::string_view member, int64_t& out) {
  return v ? assign(out, read_i64(*v, member)) : ok();
}
Status read_member(const Value* v, std::string_view member, uint64_t& out) {
  return v ? assign(out, read_u64(*v, member)) : ok();
}
Status read_member(const Value* v, std::string_view member, uint32_t& out) {
  return v ? assign(out, read_u32(*v, member)) : ok();
}
Status read_member(const Value* v, std::string_view member, float& out) {
  return v ? assign(out, read_f32(*v, member)) : ok();
}

}  // namespace kv::json
