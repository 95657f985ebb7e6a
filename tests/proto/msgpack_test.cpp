#include "proto/msgpack.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/proto/proto_test_util.hpp"

namespace kv::proto::msgpack {
namespace {

using test::hex;
using test::unhex;

std::vector<uint8_t> bytes_of(size_t n, uint8_t fill = 'a') { return std::vector<uint8_t>(n, fill); }
std::string text_of(size_t n) { return std::string(n, 'a'); }

// The writer's shortest forms, and the reader's way back to the same value and marker.
TEST(MsgpackWriter, ShortestForms) {
  struct Case {
    const char* name;
    Value value;
    std::string head;  // the hex of the first bytes (the whole encoding when short)
    size_t size;       // the whole encoding's size
  };
  const Case cases[] = {
      {"nil", Value::nil(), "c0", 1},
      {"false", Value::boolean(false), "c2", 1},
      {"true", Value::boolean(true), "c3", 1},
      {"0", Value::uint(0), "00", 1},
      {"127", Value::uint(127), "7f", 1},
      {"128", Value::uint(128), "cc80", 2},
      {"255", Value::uint(255), "ccff", 2},
      {"256", Value::uint(256), "cd0100", 3},
      {"65535", Value::uint(65535), "cdffff", 3},
      {"65536", Value::uint(65536), "ce00010000", 5},
      {"500000", Value::uint(500000), "ce0007a120", 5},
      {"2^32-1", Value::uint(0xFFFFFFFFu), "ceffffffff", 5},
      {"2^32", Value::uint(0x100000000ull), "cf0000000100000000", 9},
      {"u64 max", Value::uint(std::numeric_limits<uint64_t>::max()), "cfffffffffffffffff", 9},
      {"sint 5 goes unsigned", Value::sint(5), "05", 1},
      {"sint 200 goes unsigned", Value::sint(200), "ccc8", 2},
      {"-1", Value::sint(-1), "ff", 1},
      {"-32", Value::sint(-32), "e0", 1},
      {"-33", Value::sint(-33), "d0df", 2},
      {"-128", Value::sint(-128), "d080", 2},
      {"-129", Value::sint(-129), "d1ff7f", 3},
      {"-32768", Value::sint(-32768), "d18000", 3},
      {"-32769", Value::sint(-32769), "d2ffff7fff", 5},
      {"i32 min", Value::sint(std::numeric_limits<int32_t>::min()), "d280000000", 5},
      {"i32 min - 1", Value::sint(int64_t{std::numeric_limits<int32_t>::min()} - 1), "d3ffffffff7fffffff", 9},
      {"i64 min", Value::sint(std::numeric_limits<int64_t>::min()), "d38000000000000000", 9},
      {"f64 1.5", Value::f64(1.5), "cb3ff8000000000000", 9},
      {"f64 960", Value::f64(960.0), "cb408e000000000000", 9},
      {"f32 1.5", Value::f32(1.5f), "ca3fc00000", 5},
      {"empty str", Value::str(""), "a0", 1},
      {"str 31", Value::str(text_of(31)), "bf61", 32},
      {"str 32 is str 8", Value::str(text_of(32)), "d92061", 34},
      {"str 255", Value::str(text_of(255)), "d9ff61", 257},
      {"str 256", Value::str(text_of(256)), "da010061", 259},
      {"str 65536", Value::str(text_of(65536)), "db0001000061", 65541},
      {"empty bin", Value::bin(bytes_of(0)), "c400", 2},
      {"bin 32", Value::bin(bytes_of(32)), "c42061", 34},
      {"bin 255", Value::bin(bytes_of(255)), "c4ff61", 257},
      {"bin 256", Value::bin(bytes_of(256)), "c5010061", 259},
      {"bin 65536", Value::bin(bytes_of(65536)), "c60001000061", 65541},
      {"empty array", Value::array(), "90", 1},
      {"array 15", Value::array(Array(15)), "9fc0", 16},
      {"array 16", Value::array(Array(16)), "dc0010c0", 19},
      {"array 65536", Value::array(Array(65536)), "dd00010000c0", 65541},
      {"empty map", Value::map(), "80", 1},
      {"map 15", Value::map(Map(15)), "8fc0c0", 31},
      {"map 16", Value::map(Map(16)), "de0010c0", 35},
      {"fixext 1", Value::ext(5, bytes_of(1)), "d40561", 3},
      {"fixext 2", Value::ext(5, bytes_of(2)), "d50561", 4},
      {"fixext 4", Value::ext(-1, bytes_of(4)), "d6ff61", 6},
      {"fixext 8", Value::ext(5, bytes_of(8)), "d70561", 10},
      {"fixext 16", Value::ext(5, bytes_of(16)), "d80561", 18},
      {"ext 0", Value::ext(5, {}), "c70005", 3},
      {"ext 3", Value::ext(5, bytes_of(3)), "c7030561", 6},
      {"ext 256", Value::ext(5, bytes_of(256)), "c801000561", 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = encode(c.value);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), c.size);
    EXPECT_EQ(hex(*out).substr(0, c.head.size()), c.head);

    size_t consumed = 0;
    auto back = read_msgpack_value(*out, &consumed);
    ASSERT_TRUE(back.ok()) << back.error().one_line();
    EXPECT_EQ(consumed, out->size());
    EXPECT_TRUE(*back == c.value);
    if (const Integer* i = back->as_integer()) {
      EXPECT_EQ(i->marker, (*out)[0]);
    }
  }
}

TEST(MsgpackWriter, NestedValuesAndStreamingCalls) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.array_header(3);
  w.str("x");
  w.map_header(1);
  w.uint(1);
  w.boolean(true);
  w.value(Value::array({Value::nil(), Value::sint(-2)}));
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(hex(out), "93a1788101c392c0fe");
}

