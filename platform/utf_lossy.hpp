// Reading bytes that should be UTF-8 but may not be: every byte that does not start a
// well-formed sequence becomes U+FFFD (platform/utf.cpp).
#pragma once

#include <string>
#include <string_view>

namespace kv {

std::string utf8_lossy(std::string_view bytes);

}  // namespace kv
