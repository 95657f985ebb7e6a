#include "platform/base/utf.hpp"
#include "platform/base/utf_lossy.hpp"

#include <utility>

namespace kv {

size_t utf8_decode(std::string_view s, size_t i, char32_t* cp) {
  if (i >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t min;
  char32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; v = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; v = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; v = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool utf8_valid(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_decode(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    if (const size_t n = utf8_decode(bytes, i, &cp)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

namespace {

// The length of the longest start of a well-formed sequence at s[i] (1 to 3; 0 when the
// byte cannot start one) and the length that sequence would need.
size_t well_formed_prefix(std::string_view s, size_t i, size_t* needed) {
  const auto c = static_cast<unsigned char>(s[i]);
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) *needed = 2;
  else if (c >= 0xE0 && c <= 0xEF) *needed = 3;
  else if (c >= 0xF0 && c <= 0xF4) *needed = 4;
  else return 0;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  size_t k = 1;
  while (k < *needed && i + k < s.size()) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (cc < lo || cc > hi) : (cc & 0xC0) != 0x80) break;
    ++k;
  }
  return k;
}

}  // namespace

std::optional<Utf8Fault> utf8_first_fault(std::string_view s, size_t from) {
  char32_t cp;
  for (size_t i = from; i < s.size();) {
    if (const size_t n = utf8_decode(s, i, &cp)) {
      i += n;
      continue;
    }
    size_t needed = 0;
    const size_t k = well_formed_prefix(s, i, &needed);
    if (k == 0) return Utf8Fault{i, 1, false};
    return Utf8Fault{i, k, i + k == s.size() && k < needed};
  }
  return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& f) {
  if (f.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(f.index);
  return "invalid utf-8 sequence of " + std::to_string(f.length) + " bytes from index " + std::to_string(f.index);
}

std::string utf8_lossy_sequences(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const auto fault = utf8_first_fault(bytes, i);
    const size_t good_end = fault ? fault->index : bytes.size();
    out.append(bytes.substr(i, good_end - i));
    if (!fault) break;
    out += "\xEF\xBF\xBD";
    i = fault->index + fault->length;
  }
  return out;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  char32_t cp;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t n = utf8_decode(text, begin, &cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;  // back up to the lead byte of the last character
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (utf8_decode(text, start, &cp) != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::u16string> utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_decode(s, i, &cp);
    if (n == 0) return std::nullopt;
    i += n;
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    }
  }
  return out;
}

namespace {

// UTF-8 of UTF-16; an unpaired surrogate becomes U+FFFD when `replace`, else fails.
std::optional<std::string> convert_utf16(std::u16string_view s, bool replace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (!replace) return std::nullopt;
      cp = 0xFFFD;
    }
    utf8_append(out, cp);
  }
  return out;
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view s) { return convert_utf16(s, false); }

std::string utf16_to_utf8_lossy(std::u16string_view s) { return *convert_utf16(s, true); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

char16_t ordinal_upcase(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - 32;
  if (c < 0xE0) return c;
  if (c <= 0xFE) return c == 0xF7 ? c : c - 32;  // Latin-1, not the division sign
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs its letters: upper even, lower odd, except where the pairs
    // shift by one (U+0139..U+0148, U+0179..U+017E); U+0130, U+0131, U+0138 and U+017F
    // stand alone.
    if (c == 0x131 || c == 0x138 || c == 0x17F || c == 0x130 || c == 0x149) return c;
    const bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (shifted) return (c % 2 == 0) ? c - 1 : c;
    return (c % 2 == 1) ? c - 1 : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;  // Greek
  if (c >= 0x3AC && c <= 0x3AF) {
    static constexpr char16_t kTonos[] = {0x386, 0x388, 0x389, 0x38A};
    return kTonos[c - 0x3AC];
  }
  if (c >= 0x430 && c <= 0x44F) return c - 32;  // Cyrillic
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

bool ordinal_iequals(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Compared as decoded, without building either name in UTF-16: the simulated file system
  // compares a name with every entry of a folder, and large folders made that quadratic
  // in allocations. A code point past the basic plane is a surrogate pair in UTF-16, and
  // the upcase table leaves surrogates alone, so it must match exactly.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x, y;
    const size_t n = utf8_decode(a, i, &x);
    const size_t m = utf8_decode(b, j, &y);
    if (n == 0 || m == 0) return false;  // not UTF-8: equal to nothing but itself
    if (x >= 0x10000 || y >= 0x10000) {
      if (x != y) return false;
    } else if (ordinal_upcase(static_cast<char16_t>(x)) != ordinal_upcase(static_cast<char16_t>(y))) {
      return false;
    }
    i += n;
    j += m;
  }
  return i == a.size() && j == b.size();
}

namespace {

// The upcased UTF-16 units of well-formed UTF-8 text, one at a time.
class UpcasedUnits {
 public:
  explicit UpcasedUnits(std::string_view s) : s_(s) {}
  // The next unit; false at the end.
  bool next(char16_t* unit) {
    if (trail_ != 0) {
      *unit = std::exchange(trail_, char16_t{0});
      return true;
    }
    if (at_ >= s_.size()) return false;
    char32_t cp = 0;
    at_ += utf8_decode(s_, at_, &cp);
    if (cp >= 0x10000) {  // a surrogate pair, which the upcase table leaves alone
      cp -= 0x10000;
      *unit = static_cast<char16_t>(0xD800 + (cp >> 10));
      trail_ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *unit = ordinal_upcase(static_cast<char16_t>(cp));
    }
    return true;
  }

 private:
  std::string_view s_;
  size_t at_ = 0;
  char16_t trail_ = 0;
};

}  // namespace

int ordinal_icompare(std::string_view a, std::string_view b) {
  const bool a_text = utf8_valid(a), b_text = utf8_valid(b);
  if (!a_text || !b_text) {
    if (a_text != b_text) return a_text ? -1 : 1;
    const int c = a.compare(b);
    return (c > 0) - (c < 0);
  }
  UpcasedUnits x(a), y(b);
  for (;;) {
    char16_t u = 0, v = 0;
    const bool more_a = x.next(&u), more_b = y.next(&v);
    if (!more_a || !more_b) return more_a == more_b ? 0 : (more_a ? 1 : -1);
    if (u != v) return u < v ? -1 : 1;
  }
}

}  // namespace kv
