/*
 * Builds a JSON document by appending to one string, with a stack of flags, one per open
 * container, that decides where commas go. Scalar writers and container openers pass through
 * before_value, which adds a comma unless the value comes first in its container or follows a key.
 * The caller must pair begin and end calls and give a value after key, since nothing here checks
 * the nesting.
 */
#include "core/json/compact_writer.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "platform/base/utf.hpp"

namespace kv::json {

// After a key the comma was settled when the name was written, so the value just clears the flag
// and leaves first_ alone.
void CompactWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void CompactWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
}

void CompactWriter::end_array() {
  out_.push_back(']');
  first_.pop_back();
}

void CompactWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
}

void CompactWriter::end_object() {
  out_.push_back('}');
  first_.pop_back();
}

// The name goes through string and so gets the member's comma and the escaping. after_key_ is set
// last, or string's own before_value would consume it.
void CompactWriter::key(std::string_view name) {
  string(name);
  out_.push_back(':');
  after_key_ = true;
}

void CompactWriter::null() {
  before_value();
  out_ += "null";
}

void CompactWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void CompactWriter::integer(int64_t i) {
  before_value();
  out_ += std::to_string(i);
}

void CompactWriter::unsigned_integer(uint64_t u) {
  before_value();
  out_ += std::to_string(u);
}

void CompactWriter::string(std::string_view text) {
  before_value();
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp;
      const size_t n = utf8_decode(text, i, &cp);
      if (n == 0) {
        out_ += "\xEF\xBF\xBD";  // U+FFFD for an ill-formed byte
        ++i;
      } else {
        out_.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0xF]);
        } else {
          out_.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out_.push_back('"');
}

void CompactWriter::optional_string(const std::optional<std::string>& text) {
  if (text) string(*text);
  else null();
}

Status CompactWriter::float32(float f) {
  // Converted ahead of before_value, so that a refused number leaves no stray comma and keeps
  // after_key_ as it was.
  auto text = shortest_float32(f);
  if (!text) return Error("cannot write the non-finite number " + std::to_string(f) + " as JSON");
  before_value();
  out_ += *text;
  return ok();
}

std::optional<std::string> shortest_float32(float f) {
  if (!std::isfinite(f)) return std::nullopt;
  // "-0" would read back as the integer zero; the fraction keeps the sign.
  if (f == 0.0f) return std::signbit(f) ? "-0.0" : "0";
  // The fewest significant digits that read back to f, in scientific form ("-d.ddde+XX").
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  if (ec != std::errc()) return std::nullopt;
  const std::string sci(buf, end);
  const size_t e = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exp = std::stoi(sci.substr(e + 1));
  const int n = int(digits.size());
  // The same digits in plain decimal notation, padded with zeros where needed.
  std::string fixed = negative ? "-" : "";
  // 100 is 1e+02 in scientific form: exp 2, n 1, so two zeros are appended. 1.5 has exp 0 and n 2
  // and is split after its first digit. 0.00015 (1.5e-04) gets three zeros after the point; both
  // forms are 7 characters long, so the plain one is kept, while 1000000 loses to 1e+06.
  if (exp >= n - 1) {
    fixed += digits + std::string(size_t(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    fixed += digits.substr(0, size_t(exp) + 1) + "." + digits.substr(size_t(exp) + 1);
  } else {
    fixed += "0." + std::string(size_t(-exp - 1), '0') + digits;
  }
  // Whichever text is shorter; plain notation on a tie.
  return fixed.size() <= sci.size() ? fixed : sci;
}

}  // namespace kv::json