TEST(MsgpackReader, KeepsTheIntegerWireForm) {
  struct Case {
    std::string in;
    std::optional<uint64_t> u64;
    std::optional<int64_t> i64;
    bool unsigned_format;
  };
  const Case cases[] = {
      {"05", 5, 5, true},
      {"cc05", 5, 5, true},
      {"cd0005", 5, 5, true},
      {"ce00000005", 5, 5, true},
      {"cf0000000000000005", 5, 5, true},
      {"d005", 5, 5, false},  // int 8 holding 5: not negative, but a signed form
      {"d10005", 5, 5, false},
      {"d200000005", 5, 5, false},
      {"d30000000000000005", 5, 5, false},
      {"ff", std::nullopt, -1, false},
      {"d0ff", std::nullopt, -1, false},
      {"d1ff7f", std::nullopt, -129, false},
      {"d3ffffffffffffffff", std::nullopt, -1, false},
      {"cfffffffffffffffff", std::numeric_limits<uint64_t>::max(), std::nullopt, true},
      {"cf8000000000000000", uint64_t{1} << 63, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = read_msgpack_value(unhex(c.in));
    ASSERT_TRUE(v.ok());
    const Integer* i = v->as_integer();
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->marker, unhex(c.in)[0]);
    EXPECT_EQ(i->as_u64(), c.u64);
    EXPECT_EQ(i->as_i64(), c.i64);
    EXPECT_EQ(i->unsigned_format(), c.unsigned_format);
  }
}

TEST(MsgpackReader, FloatsAndTypeAccessorsAnswerOnlyForTheirOwnType) {
  auto f32 = read_msgpack_value(unhex("ca3fc00000"));
  ASSERT_TRUE(f32.ok());
  EXPECT_EQ(f32->as_f32(), 1.5f);
  EXPECT_FALSE(f32->as_f64().has_value());
  auto nan = read_msgpack_value(unhex("cb7ff8000000000000"));
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan->as_f64()));

  auto s = read_msgpack_value(unhex("a3616263"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->as_text(), "abc");
  EXPECT_EQ(s->as_bin(), nullptr);
  EXPECT_FALSE(s->as_u64().has_value());
  auto b = read_msgpack_value(unhex("c403616263"));
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->as_text().has_value());  // a bin is never text
  ASSERT_NE(b->as_bin(), nullptr);
  EXPECT_EQ(b->as_bin()->bytes.size(), 3u);
  auto one = read_msgpack_value(unhex("01"));
  EXPECT_FALSE(one->as_bool().has_value());  // 1 is not a boolean
}

TEST(MsgpackReader, TextWithInvalidUtf8ReadsButIsNotText) {
  auto v = read_msgpack_value(unhex("a2c328"));
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->as_str(), nullptr);
  EXPECT_EQ(v->as_str()->bytes, "\xC3\x28");
  EXPECT_FALSE(v->as_text().has_value());
}

