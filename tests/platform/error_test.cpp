/*
 * Pins the exact text of quoted strings and error reports, and checks that a failed Result passes
 * through nested calls. An Error begins as the root cause and each context call adds a new
 * outermost message. one_line joins the messages from the outside in, while report lists the
 * causes beneath the outermost one.
 */
#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(DebugQuote, EscapesLikeTheDebugForm) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"--bogus", "\"--bogus\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\x", "\"C:\\\\x\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("n\0ul", 4), "\"n\\0ul\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {"bad\xFF", "\"bad\\xFF\""},
      {"\xC3", "\"\\xC3\""},            // truncated sequence
      {"\xED\xA0\x80", "\"\\xED\\xA0\\x80\""},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(ErrorReport, OneLineAndMultiLineForms) {
  Error single("outer only");
  EXPECT_EQ(single.one_line(), "outer only");
  EXPECT_EQ(single.report(), "outer only");

  Error one_cause = Error("root cause").context("refresh: stop");
  EXPECT_EQ(one_cause.one_line(), "refresh: stop: root cause");
  EXPECT_EQ(one_cause.report(), "refresh: stop\n\nCaused by:\n    root cause");

  Error two = Error("inner").context("middle").context("outer");
  EXPECT_EQ(two.one_line(), "outer: middle: inner");
  EXPECT_EQ(two.report(), "outer\n\nCaused by:\n    0: middle\n    1: inner");

  Error many("c11");
  // Counts down so that c0 ends up outermost and c11 stays the root. The numbered causes then run
  // from 0 (c1) to 10 (c11), and the two-digit number takes one space less of padding.
  for (int i = 10; i >= 0; --i) many.context("c" + std::to_string(i));
  const std::string r = many.report();
  EXPECT_NE(r.find("\n    9: c10\n   10: c11"), std::string::npos) << r;
}

TEST(ErrorReport, OsErrorsCarryCodeAndMessage) {
  Error e = Error::os(5).context("read C:\\x");
  EXPECT_EQ(e.os_code(), 5u);
  EXPECT_EQ(e.one_line(), "read C:\\x: Access is denied. (os error 5)");
  Error h = Error::hresult(0x8000FFFFu);
  EXPECT_EQ(h.one_line(), "Catastrophic failure (0x8000FFFF)");
  // No message is known for this code, so the text is the code alone.
  Error unknown = Error::os(4242);
  EXPECT_EQ(unknown.one_line(), "(os error 4242)");
}

Result<int> half(int v) {
  if (v % 2) return Error("odd value " + std::to_string(v));
  return v / 2;
}

Result<int> quarter(int v) {
  KV_TRY_ASSIGN(int h, half(v).context("first half"));
  KV_TRY_ASSIGN(int q, half(h).context("second half"));
  return q;
}

TEST(ResultType, PropagatesWithContext) {
  auto good = quarter(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 2);
  // half(6) gives 3 and half(3) fails, so the error carries the second step's context and not the
  // first's.
  auto bad = quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().one_line(), "second half: odd value 3");
}

}  // namespace
}  // namespace kv
