// A compact JSON writer: no white space anywhere, members in the order they are written,
// texts escaped as the JSON standard requires (quote, backslash and control characters;
// everything else, non-ASCII included, as UTF-8), integers in plain decimal and 32-bit
// floats in the shortest form that reads back to the same float.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::json {

class CompactWriter {
 public:
  explicit CompactWriter(size_t capacity = 128) { out_.reserve(capacity); }

  void begin_array();
  void end_array();
  void begin_object();
  void end_object();
  // The next member's name; its value follows.
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void integer(int64_t i);
  void unsigned_integer(uint64_t u);
  // Texts that are not well-formed UTF-8 have each ill-formed byte written as U+FFFD, so
  // the document always reads back.
  void string(std::string_view text);
  void optional_string(const std::optional<std::string>& text);
  // A float that is not finite has no JSON form: refused, and nothing is written.
  Status float32(float f);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// The shortest decimal text that reads back to the same float; nothing when not finite.
std::optional<std::string> shortest_float32(float f);

}  // namespace kv::json
