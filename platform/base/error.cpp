/*
 * Renders text and operating-system codes for people to read. An error built from a code keeps
 * that code and stores its rendered text as the root of the chain; later context goes in front,
 * and both chain renderers walk from the outermost text to that root.
 */
#include "platform/base/error.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/base/os_message.hpp"
#include "platform/base/utf.hpp"

namespace kv {

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not well formed.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  char32_t cp;
  return utf8_decode(s, i, &cp);
}

}  // namespace

// `i` must lie inside `text`. The result is at least 1, which keeps the loop in debug_quote()
// moving.
size_t debug_quote_char(std::string_view text, size_t i, std::string& out) {
  const auto c = static_cast<unsigned char>(text[i]);
  const size_t n = utf8_sequence_length(text, i);
  char buf[16];
  // A malformed byte is consumed alone and decoding resumes at the next one: FF 41 becomes \xFF
  // followed by A.
  if (n == 0) {
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    out += buf;
    return 1;
  }
  if (n > 1) {
    out.append(text.substr(i, n));
    return n;
  }
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        out += buf;
      } else {
        out.push_back(static_cast<char>(c));
      }
  }
  return 1;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) i += debug_quote_char(text, i, out);
  out.push_back('"');
  return out;
}

std::string OsError::text() const {
  char buf[32];
  if (is_hresult) {
    std::snprintf(buf, sizeof buf, "0x%08X", code);
    return message.empty() ? std::string(buf) : message + " (" + buf + ")";
  }
  std::snprintf(buf, sizeof buf, "(os error %u)", code);
  return message.empty() ? std::string(buf) : message + " " + buf;
}

Error Error::os(uint32_t code) {
  Error e;
  e.os_ = OsError{code, false, win::system_message(code)};
  e.chain_.push_back(e.os_->text());
  return e;
}

Error Error::hresult(uint32_t code) {
  Error e;
  e.os_ = OsError{code, true, win::system_message(code)};
  e.chain_.push_back(e.os_->text());
  return e;
}

std::string Error::one_line() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::report() const {
  // front() on an empty chain would be undefined.
  if (chain_.empty()) return {};
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    " + chain_[1];
    return out;
  }
  char buf[32];
  for (size_t i = 1; i < chain_.size(); ++i) {
    // Causes count from zero although chain_[0] is the outermost text, so chain_[1] is printed as
    // "    0: ".
    std::snprintf(buf, sizeof buf, "%5zu: ", i - 1);
    out += "\n";
    out += buf;
    out += chain_[i];
  }
  return out;
}

void panic(std::string_view text) {
  // A string_view need not end in a null byte, so the precision bounds the read.
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kv