TEST(Utf8, ValidityRules) {
  struct Case {
    std::string in;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x80\x94", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xC3", false},                 // cut short
      {"\xC3\x28", false},             // bad continuation
      {"\xC0\x80", false},             // overlong NUL
      {"\xE0\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xFF", false},
      {"\x80", false},                 // lone continuation
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.valid) << test::hex(std::vector<uint8_t>(c.in.begin(), c.in.end()));
}

TEST(MsgpackReader, BytesAfterTheFirstValueAreLeftAlone) {
  size_t consumed = 0;
  auto v = read_msgpack_value(unhex("9101" "92"), &consumed);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(consumed, 2u);
  EXPECT_EQ(v->as_array()->size(), 1u);
}

// Every proper prefix of a document is refused, whatever value it ends inside.
TEST(MsgpackReader, RefusesEveryTruncation) {
  const std::vector<uint8_t> doc = unhex(
      "9d" "c0" "c3" "cd0102" "d1ff7f" "cb3ff8000000000000" "ca3fc00000" "a3616263"
      "d90161" "c4020102" "02" "d7051122334455667788" "c702050102" "81a16bdc0001cfffffffffffffffff");
  size_t consumed = 0;
  ASSERT_TRUE(read_msgpack_value(doc, &consumed).ok());
  ASSERT_EQ(consumed, doc.size());
  for (size_t n = 0; n < doc.size(); ++n) {
    auto v = read_msgpack_value(std::span<const uint8_t>(doc.data(), n));
    EXPECT_FALSE(v.ok()) << "prefix of " << n << " bytes";
  }
  EXPECT_EQ(read_msgpack_value({}).error().one_line(), "unexpected end of MessagePack input");
}

TEST(MsgpackReader, RefusesTheReservedMarker) {
  for (const char* in : {"c1", "92c0c1"}) {
    auto v = read_msgpack_value(unhex(in));
    ASSERT_FALSE(v.ok()) << in;
    EXPECT_EQ(v.error().one_line(), "reserved MessagePack marker 0xc1");
  }
}

// A header that declares far more than the input holds fails on the missing bytes; it
// must not allocate the declared amount first (that would run the sanitizer's allocator
// out of memory and end the test).
TEST(MsgpackReader, DeclaredLengthsAreNotTrusted) {
  const char* cases[] = {
      "ddffffffff",          // array of 4 billion elements, nothing after it
      "dfffffffff",          // map of 4 billion entries
      "dbffffffff61",        // str of 4 GiB with one byte
      "c6ffffffff",          // bin of 4 GiB
      "c9ffffffff05",        // ext of 4 GiB
      "ddffffffff" "c0c0c0", // some elements, then the input ends
      "dfffffffff" "c0c0c0c0",
      "91ddfffffff0",
  };
  for (const char* in : cases) {
    auto v = read_msgpack_value(unhex(in));
    ASSERT_FALSE(v.ok()) << in;
    EXPECT_EQ(v.error().one_line(), "unexpected end of MessagePack input") << in;
  }
}

std::vector<uint8_t> nested(size_t depth, const std::string& open, const std::string& innermost) {
  std::string h;
  for (size_t i = 0; i < depth; ++i) h += open;
  h += innermost;
  return unhex(h);
}

