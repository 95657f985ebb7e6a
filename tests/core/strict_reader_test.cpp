// The strict JSON reader: what it accepts, what it refuses, and the typed member reads.
#include "core/json/strict_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace kv::json {
namespace {

// Builds `depth` arrays, one inside the other, with nothing in the innermost. Depth 127 passes and
// 128 fails in the table below, which pins the limit to the exact level.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each row is judged only by whether parse() succeeds; values and error texts are checked in the
// later tests. The text is a std::string so that the results of nested() can stand beside the
// literals.
TEST(StrictReader, AcceptsAndRefusesDocuments) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"[]", true},
      {" \t\r\n[ 1 , \"a\" , null,true,false,{}]\n", true},
      {"{\"a\":{\"b\":[-0,0.5,1e3,1E-3,-12.5e+2]}}", true},
      {nested(127), true},
      {nested(128), false},                         // nesting limit
      {"", false},                                  // nothing
      {" \n\t", false},
      {"\xEF\xBB\xBF[]", false},                    // a byte-order mark is not white space
      {"\x0B[]", false},                            // vertical tab
      {"\x0C[]", false},                            // form feed
      {"\xC2\xA0[]", false},                        // U+00A0
      {"[] x", false},                              // trailing content
      {"[][]", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{a:1}", false},
      {"['a']", false},
      {"[01]", false},                              // leading zero
      {"[-01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[+1]", false},
      {"[-]", false},
      {"[1e]", false},
      {"[NaN]", false},
      {"[Infinity]", false},
      {"[True]", false},
      {"[nul]", false},
      {"[\"\\u00\"]", false},
      {"[\"\\ud800\"]", false},                     // lone surrogates
      {"[\"\\udc00\"]", false},
      {"[\"\\ud800\\u0041\"]", false},
      {"[\"\\ud83d\\ude00\"]", true},               // a pair
      {"[\"\\x41\"]", false},                       // unknown escape
      {std::string("[\"a\x01\"]"), false},          // raw control character
      {"[\"a\tb\"]", false},
      {"[\"\xFF\"]", false},                        // not UTF-8
      {"[\"\xED\xA0\x80\"]", false},                // an encoded surrogate
      {"[\"caf\xC3\xA9\"]", true},
      {"[\"unterminated]", false},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // The quoted text makes control bytes and invalid UTF-8 visible in a failure message, and the
    // error is appended only when there is one, since r.error() has no meaning on success.
    EXPECT_EQ(r.ok(), c.ok) << debug_quote(c.text) << (r.ok() ? "" : " " + r.error().one_line());
  }
}

