/*
 * Tests the helpers that turn decoded MessagePack values into bytes, text, doubles or lists, and
 * the two that decode a payload whose outermost value is an array. Values come from the short
 * builders or, where the exact encoding matters, from hex through read(). Input that does not fit
 * is expected to give no value; collect_text_values instead drops the misfits and returns the
 * rest.
 */
#include "proto/values.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/proto/value_builders.hpp"

namespace kv::proto {
namespace {

using namespace test;  // NOLINT: the short value builders
using Bytes = std::vector<uint8_t>;

// Dereferences the decoded value unchecked, so the hex must hold a complete value.
Value read(const std::string& h) { return *msgpack::read_msgpack_value(unhex(h)); }

TEST(ValueAsBytes, Table) {
  struct Case {
    const char* name;
    Value v;
    std::optional<Bytes> out;
  };
  // The hex starting with 93 is an array of three: 5 as int 8, 6 as int 16 and 7 as uint 64. The
  // number itself decides, not the width of its encoding.
  const Case cases[] = {
      {"array of byte values", A({U(1), U(2), U(255)}), Bytes{1, 2, 255}},
      {"array with 256", A({U(1), U(256)}), std::nullopt},
      {"array with a negative", A({I(-1)}), std::nullopt},
      {"array with a float", A({F(1.0)}), std::nullopt},
      {"array with nil", A({N()}), std::nullopt},
      {"empty array", A({}), Bytes{}},
      {"byte values in signed and wide forms", read("93d005d10006cf0000000000000007"), Bytes{5, 6, 7}},
      {"text", S("ab"), Bytes{0x61, 0x62}},
      {"text with invalid UTF-8", read("a2c328"), std::nullopt},
      {"binary", Bin({0, 0xFF}), Bytes{0, 0xFF}},
      {"integer", U(5), std::nullopt},
      {"nil", N(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(value_as_bytes(c.v), c.out) << c.name;
}

TEST(ValueAsText, OnlyValidUtf8Str) {
  EXPECT_EQ(value_as_text(S("caf\xC3\xA9")), "caf\xC3\xA9");
  EXPECT_EQ(value_as_text(read("a2c328")), std::nullopt);
  EXPECT_EQ(value_as_text(Bin({0x61})), std::nullopt);
  EXPECT_EQ(value_as_text(U(1)), std::nullopt);
}

TEST(ValueAsF64, Table) {
  struct Case {
    const char* name;
    Value v;
    std::optional<double> out;
  };
  // UINT64_MAX needs 64 bits and a double holds 53, so the result is rounded to 2 to the power 64;
  // the expected literal rounds the same way.
  const Case cases[] = {
      {"unsigned", U(30), 30.0},
      {"largest unsigned", U(UINT64_MAX), 18446744073709551615.0},
      {"negative", I(-7), -7.0},
      {"float 32 widened", read("ca3fc00000"), 1.5},
      {"float 64", F(-2.25), -2.25},
      {"text", S("1"), std::nullopt},
      {"boolean", B(true), std::nullopt},
      {"nil", N(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(value_as_f64(c.v), c.out) << c.name;
  // NaN is unequal to itself, so it cannot be a row compared with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*value_as_f64(F(NAN))));
}

TEST(CollectTextValues, KeepsOnlyText) {
  const std::vector<Value> in = {S("h264"), U(1), Bin({'h'}), read("a2c328"), S(""), S("hevc")};
  EXPECT_EQ(collect_text_values(in), (std::vector<std::string>{"h264", "", "hevc"}));
  EXPECT_TRUE(collect_text_values({}).empty());
}

TEST(MsgpackIntsToBytes, Table) {
  EXPECT_EQ(msgpack_ints_to_bytes(std::vector<Value>{U(0), U(255)}), (Bytes{0, 255}));
  EXPECT_EQ(msgpack_ints_to_bytes(std::vector<Value>{}), Bytes{});
  // One element that is no byte value fails the whole list, even after others have fitted.
  EXPECT_EQ(msgpack_ints_to_bytes(std::vector<Value>{U(0), S("a")}), std::nullopt);
  EXPECT_EQ(msgpack_ints_to_bytes(std::vector<Value>{U(256)}), std::nullopt);
}

TEST(DecodeArrayPayload, Table) {
  struct Case {
    const char* name;
    Bytes in;
    std::optional<size_t> elements;
  };
  // The byte c1 is never valid in MessagePack, so the row with c1c1 shows that nothing behind the
  // array is decoded. 92a1 announces two elements and ends inside the first.
  const Case cases[] = {
      {"array", P({U(1), S("a")}), 2},
      {"empty array", P({}), 0},
      {"trailing bytes ignored", P_then({U(1)}, "c1c1"), 1},
      {"not an array", unhex("81a16101"), std::nullopt},
      {"scalar", unhex("c3"), std::nullopt},
      {"empty input", {}, std::nullopt},
      {"truncated", unhex("92a1"), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = decode_array_payload(c.in);
    ASSERT_EQ(r.has_value(), c.elements.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(r->size(), *c.elements) << c.name;
    }
  }
}

TEST(DecodeFrameArrayPayload, SkipsTheHeaderUnread) {
  // The header is not looked at: its length field may even be wrong.
  auto with_header = [](const std::string& header_hex, Bytes payload) {
    Bytes f = unhex(header_hex);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  };
  // The header claims 3 payload bytes, while the payload 92 a1 68 02 has 4.
  auto r = decode_frame_array_payload(with_header("1100000000000003", P({S("h"), U(2)})));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 2u);
  EXPECT_TRUE(decode_frame_array_payload(with_header("11ffffffffffffff", P({}))).has_value());
  // Seven bytes are less than a header; the next line has a full header and no payload.
  EXPECT_FALSE(decode_frame_array_payload(unhex("11000000000000")).has_value());
  EXPECT_FALSE(decode_frame_array_payload(unhex("1100000000000000")).has_value());
  EXPECT_FALSE(decode_frame_array_payload(with_header("1100000000000001", unhex("c3"))).has_value());
}

}  // namespace
}  // namespace kv::proto
