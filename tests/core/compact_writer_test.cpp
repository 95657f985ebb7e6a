// The compact JSON writer: separators, escapes and the shortest float form.
#include "core/json/compact_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "core/json/strict_reader.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::json {
namespace {

// The caller writes no separators: the writer must put a comma after a finished value or
// container, but none after a key or an opening bracket. UINT64_MAX does not fit a signed 64-bit
// integer, so it goes through its own method.
TEST(CompactWriter, NestsWithoutWhiteSpace) {
  CompactWriter w;
  w.begin_array();
  w.begin_object();
  w.key("a");
  w.integer(-5);
  w.key("b");
  w.begin_array();
  w.end_array();
  w.key("c");
  w.optional_string(std::nullopt);
  w.key("d");
  w.optional_string("x");
  w.end_object();
  w.unsigned_integer(UINT64_MAX);
  w.boolean(false);
  w.begin_object();
  w.end_object();
  w.end_array();
  EXPECT_EQ(w.text(), "[{\"a\":-5,\"b\":[],\"c\":null,\"d\":\"x\"},18446744073709551615,false,{}]");
}

TEST(CompactWriter, EscapesWhatJsonRequiresAndNothingElse) {
  // The row of control characters gives its length because a plain literal would end at the zero
  // byte. The last row splits its literals so that the b is not read as another hex digit of \xFF.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8\""},
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},  // ill-formed bytes become U+FFFD
  };
  for (const auto& c : cases) {
    CompactWriter w;
    w.string(c.in);
    EXPECT_EQ(w.text(), c.want) << debug_quote(c.in);
    // And the reader gives the text back (the ill-formed bytes aside).
    auto back = parse(w.text());
    ASSERT_TRUE(back.ok()) << back.error().one_line();
    // Replacement by U+FFFD cannot be undone, so the row with ill-formed bytes is left out of the
    // comparison.
    if (c.in.find('\xFF') == std::string::npos) {
      EXPECT_EQ(back->text, c.in);
    }
  }
}

// A refused float must leave no trace in the text, not even a separator, so the array closes as
// "[]" and the writer stays usable.
TEST(CompactWriter, NonFiniteFloatsAreRefused) {
  for (float f : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN()}) {
    CompactWriter w;
    w.begin_array();
    EXPECT_FALSE(w.float32(f).ok());
    w.end_array();
    EXPECT_EQ(w.text(), "[]");
  }
}

// Every text reads back to the very float, and no shorter decimal would: checked by an
// exact-arithmetic oracle in Python, over typical frame rates and random bit patterns.
TEST(CompactWriter, FloatsAreShortestRoundTripForms) {
  // The list includes both zeros and the limits of the format. From 16777216, which is 2^24,
  // neighbouring floats are 2 apart, so 16777218 is the very next one.
  std::vector<float> floats = {0.0f, -0.0f, 30.0f, 29.97f, 59.94f, 1e30f, 1.5e-7f, 0.1f,
                               std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::denorm_min(), 16777216.0f, 16777218.0f};
  for (int frames = 1; frames < 2000; frames += 37) floats.push_back(float(frames) / 61.0f);
  std::mt19937 rng(99);
  // Random bits can also form infinities and NaNs, which have no JSON form; they are skipped, and
  // the loop goes on until 4000 finite values are there. The fixed seed gives the same values on
  // each run.
  while (floats.size() < 4000) {
    uint32_t b = uint32_t(rng());
    float f;
    std::memcpy(&f, &b, 4);
    if (std::isfinite(f)) floats.push_back(f);
  }
  const auto input = std::filesystem::temp_directory_path() / ("kv-f32-" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, so the file is flushed before Python reads it.
    std::ofstream out(input);
    for (float f : floats) {
      uint32_t b;
      std::memcpy(&b, &f, 4);
      auto text = shortest_float32(f);
      ASSERT_TRUE(text.has_value());
      // Our own reader reads it back to the same bits too.
      auto back = read_f32(*parse(*text), "f");
      ASSERT_TRUE(back.ok()) << *text;
      uint32_t bb;
      std::memcpy(&bb, &*back, 4);
      // Bits are compared instead of floats because 0.0f == -0.0f would hide a lost sign.
      EXPECT_EQ(bb, b) << *text;
      out << std::hex << b << ' ' << *text << '\n';
    }
  }
  const auto script = test::source_dir() / "tests" / "core" / "float32_oracle.py";
  auto r = test::run_command("/usr/bin/python3 '" + script.string() + "' < '" + input.string() + "'");
  std::filesystem::remove(input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line, "ok") << floats[n];
    ++n;
  }
  // An oracle that stopped early would have printed nothing but "ok" so far; the count catches
  // that.
  EXPECT_EQ(n, floats.size());
  EXPECT_EQ(*shortest_float32(30.0f), "30");
  EXPECT_EQ(*shortest_float32(29.97f), "29.97");
  EXPECT_EQ(*shortest_float32(-0.0f), "-0.0");
}

}  // namespace
}  // namespace kv::json