// Members stay in a list in document order, so a repeated name is kept rather than overwritten;
// refusing duplicates is left to record_members. A number keeps its source text, so 2.50 does not
// become 2.5.
TEST(StrictReader, KeepsRepeatedMembersNumberLexemesAndPositions) {
  auto r = parse("{\"a\":1,\"a\":2.50,\n  \"s\":\"x\\n\\u00e9\\ud83d\\ude00\"}");
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  ASSERT_EQ(r->members.size(), 3u);
  EXPECT_EQ(r->members[0].name, "a");
  EXPECT_EQ(r->members[0].value.text, "1");
  EXPECT_EQ(r->members[1].value.text, "2.50");
  EXPECT_EQ(r->members[2].value.text, "x\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(r->members[2].value.line, 2u);
  EXPECT_EQ(r->members[2].value.column, 7u);

  auto bad = parse("[1,\n 2,\n  x]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().one_line(), "expected value at line 3 column 3");
}

// Parses a lone scalar as a whole document, strings and null included. A failed parse is recorded
// without ending the test, and an empty Value is returned so that the caller can go on.
Value number(const char* lexeme) {
  auto r = parse(lexeme);
  EXPECT_TRUE(r.ok()) << lexeme;
  return r.ok() ? *r : Value{};
}

// The form of the lexeme decides before its size: 1.0 and 1e3 are whole numbers but are refused
// for their fraction or exponent. -0 is accepted even by the unsigned reads, while -1 is not.
TEST(StrictReader, IntegersMustBePlainAndInRange) {
  struct Case {
    const char* lexeme;
    bool i64, u64, u32;
  } cases[] = {
      {"0", true, true, true},
      {"-0", true, true, true},
      {"4294967295", true, true, true},
      {"4294967296", true, true, false},
      {"-1", true, false, false},
      {"9223372036854775807", true, true, false},
      {"9223372036854775808", false, true, false},
      {"-9223372036854775808", true, false, false},
      {"-9223372036854775809", false, false, false},
      {"18446744073709551615", false, true, false},
      {"18446744073709551616", false, false, false},
      {"1.5", false, false, false},
      {"1.0", false, false, false},
      {"1e3", false, false, false},
      {"1E0", false, false, false},
  };
  for (const auto& c : cases) {
    const Value v = number(c.lexeme);
    EXPECT_EQ(read_i64(v, "n").ok(), c.i64) << c.lexeme;
    EXPECT_EQ(read_u64(v, "n").ok(), c.u64) << c.lexeme;
    EXPECT_EQ(read_u32(v, "n").ok(), c.u32) << c.lexeme;
  }
  // The table checks only acceptance; these two check that the extreme values come through
  // exactly, without wrapping or rounding.
  EXPECT_EQ(*read_i64(number("-9223372036854775808"), "n"), INT64_MIN);
  EXPECT_EQ(*read_u64(number("18446744073709551615"), "n"), UINT64_MAX);
  // A string of digits is not converted to a number. The name passed to the read is the one quoted
  // in the message.
  auto wrong = read_i64(number("\"7\""), "paired_at");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().one_line(), "invalid type for `paired_at`: a string, expected a signed 64-bit integer at line 1 column 1");
}

// Exposes the float's bit pattern, because == treats 0.0 and -0.0 as equal and would miss a lost
// sign.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// 16777217 is 2^24 + 1, halfway between two floats, and goes to the even one, 16777216. Values too
// small for a float become zero and keep their sign; those too large are refused.
TEST(StrictReader, FloatsNarrowToTheNearestFloat) {
  struct Case {
    const char* lexeme;
    float want;
  } cases[] = {
      {"29.97", 29.97f},
      {"0", 0.0f},
      {"-0.0", -0.0f},
      {"30", 30.0f},
      {"1e3", 1000.0f},
      {"16777217", 16777216.0f},
      // 2^60 + 2^36 + 1: straight to float it rounds up to 2^60 + 2^37; through a double it
      // would land on the tie and round to 2^60.
      {"1152921573326323713", 1152921642045800448.0f},
      {"3.4028235e38", 3.4028235e38f},
      {"1e-50", 0.0f},
      {"1e-400", 0.0f},
      {"-1e-400", -0.0f},
  };
  for (const auto& c : cases) {
    auto f = read_f32(number(c.lexeme), "avg_fps");
    ASSERT_TRUE(f.ok()) << c.lexeme << " " << f.error().one_line();
    EXPECT_EQ(bits(*f), bits(c.want)) << c.lexeme;
  }
  // 1e39 and 3.5e38 fit a double but exceed the largest float, about 3.4028235e38, so the range
  // check must be made on the float. 1e400 exceeds both types.
  for (const char* lexeme : {"1e39", "3.5e38", "-1e39", "1e400", "\"1\"", "null"}) {
    EXPECT_FALSE(read_f32(number(lexeme), "avg_fps").ok()) << lexeme;
  }
}

// The last argument of record_members, 1 here, is how many leading names are required: b and c may
// be absent, a may not. The same holds for the array form, so [1] passes and [] fails, although
// the message speaks of 3 elements. A missing field is reported at the start of the object, a
// duplicate at its second value, which is column 12 in that row.
TEST(StrictReader, RecordMembersInEitherForm) {
  constexpr std::array<std::string_view, 3> names = {"a", "b", "c"};
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"{\"a\":1,\"c\":3}", nullptr},
      {"{\"x\":1,\"x\":{\"y\":[]},\"a\":1}", nullptr},  // unknown members may repeat
      {"{\"b\":1}", "missing field `a` at line 1 column 1"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 12"},
      {"{\"A\":1}", "missing field `a` at line 1 column 1"},
      {"[1]", nullptr},
      {"[1,2,3]", nullptr},
      {"[]", "invalid length 0, expected struct R with 3 elements at line 1 column 1"},
      {"[1,2,3,4]", "invalid length 4, expected struct R with 3 elements at line 1 column 1"},
      {"\"a\"", "invalid type for `R`: a string, expected struct R at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const Value v = *parse(c.text);
    auto m = record_members(v, "R", names, 1);
    if (!c.error) {
      EXPECT_TRUE(m.ok()) << c.text << " " << m.error().one_line();
    } else {
      ASSERT_FALSE(m.ok()) << c.text;
      EXPECT_EQ(m.error().one_line(), c.error) << c.text;
    }
  }
  // Results follow the order of `names`, not of the document: c comes first in the text but lands
  // in slot 2. The absent b gives a null pointer, which callers must test before use, and the
  // unknown zz takes no slot.
  const Value v = *parse("{\"c\":3,\"zz\":0,\"a\":1}");
  auto m = *record_members(v, "R", names, 1);
  EXPECT_EQ(m[0]->text, "1");
  EXPECT_EQ(m[1], nullptr);
  EXPECT_EQ(m[2]->text, "3");
}

}  // namespace
}  // namespace kv::json
