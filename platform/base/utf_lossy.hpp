// Reading bytes that should be UTF-8 but may not be (platform/base/utf.cpp): where they fail,
// and lossy decodings that put U+FFFD in place of what is not UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Every byte that does not start a well-formed sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// An ill-formed sequence in UTF-8 text: where it starts, its length as the longest start
// of a well-formed sequence found there (at least 1 byte), and whether the text ends
// inside that start.
struct Utf8Fault {
  size_t index = 0;
  size_t length = 1;
  bool incomplete = false;
  bool operator==(const Utf8Fault&) const = default;
};
// The first ill-formed sequence at or after byte `from`, or none.
std::optional<Utf8Fault> utf8_first_fault(std::string_view s, size_t from = 0);
// The decoding error of a fault: "invalid utf-8 sequence of N bytes from index I", or
// "incomplete utf-8 byte sequence from index I".
std::string utf8_fault_text(const Utf8Fault& fault);

// Each ill-formed sequence (utf8_first_fault: the longest start of a
// well-formed sequence, or one byte) replaced by a single U+FFFD, the common practice of
// decoders: "\xE2\x82" gives one replacement character, not two.
std::string utf8_lossy_sequences(std::string_view bytes);

}  // namespace kv
