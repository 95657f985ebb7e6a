// UTF-8 and UTF-16 text: validation, decoding, white space and conversion between the two forms
// (Windows calls take UTF-16; the rest of the host keeps UTF-8).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Decodes the well-formed UTF-8 sequence that starts at s[i]: its length in bytes, with
// the code point in *cp; 0 when the bytes there are not well-formed UTF-8 (overlong
// forms, encoded surrogates and values above U+10FFFF included).
size_t utf8_decode(std::string_view s, size_t i, char32_t* cp);

bool utf8_valid(std::string_view s);

// Appends the UTF-8 form of a code point (a scalar value: not a surrogate, at most U+10FFFF).
void utf8_append(std::string& out, char32_t cp);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. A byte-order mark (U+FEFF) is not white space.
bool is_white_space(char32_t cp);
// The UTF-8 text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// Whether two texts are equal when ASCII letters are compared without case (Windows'
// comparison of names, accounts and host names).
bool ascii_iequals(std::string_view a, std::string_view b);

// The upper-case form Windows' ordinal comparison without case gives a UTF-16 code unit
// (its file system's up-case table): ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// letters; other units are their own.
char16_t ordinal_upcase(char16_t c);
// Whether two UTF-8 texts are equal under that comparison (CompareStringOrdinal with
// bIgnoreCase, as the file system compares names). Texts that are not UTF-8 compare byte
// for byte.
bool ordinal_iequals(std::string_view a, std::string_view b);
// The order of that comparison: the texts' UTF-16 code units, each through the upcase
// table, compared in turn (as CompareStringOrdinal with bIgnoreCase orders them); -1, 0 or
// 1, and 0 exactly when ordinal_iequals holds. A text that is not UTF-8 sorts after every
// text that is, and among such texts byte by byte.
int ordinal_icompare(std::string_view a, std::string_view b);

// UTF-16 form of UTF-8 text; nothing when the text is not UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view s);
// UTF-8 form of UTF-16 text; nothing when it holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view s);
// The same with every unpaired surrogate replaced by U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view s);

}  // namespace kv