// The budget of 1024: at most 1023 arrays, maps or extension values open inside each
// other.
TEST(MsgpackReader, NestingBudget) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool ok;
  };
  const Case cases[] = {
      {"1023 arrays", nested(1023, "91", "90"), false},  // the innermost empty array is the 1024th
      {"1022 arrays around an empty one", nested(1022, "91", "90"), true},
      {"1023 arrays around nil", nested(1023, "91", "c0"), true},
      {"1024 arrays around nil", nested(1024, "91", "c0"), false},
      {"1023 maps", nested(1023, "8101", "c0"), true},
      {"1024 maps", nested(1024, "8101", "c0"), false},
      {"ext inside 1022 arrays", nested(1022, "91", "d40501"), true},
      {"ext inside 1023 arrays", nested(1023, "91", "d40501"), false},
      {"array 16 form counts the same", nested(1024, "dc0001", "c0"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = read_msgpack_value(c.in);
    EXPECT_EQ(v.ok(), c.ok);
    if (!v.ok()) {
      EXPECT_EQ(v.error().one_line(), "depth limit exceeded");
    }
    Reader r(c.in);
    EXPECT_EQ(r.skip().ok(), c.ok);
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define KV_MSGPACK_TEST_HEAP_PEAK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_MSGPACK_TEST_HEAP_PEAK 1
#endif
#endif

#ifdef KV_MSGPACK_TEST_HEAP_PEAK
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));

// The most heap the sanitizer's allocator held at once while `watch` was on.
std::atomic<bool> msgpack_heap_watch{false};
std::atomic<size_t> msgpack_heap_peak{0};
void msgpack_note_heap(const volatile void*, size_t) {
  if (!msgpack_heap_watch.load(std::memory_order_relaxed)) return;
  const size_t now = __sanitizer_get_current_allocated_bytes();
  size_t seen = msgpack_heap_peak.load(std::memory_order_relaxed);
  while (now > seen && !msgpack_heap_peak.compare_exchange_weak(seen, now)) {
  }
}
void msgpack_ignore_free(const volatile void*) {}
#endif

// Nested containers that each declare more elements than the input holds: every level
// may make room only from bytes no enclosing level already counts on. Were each level to
// reserve from all the bytes left, about a thousand open levels over a few kilobytes would
// hold tens of megabytes at once (a payload of a megabyte, far more than any machine has).
TEST(MsgpackReader, NestedHeadersDoNotReserveTheSameBytesAgain) {
#ifndef KV_MSGPACK_TEST_HEAP_PEAK
  GTEST_SKIP() << "the heap's peak is read from the address sanitizer's allocator";
#else
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(msgpack_note_heap, msgpack_ignore_free) != 0;
  ASSERT_TRUE(hooked);
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
  };
  const Case cases[] = {
      {"array 16 headers", std::vector<uint8_t>(3200, 0xdc)},           // [65,500 x [65,500 x ...
      {"array 32 headers", std::vector<uint8_t>(5200, 0xdd)},
      {"map 16 headers", std::vector<uint8_t>(3200, 0xde)},             // keys are maps again
      {"fixarrays of 15", std::vector<uint8_t>(1100, 0x9f)},
      {"maps whose values nest", nested(1000, "de7fff" "c0", "c0")},   // {nil: {nil: ...
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = __sanitizer_get_current_allocated_bytes();
    msgpack_heap_peak = before;
    msgpack_heap_watch = true;
    auto v = read_msgpack_value(c.in);
    msgpack_heap_watch = false;
    EXPECT_FALSE(v.ok());
    // One element's room a byte of input at most, with some slack for the error.
    const size_t bound = c.in.size() * sizeof(std::pair<Value, Value>) + (64 << 10);
    EXPECT_LE(msgpack_heap_peak.load() - before, bound);
  }
#endif
}

TEST(MsgpackReader, BudgetComesBackWhenAContainerIsLeft) {
  // Two sibling runs of 1000 nested arrays: each fits on its own.
  std::string h = "92";
  for (int run = 0; run < 2; ++run) {
    for (int i = 0; i < 999; ++i) h += "91";
    h += "c0";
  }
  auto v = read_msgpack_value(unhex(h));
  EXPECT_TRUE(v.ok());
}

TEST(MsgpackReader, PullTokensAndSkip) {
  // [ {"k": [1, "\xff"]}, -3, bin ] followed by a trailing byte
  const auto in = unhex("93" "81a16b9201a1ff" "fd" "c40107" "c3");
  Reader r(in);
  auto top = r.next();
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->type, Type::Array);
  EXPECT_EQ(top->count, 3u);
  ASSERT_TRUE(r.skip().ok());  // the map, with a str that is not UTF-8 inside
  auto neg = r.next();
  ASSERT_TRUE(neg.ok());
  EXPECT_EQ(neg->type, Type::Integer);
  EXPECT_EQ(neg->integer.as_i64(), -3);
  auto bin = r.next();
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(bin->type, Type::Bin);
  ASSERT_EQ(bin->data.size(), 1u);
  EXPECT_EQ(bin->data[0], 7);
  r.leave();
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.peek(), 0xC3);
}

}  // namespace
}  // namespace kv::proto::msgpack
