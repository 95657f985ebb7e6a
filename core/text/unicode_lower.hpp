// Lower-casing of UTF-8 text by the full Unicode rules: the simple mappings, the
// unconditional multi-character mapping of U+0130, and the final-sigma rule for U+03A3.
// Language-specific rules (Turkish, Lithuanian) do not apply.
#pragma once

#include <string>
#include <string_view>

namespace kv::text {

// The lower-case form of well-formed UTF-8 text. Bytes that are not well-formed UTF-8 are
// copied as they are.
std::string to_lower(std::string_view utf8);

// The simple lower-case mapping of one code point (itself when it has none).
char32_t simple_lower(char32_t cp);

bool is_cased(char32_t cp);
bool is_case_ignorable(char32_t cp);

}  // namespace kv::text
